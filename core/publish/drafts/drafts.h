// Post drafts: one per asset, platform and placement, kept in the posts table with their
// shape, fit and texts as one JSON body.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/core_error.h"
#include "base/json/error.h"
#include "core/edit/edit_op.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/fit.h"
#include "core/library/sql.h"
#include "core/publish/specs.h"

namespace lumetto::publish {

// The stored content of a draft.
struct Body {
  edit::AspectRatio aspect = edit::AspectRatio::Original;
  library::Fit fit;
  std::string caption;                // without hashtags
  std::vector<std::string> hashtags;  // without "#"
  std::string alt_text;
  std::optional<Clip> clip;       // videos only; none is the whole edited video
  std::optional<float> cover_at;  // videos only; seconds of the edited video
};

// Compact JSON with the fit's fields next to its "fit" kind.
std::string body_to_json(const Body& body);
Result<Body, json::Error> body_from_json(std::string_view text);

struct PostDraft {
  std::string id;
  std::string asset_id;
  Platform platform = Platform::instagram;
  Placement placement = Placement::feed;
  Body body;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> prepared_at;
};

// A change to a draft; an absent field keeps the current value.
struct PostWords {
  std::optional<edit::AspectRatio> aspect;
  std::optional<library::Fit> fit;
  std::optional<std::string> caption;
  std::optional<std::vector<std::string>> hashtags;
  std::optional<std::string> alt_text;
  std::optional<Clip> clip;
  std::optional<float> cover_at;
};

struct SavedDraft {
  PostDraft draft;
  // The caption the save replaced, when there was one and it changed.
  std::optional<std::string> replaced_caption;
};

// A row of the post query, its eight columns in order. A column that cannot be read is Db.
CoreResult<PostDraft> post_from_row(const library::Statement& row);

// The live assets' drafts (of one asset when given), most recently saved first.
CoreResult<std::vector<PostDraft>> list_posts(library::Library& library,
                                              std::optional<std::string_view> asset_id);
CoreResult<PostDraft> get_post(library::Library& library, std::string_view id);
// Removes the draft of a live asset; files made from it stay.
CoreResult<void> delete_post(library::Library& library, std::string_view id);
// Records that a file was made for posting the draft now.
CoreResult<PostDraft> mark_prepared(library::Library& library, std::string_view id);
// Where a new photo draft's crop looks: the centre of the largest window of the ratio
// (width / height) around what framing keeps in the edited photo; [0.5, 0.5] on any failure.
std::array<float, 2> default_focus(library::Library& library, const library::Asset& asset,
                                   double ratio);
CoreResult<SavedDraft> save_draft(library::Library& library, std::string_view asset_id,
                                  Platform platform, Placement placement, const PostWords& words);

// The caption, an empty line, then the hashtags each with "#", one space apart.
std::string text_as_posted(std::string_view caption, const std::vector<std::string>& hashtags);
// The place's limits on the texts, counted in characters.
CoreResult<void> check_texts(const PlacementSpec& spec, std::string_view caption,
                             const std::vector<std::string>& hashtags, std::string_view alt_text);

}  // namespace lumetto::publish

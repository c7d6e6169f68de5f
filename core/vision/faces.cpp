/*
 * Finds the faces and subjects of a photo through a helper run on its proxy image, and keeps the
 * results as JSON in the asset's render folder. Both searches try the stored file first and run
 * the helper only when it can't be used. Results are sorted largest first before they are numbered
 * and stored, so a number is a position in that order. Subjects also have one mask file each,
 * moved into the folder under the subject's number, and get their kind, label and Korean name from
 * the word tables here.
 */
#include "core/vision/faces.h"

#include <algorithm>
#include <compare>
#include <iterator>

#include "core/library/stored_file.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"

namespace lumetto::vision {
namespace fs = std::filesystem;

namespace {

// Shared by faces.json and subjects.json, so changing it makes both kinds of stored file unusable
// and leads to new helper runs.
constexpr std::uint32_t kFacesFormat = 1;

// Largest first by the floats' total order; equal values keep their order.
template <class T, class Area>
void sort_largest_first(std::vector<T>& list, Area&& area) {
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    // A plain > on floats breaks the ordering stable_sort requires as soon as one area is NaN; the
    // total order gives NaN a fixed place as well.
    return std::strong_order(area(a), area(b)) > 0;
  });
}

// The subject name table and word lists.
struct Name {
  std::string_view label, name;
};
constexpr Name kNames[] = {
    {"baby", "아기"}, {"child", "아이"}, {"adult", "사람"}, {"people", "사람"},
    {"dog", "강아지"}, {"puppy", "강아지"}, {"cat", "고양이"}, {"kitten", "고양이"},
    {"bird", "새"}, {"fish", "물고기"}, {"horse", "말"}, {"rabbit", "토끼"},
    {"animal", "동물"}, {"bicycle", "자전거"}, {"motorcycle", "오토바이"},
    {"automobile", "자동차"}, {"car", "자동차"}, {"bus", "버스"}, {"truck", "트럭"},
    {"train", "기차"}, {"boat", "배"}, {"airplane", "비행기"}, {"drinking_glass", "유리잔"},
    {"wine_glass", "와인잔"}, {"cup", "컵"}, {"mug", "머그잔"}, {"bottle", "병"},
    {"plate", "접시"}, {"bowl", "그릇"}, {"cake", "케이크"}, {"bread", "빵"},
    {"pizza", "피자"}, {"sushi", "초밥"}, {"noodles", "국수"}, {"soup", "국"},
    {"fruit", "과일"}, {"coffee", "커피"}, {"food", "음식"}, {"flower", "꽃"},
    {"plant", "식물"}, {"tree", "나무"}, {"chair", "의자"}, {"sofa", "소파"},
    {"table", "탁자"}, {"bag", "가방"}, {"handbag", "핸드백"}, {"shoes", "신발"},
    {"hat", "모자"}, {"book", "책"}, {"computer", "컴퓨터"}, {"cellphone", "휴대폰"},
    {"toy", "장난감"}, {"teddy_bear", "곰 인형"}, {"ball", "공"}, {"umbrella", "우산"},
    {"clock", "시계"}, {"building", "건물"},
};
// Adding or removing a name stops the build until this count is changed too.
static_assert(std::size(kNames) == 57);
// Used twice in describe: to recognise a person, and to keep these words out of the labels of
// anything else.
constexpr std::string_view kPersonWords[] = {"baby", "adult", "child", "people"};
constexpr std::string_view kAnimalWords[] = {"dog",    "cat",    "pet",    "bird",   "fish",
                                             "puppy",  "horse",  "animal", "mammal", "canine",
                                             "kitten", "feline", "rabbit"};
// Words that have a name in the table but give way to any narrower one that also has a name.
constexpr std::string_view kBroadWords[] = {"food", "adult", "plant", "people", "animal"};
// None of these is in the name table; describe falls back to the kind's own word rather than use
// one as a label.
constexpr std::string_view kVagueWords[] = {
    "art",      "wheel",     "liquid",    "machine",   "textile",       "utensil",
    "vehicle",  "clothing",  "cookware",  "headgear",  "material",      "container",
    "structure", "tableware", "illustrations", "wood_processed", "optical_equipment"};

template <std::size_t N>
bool among(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

std::optional<std::string_view> table_name(std::string_view label) {
  for (const Name& n : kNames) {
    if (n.label == label) return n.name;
  }
  return std::nullopt;
}

// Settles the kind first, because the kind decides which labels may compete to be the subject's
// label. The candidates are views of the label ids, so found has to stay unchanged until the
// Subject has copied what it needs.
Subject describe(Found&& found, std::uint32_t index) {
  auto any_label = [&](float least, auto&& words) {
    return std::any_of(found.labels.begin(), found.labels.end(), [&](const Label& l) {
      return l.confidence >= least && among(l.id, words);
    });
  };
  SubjectKind kind = SubjectKind::object;
  // Person is tested before animal, so it wins when both fit. A person word needs 0.5 confidence,
  // an animal word only 0.3.
  if (found.person || any_label(0.5f, kPersonWords)) {
    kind = SubjectKind::person;
  } else if (found.animal || any_label(0.3f, kAnimalWords)) {
    kind = SubjectKind::animal;
  }
  std::vector<std::string_view> candidates;
  for (const Label& l : found.labels) {
    if (l.confidence < 0.3f) continue;
    // A person keeps only person words and other kinds keep only the rest. A "baby" label at 0.4
    // is too weak to make a person by itself, and an object carrying it won't be labelled "baby"
    // either.
    if ((kind == SubjectKind::person) == among(l.id, kPersonWords)) candidates.push_back(l.id);
  }
  const std::string_view kind_word = subject_kind_text(kind);
  std::string_view label = kind_word;
  auto first = [&](auto&& keep) {
    auto it = std::find_if(candidates.begin(), candidates.end(), keep);
    return it == candidates.end() ? std::optional<std::string_view>() : *it;
  };
  // Three passes, each taking the first candidate in the helper's order: a named word that is not
  // broad, then any named word, then any word that is not vague. "animal" followed by "dog" gives
  // "dog"; "wheel" alone passes none, so the kind's word stays.
  if (!candidates.empty()) {
    if (auto c = first([](std::string_view w) { return table_name(w) && !among(w, kBroadWords); })) {
      label = *c;
    } else if (auto c = first([](std::string_view w) { return table_name(w).has_value(); })) {
      label = *c;
    } else if (auto c = first([](std::string_view w) { return !among(w, kVagueWords); })) {
      label = *c;
    }
  }
  std::string name;
  if (auto n = table_name(label)) {
    name = *n;
  } else if (label == kind_word) {
    name = kind == SubjectKind::person ? "사람" : kind == SubjectKind::animal ? "동물" : "물체";
  } else {
    // A label without a table entry serves as its own name, untranslated.
    name = label;
  }
  return Subject{index, kind, std::string(label), std::move(name), found.bbox, found.area};
}

// next_subject_mask in face_parts.cpp builds the same file name by itself, so the two must change
// together.
fs::path subject_mask_path(const fs::path& folder, std::uint32_t index) {
  return folder / ("subject_" + std::to_string(index) + ".png");
}

}  // namespace

CoreResult<std::vector<FaceShape>> find_faces(library::Library& library,
                                              const library::Asset& asset) {
  if (asset.kind == library::Kind::video) {
    return fail(error::InvalidEdit{"faces can only be found in a photo"});
  }
  const fs::path file = render_folder(library, asset.id) / "faces.json";
  // A missing file, or one that doesn't read back in this format, falls through to a helper run
  // instead of failing.
  if (auto text = read_cache_file(file)) {
    if (auto faces = read_faces_file(*text, kFacesFormat)) return std::move(*faces);
  }
  LUMETTO_TRY(ensure_proxy(library, asset));
  auto answer = run_helper({"faces", proxy_path(library, asset.id).string()});
  if (!answer) return fail(std::move(answer).error());
  if (!answer->faces) return fail(failed_answer(std::move(*answer)));
  std::vector<FaceShape> faces = std::move(*answer->faces);
  // Sorting comes before writing, so the stored order is the numbering that asset_faces and
  // face_part_mask rely on, and a cached list needs no new sort.
  sort_largest_first(faces, [](const FaceShape& f) { return f.bbox[2] * f.bbox[3]; });
  LUMETTO_TRY(library::write_file_replacing(file, faces_file(kFacesFormat, faces)));
  return faces;
}

CoreResult<std::vector<NumberedFace>> asset_faces(library::Library& library,
                                                  std::string_view asset_id) {
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto faces = find_faces(library, *asset);
  if (!faces) return fail(std::move(faces).error());
  std::vector<NumberedFace> numbered;
  for (std::size_t i = 0; i < faces->size(); ++i) {
    numbered.push_back({static_cast<std::uint32_t>(i + 1), (*faces)[i].bbox});
  }
  return numbered;
}

std::vector<Subject> describe_subjects(std::vector<Found> found) {
  sort_largest_first(found, [](const Found& f) { return f.area; });
  std::vector<Subject> subjects;
  subjects.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    subjects.push_back(describe(std::move(found[i]), static_cast<std::uint32_t>(i + 1)));
  }
  return subjects;
}

CoreResult<std::vector<Subject>> find_subjects(library::Library& library,
                                               std::string_view asset_id) {
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == library::Kind::video) {
    return fail(error::InvalidEdit{"subjects can only be found in a photo"});
  }
  const fs::path folder = render_folder(library, asset->id);
  const fs::path file = folder / "subjects.json";
  if (auto text = read_cache_file(file)) {
    if (auto subjects = read_subjects_file(*text, kFacesFormat)) {
      // One missing mask discards the whole stored list. An empty list passes this test, so a
      // photo in which nothing was found is not searched again.
      if (std::all_of(subjects->begin(), subjects->end(), [&](const Subject& s) {
            return library::file_exists(subject_mask_path(folder, s.index));
          })) {
        return std::move(*subjects);
      }
    }
  }
  LUMETTO_TRY(ensure_proxy(library, *asset));
  auto temp = temp_dir();
  if (!temp) return fail(std::move(temp).error());
  auto answer =
      run_helper({"subjects", proxy_path(library, asset->id).string(), temp->path().string()});
  if (!answer) return fail(std::move(answer).error());
  if (!answer->subjects) return fail(failed_answer(std::move(*answer)));
  std::vector<std::uint32_t> instances;
  std::vector<Found> found = std::move(*answer->subjects);
  // Sorted here to collect the helper's instance numbers in final order, since Subject doesn't
  // carry them. describe_subjects sorts again, but the sort is stable and leaves this order alone,
  // so instances[i] belongs to subjects[i].
  sort_largest_first(found, [](const Found& f) { return f.area; });
  for (const Found& f : found) instances.push_back(f.instance);
  std::vector<Subject> subjects = describe_subjects(std::move(found));
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    // The helper names masks by instance, the folder by subject number: if instance 3 is the
    // largest, mask_3.png becomes subject_1.png.
    const fs::path mask = temp->path() / ("mask_" + std::to_string(instances[i]) + ".png");
    auto moved = library::move_file(mask, subject_mask_path(folder, subjects[i].index));
    if (!moved) return fail(std::move(moved).error());
  }
  // Written after all masks are in place, so a newly written list never names a mask that has yet
  // to be moved.
  LUMETTO_TRY(library::write_file_replacing(file, subjects_file(kFacesFormat, subjects)));
  return subjects;
}

}  // namespace lumetto::vision

// The downloaded model store: the table of models, their download, compile and install, and
// whether one is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/library/database.h"

namespace lumetto::models {

struct ModelFile {
  std::string path;    // relative to the source folder, starting with the package name
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

struct ModelSpec {
  std::string name;
  std::string label;
  std::string repository;  // owner/name on the model hub
  std::string revision;    // 40 lower-case hex digits
  std::string package;     // the package folder, "<stem>.mlpackage"
  std::vector<ModelFile> files;
};

struct ModelStatus {
  std::string name;
  std::string label;
  std::uint64_t bytes = 0;
  bool ready = false;
};

// Called with (bytes done, bytes total) on the downloading thread.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A table from its JSON text (an array of rows with the fields above); Json when it does not
// read, InvalidEdit when a file path leaves its package.
CoreResult<std::vector<ModelSpec>> read_model_table(std::string_view text);
// The table this build was made with.
std::span<const ModelSpec> model_table();
// Test programs only, before any lookup: every lookup uses this table instead.
void use_model_table(std::vector<ModelSpec> table);
// At start, before any lookup: LUMETTO_MODEL_TABLE, when set, names a table file that
// replaces the build's table. Io or Json (the table left alone) when that file does not read.
CoreResult<void> use_model_table_from_environment();

// The row of that name, else InvalidEdit "no model called {name}".
CoreResult<const ModelSpec*> model_spec(std::string_view name);
// LUMETTO_MODEL_STORE when set, else models/ in the data directory.
std::filesystem::path store_root(const library::Library& library);
// root/<name>-<first 7 characters of the revision>.
std::filesystem::path model_dir(const std::filesystem::path& root, const ModelSpec& spec);
// The compiled model folder when the model's .done marker and that folder exist; none when
// the model is not installed (a row with no revision set up never is).
CoreResult<std::optional<std::filesystem::path>> installed_model(const library::Library& library,
                                                                 std::string_view name);
CoreResult<std::optional<std::filesystem::path>> installed_model(const library::Library& library,
                                                                 const ModelSpec& spec);

// The model packages this build ships, laid out as a hub: the folder model-hub beside the
// program or one folder up, the first that exists (the one beside when neither does).
std::filesystem::path shipped_hub(const std::optional<std::filesystem::path>& executable);
// The folder as a file:// URL, every byte but unreserved ones and slashes percent-encoded.
std::string file_url(const std::filesystem::path& folder);
// LUMETTO_MODEL_BASE when set and valid UTF-8, else the shipped hub as a file:// URL.
std::string download_base();
// Fetches every file of the spec into dir/source/, skipping files whose digest already
// matches. A file takes its name only once its digest matched.
CoreResult<void> download_model(const ModelSpec& spec, const std::filesystem::path& dir,
                                std::string_view base, const Progress& progress);
// The SHA-256 of the file's content, 64 lower-case hex digits.
CoreResult<std::string> file_sha256(const std::filesystem::path& path);
// Compiles dir/source/<package> with lumetto-vision into dir/compiled/<stem>.mlmodelc.
CoreResult<std::filesystem::path> compile_model(const ModelSpec& spec,
                                                const std::filesystem::path& dir);
// Downloads, compiles and marks the model under the library's model lock, unless it is
// installed already; gives the compiled model folder.
CoreResult<std::filesystem::path> install_model(library::Library& library, std::string_view name,
                                                const Progress& progress = {});
CoreResult<std::filesystem::path> install_model(library::Library& library, const ModelSpec& spec,
                                                const Progress& progress = {});

// One row per model of the table, in table order.
CoreResult<std::vector<ModelStatus>> list_models(const library::Library& library);
// The total size of the regular files under the folder; 0 for a missing one.
std::uint64_t folder_bytes(const std::filesystem::path& folder);

}  // namespace lumetto::models

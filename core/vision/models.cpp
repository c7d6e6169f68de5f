/*
 * Keeps models on disk: it reads a table of them, downloads their files, checks these by SHA-256
 * and has a helper program compile them. install_model runs the whole path under the library's
 * model lock: look for a finished install, download into source, compile into compiled, write
 * .done, delete source. A file gets its final name only after its digest matched, so a broken
 * attempt goes on from the files already verified. The table is shared by the whole process, and
 * replacing it ends the life of views and pointers into the old rows.
 */
#include "core/vision/models.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/http/client.h"
#include "core/library/text_util.h"
#include "core/video/tools.h"
#include "core/vision/model_table_data.h"
#include "core/vision/runner.h"
#include "platform/process/child_process.h"

namespace lumetto::models {
namespace fs = std::filesystem;

namespace {

// Both the size of one file read and the amount of a download gathered before it is written.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// A transfer that sends nothing for this long is cut off.
constexpr std::chrono::seconds kStallLimit{60};

// Capitals are refused because digests are compared as text and file_sha256 writes lowercase.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Repository, revision and every digest present: nothing is fetched for a row without them.
bool download_set_up(const ModelSpec& spec) {
  return !spec.repository.empty() && is_lower_hex(spec.revision, 40) &&
         std::all_of(spec.files.begin(), spec.files.end(),
                     [](const ModelFile& file) { return is_lower_hex(file.sha256, 64); });
}

// Inside the package folder, with no step back out of it.
bool stays_in_package(const ModelFile& file, std::string_view package) {
  const fs::path path(file.path);
  // The first part must be the package itself: with package P.mlpackage, "P.mlpackage/a/b.bin"
  // goes on to the next check and "Other.mlpackage/a" stops here. The empty test has to come
  // before begin() is read.
  if (path.is_absolute() || path.empty() || *path.begin() != fs::path(package)) return false;
  // Judged on the text alone, without touching the disk; "P.mlpackage/../../x" has the right first
  // part and fails here.
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// "Telea.mlpackage" gives "Telea"; a package name without that ending is used whole.
std::string stem(const ModelSpec& spec) {
  std::string_view package = spec.package;
  constexpr std::string_view kEnding = ".mlpackage";
  if (package.ends_with(kEnding)) package.remove_suffix(kEnding.size());
  return std::string(package);
}

// compile_model looks here for the helper's result and installed_model for a finished install, so
// both must use this one function.
fs::path compiled_path(const fs::path& dir, const ModelSpec& spec) {
  return dir / "compiled" / (stem(spec) + ".mlmodelc");
}

// Closes the file now, so a failed close is seen.
bool close_now(process::UniqueFd& fd) { return ::close(fd.release()) == 0; }

// A write may take only part of the bytes, so the loop drops what was taken and goes on. A signal
// means another try; a write of nothing counts as failure, or the loop might not end.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Used on paths that already have an error to report, which a failed removal must not replace.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// `done` refers to download_model's running count, so progress goes on from file to file instead
// of starting over. The references must outlive the fetch.
struct FileFetch {
  const ModelSpec& spec;
  const ModelFile& file;
  std::uint64_t& done;
  std::uint64_t total;
  const Progress& progress;
};

// One file into `partial`, renamed to `target` once its digest matched.
CoreResult<void> fetch_file(http::Client& client, const FileFetch& job, std::string_view base,
                            const fs::path& partial, const fs::path& target) {
  const ModelSpec& spec = job.spec;
  auto refused = [&](std::string_view why) -> CoreResult<void> {
    remove_quietly(partial);
    return fail(error::Cloud{spec.label + "을(를) 받지 못했어요: " + std::string(why)});
  };
  auto differs = [&]() -> CoreResult<void> {
    remove_quietly(partial);
    return fail(error::Cloud{spec.label + "이(가) 원래 파일과 달라요. 다시 시도해 주세요."});
  };
  // The code arrives by value, so errno is read before the removal here can change it.
  auto io_failed = [&](int code) -> CoreResult<void> {
    remove_quietly(partial);
    return fail(error::io_error(code, partial));
  };

  // O_TRUNC drops whatever a killed run left in the partial; each fetch starts from the first
  // byte.
  process::UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return io_failed(errno);

  http::Request request;
  request.url = std::string(base) + "/" + spec.repository + "/resolve/" + spec.revision + "/" +
                job.file.path;
  request.stall_timeout = kStallLimit;
  request.allow_file = true;  // this build's own packages lie in a folder beside the program

  std::string buffer;
  buffer.reserve(kChunk);
  std::uint64_t received = 0;
  int error_status = 0;
  bool too_long = false;
  int write_errno = 0;
  // Writes out the gathered bytes and only then counts them as done. An empty buffer succeeds
  // without a progress report.
  auto flush = [&] {
    if (buffer.empty()) return true;
    if (!write_all(out.get(), buffer)) {
      // A write that takes nothing need not set errno, so EIO stands in to keep the failure
      // visible.
      write_errno = errno ? errno : EIO;
      return false;
    }
    job.done += buffer.size();
    buffer.clear();
    // Bytes that are written but later fail the digest stay counted, so the report is held at the
    // total.
    if (job.progress) job.progress(std::min(job.done, job.total), job.total);
    return true;
  };
  // Returning false ends the transfer. The reason is left in the variables above, which are looked
  // at afterwards.
  auto head = client.stream(request, [&](const http::Head& reply, std::string_view chunk) {
    if (reply.status >= 400 && reply.status <= 599) {
      error_status = reply.status;  // the error page is not wanted
      return false;
    }
    // Counted before the chunk is stored, so a body longer than the table says is stopped early
    // instead of filling the disk.
    received += chunk.size();
    if (received > job.file.size) {
      too_long = true;
      return false;
    }
    while (!chunk.empty()) {
      // Fills the buffer exactly. With 1,048,000 bytes gathered and a chunk of 1,000, 576 are
      // taken, the full buffer is written, and the other 424 start the next one.
      const std::size_t take = std::min(kChunk - buffer.size(), chunk.size());
      buffer.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (buffer.size() == kChunk && !flush()) return false;
    }
    return true;
  });
  // Reasons found in the callback come before `head`, so a stop made here is not reported as a
  // network failure.
  if (write_errno != 0) return io_failed(write_errno);
  if (too_long) return differs();
  // Covers an error reply without a body, for which the callback may not have run.
  if (head && head->status >= 400 && head->status <= 599) error_status = head->status;
  if (error_status != 0) {
    return refused("HTTP status " + std::to_string(error_status) + " for " + request.url);
  }
  if (!head) {
    const http::Failure& failure = head.error();
    // A transfer that broke off or stalled gets its own text; other failures are told as a
    // download that could not be made.
    if (failure.kind == http::FailureKind::Read || failure.kind == http::FailureKind::TimedOut) {
      remove_quietly(partial);
      return fail(error::Cloud{spec.label + "을(를) 받다가 끊겼어요: " + failure.message});
    }
    return refused(failure.message);
  }
  // Writes the last part, which is smaller than a full buffer.
  if (!flush()) return io_failed(write_errno);
  // Closed before hashing, so an error that shows up only at close is reported as such.
  if (!close_now(out)) return io_failed(errno);

  // Hashes what is on the disk, not what was received. This also catches a body that is shorter
  // than the table says.
  auto digest = file_sha256(partial);
  if (!digest) {
    remove_quietly(partial);
    return fail(std::move(digest).error());
  }
  if (*digest != job.file.sha256) return differs();
  std::error_code ec;
  // Both names are in one folder, so the rename swaps the file in whole and no half-written target
  // can be seen.
  fs::rename(partial, target, ec);
  if (ec) return io_failed(ec.value());
  return {};
}

}  // namespace

// One bad row fails the whole table. Revisions and digests are not checked for form here, so a row
// without a download set up still loads and is refused in download_model.
CoreResult<std::vector<ModelSpec>> read_model_table(std::string_view text) {
  std::vector<ModelSpec> table;
  // at() and get() throw on a missing key or a wrong type, so those end up as a JsonError just
  // like broken syntax.
  try {
    const nlohmann::json rows = nlohmann::json::parse(text);
    for (const nlohmann::json& row : rows) {
      ModelSpec spec{
          .name = row.at("name").get<std::string>(),
          .label = row.at("label").get<std::string>(),
          .repository = row.at("repository").get<std::string>(),
          .revision = row.at("revision").get<std::string>(),
          .package = row.at("package").get<std::string>(),
          .files = {},
      };
      for (const nlohmann::json& file : row.at("files")) {
        spec.files.push_back(ModelFile{
            .path = file.at("path").get<std::string>(),
            .sha256 = file.at("sha256").get<std::string>(),
            .size = file.at("size").get<std::uint64_t>(),
        });
        // Checked while reading, before the path is ever joined to a folder of the store.
        if (!stays_in_package(spec.files.back(), spec.package)) {
          return fail(error::InvalidEdit{"model file " + spec.files.back().path +
                                         " is outside its package"});
        }
      }
      table.push_back(std::move(spec));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(JsonError{e.what()});
  }
  return table;
}

namespace {

std::vector<ModelSpec>& table_in_use() {
  // The table is part of the build; one that does not read is a broken build.
  static std::vector<ModelSpec> table = [] {
    auto read = read_model_table(build::kModelTable);
    if (!read) std::abort();
    return std::move(*read);
  }();
  return table;
}

}  // namespace

std::span<const ModelSpec> model_table() { return table_in_use(); }

// Views from model_table and pointers from model_spec refer to the old rows and must not be used
// after this.
void use_model_table(std::vector<ModelSpec> table) { table_in_use() = std::move(table); }

// An unset variable is a success that changes nothing. The table is replaced only after the file
// was read and parsed in full, so each failure leaves the present one in use.
CoreResult<void> use_model_table_from_environment() {
  const char* name = std::getenv("LUMETTO_MODEL_TABLE");
  if (name == nullptr) return {};
  const fs::path path(name);
  process::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(error::io_error(errno, path));
  std::string text;
  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error::io_error(errno, path));
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  auto table = read_model_table(text);
  if (!table) return fail(std::move(table).error());
  use_model_table(std::move(*table));
  return {};
}

// The pointer leads into the table in use. If two rows share a name, the first one wins.
CoreResult<const ModelSpec*> model_spec(std::string_view name) {
  for (const ModelSpec& spec : model_table()) {
    if (spec.name == name) return &spec;
  }
  return fail(error::InvalidEdit{"no model called " + std::string(name)});
}

fs::path store_root(const library::Library& library) {
  if (const char* root = std::getenv("LUMETTO_MODEL_STORE")) return root;
  return library.root() / "models";
}

// The revision is part of the name, as in "telea-0123456", so a new revision installs beside the
// old one instead of over it.
fs::path model_dir(const fs::path& root, const ModelSpec& spec) {
  return root / (spec.name + "-" + spec.revision.substr(0, 7));
}

CoreResult<std::optional<fs::path>> installed_model(const library::Library& library,
                                                    std::string_view name) {
  auto spec = model_spec(name);
  if (!spec) return fail(std::move(spec).error());
  return installed_model(library, **spec);
}

CoreResult<std::optional<fs::path>> installed_model(const library::Library& library,
                                                    const ModelSpec& spec) {
  // Too short to give the folder its seven digits. This is reported as not installed, and an
  // install then fails because download_set_up wants 40 digits.
  if (spec.revision.size() < 7) return std::optional<fs::path>();
  const fs::path dir = model_dir(store_root(library), spec);
  const fs::path compiled = compiled_path(dir, spec);
  std::error_code ec;
  // Both are needed: .done tells that the compile ended well, and the folder may have been deleted
  // since.
  if (fs::exists(dir / ".done", ec) && fs::is_directory(compiled, ec)) {
    return std::optional<fs::path>(compiled);
  }
  return std::optional<fs::path>();
}

fs::path shipped_hub(const std::optional<fs::path>& executable) {
  const std::vector<fs::path> folders = video::beside_executable(executable);
  std::error_code ec;
  for (const fs::path& folder : folders) {
    if (fs::is_directory(folder / "model-hub", ec)) return folder / "model-hub";
  }
  // No folder holds a hub, so the path where it would be expected first is returned, though it
  // does not exist.
  return folders.empty() ? fs::path("model-hub") : folders.front() / "model-hub";
}

std::string file_url(const fs::path& folder) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  const fs::path whole = fs::absolute(folder).lexically_normal();
  for (const char c : whole.native()) {
    // char may be signed, and a negative value would index outside kHex below.
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xf];
    }
  }
  while (url.size() > 8 && url.back() == '/') url.pop_back();
  return url;
}

std::string download_base() {
  if (const char* base = std::getenv("LUMETTO_MODEL_BASE")) {
    std::string text(base);
    // A value that lossy_utf8 would change is not valid text for a URL and is passed over for the
    // shipped hub.
    if (error::lossy_utf8(text) == text) return text;
  }
  return file_url(shipped_hub(video::running_executable()));
}

// Reads in pieces of up to 1 MiB, so memory use does not grow with the size of the model.
CoreResult<std::string> file_sha256(const fs::path& path) {
  process::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(error::io_error(errno, path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    // Code 0, because no system call failed and errno says nothing here.
    return fail(IoError{0, "the digest could not be set up"});
  }
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error::io_error(errno, path));
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0xa3 is written as "a3".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

CoreResult<void> download_model(const ModelSpec& spec, const fs::path& dir, std::string_view base,
                                const Progress& progress) {
  // Comes before the client and the folders are made, so a refused row leaves no trace on the disk
  // or at the hub.
  if (!download_set_up(spec)) {
    return fail(error::Cloud{spec.label +
                             "을(를) 받지 못했어요: no download is set up for this model in "
                             "this build"});
  }
  std::uint64_t total = 0;
  // Includes files that are already verified, so the progress of a resumed download still ends at
  // the total.
  for (const ModelFile& file : spec.files) total += file.size;
  std::uint64_t done = 0;

  auto client = http::Client::create();
  if (!client) {
    return fail(error::Cloud{"모델을 받을 준비를 못 했어요: " + client.error().message});
  }
  for (const ModelFile& file : spec.files) {
    const fs::path target = dir / "source" / file.path;
    std::error_code ec;
    // A file under its final name is hashed again before it is skipped. One that differs falls
    // through and is replaced by a new fetch.
    if (fs::exists(target, ec)) {
      auto digest = file_sha256(target);
      if (!digest) return fail(std::move(digest).error());
      if (*digest == file.sha256) {
        done += file.size;
        if (progress) progress(std::min(done, total), total);
        continue;
      }
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(error::io_error(ec.value(), target.parent_path()));
    fs::path partial = target;
    // Replaces the ending, so "notes.txt" is fetched as "notes.partial" in the same folder, as the
    // rename needs.
    partial.replace_extension("partial");
    auto fetched = fetch_file(*client, FileFetch{spec, file, done, total, progress}, base,
                              partial, target);
    // Stops at the first failure and leaves the earlier files in place for the next attempt.
    if (!fetched) return fetched;
  }
  return {};
}

CoreResult<fs::path> compile_model(const ModelSpec& spec, const fs::path& dir) {
  auto helper = video::find_helper("lumetto-vision", "LUMETTO_VISION");
  if (!helper) return fail(error::Video{std::string(vision::kHelperMissing)});
  process::Command command;
  command.program = *helper;
  command.args = {"compile", (dir / "source" / spec.package).string(), (dir / "compiled").string()};
  process::TailBuffer output;
  process::RunOptions options;
  // The output is kept only to explain a failure; on success it is not looked at.
  options.on_output = [&](std::string_view chunk) { output.append(chunk); };
  options.stderr_cap = 0;
  auto finished = process::run(command, options);
  if (!finished) return fail(std::move(finished).error());
  const fs::path compiled = compiled_path(dir, spec);
  std::error_code ec;
  // An exit status of 0 is not enough: the folder must exist too, or the helper's output becomes
  // the error text.
  if (finished->status.success() && fs::is_directory(compiled, ec)) return compiled;
  const std::string said = error::lossy_utf8(output.take());
  return fail(error::Video{spec.label + "을(를) 이 Mac에 맞게 준비하지 못했어요: " +
                           std::string(library::trim_white_space(said))});
}

CoreResult<fs::path> install_model(library::Library& library, std::string_view name,
                                   const Progress& progress) {
  auto spec = model_spec(name);
  if (!spec) return fail(std::move(spec).error());
  return install_model(library, **spec, progress);
}

CoreResult<fs::path> install_model(library::Library& library, const ModelSpec& spec,
                                   const Progress& progress) {
  // Taken before the check and held to the end, so a second caller waits and then finds the
  // finished install instead of downloading into the same folder.
  std::lock_guard lock(library.model_lock());
  auto installed = installed_model(library, spec);
  if (!installed) return fail(std::move(installed).error());
  if (*installed) return std::move(**installed);

  const fs::path dir = model_dir(store_root(library), spec);
  auto downloaded = download_model(spec, dir, download_base(), progress);
  if (!downloaded) return fail(std::move(downloaded).error());
  auto compiled = compile_model(spec, dir);
  if (!compiled) return fail(std::move(compiled).error());

  // Written after the compile and before source is deleted. Ending between the two steps leaves a
  // finished install with extra files; the other order could lose the download without an install
  // to show for it.
  const fs::path marker = dir / ".done";
  process::UniqueFd done(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!done || !close_now(done)) return fail(error::io_error(errno, marker));
  // The model is usable already, so leftover source files do not turn the install into a failure.
  std::error_code ignored;
  fs::remove_all(dir / "source", ignored);
  return std::move(*compiled);
}

CoreResult<std::vector<ModelStatus>> list_models(const library::Library& library) {
  std::vector<ModelStatus> rows;
  for (const ModelSpec& spec : model_table()) {
    auto installed = installed_model(library, spec);
    if (!installed) return fail(std::move(installed).error());
    std::uint64_t bytes = 0;
    // The download size from the table, not the space taken on the disk; folder_bytes measures
    // that.
    for (const ModelFile& file : spec.files) bytes += file.size;
    rows.push_back(ModelStatus{spec.name, spec.label, bytes, installed->has_value()});
  }
  return rows;
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A folder that does not exist sets ec at once and gives 0. Linked folders are not entered,
  // which is the iterator's default.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    // lstat looks at a link itself and not at its target, so a linked file adds nothing.
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return total;
}

}  // namespace lumetto::models

/*
 * Looks for a newer release and replaces the app's folder with it. feed_endpoint settles the
 * address, check returns a Release only when the feed names a higher version, and install
 * downloads that release into a private folder, verifies it, unpacks it and swaps it in with two
 * renames. The old folder stays beside the new one under the ".previous" name until
 * remove_previous deletes it, guided by a record that install wrote into the new folder. Failures
 * are returned as text, and the folder swap comes after all the checks.
 */
#include "app/update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/update/minisign.h"
#include "base/error/core_error.h"
#include "core/http/client.h"

namespace lumetto::update {
namespace fs = std::filesystem;
namespace {

// 1 MiB for the feed's reply and, below, 1 GiB for the archive; they go into max_body of the two
// requests.
constexpr std::size_t kManifestLimit = 1u << 20;
constexpr std::size_t kReleaseLimit = 1u << 30;
constexpr auto kCheckTimeout = std::chrono::seconds(30);
constexpr auto kStall = std::chrono::seconds(60);

std::string failure_text(const http::Failure& failure) { return failure.message; }

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failed call and this.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

bool word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

// A private folder beside the install folder, so the swap is a rename.
Result<fs::path, std::string> staging_beside(const fs::path& install_dir) {
  // mkdtemp replaces the X's in place and creates the folder for this user alone.
  std::string pattern = (install_dir.parent_path() / ".lumetto-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("could not make the update folder: " + errno_text());
  }
  return fs::path(pattern);
}

// The download into `file` (created exclusively), checked against the signature as it
// arrives.
Result<void, std::string> download(const Release& release, const Settings& settings,
                                   const fs::path& file, minisign::Verifier& verifier) {
  // O_EXCL makes this fail if anything already has the name, so the download never lands in an
  // existing file.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("could not create the download: " + errno_text());
  auto client = http::Client::create();
  if (!client) {
    ::close(fd);
    return fail(failure_text(client.error()));
  }
  http::Request request;
  request.url = release.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.https_only = true;
  request.ca_file = settings.ca_file;
  request.stall_timeout = kStall;
  request.max_body = kReleaseLimit;
  bool write_failed = false;
  auto head = client->stream(request, [&](const http::Head& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) return true;  // the status is told below
    // The verifier must see the chunk before the loop below, which shrinks it to nothing as it
    // writes.
    verifier.update(chunk);
    while (!chunk.empty()) {
      ssize_t written = ::write(fd, chunk.data(), chunk.size());
      // write may take just a part of the chunk or be interrupted by a signal, so it goes on with
      // the rest. A result of 0 counts as a failure, or the loop might not end.
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        write_failed = true;
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  });
  // close can be the first to report a failed write, so its result counts as one.
  const bool closed = ::close(fd) == 0;
  // Asked before `head`, so that a local write failure is told as such and not as a failed
  // request.
  if (write_failed || !closed) return fail(std::string("could not write the download"));
  if (!head) return fail(failure_text(head.error()));
  if (head->status < 200 || head->status > 299) {
    return fail("Download request failed with status: " + std::to_string(head->status));
  }
  // Success says the bytes arrived, not that they are genuine; that is decided by verifier.finish,
  // which install calls next.
  return {};
}

// A path inside the archive that stays inside the folder: relative, no "..".
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  fs::path p(path);
  for (const auto& part : p) {
    // Whole parts are compared, so "a..b" passes, while "a/../b" is refused although it would end
    // up inside.
    if (part == "..") return false;
  }
  return true;
}

// A link target that stays inside the folder when resolved from the link's own folder.
bool safe_link(std::string_view entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Counts how many folders below the top the path stands, and fails as soon as it goes above. For
  // the entry "bin/x", the target "../lib/y" goes 1, 0, 1, 2 and passes; "../../y" goes 1, 0, -1
  // and fails. The entry itself must already have passed safe_relative, as ".." in it would be
  // counted as a folder.
  int depth = 0;
  fs::path where = fs::path(entry).parent_path();
  for (const auto& part : where) {
    if (part != "." && !part.empty()) ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Handles one entry at a time: its names and type are checked, then it is created, filled and
// finished. A failure partway leaves the earlier entries on disk; install deletes them along with
// the staging folder.
Result<void, std::string> unpack(const fs::path& archive_file, const fs::path& into) {
  struct archive* reader = archive_read_new();
  // With just xz and tar enabled, an archive in another format fails to read.
  archive_read_support_filter_xz(reader);
  archive_read_support_format_tar(reader);
  struct archive* writer = archive_write_disk_new();
  // Entries are checked below and written under `into` by absolute name, so libarchive's
  // own refusal of absolute names stays off; links and ".." are refused by both.
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                             ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                             ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Used for each return below, so both handles are freed. Its argument is built before it runs,
  // which matters because the error strings belong to the handles.
  auto done = [&](Result<void, std::string> result) {
    archive_read_free(reader);
    archive_write_free(writer);
    return result;
  };
  if (archive_read_open_filename(reader, archive_file.c_str(), 1 << 16) != ARCHIVE_OK) {
    return done(fail("the release archive cannot be read: " + std::string(archive_error_string(reader))));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    // Anything but a clean header stops the unpacking, libarchive's warnings included.
    if (status != ARCHIVE_OK) {
      return done(fail("the release archive is damaged: " + std::string(archive_error_string(reader))));
    }
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !safe_relative(name)) {
      return done(fail("the release archive holds a path outside its folder: " +
                       std::string(name != nullptr ? name : "")));
    }
    if (const char* link = archive_entry_symlink(entry); link != nullptr && !safe_link(name, link)) {
      return done(fail("the release archive holds a link outside its folder: " + std::string(name)));
    }
    // A hard link's target is named from the archive's top, not from the link's folder, so it gets
    // the same check and the same `into` prefix as an entry's name. A symbolic link's target stays
    // as written.
    if (const char* link = archive_entry_hardlink(entry)) {
      if (!safe_relative(link)) {
        return done(fail("the release archive holds a link outside its folder: " + std::string(name)));
      }
      archive_entry_set_hardlink(entry, (into / link).c_str());
    }
    const auto type = archive_entry_filetype(entry);
    // Devices, pipes and sockets have no place in a release.
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return done(fail("the release archive holds a special file: " + std::string(name)));
    }
    // `name` belongs to the entry and may not be used once the path is replaced, so the messages
    // that quote it all come before this line.
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
      return done(fail("could not unpack the release: " + std::string(archive_error_string(writer))));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Blocks carry their own offset, which lets files with holes unpack correctly. The loop ends
    // with ARCHIVE_EOF at the end of this entry's data; another status means damage.
    while ((status = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
        return done(fail("could not unpack the release: " + std::string(archive_error_string(writer))));
      }
    }
    if (status != ARCHIVE_EOF) {
      return done(fail("the release archive is damaged: " + std::string(archive_error_string(reader))));
    }
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) {
      return done(fail("could not unpack the release: " + std::string(archive_error_string(writer))));
    }
  }
  return done({});
}

// A sibling of the install folder: "/opt/app" gives "/opt/app.previous". install and
// remove_previous both take the name from here, so they agree on it.
fs::path previous_of(const fs::path& install_dir) {
  return install_dir.parent_path() / (install_dir.filename().string() + ".previous");
}

// Written into the new folder before the swap: the device and inode of the folder that
// becomes `<folder>.previous`, so only that folder is ever removed as the old version.
constexpr std::string_view kPreviousRecord = ".lumetto-previous";

// Tells the user that the path already exists, that nothing was updated, and to move or delete it
// and try again.
std::string in_the_way(const fs::path& previous) {
  return "'" + previous.string() + "'이(가) 이미 있어서 업데이트하지 않았어요. 옮기거나 지운 뒤 다시 해 주세요.";
}

// Writes "device inode" as two decimals, the form remove_previous reads back, so the two must
// change together. A rename keeps the inode, so numbers taken before the swap still fit the folder
// afterwards.
Result<void, std::string> write_previous_record(const fs::path& new_dir, const struct stat& old_dir) {
  const fs::path record = new_dir / kPreviousRecord;
  // O_TRUNC replaces a file of this name that came with the archive, and O_NOFOLLOW refuses a link
  // there.
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("could not write the update record: " + errno_text());
  const std::string text = std::to_string(old_dir.st_dev) + " " + std::to_string(old_dir.st_ino) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !written) return fail("could not write the update record: " + errno_text());
  return {};
}

}  // namespace

bool names_version(std::string_view comment, std::string_view version) {
  // An empty version would be found in any comment.
  if (version.empty()) return false;
  for (std::size_t at = comment.find(version); at != std::string_view::npos;
       at = comment.find(version, at + 1)) {
    // A match inside a longer word does not end the search: in "11.2.0 1.2.0" the match at 1 has a
    // "1" on its left, and the next one, at 7, is accepted.
    const bool left = at == 0 || !word_char(comment[at - 1]);
    const std::size_t end = at + version.size();
    const bool right = end == comment.size() || !word_char(comment[end]);
    if (left && right) return true;
  }
  return false;
}

Result<std::string, std::string> feed_endpoint(std::string_view builtin) {
  std::string text(builtin);
  if (const char* value = std::getenv("LUMETTO_UPDATE_URL")) {
    // A value that lossy_utf8 would alter is ignored and the built-in address stays. One that is
    // kept goes through the same checks below as the built-in one.
    if (error::lossy_utf8(value) == value) text = value;
  }
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return fail(url.error().message());
  if (url->scheme() != "https") {
    return fail("the update endpoint must use https (insecure transport is not allowed): " + text);
  }
  return text;
}

// Has three outcomes: a failure, an empty optional when there is nothing newer, or the release to
// hand to install.
Result<std::optional<Release>, std::string> check(const Settings& settings) {
  auto client = http::Client::create();
  if (!client) return fail(failure_text(client.error()));
  http::Request request;
  request.url = settings.endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.https_only = true;
  request.ca_file = settings.ca_file;
  request.timeout = kCheckTimeout;
  request.max_body = kManifestLimit;
  auto reply = client->send(request);
  if (!reply) return fail(failure_text(reply.error()));
  const int status = reply->head.status;
  // No content means no update. This must come before the range test, which would let 204 through
  // to the parser with no body.
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299) {
    return fail("the update feed answered with status " + std::to_string(status));
  }
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  auto manifest = nlohmann::json::parse(reply->body, nullptr, false);
  if (manifest.is_discarded()) return fail(std::string("the update manifest is not JSON"));
  auto release = read_manifest(manifest);
  if (!release) return fail(std::move(release).error());
  // An equal or lower version is no update. install does not compare versions again, so this is
  // what keeps a feed from offering a downgrade.
  if (compare(release->version, settings.current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

std::optional<std::string> refuse_install_dir(const fs::path& install_dir) {
  // Only a folder our install step made is replaced whole; any other (a shared bin folder,
  // a build folder) may hold what is not ours.
  struct stat marker {};
  // lstat does not follow links, so a link in the marker's place does not count as the marker.
  if (::lstat((install_dir / kInstallMarker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
    return "이 폴더는 루메토 설치 폴더가 아니라서 업데이트하지 않았어요: " + install_dir.string();
  }
  // dpkg lists every file of its packages; a program it owns is updated by the package manager.
  const fs::path program = install_dir / "lumetto";
  std::error_code error;
  // With the error code given, a system without this folder yields no entries instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info", error)) {
    if (entry.path().extension() != ".list") continue;
    std::ifstream list(entry.path());
    for (std::string line; std::getline(list, line);) {
      // The whole line must match, so the program is found only if install_dir is spelled the way
      // dpkg lists it.
      if (line == program.string()) {
        return "the app was installed by the package manager (" + entry.path().stem().string() +
               "); update it there";
      }
    }
  }
  // The parent must be writable for the staging folder and the renames, the folder itself for
  // deleting the record inside it.
  if (::access(install_dir.c_str(), W_OK) != 0 || ::access(install_dir.parent_path().c_str(), W_OK) != 0) {
    return "the app's folder cannot be written: " + install_dir.string();
  }
  return std::nullopt;
}

// Returns the path of the new program. Failures before the first rename leave the install folder
// where it was, and a failed second rename is followed by an attempt to move the old one back.
Result<fs::path, std::string> install(const Release& release, const Settings& settings,
                                      const fs::path& install_dir) {
  if (auto refused = refuse_install_dir(install_dir)) return fail(std::move(*refused));
  // An old version an earlier update left goes; anything else of that name stays, and the
  // update waits until it is moved.
  remove_previous(install_dir);
  const fs::path previous = previous_of(install_dir);
  struct stat taken {};
  // lstat also sees a dangling link, which would be in the way just as well.
  if (::lstat(previous.c_str(), &taken) == 0) return fail(in_the_way(previous));
  // The key and signature are read before anything is downloaded, so a malformed one fails early.
  auto key = minisign::read_public_key(settings.pubkey);
  if (!key) return fail(std::move(key).error());
  auto signature = minisign::read_signature(release.signature);
  if (!signature) return fail(std::move(signature).error());
  auto staging = staging_beside(install_dir);
  if (!staging) return fail(std::move(staging).error());
  // Returns after this point go through here so that the staging folder is removed. The result is
  // built first, so its errno text is from the failed call and not from the removal.
  auto cleanup = [&](Result<fs::path, std::string> result) {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    return result;
  };
  const fs::path file = *staging / "release.tar.xz";
  minisign::Verifier verifier(*signature);
  if (auto got = download(release, settings, file, verifier); !got) return cleanup(fail(std::move(got).error()));
  // Must stay ahead of unpack, so that libarchive does not read a byte of the archive until the
  // signature holds.
  auto comment = verifier.finish(*key);
  if (!comment) return cleanup(fail(std::move(comment).error()));
  // The manifest's version is not signed; the signed comment must name it, so an old signed
  // release cannot be replayed as a new one.
  if (!names_version(*comment, release.version.text)) {
    return cleanup(fail("the signed release does not name version " + release.version.text));
  }
  // Without links in its own path, so the link check only sees the archive's entries.
  std::error_code canonical_error;
  const fs::path unpacked = fs::canonical(*staging, canonical_error) / "new";
  // This folder becomes the install folder, so it gets the usual 0755 and not the private mode of
  // the staging folder around it.
  if (canonical_error || ::mkdir(unpacked.c_str(), 0755) != 0) {
    return cleanup(fail(std::string("could not make the unpack folder")));
  }
  if (auto done = unpack(file, unpacked); !done) return cleanup(fail(std::move(done).error()));
  struct stat program {};
  // Asks for a regular file its owner may run, so that a release without a usable program never
  // replaces a working one.
  if (::lstat((unpacked / "lumetto").c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return cleanup(fail(std::string("the release archive has no lumetto program")));
  }
  struct stat old_dir {};
  if (::lstat(install_dir.c_str(), &old_dir) != 0) {
    return cleanup(fail("could not read the app's folder: " + errno_text()));
  }
  // Written before the swap, so the new folder is never in place without the record of the old
  // one.
  if (auto recorded = write_previous_record(unpacked, old_dir); !recorded) {
    return cleanup(fail(std::move(recorded).error()));
  }
  // Never over a folder of that name made meanwhile.
  if (::renameat2(AT_FDCWD, install_dir.c_str(), AT_FDCWD, previous.c_str(), RENAME_NOREPLACE) != 0) {
    // The name was free at the start, so EEXIST means something took it during the download. The
    // install folder has not moved yet.
    if (errno == EEXIST) return cleanup(fail(in_the_way(previous)));
    return cleanup(fail("could not move the old version aside: " + errno_text()));
  }
  // Between the two renames there is no install folder. If this one fails, the old folder is
  // renamed back.
  if (::rename(unpacked.c_str(), install_dir.c_str()) != 0) {
    // Saved first because the rename back may overwrite errno.
    const std::string reason = errno_text();
    (void)::rename(previous.c_str(), install_dir.c_str());
    return cleanup(fail("could not put the new version in place: " + reason));
  }
  // On success the new folder has already left staging, so the cleanup removes just the archive
  // and what is left around it.
  return cleanup(install_dir / "lumetto");
}

void remove_previous(const fs::path& install_dir) {
  const fs::path record = install_dir / kPreviousRecord;
  unsigned long long device = 0, inode = 0;
  // With no record, or one that does not read as two numbers, nothing is deleted. That makes a
  // second call harmless.
  if (!(std::ifstream(record) >> device >> inode)) return;
  const fs::path previous = previous_of(install_dir);
  struct stat found {};
  std::error_code ignored;
  // The name alone is not enough: it must be a real folder, not a link, with the recorded device
  // and inode. A folder someone else put there under that name is left alone.
  if (::lstat(previous.c_str(), &found) == 0 && S_ISDIR(found.st_mode) && found.st_dev == device &&
      found.st_ino == inode) {
    fs::remove_all(previous, ignored);
  }
  // Gone once used: a folder of that name made later is not the old version.
  fs::remove(record, ignored);
}

}  // namespace lumetto::update

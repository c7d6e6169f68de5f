/*
 * Turns a Connection into JSON text and back, and keeps that text in mcp.json inside a data
 * folder. Writing runs through to_text and write_all into a temporary file, which is closed before
 * it is renamed over the target. Reading gathers the bytes up to a size cap and hands them to
 * parse. parse and write_file say what went wrong, while read_file folds every failure into an
 * empty optional.
 */
#include "mcp/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/json/reader.h"
#include "base/json/write.h"

namespace lumetto::connection {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecord = "struct Connection";

// The code comes in as an argument, so callers read errno before the string building here can
// change it.
IoError io_error(std::string_view what, const fs::path& path, int code) {
  return IoError{code, std::string(what) + " " + path.string() + ": " + std::strerror(code)};
}

// Closes the descriptor on every way out.
struct FileDescriptor {
  // A failed open stores -1 here, so the destructor then closes nothing.
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A name of this process in the folder; O_EXCL makes sure it is no one else's.
std::string temporary_name(int attempt) {
  return ".mcp.json." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".partial";
}

Result<void, IoError> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("could not write", path, errno));
    }
    // A write may take only part of the bytes: when 40 of 100 go out, the next turn offers the
    // remaining 60.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

fs::path file_path(const fs::path& data_dir) { return data_dir / "mcp.json"; }

std::string to_text(const Connection& connection) {
  std::string out = "{\n  \"url\": ";
  json::write_string(out, connection.url);
  out += ",\n  \"token\": ";
  json::write_string(out, connection.token);
  out += "\n}";
  return out;
}

Result<Connection, json::Error> parse(std::string_view text) {
  json::TextReader reader(text);
  Connection out;
  // Copies the view into the field, so the result owns its text once the reader is gone.
  auto read_into = [&](std::string& field) {
    return reader.read_string("a string", [&](std::string_view s) -> json::Status {
      field = s;
      return {};
    });
  };
  LUMETTO_TRY(reader.read_struct(
      kRecord,
      [&](auto& seq) -> json::Status {
        bool more = false;
        std::size_t count = 0;
        for (std::string* field : {&out.url, &out.token}) {
          LUMETTO_TRY(seq.next(more));
          // The count holds the elements read so far: ["U"] fails on the second turn with 1.
          if (!more) return fail(json::invalid_length(count, json::with_elements(kRecord, 2)));
          LUMETTO_TRY(read_into(*field));
          ++count;
        }
        LUMETTO_TRY(seq.next(more));
        if (!more) return {};
        // Count what is left so the message names the real length.
        while (more) {
          LUMETTO_TRY(reader.skip_value());
          ++count;
          LUMETTO_TRY(seq.next(more));
        }
        return fail(json::invalid_length(count, json::elements_in_sequence(2)));
      },
      [&](auto& map) -> json::Status {
        bool have_url = false, have_token = false;
        for (;;) {
          bool more = false;
          std::string_view key;
          LUMETTO_TRY(map.next_key(more, key));
          if (!more) break;
          bool* seen = key == "url" ? &have_url : key == "token" ? &have_token : nullptr;
          // An unknown key also lands on token here, but nothing is stored through it, because the
          // null seen branch continues first.
          std::string* field = key == "url" ? &out.url : &out.token;
          // Checked ahead of the colon, so a repeated key is refused before its second value is
          // looked at. Unknown keys may repeat.
          if (seen && *seen) return fail(reader.place(json::duplicate_field(key)));
          LUMETTO_TRY(map.colon());
          if (!seen) {
            LUMETTO_TRY(reader.skip_value());
            continue;
          }
          *seen = true;
          LUMETTO_TRY(read_into(*field));
        }
        if (!have_url) return fail(json::missing_field("url"));
        if (!have_token) return fail(json::missing_field("token"));
        return {};
      }));
  // Without this, text after the value, such as a second object, would pass.
  LUMETTO_TRY(reader.finish());
  return out;
}

Result<void, IoError> write_file(const fs::path& data_dir, const Connection& connection) {
  const fs::path target = file_path(data_dir);
  const std::string bytes = to_text(connection);
  for (int attempt = 0;; ++attempt) {
    const fs::path temporary = data_dir / temporary_name(attempt);
    FileDescriptor file{::open(temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) {
      // A taken name moves on to the next number. Names 0 to 100 are tried, and EEXIST on the last
      // is returned as the error.
      if (errno == EEXIST && attempt < 100) continue;
      return fail(io_error("could not create", temporary, errno));
    }
    Result<void, IoError> written = write_all(file.fd, bytes, temporary);
    // Closed by hand because close can still report a failed write, which the destructor would
    // drop. Its errno is saved before later calls can overwrite it.
    int closed = ::close(file.fd);
    int close_errno = errno;
    // Keeps the destructor from closing the number again, when it may already belong to another
    // open file.
    file.fd = -1;
    if (written && closed != 0) written = fail(io_error("could not write", temporary, close_errno));
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
      written = fail(io_error("could not replace", target, errno));
    }
    // After a successful rename the temporary name is gone, so only failures have something to
    // remove.
    if (!written) ::unlink(temporary.c_str());
    return written;
  }
}

std::optional<Connection> read_file(const fs::path& data_dir) {
  FileDescriptor file{::open(file_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    // Checked after each append, so text holds at most 65536 + 4096 bytes. A file of exactly 65536
    // bytes still goes to parse.
    if (text.size() > kMaxFileSize) return std::nullopt;
  }
  auto connection = parse(text);
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

}  // namespace lumetto::connection

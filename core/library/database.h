// library.db and the data directory: opening, migrations, and the shared Library handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/core_error.h"
#include "core/library/mask_cache.h"
#include "core/library/patch_cache.h"
#include "core/library/preview_cache.h"
#include "core/library/proxy_cache.h"

struct sqlite3;

namespace lumetto::library {

using TimePoint = std::chrono::system_clock::time_point;
// Where the library reads the current time; tests pass a fixed one.
using Clock = std::function<TimePoint()>;

// Library time stamps: local time as "%Y-%m-%d %H:%M:%S", so text order is time order.
std::string timestamp_text(TimePoint time);
std::optional<TimePoint> parse_timestamp(std::string_view text);

// The connection while its lock is held: one statement, one query with its rows,
// or one transaction.
class LockedConnection {
 public:
  sqlite3* db() const { return db_; }

 private:
  friend class Library;
  LockedConnection(std::mutex& mutex, sqlite3* db) : lock_(mutex), db_(db) {}
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_;
};

class Library {
 public:
  // Creates renders/ and originals/, opens library.db (WAL, foreign keys, 5 s busy
  // time-out), migrates it and repairs paths of originals after a move. A file of a newer
  // schema is opened without any of those writes.
  static CoreResult<std::shared_ptr<Library>> open(std::filesystem::path root, Clock clock = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path renders_dir() const { return root_ / "renders"; }
  std::filesystem::path originals_dir() const { return root_ / "originals"; }
  std::filesystem::path patches_dir() const { return root_ / "patches"; }

  TimePoint now() const { return clock_(); }
  std::string now_text() const { return timestamp_text(now()); }

  LockedConnection lock() { return LockedConnection(mutex_, db_); }

  // Held across read, merge and save of one asset's recipe, so two edits of the same
  // asset never drop one another. Never take the connection lock first.
  class EditLock;
  EditLock lock_edit(std::string_view asset_id);
  // Tests only: called when lock_edit finds the asset's lock taken and is about to wait.
  // Set before any edit starts.
  void set_edit_wait_hook(std::function<void()> hook) { edit_wait_hook_ = std::move(hook); }

  PatchCache& patch_cache() { return patch_cache_; }
  MaskCache& mask_cache() { return mask_cache_; }
  ProxyCache& proxy_cache() { return proxy_cache_; }
  PreviewCache& preview_cache() { return preview_cache_; }

  // Where library.db stands now, read from the WAL index without a transaction, a file lock
  // or the connection lock. None when the file is not in WAL mode or a commit is rewriting
  // the header just then, and then nothing may be answered from memory.
  std::optional<ChangeMark> change_mark() const;

  // Guards no data: held for a whole model install and while the models folder is removed.
  std::mutex& model_lock() { return model_lock_; }

 private:
  Library(std::filesystem::path root, sqlite3* db, Clock clock);

  std::filesystem::path root_;
  sqlite3* db_;
  Clock clock_;
  std::mutex mutex_;
  std::mutex model_lock_;
  std::mutex edit_locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> edit_locks_;
  std::function<void()> edit_wait_hook_;
  PatchCache patch_cache_;
  MaskCache mask_cache_;
  ProxyCache proxy_cache_;
  PreviewCache preview_cache_;
  // The WAL index as this connection maps it (library.db-shm); null without WAL.
  const volatile std::uint32_t* wal_index_ = nullptr;
};

class Library::EditLock {
 public:
  EditLock(EditLock&& other) noexcept = default;
  ~EditLock();

 private:
  friend class Library;
  EditLock(Library& library, std::string id, std::shared_ptr<std::mutex> mutex,
           const std::function<void()>& wait_hook);
  Library* library_;
  std::string id_;
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// Brings the schema to version 6, one transaction per step; newer files are left alone.
CoreResult<void> migrate(sqlite3* db);

// Points stored paths of originals that no longer exist at the same file name in the
// current originals folder. Gives the number of rows changed.
CoreResult<std::size_t> relocate_originals(sqlite3* db, const std::filesystem::path& originals);

// renders/<name> in the data directory.
std::filesystem::path renders_file(const Library& library, std::string_view name);

}  // namespace lumetto::library

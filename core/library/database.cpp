#include "core/library/database.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/library/sql.h"

namespace lumetto::library {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S";

constexpr std::uint32_t kSchemaVersion = 6;
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Schema steps by user_version; only step 1 adopts tables that already exist.
constexpr const char* kSteps[kSchemaVersion] = {
    "CREATE TABLE IF NOT EXISTS assets ("
    "id TEXT PRIMARY KEY, source TEXT NOT NULL, source_ref TEXT NOT NULL, path TEXT NOT NULL, "
    "kind TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, "
    "taken_at TEXT NOT NULL, exif_json TEXT NOT NULL, imported_at TEXT NOT NULL, "
    "UNIQUE (source, source_ref)); "
    "CREATE INDEX IF NOT EXISTS assets_taken_at ON assets (taken_at DESC); "
    "CREATE TABLE IF NOT EXISTS edits ("
    "id INTEGER PRIMARY KEY, "
    "asset_id TEXT NOT NULL REFERENCES assets (id) ON DELETE CASCADE, "
    "version INTEGER NOT NULL, recipe_json TEXT NOT NULL, note TEXT NOT NULL, "
    "created_at TEXT NOT NULL, UNIQUE (asset_id, version))",

    "CREATE TABLE albums ("
    "id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, created_at TEXT NOT NULL); "
    "CREATE TABLE album_assets ("
    "album_id TEXT NOT NULL REFERENCES albums (id) ON DELETE CASCADE, "
    "asset_id TEXT NOT NULL REFERENCES assets (id) ON DELETE CASCADE, "
    "added_at TEXT NOT NULL, PRIMARY KEY (album_id, asset_id)); "
    "CREATE INDEX album_assets_asset ON album_assets (asset_id)",

    "ALTER TABLE assets ADD COLUMN file_name TEXT",

    "CREATE TABLE posts ("
    "id TEXT PRIMARY KEY, "
    "asset_id TEXT NOT NULL REFERENCES assets (id) ON DELETE CASCADE, "
    "platform TEXT NOT NULL, placement TEXT NOT NULL, draft_json TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, prepared_at TEXT, "
    "UNIQUE (asset_id, platform, placement)); "
    "CREATE INDEX posts_asset ON posts (asset_id)",

    "ALTER TABLE assets ADD COLUMN duration_ms INTEGER; "
    "ALTER TABLE assets ADD COLUMN media_json TEXT",

    "ALTER TABLE assets ADD COLUMN deleted_at TEXT; "
    "CREATE INDEX assets_deleted_at ON assets (deleted_at)",
};

CoreResult<void> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  return {};
}

CoreResult<void> set_pragmas(sqlite3* db) {
  // Turning WAL on needs the file to itself, and SQLite answers "busy" for that without
  // waiting, so a process meeting another one opening the same file tries again.
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  while (true) {
    // journal_mode answers a row; reading it through a statement keeps the answer checked.
    auto wal = Statement::prepare(db, "PRAGMA journal_mode = WAL");
    if (!wal) return fail(std::move(wal).error());
    auto done = wal->run();
    if (done) break;
    const DbError* failure = done.error().get_if<DbError>();
    if (!failure || (failure->code & 0xFF) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() > deadline) {
      return fail(std::move(done).error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exec(db, "PRAGMA foreign_keys = ON");
}

// The WAL index in library.db-shm begins with its header twice, 48 bytes each. Every commit,
// by any connection in any process, rewrites both: the second copy first, so a reader that
// finds the two equal read no half-written one. Its first word is the format's version.
constexpr std::size_t kWalHeaderWords = ChangeMark{}.wal_header.size();
constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr int kWalIndexRegion = 32768;

// The first region of the connection's own mapping of library.db-shm; null unless the file is
// in WAL mode. A mapping of our own would need a descriptor of the file, and closing that
// would drop every POSIX lock the process holds on it.
const volatile std::uint32_t* map_wal_index(sqlite3* db) {
  auto mode = Statement::prepare(db, "PRAGMA journal_mode");
  if (!mode) return nullptr;
  auto row = mode->step();
  if (!row || !*row) return nullptr;
  auto name = mode->text(0);
  if (!name || *name != "wal") return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2) {
    return nullptr;
  }
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, 0, &region) != SQLITE_OK) {
    return nullptr;
  }
  return static_cast<const volatile std::uint32_t*>(region);
}

CoreResult<std::uint32_t> read_user_version(sqlite3* db) {
  auto read = Statement::prepare(db, "PRAGMA user_version");
  if (!read) return fail(std::move(read).error());
  auto row = read->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(DbError{SQLITE_ERROR, "PRAGMA user_version gave no row"});
  return read->u32(0);
}

}  // namespace

std::string timestamp_text(TimePoint time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, kTimestampFormat, &local);
  return std::string(text, n);
}

std::optional<TimePoint> parse_timestamp(std::string_view text) {
  std::string owned(text);
  std::tm local{};
  const char* end = strptime(owned.c_str(), kTimestampFormat, &local);
  if (end == nullptr || *end != '\0') return std::nullopt;
  local.tm_isdst = -1;
  std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

CoreResult<void> migrate(sqlite3* db) {
  auto version = read_user_version(db);
  if (!version) return fail(std::move(version).error());
  while (*version < kSchemaVersion) {
    // Another process may be migrating the same file: the version is read again under the
    // write lock, so each step runs once.
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction).error());
    version = read_user_version(db);
    if (!version) return fail(std::move(version).error());
    if (*version >= kSchemaVersion) break;
    const std::uint32_t step = *version + 1;
    LUMETTO_TRY(exec(
        db, std::string(kSteps[step - 1]) + "; PRAGMA user_version = " + std::to_string(step)));
    LUMETTO_TRY(transaction->commit());
    *version = step;
  }
  return {};
}

CoreResult<std::size_t> relocate_originals(sqlite3* db, const fs::path& originals) {
  std::vector<std::pair<std::string, std::string>> moves;
  {
    auto rows = Statement::prepare(db, "SELECT id, path FROM assets");
    if (!rows) return fail(std::move(rows).error());
    while (true) {
      auto row = rows->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      auto id = rows->text(0);
      if (!id) return fail(std::move(id).error());
      auto stored = rows->text(1);
      if (!stored) return fail(std::move(stored).error());
      fs::path path(*stored);
      std::error_code ec;
      (void)fs::status(path, ec);
      if (!ec) continue;  // still there
      fs::path name = path.filename();
      if (name.empty() || name == "." || name == ".." ||
          path.parent_path().filename() != "originals") {
        continue;
      }
      fs::path moved = originals / name;
      if (!fs::exists(moved, ec)) continue;
      moves.emplace_back(std::move(*id), moved.string());
    }
  }
  auto update = Statement::prepare(db, "UPDATE assets SET path = ?1 WHERE id = ?2");
  if (!update) return fail(std::move(update).error());
  for (const auto& [id, path] : moves) {
    update->reset();
    update->bind(1, path).bind(2, id);
    LUMETTO_TRY(update->run());
  }
  return moves.size();
}

fs::path renders_file(const Library& library, std::string_view name) {
  return library.renders_dir() / fs::path(std::string(name));
}

CoreResult<std::shared_ptr<Library>> Library::open(fs::path root, Clock clock) {
  LUMETTO_TRY(make_folder(root / "renders"));
  LUMETTO_TRY(make_folder(root / "originals"));
  sqlite3* db = nullptr;
  fs::path file = root / "library.db";
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // From here the handle owns db, so every early return closes it.
  auto owned = std::shared_ptr<Library>(
      new Library(root, db, clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)));
  if (rc != SQLITE_OK) {
    if (db == nullptr) return fail(DbError{rc, sqlite3_errstr(rc)});
    return fail(db_error(db));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  // A file from a newer release is used as it is: nothing of ours may change it before
  // its own schema is known, not even the journal mode.
  auto version = read_user_version(db);
  if (!version) return fail(std::move(version).error());
  if (*version > kSchemaVersion) {
    LUMETTO_TRY(exec(db, "PRAGMA foreign_keys = ON"));
    owned->wal_index_ = map_wal_index(db);
    return owned;
  }
  LUMETTO_TRY(set_pragmas(db));
  LUMETTO_TRY(migrate(db));
  auto relocated = relocate_originals(db, root / "originals");
  if (!relocated) return fail(std::move(relocated).error());
  owned->wal_index_ = map_wal_index(db);
  return owned;
}

Library::Library(fs::path root, sqlite3* db, Clock clock)
    : root_(std::move(root)), db_(db), clock_(std::move(clock)) {}

Library::~Library() { sqlite3_close_v2(db_); }

std::optional<ChangeMark> Library::change_mark() const {
  if (wal_index_ == nullptr) return std::nullopt;
  // In the order SQLite's own readers use: the first copy, then the second.
  ChangeMark first, second;
  for (std::size_t i = 0; i < kWalHeaderWords; ++i) first.wal_header[i] = wal_index_[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kWalHeaderWords; ++i) {
    second.wal_header[i] = wal_index_[kWalHeaderWords + i];
  }
  if (first != second || first.wal_header[0] != kWalIndexVersion) return std::nullopt;
  return first;
}

Library::EditLock Library::lock_edit(std::string_view asset_id) {
  std::shared_ptr<std::mutex> mutex;
  {
    std::lock_guard guard(edit_locks_mutex_);
    auto it = edit_locks_.find(asset_id);
    if (it == edit_locks_.end()) {
      it = edit_locks_.emplace(std::string(asset_id), std::make_shared<std::mutex>()).first;
    }
    mutex = it->second;
  }
  return EditLock(*this, std::string(asset_id), std::move(mutex), edit_wait_hook_);
}

Library::EditLock::EditLock(Library& library, std::string id, std::shared_ptr<std::mutex> mutex,
                            const std::function<void()>& wait_hook)
    : library_(&library),
      id_(std::move(id)),
      mutex_(std::move(mutex)),
      lock_(*mutex_, std::defer_lock) {
  if (lock_.try_lock()) return;
  if (wait_hook) wait_hook();
  lock_.lock();
}

Library::EditLock::~EditLock() {
  if (!mutex_) return;
  lock_.unlock();
  std::lock_guard guard(library_->edit_locks_mutex_);
  mutex_.reset();
  // Drop the entry once no one holds or waits for it (copies are made under this lock).
  auto it = library_->edit_locks_.find(id_);
  if (it != library_->edit_locks_.end() && it->second.use_count() == 1) {
    library_->edit_locks_.erase(it);
  }
}

std::shared_ptr<const RgbaImage> PatchCache::find(const fs::path& path) {
  std::lock_guard guard(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == path) {
      auto entry = std::move(*it);
      entries_.erase(it);
      entries_.push_back(std::move(entry));
      return entries_.back().second;
    }
  }
  return nullptr;
}

void PatchCache::insert(const fs::path& path, std::shared_ptr<const RgbaImage> image) {
  std::lock_guard guard(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == path; });
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.emplace_back(path, std::move(image));
}

}  // namespace lumetto::library

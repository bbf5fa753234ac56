// Opening, configuring, checking, upgrading and closing the patch database.
#include "patcher/database/PatchDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <xxhash.h>

#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "foundation/Format.h"
#include "patcher/base/FailureCode.h"
#include "patcher/database/FileLock.h"
#include "patcher/database/PatchDatabaseStatements.h"
#include "patcher/database/SqlFailure.h"
#include "platform/FileRangeLock.h"

namespace Kest {
namespace {

constexpr char kFilesTable[] =
    "create table files (\n"
    "    path_id integer primary key,\n"
    "    path text not null,\n"
    "    size integer not null,\n"
    "    timestamp integer not null,\n"
    "    permissions integer not null,\n"
    "    symlink text not null,\n"
    "    chunking_version integer not null,\n"
    "    min_chunk_size integer not null,\n"
    "    chunk_size integer not null,\n"
    "    max_chunk_size integer not null,\n"
    "    type integer not null\n"
    ")";

constexpr char kChunksTable[] =
    "create table chunks (\n"
    "    path_id integer not null,\n"
    "    offset integer not null,\n"
    "    id integer not null,\n"
    "    size integer not null,\n"
    "    foreign key (path_id) references files(path_id),\n"
    "    primary key (path_id, offset)\n"
    ") without rowid";

constexpr char kMemoryPath[] = ":memory:";
constexpr char kJournalSuffix[] = "-journal";

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX.
constexpr int kOpenFlags = 0x8006;

using Status = MaybeType<Failure, void>;

struct StatementText {
  const char* sql;
  const char* context;
};

// In the order of PatchDatabase::Statements::Index.
constexpr StatementText kStatementTexts[PatchDatabase::Statements::kCount] = {
    {"BEGIN TRANSACTION", "Error creating begin transaction statement"},
    {"COMMIT TRANSACTION", "Error creating commit transaction statement"},
    {"ROLLBACK TRANSACTION", "Error creating rollback transaction statement"},
    {"SELECT * FROM files WHERE path_id=?", "Error creating select file statement"},
    {"REPLACE INTO files VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
     "Error creating replace file statement"},
    {"DELETE FROM files WHERE path_id=?", "Error creating delete file statement"},
    {"DELETE FROM chunks WHERE path_id=?", "Error creating delete chunks statement"},
    {"DELETE FROM chunks WHERE path_id=? AND offset >= ? AND offset < ?",
     "Error creating delete chunk range statement"},
    {"REPLACE INTO chunks VALUES (?, ?, ?, ?)", "Error creating replace chunk statement"},
    {"SELECT path_id, path, size, permissions, symlink, chunking_version, min_chunk_size, "
     "chunk_size, max_chunk_size, type FROM files",
     "Error creating select hashable files statement"},
    {"SELECT path_id, id, offset, size FROM chunks",
     "Error creating select hashable chunks statement"},
};

// Runs `sql`; a failure is the connection's, with exec's text, after
// `context`.
Status Exec(sqlite3* connection, const char* sql, const char* context,
            int (*callback)(void*, int, char**, char**) = nullptr, void* argument = nullptr) {
  char* errorText = nullptr;
  const int result = sqlite3_exec(connection, sql, callback, argument, &errorText);
  if (result == SQLITE_OK) return kSuccess;
  Failure failure = MakeSqlFailure(connection, errorText);
  sqlite3_free(errorText);
  failure.PrependContext(context);
  return failure;
}

Status Exec(sqlite3* connection, const std::string& sql, const char* context) {
  return Exec(connection, sql.c_str(), context);
}

// The first result column of a pragma's first row, as an unsigned 32-bit
// number (0 without a row).
MaybeType<Failure, uint32_t> ReadPragmaNumber(sqlite3* connection, const char* sql,
                                              const char* context) {
  struct Read {
    bool seen = false;
    uint32_t value = 0;
  } read;
  auto callback = [](void* argument, int columns, char** values, char**) -> int {
    auto* r = static_cast<Read*>(argument);
    if (!r->seen && columns > 0 && values[0] != nullptr) {
      r->value = static_cast<uint32_t>(std::strtoull(values[0], nullptr, 10));
    }
    r->seen = true;
    return 0;
  };
  Status status = Exec(connection, sql, context, callback, &read);
  if (status.IsFailure()) return std::move(status.GetFailure());
  return read.value;
}

MaybeType<Failure, uint32_t> ReadApplicationId(sqlite3* connection) {
  return ReadPragmaNumber(connection, "pragma application_id", "Error checking application ID");
}

MaybeType<Failure, uint32_t> ReadUserVersion(sqlite3* connection) {
  return ReadPragmaNumber(connection, "pragma user_version", "Error checking database version");
}

Status SetUserVersion(sqlite3* connection, uint32_t version) {
  return Exec(connection, Format("pragma user_version=%1", version), "Error setting user version");
}

Status CreateSchema(sqlite3* connection) {
  if (Status s = Exec(connection, Format("pragma application_id=%1", kPatchDatabaseApplicationId),
                      "Error setting application ID");
      s.IsFailure()) {
    return s;
  }
  if (Status s = SetUserVersion(connection, kPatchDatabaseVersion); s.IsFailure()) return s;
  if (Status s = Exec(connection, kFilesTable, "Error creating files table"); s.IsFailure()) {
    return s;
  }
  return Exec(connection, kChunksTable, "Error creating chunks table");
}

struct UpgradeStep {
  const char* sql;
  const char* context;
};

constexpr UpgradeStep kVersion2Steps[] = {
    {"ALTER TABLE files ADD COLUMN permissions integer not null default 0",
     "Error adding file.permissions column"},
    {"ALTER TABLE files ADD COLUMN symlink text not null default ''",
     "Error adding file.symlink column"},
};

constexpr UpgradeStep kVersion3Steps[] = {
    {"ALTER TABLE files ADD COLUMN chunking_version integer not null default 0",
     "Error adding file.chunking_version column"},
    {"ALTER TABLE files ADD COLUMN min_chunk_size integer not null default 0",
     "Error adding file.min_chunk_size column"},
    {"ALTER TABLE files ADD COLUMN chunk_size integer not null default 0",
     "Error adding file.chunk_size column"},
    {"ALTER TABLE files ADD COLUMN max_chunk_size integer not null default 0",
     "Error adding file.max_chunk_size column"},
    {"ALTER TABLE files ADD COLUMN type integer not null default 0",
     "Error adding file.type column"},
};

template <size_t N>
Status RunSteps(sqlite3* connection, const UpgradeStep (&steps)[N]) {
  for (const UpgradeStep& step : steps) {
    if (Status s = Exec(connection, step.sql, step.context); s.IsFailure()) return s;
  }
  return kSuccess;
}

// From `version` (0 to 2) to 3, one step at a time, each followed by its
// user-version update. Version 0 has no step.
Status Upgrade(sqlite3* connection, uint32_t version) {
  while (version != kPatchDatabaseVersion) {
    Status step = version == 1   ? RunSteps(connection, kVersion2Steps)
                  : version == 2 ? RunSteps(connection, kVersion3Steps)
                                 : Status(Failure(FailureCode::CorruptData,
                                                  "Unsupported version: {#version}", version));
    if (step.IsFailure()) return step;
    ++version;
    if (Status s = SetUserVersion(connection, version); s.IsFailure()) return s;
  }
  return kSuccess;
}

Status Configure(sqlite3* connection, const PatchDatabase::Options& options) {
  sqlite3_extended_result_codes(connection, 1);
  const StatementText pragmas[] = {
      {"pragma locking_mode=exclusive", "Error setting exclusive locking mode"},
      {"pragma temp_store=memory", "Error setting temporary store"},
      {"pragma cell_size_check=true", "Error enabling cell size checks"},
      {"pragma synchronous=off", "Error resetting synchronous mode"},
      {"pragma journal_mode=truncate", "Error setting journal mode"},
      {"pragma foreign_keys=true", "Error enabling foreign key constraints"},
  };
  for (const StatementText& pragma : pragmas) {
    if (Status s = Exec(connection, pragma.sql, pragma.context); s.IsFailure()) return s;
  }
  if (Status s = Exec(connection, Format("pragma cache_size=-%1", options.cacheSize >> 10),
                      "Error setting cache size");
      s.IsFailure()) {
    return s;
  }
  // A read-only file must already be what Check expects.
  if (options.readOnly) return kSuccess;
  auto applicationId = ReadApplicationId(connection);
  if (applicationId.IsFailure()) return std::move(applicationId.GetFailure());
  if (applicationId.GetValue() == 0) {
    if (Status s = CreateSchema(connection); s.IsFailure()) {
      s.GetFailure().PrependContext("Error initializing database");
      return s;
    }
  }
  auto version = ReadUserVersion(connection);
  if (version.IsFailure()) return std::move(version.GetFailure());
  if (version.GetValue() > kPatchDatabaseVersion) {
    return Failure(FailureCode::CorruptData, "Unsupported version: {#version}", version.GetValue());
  }
  if (version.GetValue() < kPatchDatabaseVersion) {
    if (Status s = Upgrade(connection, version.GetValue()); s.IsFailure()) {
      s.GetFailure().PrependContext("Error upgrading database");
      return s;
    }
  }
  return kSuccess;
}

const char* TextOrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// Runs a check pragma whose rows report problems; the first problem is
// recorded by `onRow` and stops it.
struct CheckRun {
  Failure problem;
  bool found = false;
};

Status RunCheck(sqlite3* connection, const char* sql, const char* startContext,
                int (*onRow)(void*, int, char**, char**)) {
  CheckRun run;
  char* errorText = nullptr;
  const int result = sqlite3_exec(connection, sql, onRow, &run, &errorText);
  if (result != SQLITE_OK && result != SQLITE_ABORT) {
    Failure failure = MakeSqlFailure(connection, errorText);
    sqlite3_free(errorText);
    failure.PrependContext(startContext);
    return failure;
  }
  sqlite3_free(errorText);
  if (run.found) return std::move(run.problem);
  return kSuccess;
}

int OnIntegrityRow(void* argument, int columns, char** values, char**) {
  auto* run = static_cast<CheckRun*>(argument);
  if (columns < 1) {
    run->problem = Failure("Unexpected integrity check result");
  } else if (values[0] != nullptr && std::string_view(values[0]) == "ok") {
    return 0;
  } else {
    run->problem = Failure("Integrity error: {error}", TextOrNull(values[0]));
  }
  run->found = true;
  return 1;
}

int OnForeignKeyRow(void* argument, int columns, char** values, char**) {
  if (columns < 4) return 0;
  auto* run = static_cast<CheckRun*>(argument);
  run->problem = Failure(
      "Foreign key error: {#sourceTable} row {#row} violated constraint {#constraint} on table "
      "{#destTable}",
      TextOrNull(values[0]), TextOrNull(values[1]), TextOrNull(values[3]), TextOrNull(values[2]));
  run->found = true;
  return 1;
}

Status Check(sqlite3* connection) {
  auto applicationId = ReadApplicationId(connection);
  if (applicationId.IsFailure()) return std::move(applicationId.GetFailure());
  if (applicationId.GetValue() != kPatchDatabaseApplicationId) {
    return Failure(FailureCode::CorruptData, "Invalid application ID: {#id}",
                   applicationId.GetValue());
  }
  auto version = ReadUserVersion(connection);
  if (version.IsFailure()) return std::move(version.GetFailure());
  if (version.GetValue() != kPatchDatabaseVersion) {
    return Failure(FailureCode::CorruptData, "Invalid database version: {#version}",
                   version.GetValue());
  }
  if (Status s = RunCheck(connection, "pragma integrity_check", "Error starting integrity check",
                          OnIntegrityRow);
      s.IsFailure()) {
    return s;
  }
  return RunCheck(connection, "pragma foreign_key_check", "Error starting foreign key check",
                  OnForeignKeyRow);
}

MaybeType<Failure, std::unique_ptr<PatchDatabase::Statements>> Prepare(sqlite3* connection) {
  auto statements = std::make_unique<PatchDatabase::Statements>();
  for (int i = 0; i < PatchDatabase::Statements::kCount; ++i) {
    if (sqlite3_prepare_v3(connection, kStatementTexts[i].sql, -1, SQLITE_PREPARE_PERSISTENT,
                           &statements->items[i], nullptr) != SQLITE_OK) {
      Failure failure = MakeSqlFailure(connection);
      failure.PrependContext(kStatementTexts[i].context);
      return failure;  // the statements made so far are finalized with the block
    }
  }
  return statements;
}

// Whether the VFS reports `path`'s journal file; a missing VFS or a failed
// question counts as no journal.
bool HasJournal(const std::string& path, const char* vfsName) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(vfsName);
  if (vfs == nullptr || vfs->xAccess == nullptr) return false;
  const std::string journal = path + kJournalSuffix;
  int exists = 0;
  if (vfs->xAccess(vfs, journal.c_str(), SQLITE_ACCESS_READWRITE, &exists) != SQLITE_OK) {
    return false;
  }
  return exists != 0;
}

constexpr FileLockTexts kDatabaseLockTexts = {
    "The patch database {path} is in use by process {process}",
    "The patch database {path} is in use by another process",
    "The patch database {path} keeps being replaced",
    "Error locking database",
};

// The database file, created empty when missing; -1 (nothing to lock) when
// it cannot be opened for writing. As with every file a run locks, the path
// must name a regular file of this user (or root) by its only name: a
// symbolic link, a second name of a file or another user's file is refused,
// so a run never writes, creates or replaces a file someone else chose.
MaybeType<Failure, int> OpenDatabaseFileForLock(const std::string& path) {
  // Root's files are the system's; a file another user left is not used.
  Platform::RefusedFile refused;
  const int fd = Platform::OpenOwnRegularFile(path, O_RDWR | O_CREAT, 0644, true, &refused);
  switch (refused.rule) {
    case Platform::FileRefusal::kNone:
    case Platform::FileRefusal::kNoAccess:
      return fd;
    case Platform::FileRefusal::kSymbolicLink:
      return Failure(FailureCode::AccessDenied,
                     "The patch database {path} is a symbolic link; give the path of the file "
                     "itself",
                     path);
    case Platform::FileRefusal::kNotRegular:
      return Failure(FailureCode::AccessDenied, "The patch database {path} is not a regular file",
                     path);
    case Platform::FileRefusal::kOtherOwner:
      return Failure(FailureCode::AccessDenied,
                     "The patch database {path} is owned by another user (neither this user nor "
                     "root)",
                     path);
    case Platform::FileRefusal::kSecondName:
      return Failure(FailureCode::AccessDenied,
                     "The patch database {path} has a second name (a hard link); give it one name",
                     path);
  }
  return -1;
}

// Locks the database file at `path`, creating an empty one when it is
// missing. Nothing is locked for ":memory:", for a read-only open, and for a
// file that cannot be opened for writing (SQLite's open then reports why,
// or opens it read-only). A lock held elsewhere fails with code FileLocked.
MaybeType<Failure, FileLock> LockDatabaseFile(const std::string& path, const PatchDatabase::Options& options) {
  if (path == kMemoryPath || options.readOnly) return FileLock();
  return LockFileForRun(path, path, OpenDatabaseFileForLock, kDatabaseLockTexts);
}

// The lock for a new file at `path` after the old one was deleted: the held
// one while the path still names its file (nothing was removed), else a new
// one. The held lock is kept until the new file is open.
MaybeType<Failure, FileLock> LockReplacement(const std::string& path, const PatchDatabase::Options& options,
                                             FileLock& held) {
  if (LockHoldsPath(held, path)) return std::move(held);
  return LockDatabaseFile(path, options);
}

// SQLite's "locked" and "busy" results: a connection elsewhere holds the
// file.
bool IsHeldElsewhere(sqlite3* connection) {
  const int code = sqlite3_extended_errcode(connection) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

Failure HeldElsewhere(Failure failure, const std::string& path) {
  failure.AddContext("The patch database {path} is in use by another process", path);
  failure.code = FailureCode::FileLocked;
  return failure;
}

}  // namespace

// The one attempt of OpenPatchDatabase with the file's lock already taken;
// the database takes the lock over when the open succeeds.
struct DatabaseOpening {
  static PatchDatabase::Result Open(const std::string& path, const PatchDatabase::Options& options,
                                    FileLock& lock);
};

PatchDatabase::PatchDatabase(const Options& options, sqlite3* connection, std::string path,
                             std::unique_ptr<Statements> statements, int lockDescriptor)
    : options_(options),
      connection_(connection),
      path_(std::move(path)),
      statements_(std::move(statements)),
      lockDescriptor_(lockDescriptor) {}

PatchDatabase::~PatchDatabase() {
  // A close that failed keeps the connection and its lock; let go of them
  // anyway. A journal left behind makes the next open replace the file.
  if (Close().IsFailure()) Abandon();
}

MaybeType<Failure, std::unique_ptr<PatchDatabase>> OpenPatchDatabase(
    const std::string& path, const PatchDatabase::Options& options) {
  auto lock = LockDatabaseFile(path, options);
  if (lock.IsFailure()) return std::move(lock.GetFailure());
  return DatabaseOpening::Open(path, options, lock.GetValue());
}

PatchDatabase::Result DatabaseOpening::Open(const std::string& path, const PatchDatabase::Options& options,
                                            FileLock& lock) {
  if (options.uncleanCloseCheck && path != kMemoryPath && HasJournal(path, options.vfsName)) {
    return Failure(FailureCode::CorruptData, "The database wasn't closed cleanly");
  }
  sqlite3* connection = nullptr;
  const int flags = options.readOnly ? (kOpenFlags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY
                                     : kOpenFlags;
  const int opened = sqlite3_open_v2(path.c_str(), &connection, flags, options.vfsName);
  if (opened != SQLITE_OK) {
    Failure failure =
        MakeSqlFailureFromCode(opened, connection != nullptr ? sqlite3_system_errno(connection) : 0);
    sqlite3_close(connection);
    failure.PrependContext("Error opening database");
    return failure;
  }
  if (Status s = Configure(connection, options); s.IsFailure()) {
    const bool held = IsHeldElsewhere(connection);
    sqlite3_close(connection);
    s.GetFailure().PrependContext("Error configuring database");
    if (held) return HeldElsewhere(std::move(s.GetFailure()), path);
    return std::move(s.GetFailure());
  }
  if (Status s = Check(connection); s.IsFailure()) {
    const bool held = IsHeldElsewhere(connection);
    sqlite3_close(connection);
    if (held) return HeldElsewhere(std::move(s.GetFailure()), path);
    return std::move(s.GetFailure());
  }
  auto statements = Prepare(connection);
  if (statements.IsFailure()) {
    Failure failure = std::move(statements.GetFailure());
    sqlite3_close(connection);
    failure.PrependContext("Error preparing statements");
    return failure;
  }
  return std::unique_ptr<PatchDatabase>(
      new PatchDatabase(options, connection, path, std::move(statements.GetValue()), lock.Release()));
}

namespace {

// What Load and Open do differently around one open-or-replace procedure.
struct Replacement {
  // Deletes the file at the path given (the database, then its journal).
  std::function<MaybeType<Failure, void>(const std::string&)> remove;
  // Whether the warning about the first open names the path.
  bool warningNamesPath = false;
  // The options of the open after the deletions, and that open's context.
  const PatchDatabase::Options& reopenOptions;
  const char* reopenContext;
};

// Locks and opens `path`; when that fails other than by a lock held
// elsewhere, logs a warning, deletes the file and its journal, locks the
// new file and opens it.
PatchDatabase::Result OpenOrReplace(const std::string& path, const PatchDatabase::Options& options,
                                    const Replacement& replacement) {
  auto lock = LockDatabaseFile(path, options);
  if (lock.IsFailure()) return std::move(lock.GetFailure());
  PatchDatabase::Result opened = DatabaseOpening::Open(path, options, lock.GetValue());
  if (!opened.IsFailure() || opened.GetFailure().code == FailureCode::FileLocked) return opened;
  Failure failure = std::move(opened.GetFailure());
  if (replacement.warningNamesPath) {
    failure.AddContext("Error opening existing database {path}", path);
  } else {
    failure.PrependContext("Error opening existing database");
  }
  options.logger.LogWarning(failure);

  auto removed = replacement.remove(path);
  if (removed.IsFailure()) {
    removed.GetFailure().PrependContext("Error deleting database");
    return std::move(removed.GetFailure());
  }
  removed = replacement.remove(path + kJournalSuffix);
  if (removed.IsFailure()) {
    removed.GetFailure().PrependContext("Error deleting database journal");
    return std::move(removed.GetFailure());
  }
  auto relocked = LockReplacement(path, replacement.reopenOptions, lock.GetValue());
  if (relocked.IsFailure()) return std::move(relocked.GetFailure().PrependContext(replacement.reopenContext));
  PatchDatabase::Result reopened = DatabaseOpening::Open(path, replacement.reopenOptions, relocked.GetValue());
  if (reopened.IsFailure()) reopened.GetFailure().PrependContext(replacement.reopenContext);
  return reopened;
}

}  // namespace

PatchDatabase::Result PatchDatabase::Load(FileSystem& fileSystem, const std::string& path,
                                          const Options& options, const RetryOptions& retry,
                                          const CancellationToken* token) {
  options.logger.LogInfo("Loading patch database {filename}", path);
  Options fresh = options;
  fresh.uncleanCloseCheck = false;
  auto remove = [&](const std::string& file) {
    return RetryWithDelay(retry, token, [&] { return fileSystem.RemoveFile(file); });
  };
  return OpenOrReplace(path, options, {remove, true, fresh, "Error opening database for writing"});
}

PatchDatabase::Result PatchDatabase::Open(FileSystem& fileSystem, const std::string& path,
                                          const Options& options) {
  auto remove = [&](const std::string& file) { return fileSystem.RemoveFile(file); };
  return OpenOrReplace(path, options, {remove, false, options, "Error opening database"});
}

MaybeType<Failure, void> PatchDatabase::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (connection_ == nullptr) return kSuccess;
  statements_.reset();
  if (sqlite3_db_readonly(connection_, "main") == 0) {
    if (Status s = Exec(connection_, "pragma synchronous=normal", "Error setting synchronous mode");
        s.IsFailure()) {
      return s;
    }
    // The compaction's commit is the file's one sync: when it fails, so
    // does the close, before the journal goes.
    if (Status s = Exec(connection_, "VACUUM", "Error compacting database"); s.IsFailure()) return s;
    if (Status s = Exec(connection_, "pragma journal_mode=delete", "Error setting journal mode");
        s.IsFailure()) {
      return s;
    }
  }
  if (sqlite3_close(connection_) != SQLITE_OK) {
    Failure failure = MakeSqlFailure(connection_);
    failure.PrependContext("Error closing database");
    return failure;
  }
  connection_ = nullptr;
  Platform::CloseDescriptor(std::exchange(lockDescriptor_, -1));
  return kSuccess;
}

void PatchDatabase::Abandon() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  statements_.reset();
  sqlite3_close_v2(connection_);
  connection_ = nullptr;
  Platform::CloseDescriptor(std::exchange(lockDescriptor_, -1));
}

bool IsTrustedFileRow(const PatchDatabase::FileRow& row) {
  const std::string_view path = row.path;
  if (path.empty() || path.front() == '/') return false;
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return XXH64(path.data(), path.size(), 0) == row.pathId;
}

}  // namespace Kest

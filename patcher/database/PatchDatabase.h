// The patch database: what the chunk patcher has installed, one row per file
// (table `files`) and one row per chunk of a file (table `chunks`), in one
// SQLite file (or ":memory:"). It is opened, configured for speed, checked
// and, when it cannot be trusted, replaced by an empty one; it is closed with
// the durable settings restored and the file compacted.
//
// While a connection is open its journal file ("<path>-journal") stays on
// disk; a journal found at the next open marks a database that was not closed
// cleanly, and such a file is refused.
//
// A writable database file is held with an advisory lock for as long as it
// is open, so a second opener (in this process or another) fails at once
// with "in use by process N" and never replaces a file someone holds.
//
// Thread-safe: every operation holds the object's recursive mutex, so a scan
// callback may call back into the database on the same thread. Opening
// happens on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/Retry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Kest {

class PatchDatabase {
 public:
  struct Options {
    const char* vfsName = nullptr;   // SQLite VFS to open the file with; null: the default
    bool uncleanCloseCheck = true;   // refuse a file whose journal file exists
    uint32_t cacheSize = 8u << 20;   // page cache, in bytes
    PatchLogger logger;              // receives the warnings
    bool readOnly = false;           // open for reading: nothing is created, upgraded or compacted
  };

  // One row of `files`, in column order.
  struct FileRow {
    uint64_t pathId = 0;  // XXH64 (seed 0) of `path`
    std::string path;     // relative install path, "/"-separated
    uint64_t size = 0;
    uint64_t timestamp = 0;    // FileSystem::GetModificationTime after the last write
    uint64_t permissions = 0;  // bit 0: executable
    std::string symlink;       // link target; empty for a regular file
    uint8_t chunkingVersion = 0;
    uint32_t minChunkSize = 0;
    uint32_t chunkSize = 0;
    uint32_t maxChunkSize = 0;
    int32_t type = 0;
  };

  // One row of `chunks`.
  struct ChunkRow {
    uint64_t pathId = 0;
    uint64_t offset = 0;
    uint64_t chunkId = 0;
    uint32_t size = 0;
  };

  using Result = MaybeType<Failure, std::unique_ptr<PatchDatabase>>;
  using FileCallback = std::function<MaybeType<Failure, void>(const FileRow&)>;
  using ChunkCallback = std::function<MaybeType<Failure, void>(const ChunkRow&)>;

  // DeleteChunks' end that means "to the end of the file".
  static constexpr uint64_t kAllOffsets = 0x7FFFFFFFFFFFFFFF;

  // Opens `path`; when that fails, logs a warning, deletes the file and its
  // journal through `fileSystem` (each with `retry`, ended by `token`) and
  // opens a new, empty database without the unclean-close check. A file
  // another opener holds is a failure (code FileLocked) and stays.
  static Result Load(FileSystem& fileSystem, const std::string& path, const Options& options,
                     const RetryOptions& retry, const CancellationToken* token);
  // Opens `path`; when that fails, logs a warning, deletes the file and its
  // journal once and opens again with the same options. A file another
  // opener holds is a failure (code FileLocked) and stays.
  static Result Open(FileSystem& fileSystem, const std::string& path, const Options& options);

  // Closes the connection (see the .cpp for the steps); a failure leaves it
  // open, and its journal on disk. Closing a closed database succeeds.
  MaybeType<Failure, void> Close();
  // Lets the connection go without the closing steps: a journal it made
  // stays, so the next open replaces the file and its rows are rebuilt from
  // the disk. For a run whose files are not known to be on the disk.
  void Abandon();
  // Closes first; when that fails the failure is dropped and the connection
  // is released all the same.
  ~PatchDatabase();

  PatchDatabase(const PatchDatabase&) = delete;
  PatchDatabase& operator=(const PatchDatabase&) = delete;

  // The row of `pathId`; a missing row is a failure without a message (code
  // 0), any other failure has one.
  MaybeType<Failure, FileRow> SelectFile(uint64_t pathId);
  MaybeType<Failure, void> ReplaceFile(const FileRow& row);
  MaybeType<Failure, void> DeleteFile(uint64_t pathId);
  // Removes the file's chunk rows with start <= offset < end; (0,
  // kAllOffsets) removes all of them.
  MaybeType<Failure, void> DeleteChunks(uint64_t pathId, uint64_t start, uint64_t end);
  // Inserts or replaces every row in one transaction: all or nothing.
  MaybeType<Failure, void> ReplaceChunks(const std::vector<ChunkRow>& rows);

  // Scans in key order (ids compared as signed 64-bit integers), the mutex
  // held; a failure of the callback stops the scan and is its result.
  MaybeType<Failure, void> SelectFiles(const FileCallback& callback);
  MaybeType<Failure, void> SelectAllChunks(const ChunkCallback& callback);
  // The file's chunk rows with start <= offset < end, by offset.
  MaybeType<Failure, void> SelectChunks(uint64_t pathId, uint64_t start, uint64_t end,
                                        const ChunkCallback& callback);

  const std::string& GetPath() const { return path_; }
  // The connection (null once closed), for checks of its state. Use it only
  // while no operation runs.
  sqlite3* GetConnection() const { return connection_; }

  struct Statements;  // the prepared statements (PatchDatabase.cpp)

 private:
  friend struct DatabaseOpening;
  PatchDatabase(const Options& options, sqlite3* connection, std::string path,
                std::unique_ptr<Statements> statements, int lockDescriptor);

  Options options_;
  std::recursive_mutex mutex_;
  sqlite3* connection_ = nullptr;
  std::string path_;
  std::unique_ptr<Statements> statements_;
  // The descriptor holding the file's advisory lock (-1: none, for
  // ":memory:" and read-only opens). Closed only after the connection, since
  // closing any descriptor of the file drops SQLite's own locks on it.
  int lockDescriptor_ = -1;
};

// One attempt: the advisory lock, the unclean-close check, the open, the
// configuration, the checks and the statements. ":memory:" gives an empty
// in-memory database and is never refused by the check. A file another
// opener holds fails with code FileLocked: "The patch database {path} is in
// use by process {process}".
MaybeType<Failure, std::unique_ptr<PatchDatabase>> OpenPatchDatabase(
    const std::string& path, const PatchDatabase::Options& options);

// True when the row may be joined to an install root: its path is a relative
// install path (not empty; no leading "/"; no ":", "\" or NUL; no empty, "."
// or ".." component) and its path id is XXH64 (seed 0) of that path. The
// database file may be written by others; untrusted rows name nothing on
// disk.
bool IsTrustedFileRow(const PatchDatabase::FileRow& row);

// The application id of a patch database: "KEST" as a little-endian u32.
inline constexpr uint32_t kPatchDatabaseApplicationId = 0x5453454B;
// The schema version this code writes and reads.
inline constexpr uint32_t kPatchDatabaseVersion = 3;

}  // namespace Kest

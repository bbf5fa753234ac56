// The row operations of the patch database.
#include <sqlite3.h>

#include <utility>

#include "patcher/database/PatchDatabase.h"
#include "patcher/database/PatchDatabaseStatements.h"
#include "patcher/database/SqlFailure.h"

namespace Kest {
namespace {

using Status = MaybeType<Failure, void>;
using Lock = std::lock_guard<std::recursive_mutex>;

// One use of a statement: reset on entry; reset and bindings cleared on
// every exit. A failed bind makes Step return that bind's result.
class StatementUse {
 public:
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset has to
  // come before the first Bind.
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {
    sqlite3_reset(statement_);
  }
  // The reset ends a SELECT still standing on its row, which would keep its read transaction open.
  // Clearing then drops the pointers Bind left into the caller's strings, which may be gone by the
  // next use.
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  // SQLite integers are signed, so the 64 bits are kept and only their reading changes: id
  // 0xFFFFFFFFFFFFFFFF is stored as -1, and ReadInteger casts it back.
  void Bind(int index, uint64_t value) {
    Keep(sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(value)));
  }
  void Bind(int index, int64_t value) { Keep(sqlite3_bind_int64(statement_, index, value)); }
  // The text must outlive the use.
  void Bind(int index, const std::string& text) {
    // data() is not null even for an empty string, so an empty symlink is bound as '' and not as
    // NULL, which its `not null` column would refuse.
    Keep(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC,
                             SQLITE_UTF8));
  }
  // After a failed bind the parameter would still be NULL, so the statement is not run at all.
  int Step() { return bindResult_ != SQLITE_OK ? bindResult_ : sqlite3_step(statement_); }

 private:
  void Keep(int result) {
    // The first failure stays; a later bind that succeeds must not hide it.
    if (bindResult_ == SQLITE_OK) bindResult_ = result;
  }
  sqlite3_stmt* statement_;
  int bindResult_ = SQLITE_OK;
};

// A statement prepared for one scan, finalized when it ends.
struct ScanStatement {
  // Finalizing a null pointer does nothing, so a scan whose prepare failed needs no special case.
  ~ScanStatement() { sqlite3_finalize(statement); }
  sqlite3_stmt* statement = nullptr;
};

void ReadText(sqlite3_stmt* statement, int column, std::string& out) {
  // The text is fetched before its length, because fetching it may convert the value and change
  // the byte count. SQLite's buffer may be gone after the next step, so it is copied; a NULL
  // column gives an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  out.assign(text != nullptr ? text : "",
             text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(statement, column)) : 0);
}

uint64_t ReadInteger(sqlite3_stmt* statement, int column) {
  return static_cast<uint64_t>(sqlite3_column_int64(statement, column));
}

// One step: true with `row` filled, false at the end.
MaybeType<Failure, bool> ReadFileRow(sqlite3* connection, sqlite3_stmt* statement,
                                     PatchDatabase::FileRow& row) {
  const int result = sqlite3_step(statement);
  if (result == SQLITE_DONE) return false;
  if (result != SQLITE_ROW) {
    Failure failure = MakeSqlFailure(connection);
    failure.PrependContext("Error reading file");
    return failure;
  }
  // Columns are read by position, so this order has to match the table's, as the `SELECT *` of
  // SelectFiles delivers it.
  row.pathId = ReadInteger(statement, 0);
  ReadText(statement, 1, row.path);
  row.size = ReadInteger(statement, 2);
  row.timestamp = ReadInteger(statement, 3);
  row.permissions = ReadInteger(statement, 4);
  ReadText(statement, 5, row.symlink);
  row.chunkingVersion = static_cast<uint8_t>(ReadInteger(statement, 6));
  row.minChunkSize = static_cast<uint32_t>(ReadInteger(statement, 7));
  row.chunkSize = static_cast<uint32_t>(ReadInteger(statement, 8));
  row.maxChunkSize = static_cast<uint32_t>(ReadInteger(statement, 9));
  // A negative type survives the trip: -1 is stored as -1, read as 64 one bits and narrowed to -1
  // again.
  row.type = static_cast<int32_t>(ReadInteger(statement, 10));
  return true;
}

Status ReadChunkRows(sqlite3* connection, sqlite3_stmt* statement,
                     const PatchDatabase::ChunkCallback& callback) {
  // One row object serves the whole scan, so the reference a callback gets holds its values only
  // during that call.
  PatchDatabase::ChunkRow row;
  for (;;) {
    const int result = sqlite3_step(statement);
    if (result == SQLITE_DONE) return kSuccess;
    if (result != SQLITE_ROW) {
      Failure failure = MakeSqlFailure(connection);
      failure.PrependContext("Error reading chunk");
      return failure;
    }
    row.pathId = ReadInteger(statement, 0);
    row.offset = ReadInteger(statement, 1);
    row.chunkId = ReadInteger(statement, 2);
    row.size = static_cast<uint32_t>(ReadInteger(statement, 3));
    // Leaving here abandons the statement in the middle of its rows; the caller's ScanStatement
    // finalizes it.
    if (Status s = callback(row); s.IsFailure()) return s;
  }
}

Status PrepareScan(sqlite3* connection, const char* sql, const char* context, ScanStatement& scan) {
  if (sqlite3_prepare_v3(connection, sql, -1, 0, &scan.statement, nullptr) == SQLITE_OK) {
    return kSuccess;
  }
  Failure failure = MakeSqlFailure(connection);
  failure.PrependContext(context);
  return failure;
}

// The failure of an operation on a closed database.
Failure ClosedFailure() { return MakeSqlFailureFromCode(SQLITE_MISUSE); }

}  // namespace

MaybeType<Failure, PatchDatabase::FileRow> PatchDatabase::SelectFile(uint64_t pathId) {
  Lock lock(mutex_);
  // Checked under the lock, so that a Close on another thread cannot take the statements away
  // between the check and their use.
  if (!statements_) return ClosedFailure();
  StatementUse use(statements_->items[Statements::kSelectFile]);
  use.Bind(1, pathId);
  FileRow row;
  auto read = ReadFileRow(connection_, statements_->items[Statements::kSelectFile], row);
  if (read.IsFailure()) return std::move(read.GetFailure());
  if (!read.GetValue()) return Failure();
  return row;
}

MaybeType<Failure, void> PatchDatabase::ReplaceFile(const FileRow& row) {
  Lock lock(mutex_);
  if (!statements_) return ClosedFailure();
  StatementUse use(statements_->items[Statements::kReplaceFile]);
  use.Bind(1, row.pathId);
  use.Bind(2, row.path);
  use.Bind(3, row.size);
  use.Bind(4, row.timestamp);
  use.Bind(5, row.permissions);
  use.Bind(6, row.symlink);
  // The braces choose the overload: a narrower integer converts equally well to uint64_t and
  // int64_t, so a plain argument would be ambiguous.
  use.Bind(7, uint64_t{row.chunkingVersion});
  use.Bind(8, uint64_t{row.minChunkSize});
  use.Bind(9, uint64_t{row.chunkSize});
  use.Bind(10, uint64_t{row.maxChunkSize});
  use.Bind(11, int64_t{row.type});
  // The failure is built before `use` is destroyed, so the reset in its destructor cannot disturb
  // the connection's error first.
  if (use.Step() != SQLITE_DONE) return MakeSqlFailure(connection_);
  return kSuccess;
}

// Deleting an id without a row succeeds too. With foreign_keys on and no cascade in the schema, a
// file that still has chunk rows cannot be deleted, so DeleteChunks has to come first.
MaybeType<Failure, void> PatchDatabase::DeleteFile(uint64_t pathId) {
  Lock lock(mutex_);
  if (!statements_) return ClosedFailure();
  StatementUse use(statements_->items[Statements::kDeleteFile]);
  use.Bind(1, pathId);
  if (use.Step() != SQLITE_DONE) return MakeSqlFailure(connection_);
  return kSuccess;
}

MaybeType<Failure, void> PatchDatabase::DeleteChunks(uint64_t pathId, uint64_t start,
                                                     uint64_t end) {
  Lock lock(mutex_);
  if (!statements_) return ClosedFailure();
  // Only the exact pair (0, kAllOffsets) takes the whole-file statement, which gets the path id
  // alone. (0, 4096) takes the range statement with three parameters and leaves the chunk at 4096
  // in place.
  const bool all = start == 0 && end == kAllOffsets;
  StatementUse use(
      statements_->items[all ? Statements::kDeleteChunks : Statements::kDeleteChunkRange]);
  use.Bind(1, pathId);
  if (!all) {
    use.Bind(2, start);
    use.Bind(3, end);
  }
  if (use.Step() != SQLITE_DONE) return MakeSqlFailure(connection_);
  return kSuccess;
}

// The files row of each chunk has to exist already, or the foreign key refuses the insert. An
// empty vector just begins and commits an empty transaction.
MaybeType<Failure, void> PatchDatabase::ReplaceChunks(const std::vector<ChunkRow>& rows) {
  Lock lock(mutex_);
  if (!statements_) return ClosedFailure();
  {
    StatementUse begin(statements_->items[Statements::kBegin]);
    if (begin.Step() != SQLITE_DONE) return MakeSqlFailure(connection_);
  }
  for (const ChunkRow& row : rows) {
    // A new use for each row resets the shared statement, which SQLite needs before it accepts the
    // next row's values.
    StatementUse use(statements_->items[Statements::kReplaceChunk]);
    use.Bind(1, row.pathId);
    use.Bind(2, row.offset);
    use.Bind(3, row.chunkId);
    use.Bind(4, uint64_t{row.size});
    if (use.Step() != SQLITE_DONE) {
      // The failure is taken before the rollback, whose own result would replace the connection's
      // last error.
      Failure failure = MakeSqlFailure(connection_);
      failure.AddContext("Error updating chunk {#chunkId@hex} for file {#pathId@hex}", row.chunkId,
                         row.pathId);
      StatementUse rollback(statements_->items[Statements::kRollback]);
      (void)rollback.Step();
      return failure;
    }
  }
  StatementUse commit(statements_->items[Statements::kCommit]);
  if (commit.Step() != SQLITE_DONE) {
    Failure failure = MakeSqlFailure(connection_);
    // A failed COMMIT may leave the transaction open, and every later BEGIN
    // would fail: end it here.
    if (sqlite3_get_autocommit(connection_) == 0) {
      StatementUse rollback(statements_->items[Statements::kRollback]);
      (void)rollback.Step();
    }
    return failure;
  }
  return kSuccess;
}

MaybeType<Failure, void> PatchDatabase::SelectFiles(const FileCallback& callback) {
  Lock lock(mutex_);
  if (!connection_) return ClosedFailure();
  // Each scan has a statement of its own, so a callback may call SelectFile or start another scan
  // without resetting this one. Declared after the lock, it is finalized before the mutex is
  // released.
  ScanStatement scan;
  if (Status s = PrepareScan(connection_, "SELECT * FROM files", "Error creating select files statement",
                             scan);
      s.IsFailure()) {
    return s;
  }
  FileRow row;
  for (;;) {
    auto read = ReadFileRow(connection_, scan.statement, row);
    if (read.IsFailure()) return std::move(read.GetFailure());
    if (!read.GetValue()) return kSuccess;
    if (Status s = callback(row); s.IsFailure()) return s;
  }
}

MaybeType<Failure, void> PatchDatabase::SelectAllChunks(const ChunkCallback& callback) {
  Lock lock(mutex_);
  if (!connection_) return ClosedFailure();
  ScanStatement scan;
  if (Status s = PrepareScan(connection_, "SELECT * FROM chunks",
                             "Error creating select chunks statement", scan);
      s.IsFailure()) {
    return s;
  }
  return ReadChunkRows(connection_, scan.statement, callback);
}

MaybeType<Failure, void> PatchDatabase::SelectChunks(uint64_t pathId, uint64_t start, uint64_t end,
                                                     const ChunkCallback& callback) {
  Lock lock(mutex_);
  if (!connection_) return ClosedFailure();
  ScanStatement scan;
  // The end is exclusive: with chunks at 0, 4096 and 8192, the range 4096 to 8192 gives only the
  // one at 4096.
  if (Status s = PrepareScan(connection_,
                             "SELECT * FROM chunks WHERE path_id=? AND offset >= ? AND offset < ?",
                             "Error creating select chunks statement", scan);
      s.IsFailure()) {
    return s;
  }
  sqlite3_bind_int64(scan.statement, 1, static_cast<sqlite3_int64>(pathId));
  sqlite3_bind_int64(scan.statement, 2, static_cast<sqlite3_int64>(start));
  sqlite3_bind_int64(scan.statement, 3, static_cast<sqlite3_int64>(end));
  return ReadChunkRows(connection_, scan.statement, callback);
}

}  // namespace Kest

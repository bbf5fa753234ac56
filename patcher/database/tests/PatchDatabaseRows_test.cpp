// Row operations of the patch database, their failures (a VFS over "unix"
// that fails chosen calls, a read-only file opened by another user) and the
// trust test of file rows.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/database/tests/DatabaseTestSupport.h"
#include "patcher/database/tests/FaultyVfs.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;
using namespace DatabaseTesting::FaultyVfsPlans;
using DatabaseTesting::DatabaseFixture;
using DatabaseTesting::MakeFileRow;
using DatabaseTesting::QuerySqlite;
using ChunkRow = PatchDatabase::ChunkRow;
using FileRow = PatchDatabase::FileRow;
using Status = MaybeType<Failure, void>;

// Rows come back in the order the scan delivers them. A failed scan is recorded as a test failure
// but does not end the test, so callers then see the rows gathered up to that point.
std::vector<ChunkRow> AllChunks(PatchDatabase& database) {
  std::vector<ChunkRow> rows;
  auto scanned = database.SelectAllChunks([&](const ChunkRow& row) -> Status {
    rows.push_back(row);
    return kSuccess;
  });
  EXPECT_FALSE(scanned.IsFailure()) << scanned.GetFailure().GetMessage();
  return rows;
}

// Formats rows for assertion messages, with ids in hex and offset and size in decimal: {7, 4096,
// 0xA, 1} becomes "7@4096=a/1 ". The longest possible entry is 16 + 20 + 16 + 10 digits plus four
// separators, 66 characters, so the 96-byte buffer does not truncate.
std::string Describe(const std::vector<ChunkRow>& rows) {
  std::string out;
  char line[96];
  for (const ChunkRow& r : rows) {
    std::snprintf(line, sizeof line, "%llx@%llu=%llx/%u ", static_cast<unsigned long long>(r.pathId),
                  static_cast<unsigned long long>(r.offset),
                  static_cast<unsigned long long>(r.chunkId), r.size);
    out += line;
  }
  return out;
}

// Records the statements a connection runs.
struct StatementTrace {
  // The connection keeps the address of this object as its callback context, so a trace must stay
  // where it was constructed. SQLite holds one trace callback per connection, so a second trace on
  // the same connection would replace the first.
  explicit StatementTrace(sqlite3* connection) : connection_(connection) {
    sqlite3_trace_v2(
        connection, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* statement, void*) {
          // sqlite3_sql gives the text as prepared, with "?" in place of bound values, so tests
          // can compare against fixed strings. Storing it in a std::string copies it, which
          // matters because the original text goes away with its statement.
          static_cast<StatementTrace*>(self)->texts.push_back(
              sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
          return 0;
        },
        this);
  }
  // Unregisters the callback before the object goes away. The connection must still be open here,
  // so a trace is declared after its database and is thereby destroyed first.
  ~StatementTrace() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  sqlite3* connection_;
  std::vector<std::string> texts;
};

// SQLite integers are signed 64-bit, so values with the top bit set survive only if their bit
// pattern is kept in both directions. The rows are all written before the first is read, so a row
// that overwrote another would show up as a mismatch.
TEST(PatchDatabaseRows, FileRowsRoundTripWithTheirFullWidths) {
  DatabaseFixture f;
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  FileRow wide = MakeFileRow("bin/tool", 0xFFFFFFFFFFFFFFFF);
  wide.pathId = 0xFFFFFFFFFFFFFFFF;
  wide.timestamp = 0x8000000000000000;
  wide.permissions = 1;
  wide.symlink = "../lib/tool.so";
  wide.chunkingVersion = 255;
  wide.minChunkSize = 0xFFFFFFFF;
  wide.chunkSize = 65536;
  wide.maxChunkSize = 0x80000000;
  wide.type = -1;
  FileRow lowest = MakeFileRow("low");
  // As a signed number this is -2^63, the smallest key an integer column can hold, while the id of
  // all ones in the first row is -1.
  lowest.pathId = 0x8000000000000000;
  // 65536 characters plus the four of "/end" make 65540, the length queried from the file at the
  // end of the test.
  FileRow longPath = MakeFileRow(std::string(64 * 1024, 'p') + "/end");
  // The explicit length keeps the byte after the NUL. Built from a plain C string the path would
  // be just "a", and a binding that stops at the NUL would go unnoticed.
  FileRow withNul = MakeFileRow(std::string("a\0b", 3));
  const FileRow rows[] = {wide, lowest, longPath, withNul, MakeFileRow("zero", 0)};
  for (const FileRow& row : rows) {
    ASSERT_FALSE(database->ReplaceFile(row).IsFailure());
  }
  for (const FileRow& row : rows) {
    auto read = database->SelectFile(row.pathId);
    ASSERT_FALSE(read.IsFailure()) << read.GetFailure().GetMessage();
    const FileRow& got = read.GetValue();
    EXPECT_EQ(got.path, row.path);
    EXPECT_EQ(got.size, row.size);
    EXPECT_EQ(got.timestamp, row.timestamp);
    EXPECT_EQ(got.permissions, row.permissions);
    EXPECT_EQ(got.symlink, row.symlink);
    EXPECT_EQ(got.chunkingVersion, row.chunkingVersion);
    EXPECT_EQ(got.minChunkSize, row.minChunkSize);
    EXPECT_EQ(got.chunkSize, row.chunkSize);
    EXPECT_EQ(got.maxChunkSize, row.maxChunkSize);
    EXPECT_EQ(got.type, row.type);
  }
  // Replacing keeps one row per id.
  wide.size = 5;
  ASSERT_FALSE(database->ReplaceFile(wide).IsFailure());
  EXPECT_EQ(database->SelectFile(wide.pathId).GetValue().size, 5u);

  // A scan walks the ids as signed numbers.
  std::vector<uint64_t> order;
  ASSERT_FALSE(database
                   ->SelectFiles([&](const FileRow& row) -> Status {
                     order.push_back(row.pathId);
                     return kSuccess;
                   })
                   .IsFailure());
  // Five rows were written first and one of them was then replaced, so a sixth entry would mean
  // that the replacement had added a row.
  ASSERT_EQ(order.size(), 5u);
  for (size_t i = 1; i < order.size(); ++i) {
    // Strictly increasing also rules out an id that is delivered twice.
    EXPECT_LT(static_cast<int64_t>(order[i - 1]), static_cast<int64_t>(order[i]));
  }
  EXPECT_EQ(order[0], 0x8000000000000000u);

  // A missing row is a failure without a message; so is a deleted one.
  ASSERT_FALSE(database->DeleteFile(lowest.pathId).IsFailure());
  // One id was never stored and the other has just been deleted; callers get the same answer for
  // both. The empty message and zero code are what distinguish "no such row" from an SQL error.
  for (uint64_t missing : {uint64_t{12345}, lowest.pathId}) {
    auto read = database->SelectFile(missing);
    ASSERT_TRUE(read.IsFailure());
    EXPECT_FALSE(read.GetFailure().HasMessage());
    EXPECT_EQ(read.GetFailure().code, 0);
  }
  ASSERT_FALSE(database->Close().IsFailure());
  // Reads the columns with plain SQL, past the conversions of the class. The type stays negative,
  // while 0x80000000 must be stored as 2147483648 and not as a negative 32-bit number.
  EXPECT_EQ(QuerySqlite(f.path, "select printf('%d %d %d', type, max_chunk_size, "
                                "chunking_version) from files where path = 'bin/tool'"),
            "-1 2147483648 255");
  EXPECT_EQ(QuerySqlite(f.path, "select length(path) from files where path like 'ppp%'"), "65540");
}

// Covers the order of scans, the half-open offset ranges and the statements that are run. Three
// files with four chunks each give twelve rows, and the later counts derive from that number.
TEST(PatchDatabaseRows, ChunkRowsAreReplacedDeletedAndScannedInKeyOrder) {
  DatabaseFixture f;
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  const uint64_t high = 0xFFFFFFFFFFFFFFFF;  // -1: before 7 in key order
  const uint64_t low = 0x8000000000000000;   // the smallest key
  // The files come first because a chunk row refers to its file through a foreign key.
  for (uint64_t id : {uint64_t{7}, high, low}) {
    FileRow row = MakeFileRow("f" + std::to_string(id));
    row.pathId = id;
    ASSERT_FALSE(database->ReplaceFile(row).IsFailure());
  }
  std::vector<ChunkRow> rows;
  for (uint64_t id : {uint64_t{7}, high, low}) {
    // The offsets are deliberately unsorted, so a scan in insertion order would fail. 4095 and
    // 4096 sit on both sides of the range boundary used below.
    for (uint64_t offset : {uint64_t{8192}, uint64_t{0}, uint64_t{4096}, uint64_t{4095}}) {
      // Mixing id and offset gives each row a chunk id of its own, some with the top bit set and
      // some without. For the smallest key at offset 0 the terms cancel and the chunk id is 0, so
      // zero is covered as well.
      rows.push_back({id, offset, id ^ offset ^ 0x8000000000000000, 4096});
    }
  }
  // Attached after the file rows are written, so the counts below see just the chunk statements.
  StatementTrace trace(database->GetConnection());
  ASSERT_FALSE(database->ReplaceChunks(rows).IsFailure());
  ASSERT_FALSE(database->ReplaceChunks({}).IsFailure());  // still a transaction of its own
  // The first call runs BEGIN, twelve inserts and COMMIT, and the empty list adds another BEGIN
  // and COMMIT: 2 + 12 + 2 = 16.
  EXPECT_EQ(trace.texts.size(), 2 + rows.size() + 2);
  EXPECT_EQ(trace.texts.front(), "BEGIN TRANSACTION");
  EXPECT_EQ(trace.texts.end()[-2], "BEGIN TRANSACTION");
  EXPECT_EQ(trace.texts.back(), "COMMIT TRANSACTION");

  auto all = AllChunks(*database);
  ASSERT_EQ(all.size(), rows.size());
  for (size_t i = 1; i < all.size(); ++i) {
    // Pairs compare the path id first and the offset second, both as signed numbers, which is how
    // SQLite orders the integer key.
    const auto key = [](const ChunkRow& r) {
      return std::pair(static_cast<int64_t>(r.pathId), static_cast<int64_t>(r.offset));
    };
    EXPECT_LT(key(all[i - 1]), key(all[i])) << Describe(all);
  }
  EXPECT_EQ(all.front().pathId, low);
  EXPECT_EQ(all.front().chunkId, low ^ 0x8000000000000000);

  // Ranges: [0, 4096) of file 7 goes, 4096 and beyond stay.
  ASSERT_FALSE(database->DeleteChunks(7, 0, 4096).IsFailure());
  std::vector<uint64_t> offsets;
  ASSERT_FALSE(database
                   ->SelectChunks(7, 0, PatchDatabase::kAllOffsets,
                                  [&](const ChunkRow& r) -> Status {
                                    offsets.push_back(r.offset);
                                    return kSuccess;
                                  })
                   .IsFailure());
  // Offsets 0 and 4095 fell inside [0, 4096). The rest arrive sorted although 8192 was inserted
  // first.
  EXPECT_EQ(offsets, (std::vector<uint64_t>{4096, 8192}));
  offsets.clear();
  ASSERT_FALSE(database
                   ->SelectChunks(high, 4095, 8192,
                                  [&](const ChunkRow& r) -> Status {
                                    offsets.push_back(r.offset);
                                    return kSuccess;
                                  })
                   .IsFailure());
  // The start is inclusive and the end exclusive: 4095 is returned, 8192 is not, and 0 lies below
  // the range.
  EXPECT_EQ(offsets, (std::vector<uint64_t>{4095, 4096}));
  // (0, all) removes the file's rows through the one-parameter statement.
  trace.texts.clear();
  ASSERT_FALSE(database->DeleteChunks(high, 0, PatchDatabase::kAllOffsets).IsFailure());
  EXPECT_EQ(trace.texts, (std::vector<std::string>{"DELETE FROM chunks WHERE path_id=?"}));
  // Of twelve rows, two went with the range of file 7 and four with the whole file, which leaves
  // six. The third file is untouched.
  EXPECT_EQ(AllChunks(*database).size(), 6u);
}

TEST(PatchDatabaseRows, ACallbackFailureStopsEachScan) {
  DatabaseFixture f;
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  for (int i = 1; i <= 3; ++i) {
    FileRow row = MakeFileRow("f" + std::to_string(i));
    row.pathId = i;
    ASSERT_FALSE(database->ReplaceFile(row).IsFailure());
    // The chunks all belong to file 1, which the first pass creates, and lie at offsets 10, 20 and
    // 30. Each of the three scans below therefore has three rows to visit.
    ASSERT_FALSE(database->ReplaceChunks({{1, uint64_t(i) * 10, 1, 1}}).IsFailure());
  }
  int calls = 0;
  // The generic parameter lets one callback serve both file and chunk scans. It counts through a
  // reference to calls, which must be reset before each scan.
  auto stopAtSecond = [&](auto&&) -> Status {
    return ++calls == 2 ? Status(Failure(FailureCode::Cancelled, "stop here")) : Status(kSuccess);
  };
  const std::function<Status()> scans[] = {
      [&] { return database->SelectFiles(stopAtSecond); },
      [&] { return database->SelectAllChunks(stopAtSecond); },
      [&] { return database->SelectChunks(1, 0, 100, stopAtSecond); },
  };
  for (const auto& scan : scans) {
    calls = 0;
    Status result = scan();
    ASSERT_TRUE(result.IsFailure());
    EXPECT_STREQ(result.GetFailure().GetMessage(), "stop here");
    EXPECT_EQ(result.GetFailure().code, FailureCode::Cancelled);
    // With three rows available, exactly two calls show that the scan ended at the failure and did
    // not merely report it after running on.
    EXPECT_EQ(calls, 2);
  }
  // A callback may use the database on its own thread; the scan's statement
  // is finalized afterwards, so the file closes.
  std::vector<std::string> paths;
  // The callback reads and deletes while the scan's own statement is still stepping. A lock that
  // its own thread could not take again would hang here.
  ASSERT_FALSE(database
                   ->SelectFiles([&](const FileRow& row) -> Status {
                     auto again = database->SelectFile(row.pathId);
                     if (again.IsFailure()) return std::move(again.GetFailure());
                     paths.push_back(again.GetValue().path);
                     // Each range is one offset wide: file 2 removes [20, 21), which is the chunk
                     // at 20. After three callbacks no chunk is left.
                     return database->DeleteChunks(1, row.pathId * 10, row.pathId * 10 + 1);
                   })
                   .IsFailure());
  EXPECT_EQ(paths, (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_TRUE(AllChunks(*database).empty());
  EXPECT_FALSE(database->Close().IsFailure());
}

// Four threads use one connection at once. SQLite refuses a BEGIN inside an open transaction, so
// if two ReplaceChunks calls interleaved, one of them would fail and trip an expectation.
TEST(PatchDatabaseRows, ThreadsShareOneDatabase) {
  DatabaseFixture f;
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  std::vector<std::thread> threads;
  for (uint64_t t = 1; t <= 4; ++t) {
    // The id is captured by value because the loop variable changes while the thread runs. The
    // captured references stay valid because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      FileRow row = MakeFileRow("t" + std::to_string(t));
      row.pathId = t;
      EXPECT_FALSE(database->ReplaceFile(row).IsFailure());
      for (uint64_t i = 0; i < 50; ++i) {
        // Round i writes offsets 2i and 2i + 1, so a thread covers 0 to 99 without replacing its
        // own rows. Four threads with 100 rows each give the 400 counted at the end.
        EXPECT_FALSE(database->ReplaceChunks({{t, i * 2, i, 2}, {t, i * 2 + 1, i, 1}}).IsFailure());
        EXPECT_FALSE(database->SelectFile(t).IsFailure());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(AllChunks(*database).size(), 400u);
}

TEST(PatchDatabaseRows, AChunkWithoutItsFileRollsTheWholeListBack) {
  DatabaseFixture f;
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  FileRow file = MakeFileRow("a");
  file.pathId = 0x11;
  ASSERT_FALSE(database->ReplaceFile(file).IsFailure());
  StatementTrace trace(database->GetConnection());
  // The bad row stands between two good ones. The first has already been inserted when the second
  // fails, so the empty table below proves a rollback and not just an early stop.
  auto replaced = database->ReplaceChunks({{0x11, 0, 0xA, 1}, {0xAA, 0, 0xBB, 1}, {0x11, 1, 0xC, 1}});
  ASSERT_TRUE(replaced.IsFailure());
  // 787 is SQLite's extended code for a foreign key violation, 19 + 3 * 256. The message names the
  // offending chunk and file as 16 hex digits, padded with zeros.
  EXPECT_STREQ(replaced.GetFailure().GetMessage(),
               "Error updating chunk 00000000000000BB for file 00000000000000AA: SQL error: 787 - "
               "FOREIGN KEY constraint failed");
  EXPECT_EQ(replaced.GetFailure().code, FailureCode::Unspecified);
  EXPECT_EQ(PatcherTesting::DescribeField(replaced.GetFailure().properties, "chunkId_str"),
            "5:00000000000000BB");
  EXPECT_EQ(trace.texts.back(), "ROLLBACK TRANSACTION");
  // Autocommit reads 1 when the connection has no transaction open.
  EXPECT_EQ(sqlite3_get_autocommit(database->GetConnection()), 1);
  EXPECT_TRUE(AllChunks(*database).empty());
  // Deleting a file whose chunks remain violates the key as well.
  ASSERT_FALSE(database->ReplaceChunks({{0x11, 0, 0xA, 1}}).IsFailure());
  auto deleted = database->DeleteFile(0x11);
  ASSERT_TRUE(deleted.IsFailure());
  EXPECT_STREQ(deleted.GetFailure().GetMessage(), "SQL error: 787 - FOREIGN KEY constraint failed");
}

// Each case injects one kind of fault into a single write, checks how the failure is reported, and
// then checks that the same connection can still write and close.
TEST(PatchDatabaseFailures, WritesThatTheFileSystemFails) {
  struct Case {
    const char* name;
    FaultPlan plan;
    bool commit;  // the failure hits ReplaceChunks' COMMIT, else ReplaceFile
    const char* message;
    int code;
    const char* platformError;
  };
  // SQLite asks the VFS for its errno after I/O errors of a statement, not
  // of the commit that ends it. EROFS (30) is reported as Win32 19, never as
  // the raw errno.
  const Case cases[] = {
      {"disk full", {FaultPoint::MainWrite, SQLITE_FULL, ENOSPC}, false,
       "SQL error: 13 - database or disk is full", FailureCode::NotEnoughDiskSpace, "2:0"},
      {"write error", {FaultPoint::MainWrite, SQLITE_IOERR_WRITE, EROFS}, false,
       "SQL error: 778 - disk I/O error", FailureCode::Unspecified, "2:0"},
      {"journal write error", {FaultPoint::JournalWrite, SQLITE_IOERR_WRITE, EROFS}, true,
       "Error updating chunk 0000000000000001 for file D24EC4F1A98C6E5B: SQL error: 778 - disk "
       "I/O error",
       FailureCode::Unspecified, "2:19"},
      {"commit on a full disk", {FaultPoint::MainWrite, SQLITE_FULL, ENOSPC}, true,
       "SQL error: 13 - database or disk is full", FailureCode::NotEnoughDiskSpace, "2:0"},
      {"commit's journal truncation",
       {FaultPoint::JournalTruncate, SQLITE_IOERR_TRUNCATE, ENOSPC}, true,
       "SQL error: 1546 - disk I/O error", FailureCode::Unspecified, "2:0"},
      // A busy lock leaves the transaction open; ReplaceChunks ends it.
      {"commit that cannot lock", {FaultPoint::ExclusiveLock, SQLITE_BUSY, 0}, true,
       "SQL error: 5 - database is locked", FailureCode::Unspecified, "2:0"},
  };
  const char* vfs = FaultyVfs();
  ASSERT_NE(vfs, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseFixture f;
    // The VFS is chosen when the connection opens, so the name has to be set before the first
    // open.
    f.options.vfsName = vfs;
    {
      auto made = f.OpenOrFail();  // the schema, written before the faults
      ASSERT_TRUE(made);
      // The chunks written below need this parent row; without it they would fail on the foreign
      // key and not on the injected fault.
      ASSERT_FALSE(made->ReplaceFile(MakeFileRow("a")).IsFailure());
    }
    auto database = f.OpenOrFail();
    ASSERT_TRUE(database);
    const uint64_t id = MakeFileRow("a").pathId;
    Status failed;
    {
      // The block confines the fault to this one call, so the checks after it run against a
      // working file system.
      PlanGuard guard(c.plan);
      failed = c.commit ? database->ReplaceChunks({{id, 0, 1, 1}, {id, 1, 2, 1}})
                        : database->ReplaceFile(MakeFileRow("b"));
    }
    ASSERT_TRUE(failed.IsFailure());
    // A failure while a row is inserted names the chunk and file, as in the journal write case.
    // One from the COMMIT has no single row to blame and carries just the SQL error.
    EXPECT_STREQ(failed.GetFailure().GetMessage(), c.message);
    EXPECT_EQ(failed.GetFailure().code, c.code);
    EXPECT_EQ(PatcherTesting::DescribeField(failed.GetFailure().properties, "platformError_int"),
              c.platformError);
    // No transaction is left open, and the database goes on working.
    EXPECT_EQ(sqlite3_get_autocommit(database->GetConnection()), 1);
    // This reuses offset 0 of the failed list with another chunk id. A single row with id 3 then
    // shows that nothing of that list survived: its second chunk, at offset 1, would have made two
    // rows.
    Status again = database->ReplaceChunks({{id, 0, 3, 1}});
    EXPECT_FALSE(again.IsFailure()) << again.GetFailure().GetMessage();
    auto all = AllChunks(*database);
    ASSERT_EQ(all.size(), 1u) << Describe(all);
    EXPECT_EQ(all[0].chunkId, 3u);
    Status closed = database->Close();
    EXPECT_FALSE(closed.IsFailure()) << closed.GetFailure().GetMessage();
  }
}

// The closing compaction's commit is the file's one sync: a page it cannot
// write or a sync that fails ends the close with a failure, and once the
// database is abandoned its journal stays, so the next open refuses it
// instead of trusting it.
TEST(PatchDatabaseFailures, AVacuumThatCannotWriteOrSyncFailsTheCloseAndKeepsTheJournal) {
  struct Case {
    const char* name;
    FaultPlan plan;
    const char* message;
  };
  const Case cases[] = {
      {"a page write on a full disk", {FaultPoint::MainWrite, SQLITE_FULL, ENOSPC, 0, 1},
       "Error compacting database: SQL error: 13 - database or disk is full"},
      {"the final sync", {FaultPoint::MainSync, SQLITE_IOERR_FSYNC, EIO, 0, 1},
       "Error compacting database: SQL error: 1034 - disk I/O error"},
  };
  const char* vfs = FaultyVfs();
  ASSERT_NE(vfs, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseFixture f;
    f.options.vfsName = vfs;
    auto database = f.OpenOrFail();
    ASSERT_TRUE(database);
    ASSERT_FALSE(database->ReplaceFile(MakeFileRow("a")).IsFailure());
    Status closed;
    {
      // The fault is armed just for the close, after the row has been committed, so it is the
      // compaction that runs into it.
      PlanGuard guard(c.plan);
      closed = database->Close();
    }
    ASSERT_TRUE(closed.IsFailure());
    EXPECT_STREQ(closed.GetFailure().GetMessage(), c.message);
    // Abandon has to come before the destruction. In the test after this one the database is
    // destroyed without it, and its file remains readable.
    database->Abandon();
    database.reset();
    EXPECT_TRUE(fs::exists(f.path + "-journal"));
    // The fault plan has ended by now, so this refusal comes from the leftover journal and not
    // from an injected error.
    auto reopened = OpenPatchDatabase(f.path, f.options);
    ASSERT_TRUE(reopened.IsFailure());
    EXPECT_STREQ(reopened.GetFailure().GetMessage(), "The database wasn't closed cleanly");
  }
}

TEST(PatchDatabaseFailures, AFailedCloseKeepsTheConnectionUntilDestruction) {
  const char* vfs = FaultyVfs();
  ASSERT_NE(vfs, nullptr);
  DatabaseFixture f;
  f.options.vfsName = vfs;
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  ASSERT_FALSE(database->ReplaceFile(MakeFileRow("a")).IsFailure());
  {
    PlanGuard guard({FaultPoint::MainWrite, SQLITE_IOERR_WRITE, EIO, 0, 1000});
    Status closed = database->Close();
    ASSERT_TRUE(closed.IsFailure());
    EXPECT_STREQ(closed.GetFailure().GetMessage(),
                 "Error compacting database: SQL error: 778 - disk I/O error");
    // The failed close leaves the object with its connection. The write that follows fails because
    // the fault is still active, not because the database is gone.
    EXPECT_NE(database->GetConnection(), nullptr);
    EXPECT_TRUE(database->ReplaceFile(MakeFileRow("b")).IsFailure());
    // Destroying it still lets go of the file and its lock.
    database.reset();
  }
  // The query comes after the reset, when the lock has been released. Row "a" was committed before
  // the faults, and the failed write of "b" left nothing behind.
  EXPECT_EQ(QuerySqlite(f.path, "select path from files"), "a");
}

// One variable does two jobs: its presence selects the child's role and its value is the path of
// the database to open.
constexpr char kReadOnlyChildVariable[] = "KEST_PATCH_DATABASE_READ_ONLY";

// Runs itself again as another user; with the variable set, the test body is
// that child, which writes to the read-only file.
TEST(PatchDatabaseFailures, AReadOnlyFileDeniesWrites) {
  if (const char* path = std::getenv(kReadOnlyChildVariable)) {
    PatchDatabase::Options options;
    // Opening a file without write permission is expected to succeed; the failure belongs to the
    // first write.
    auto opened = OpenPatchDatabase(path, options);
    ASSERT_FALSE(opened.IsFailure()) << opened.GetFailure().GetMessage();
    Status written = opened.GetValue()->ReplaceFile(MakeFileRow("denied"));
    ASSERT_TRUE(written.IsFailure());
    // The parent searches the captured output for exactly these lines, so the format here and the
    // strings it looks for must change together.
    std::printf("code=%d\nmessage=%s\n", written.GetFailure().code,
                written.GetFailure().GetMessage());
    EXPECT_FALSE(opened.GetValue()->Close().IsFailure());
    // The child has to leave before the root check below. It runs without root and would otherwise
    // be skipped.
    return;
  }
  // Root ignores permission bits, so mode 0444 would not stop this process from writing. Root is
  // also needed to switch to another user for the child.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  DatabaseFixture f;
  ::chmod(f.dir.path().c_str(), 0755);
  {
    // Created in a block of its own so that the database is closed before the file turns
    // read-only; the child then finds the schema already in place.
    auto made = f.OpenOrFail();
    ASSERT_TRUE(made);
  }
  ::chmod(f.path.c_str(), 0444);
  // Resolved here because the link names whichever program is running; within the command below it
  // would first point to env.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // env sets the variable and starts setpriv, which switches to user and group 65534, drops the
  // supplementary groups and starts this binary again. The filter limits the child to this test.
  const Testing::ProcessRun run = Testing::RunProcess(
      {"/usr/bin/env", std::string(kReadOnlyChildVariable) + "=" + f.path, "/usr/bin/setpriv",
       "--reuid=65534", "--regid=65534", "--clear-groups", self,
       "--gtest_filter=PatchDatabaseFailures.AReadOnlyFileDeniesWrites"},
      30000);
  EXPECT_EQ(run.status, 0) << run.output;
  // The newline is part of the search so that a longer number such as 30 does not match.
  EXPECT_NE(run.output.find("code=3\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("message=SQL error: 8 - attempt to write a readonly database\n"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(f.path + "-journal"));
}

TEST(PatchDatabaseTrust, OnlyRelativeInstallPathsWithTheirIdAreTrusted) {
  struct Case {
    std::string path;
    bool trusted;
  };
  // Dots are refused when they form a whole component, as in "a/./b" or "a/../x", but accepted
  // within a name, as in ".b" and "c..". Empty components, backslashes, drive prefixes and an
  // embedded NUL are refused too.
  const Case cases[] = {
      {"a/b", true},         {"a", true},          {"a/.b/c..", true},   {"", false},
      {"../x", false},       {"a/../x", false},    {"a/./b", false},     {".", false},
      {"/etc/x", false},     {"a//b", false},      {"a/b/", false},      {"a\\b", false},
      {"C:/x", false},       {"c:x", false},       {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    // MakeFileRow supplies the id that belongs to the path, so the path alone decides the outcome
    // here.
    EXPECT_EQ(IsTrustedFileRow(MakeFileRow(c.path)), c.trusted) << c.path;
  }
  FileRow wrongId = MakeFileRow("a/b");
  // Flipping one bit leaves a path that was accepted above with an id that no longer matches it,
  // so the id is the sole reason for the refusal.
  wrongId.pathId ^= 1;
  EXPECT_FALSE(IsTrustedFileRow(wrongId));
}

}  // namespace
}  // namespace Kest

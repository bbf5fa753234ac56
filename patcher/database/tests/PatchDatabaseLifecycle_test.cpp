// Opening, checking, upgrading, replacing and closing the patch database,
// with the sqlite3 shell as the outside peer that makes and reads the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/database/tests/DatabaseTestSupport.h"

extern char** environ;

namespace Kest {
namespace {

namespace fs = std::filesystem;
using DatabaseTesting::DatabaseFixture;
using DatabaseTesting::MakeFileRow;
using DatabaseTesting::QuerySqlite;
using DatabaseTesting::RunSqlite;

// Compared byte for byte with what the shell prints, so the line breaks and indents count as much
// as the columns.
constexpr char kFilesText[] =
    "create table files (\n    path_id integer primary key,\n    path text not null,\n"
    "    size integer not null,\n    timestamp integer not null,\n"
    "    permissions integer not null,\n    symlink text not null,\n"
    "    chunking_version integer not null,\n    min_chunk_size integer not null,\n"
    "    chunk_size integer not null,\n    max_chunk_size integer not null,\n"
    "    type integer not null\n)";
// The foreign key has no cascade, and the primary key without a rowid keeps the rows sorted by
// path id and then offset.
constexpr char kChunksText[] =
    "create table chunks (\n    path_id integer not null,\n    offset integer not null,\n"
    "    id integer not null,\n    size integer not null,\n"
    "    foreign key (path_id) references files(path_id),\n"
    "    primary key (path_id, offset)\n) without rowid";

// The version-1 tables, as the shell makes them.
constexpr char kVersion1Tables[] =
    "create table files (path_id integer primary key, path text not null, size integer not null, "
    "timestamp integer not null);"
    "create table chunks (path_id integer not null, offset integer not null, id integer not null, "
    "size integer not null, foreign key (path_id) references files(path_id), "
    "primary key (path_id, offset)) without rowid;";

std::string PragmaOf(sqlite3* connection, const std::string& name) {
  std::string value;
  sqlite3_exec(
      connection, ("pragma " + name).c_str(),
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
        // Any other value would make sqlite3_exec stop with SQLITE_ABORT.
        return 0;
      },
      &value, nullptr);
  return value;
}

// Counts through the database's own scan and not through the shell, which could not read the file
// while this connection holds it exclusively.
size_t CountFiles(PatchDatabase& database) {
  size_t count = 0;
  auto scanned = database.SelectFiles([&](const PatchDatabase::FileRow&) -> MaybeType<Failure, void> {
    ++count;
    return kSuccess;
  });
  EXPECT_FALSE(scanned.IsFailure()) << scanned.GetFailure().GetMessage();
  return count;
}

bool HasJournal(const std::string& path) { return fs::exists(path + "-journal"); }

// A missing file gives an empty string. Do not use it on a FIFO: opening one for reading blocks
// until a writer comes.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PatchDatabaseOpen, NewFileHasTheMarkersTheSchemaAndTheWorkingSettings) {
  DatabaseFixture f;
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  sqlite3* connection = database->GetConnection();
  // A negative cache_size counts KiB: the default of 8 << 20 bytes is 8192 KiB, hence -8192.
  const std::pair<const char*, const char*> settings[] = {
      {"locking_mode", "exclusive"}, {"temp_store", "2"},        {"cell_size_check", "1"},
      {"synchronous", "0"},          {"journal_mode", "truncate"}, {"foreign_keys", "1"},
      {"cache_size", "-8192"},
  };
  for (const auto& [name, value] : settings) EXPECT_EQ(PragmaOf(connection, name), value) << name;
  // The journal stays while the connection is open: a kill leaves it.
  EXPECT_TRUE(HasJournal(f.path));
  // The shell can read the file only after this, because the exclusive locking mode keeps the lock
  // between statements.
  auto closed = database->Close();
  ASSERT_FALSE(closed.IsFailure()) << closed.GetFailure().GetMessage();
  EXPECT_EQ(database->GetConnection(), nullptr);
  EXPECT_FALSE(HasJournal(f.path));
  EXPECT_FALSE(database->Close().IsFailure());  // a second close does nothing

  // kPatchDatabaseApplicationId, 0x5453454B, in decimal.
  EXPECT_EQ(QuerySqlite(f.path, "pragma application_id"), "1414743371");
  EXPECT_EQ(QuerySqlite(f.path, "pragma user_version"), "3");
  // The shell reports the mode of its own new connection. Of the journal modes only WAL is
  // recorded in the file, so this shows that the file was not left in WAL mode.
  EXPECT_EQ(QuerySqlite(f.path, "pragma journal_mode"), "delete");
  // SQLite keeps each text as given, except that it writes the leading
  // "create table" in capitals.
  auto stored = [](const char* text) { return "CREATE TABLE" + std::string(text).substr(12) + ";\n"; };
  // The 12 characters cut off are the lower-case "create table"; the shell ends each statement
  // with a semicolon and a line break.
  EXPECT_EQ(RunSqlite(f.path, ".schema"), stored(kFilesText) + stored(kChunksText));
}

TEST(PatchDatabaseOpen, CacheSizeAndOperationsAfterClose) {
  DatabaseFixture f;
  f.options.cacheSize = 1u << 20;
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  // 1 << 20 bytes are 1024 KiB.
  EXPECT_EQ(PragmaOf(database->GetConnection(), "cache_size"), "-1024");
  ASSERT_FALSE(database->ReplaceFile(MakeFileRow("a")).IsFailure());
  ASSERT_FALSE(database->Close().IsFailure());
  // A closed database answers with a failure, never a crash.
  for (const Failure& failure :
       {database->SelectFile(1).GetFailure(), database->ReplaceFile(MakeFileRow("b")).GetFailure(),
        database->ReplaceChunks({}).GetFailure(), database->DeleteChunks(1, 0, 4).GetFailure(),
        database->SelectAllChunks([](const PatchDatabase::ChunkRow&) -> MaybeType<Failure, void> {
          return kSuccess;
        }).GetFailure()}) {
    // 21 is SQLITE_MISUSE, which ClosedFailure reports with SQLite's fixed text, as there is no
    // connection to ask. Its errno is 0, so no platform error follows the text.
    EXPECT_STREQ(failure.GetMessage(), "SQL error: 21 - bad parameter or other API misuse");
  }
  // The row written before the close is on disk, and the refused "b" is not.
  EXPECT_EQ(QuerySqlite(f.path, "select path from files"), "a");
}

TEST(PatchDatabaseOpen, AMissingFolderFailsWithTheSystemError) {
  DatabaseFixture f;
  // SQLite creates a missing file but not a missing folder, so the open itself fails.
  auto opened = OpenPatchDatabase(f.dir / "missing/patch.db", f.options);
  ASSERT_TRUE(opened.IsFailure());
  EXPECT_STREQ(opened.GetFailure().GetMessage(),
               "Error opening database: SQL error: 14 - unable to open database file");
  // ENOENT as its Win32 number.
  EXPECT_EQ(PatcherTesting::DescribeField(opened.GetFailure().properties, "platformError_int"),
            "2:2");
}

TEST(PatchDatabaseOpen, MemoryDatabaseIsNeverRefused) {
  // ":memory:-journal" beside the working directory would refuse a file
  // named ":memory:".
  const std::string journal = fs::current_path() / ":memory:-journal";
  // The journal is planted before the open, so a check that treated ":memory:" as a file path
  // would find it and refuse.
  std::ofstream(journal) << "x";
  PatchDatabase::Options options;
  auto opened = OpenPatchDatabase(":memory:", options);
  // Removed before the first assertion, so that a failing test leaves nothing behind in the
  // working directory.
  fs::remove(journal);
  ASSERT_FALSE(opened.IsFailure()) << opened.GetFailure().GetMessage();
  EXPECT_EQ(PragmaOf(opened.GetValue()->GetConnection(), "user_version"), "3");
  ASSERT_FALSE(opened.GetValue()->ReplaceFile(MakeFileRow("a")).IsFailure());
  EXPECT_EQ(CountFiles(*opened.GetValue()), 1u);
  EXPECT_FALSE(opened.GetValue()->Close().IsFailure());
}

TEST(PatchDatabaseUnclean, AKilledWriterLeavesAJournalThatIsRefusedThenReplaced) {
  DatabaseFixture f;
  {
    // The destructor closes this database at the end of the block, so the child starts from a file
    // with one row, no journal and no holder.
    auto database = f.OpenOrFail();
    ASSERT_TRUE(database);
    ASSERT_FALSE(database->ReplaceFile(MakeFileRow("kept/before")).IsFailure());
  }
  // The fork comes after that close, so the child inherits neither an open connection nor the
  // lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = OpenPatchDatabase(f.path, f.options);
    // The write commits on its own, so the row is in the main file before the kill. SIGKILL runs
    // no destructor, so the closing steps are skipped and the journal stays on disk.
    if (!opened.IsFailure()) (void)opened.GetValue()->ReplaceFile(MakeFileRow("written/by/child"));
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  // Once the child is reaped its descriptors are closed and its lock is gone, so the refusal below
  // comes from the journal and not from a holder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(HasJournal(f.path));

  auto refused = OpenPatchDatabase(f.path, f.options);
  ASSERT_TRUE(refused.IsFailure());
  EXPECT_EQ(refused.GetFailure().code, FailureCode::CorruptData);
  EXPECT_STREQ(refused.GetFailure().GetMessage(), "The database wasn't closed cleanly");

  // Without the check a copy of both files opens, with the child's row.
  const std::string copy = f.dir / "copy.db";
  // Both files are copied, so the copy is in the same state as the original and only the option
  // decides whether it opens.
  fs::copy_file(f.path, copy);
  fs::copy_file(f.path + "-journal", copy + "-journal");
  PatchDatabase::Options unchecked = f.options;
  unchecked.uncleanCloseCheck = false;
  auto tolerated = OpenPatchDatabase(copy, unchecked);
  ASSERT_FALSE(tolerated.IsFailure()) << tolerated.GetFailure().GetMessage();
  // "kept/before" and "written/by/child": the child's commit had already emptied the journal, so
  // there is nothing to roll back.
  EXPECT_EQ(CountFiles(*tolerated.GetValue()), 2u);

  PosixFileSystem fileSystem;
  auto loaded = PatchDatabase::Load(fileSystem, f.path, f.options, RetryOptions{}, nullptr);
  ASSERT_FALSE(loaded.IsFailure()) << loaded.GetFailure().GetMessage();
  // Load deleted the file with its journal, so neither row is left.
  EXPECT_EQ(CountFiles(*loaded.GetValue()), 0u);
  const auto records = f.log.Records();
  // The direct opens above log nothing: one record is Load's announcement at level 0, the other
  // its warning at level 1.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 0);
  EXPECT_EQ(records[0].message, "Loading patch database " + f.path);
  EXPECT_EQ(records[1].level, 1);
  EXPECT_EQ(records[1].message,
            "Error opening existing database " + f.path + ": The database wasn't closed cleanly");
  EXPECT_EQ(PatcherTesting::DescribeField(records[1].fields, "failureCode_int"), "2:10");
  EXPECT_FALSE(loaded.GetValue()->Close().IsFailure());
  EXPECT_FALSE(HasJournal(f.path));
}

// A file made by the shell, and what opening it must give.
struct FileCase {
  const char* name;
  // Called with a path in a new folder, where no file exists yet.
  std::function<void(const std::string& path)> make;
  const char* message;  // the open's failure; null when the open succeeds
  // False where SQLite's error may surface at different steps of the open, so that only the part
  // from "SQL error" on is fixed.
  bool exact;           // the whole message, or a part of it
  // SQL errors without a code of their own give 0, so in those rows the message tells the cases
  // apart.
  int code;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The rows follow the order of the open's checks only loosely; each one spoils a single property
// and leaves the others valid. The lambdas capture `kest` by value because they run after this
// function has returned.
std::vector<FileCase> FileCases() {
  const std::string kest = "pragma application_id=1414743371;";
  // SQLite takes a file of zero bytes as a new database, so the first row succeeds. A user_version
  // of -1 is reported as unsigned, which gives 4294967295.
  return {
      {"empty file", [](const std::string& p) { WriteBytes(p, ""); }, nullptr, true, 0},
      {"version 1",
       [=](const std::string& p) {
         // The four values fill the version-1 columns; the open has to add the other seven.
         RunSqlite(p, kest + "pragma user_version=1;" + kVersion1Tables +
                          "insert into files values (7, 'a/b', 3, 4);");
       },
       nullptr, true, 0},
      {"version 0 with an application id",
       [=](const std::string& p) { RunSqlite(p, kest + kVersion1Tables); },
       "Error configuring database: Error upgrading database: Unsupported version: 0", true,
       FailureCode::CorruptData},
      {"version 4",
       [=](const std::string& p) { RunSqlite(p, kest + "pragma user_version=4;" + kVersion1Tables); },
       "Error configuring database: Unsupported version: 4", true, FailureCode::CorruptData},
      {"negative version",
       [=](const std::string& p) { RunSqlite(p, kest + "pragma user_version=-1;"); },
       "Error configuring database: Unsupported version: 4294967295", true,
       FailureCode::CorruptData},
      {"another application",
       [](const std::string& p) {
         // The version is the supported one, so the application id alone is to blame.
         RunSqlite(p, "pragma application_id=1;pragma user_version=3;create table t(x);");
       },
       "Invalid application ID: 1", true, FailureCode::CorruptData},
      {"random bytes",
       [](const std::string& p) {
         // The fixed seed produces the same 8192 bytes in each run.
         std::mt19937 random(63);
         std::string bytes(8192, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         WriteBytes(p, bytes);
       },
       "SQL error: 26 - file is not a database", false, 0},
      {"files table lacks columns",
       [=](const std::string& p) {
         // Id, version and table names are right, so the open gets as far as preparing its
         // statements. There the replace statement's 11 values do not fit the 2 columns.
         RunSqlite(p, kest + "pragma user_version=3;"
                             "create table files (path_id integer primary key, path text);"
                             "create table chunks (path_id integer, offset integer, id integer, "
                             "size integer, primary key (path_id, offset)) without rowid;");
       },
       "Error preparing statements: Error creating replace file statement: SQL error: 1 - table "
       "files has 2 columns but 11 values were supplied",
       true, 0},
      {"chunk without a file",
       [](const std::string& p) {
         // The file is made by a real open, so its schema is the genuine one and only the orphan
         // row is wrong.
         PatchDatabase::Options options;
         auto made = OpenPatchDatabase(p, options);
         ASSERT_FALSE(made.IsFailure());
         // Destroying the database closes it and releases its lock; until then the shell could not
         // write.
         made.GetValue().reset();
         // With foreign keys off the shell accepts a chunk for path id 5, which has no files row.
         // The failure names the row as (null) because a table without rowid has no number to
         // give.
         RunSqlite(p, "pragma foreign_keys=off; insert into chunks values (5, 0, 1, 2);");
       },
       "Foreign key error: chunks row (null) violated constraint 0 on table files", true, 0},
      {"truncated mid-page",
       [](const std::string& p) {
         // 2000 rows spread the table over many pages, so that cutting the file loses pages the
         // tree still points to.
         RunSqlite(p, "pragma application_id=1414743371; pragma user_version=3;"
                      "create table files (path_id integer primary key, path text not null, "
                      "size integer not null, timestamp integer not null, permissions integer not "
                      "null, symlink text not null, chunking_version integer not null, "
                      "min_chunk_size integer not null, chunk_size integer not null, "
                      "max_chunk_size integer not null, type integer not null);"
                      "create table chunks (path_id integer not null, offset integer not null, id "
                      "integer not null, size integer not null, primary key (path_id, offset)) "
                      "without rowid;"
                      "with recursive n(i) as (select 1 union all select i + 1 from n where i < "
                      "2000) insert into files select i, printf('dir/file%d', i), i, 0, 0, '', 0, "
                      "0, 0, 0, 0 from n;");
         // The extra 100 bytes make the file end inside a page: 81920 bytes, for example, become
         // 41060, which is ten pages of 4096 and 100 bytes more.
         fs::resize_file(p, fs::file_size(p) / 2 + 100);
       },
       "SQL error: 11 - database disk image is malformed", false, 0},
  };
}

TEST(PatchDatabaseChecks, FilesOfEveryKindAreOpenedOrRefusedThenReplaced) {
  for (const FileCase& c : FileCases()) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives an unused folder and an empty log, on which the record
    // count below depends.
    DatabaseFixture f;
    c.make(f.path);
    auto opened = OpenPatchDatabase(f.path, f.options);
    if (c.message == nullptr) {
      ASSERT_FALSE(opened.IsFailure()) << opened.GetFailure().GetMessage();
      // Closed before the shell looks, since the open connection holds the file exclusively.
      ASSERT_FALSE(opened.GetValue()->Close().IsFailure());
      EXPECT_EQ(QuerySqlite(f.path, "pragma user_version"), "3");
      // The empty file and the upgraded one must both end with the same 11 columns in the same
      // order, because rows are read by position.
      EXPECT_EQ(QuerySqlite(f.path, "select group_concat(name, ',') from pragma_table_info('files')"),
                "path_id,path,size,timestamp,permissions,symlink,chunking_version,min_chunk_size,"
                "chunk_size,max_chunk_size,type");
      continue;
    }
    ASSERT_TRUE(opened.IsFailure());
    const std::string message = opened.GetFailure().GetMessage();
    if (c.exact) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(opened.GetFailure().code, c.code) << message;
    EXPECT_FALSE(HasJournal(f.path)) << "a refused open leaves no journal";

    // Open replaces the file with a new, empty database.
    PosixFileSystem fileSystem;
    // The refused open left no journal, so this one meets the same fault again and not the
    // unclean-close check.
    auto replaced = PatchDatabase::Open(fileSystem, f.path, f.options);
    ASSERT_FALSE(replaced.IsFailure()) << replaced.GetFailure().GetMessage();
    EXPECT_EQ(CountFiles(*replaced.GetValue()), 0u);
    ASSERT_FALSE(replaced.GetValue()->Close().IsFailure());
    EXPECT_EQ(QuerySqlite(f.path, "pragma user_version"), "3");
    const auto records = f.log.Records();
    // Only Open logs, and once. The text after its prefix equals the message of the direct open,
    // so the file was replaced for that same reason.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].message, "Error opening existing database: " + message);
  }
}

TEST(PatchDatabaseChecks, AnUpgradedVersion1FileKeepsItsRows) {
  DatabaseFixture f;
  // The chunk refers to the file with id -1, so the foreign key check has a real pair to accept
  // after the upgrade.
  RunSqlite(f.path, std::string("pragma application_id=1414743371;pragma user_version=1;") +
                        kVersion1Tables + "insert into files values (-1, 'a/b', 3, 4);" +
                        "insert into chunks values (-1, 0, 9, 3);");
  auto database = f.OpenOrFail();
  ASSERT_TRUE(database);
  // The largest unsigned id is bound as the signed -1, the id the shell inserted.
  auto row = database->SelectFile(0xFFFFFFFFFFFFFFFF);
  ASSERT_FALSE(row.IsFailure()) << row.GetFailure().GetMessage();
  EXPECT_EQ(row.GetValue().path, "a/b");
  EXPECT_EQ(row.GetValue().size, 3u);
  EXPECT_EQ(row.GetValue().timestamp, 4u);
  // Columns that version 1 did not have are filled with zeros and an empty symlink.
  EXPECT_EQ(row.GetValue().permissions, 0u);
  EXPECT_EQ(row.GetValue().symlink, "");
  EXPECT_EQ(row.GetValue().chunkSize, 0u);
  ASSERT_FALSE(database->Close().IsFailure());
  EXPECT_EQ(QuerySqlite(f.path, "select count(*) from pragma_table_info('files')"), "11");
}

TEST(PatchDatabaseChecks, DeletionsOfLoadAndOpenWithTheirRetries) {
  using PatcherTesting::FaultRule;
  using PatcherTesting::FsFault;
  using PatcherTesting::FsOp;
  struct Case {
    const char* name;
    bool load;  // else Open
    FaultRule fault;
    bool journal;  // the rule is on the journal's path
    bool cancelled;
    const char* messageStart;
    int code;
    // Failed attempts are counted too.
    int removals;  // RemoveFile calls on the faulty path
  };
  // Load runs with 3 retries. Two failures and then a success make 3 calls; a failure that does
  // not end makes 4, the first try and its retries. Cancellation stops after the first call, and
  // Open has no retries.
  const Case cases[] = {
      // The test file system deletes nothing: the file stays unreadable.
      {"Load retries", true, {FsOp::RemoveFile, "", 0, 2, FsFault::AccessDenied}, false, false,
       "Error opening database for writing: Error configuring database: ", 0, 3},
      {"Load gives up", true, {FsOp::RemoveFile, "", 0, -1, FsFault::AccessDenied}, true, false,
       "Error deleting database journal: ", FailureCode::AccessDenied, 4},
      {"Load cancelled", true, {FsOp::RemoveFile, "", 0, -1, FsFault::AccessDenied}, false, true,
       "Error deleting database: Cancelled", FailureCode::Cancelled, 1},
      {"Open tries once", false, {FsOp::RemoveFile, "", 0, -1, FsFault::AccessDenied}, false,
       false, "Error deleting database: ", FailureCode::AccessDenied, 1},
      {"Open reopens", false, {FsOp::RemoveFile, "", 0, 0, FsFault::AccessDenied}, false, false,
       "Error opening database: Error configuring database: ", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseFixture f;
    // The bytes are written to the real disk, where SQLite reads them, while the deletions go to
    // the memory file system. A deletion that succeeds there therefore changes nothing for the
    // second open, which fails as the first did.
    WriteBytes(f.path, std::string(4096, 'x'));
    PatcherTesting::MemoryFileSystem fileSystem;
    fileSystem.AddDirectory(f.dir.path());
    const std::string faulty = c.journal ? f.path + "-journal" : f.path;
    FaultRule rule = c.fault;
    // The rule's path can be set only here, as each case has a temporary folder of its own.
    rule.path = faulty;
    fileSystem.InjectFault(rule);
    int removals = 0;
    fileSystem.SetCallHook([&](FsOp op, const std::string& path) {
      if (op == FsOp::RemoveFile && path == faulty) ++removals;
    });
    CancellationToken token;
    // Cancelled before the call starts; the expected single removal shows that the first attempt
    // is still made and only the retries are given up.
    if (c.cancelled) token.Cancel();
    auto result = c.load ? PatchDatabase::Load(fileSystem, f.path, f.options, RetryOptions{3, 0.01},
                                               &token)
                         : PatchDatabase::Open(fileSystem, f.path, f.options);
    ASSERT_TRUE(result.IsFailure());
    const std::string message = result.GetFailure().GetMessage();
    // Only the start is compared; the rest is the text of the underlying error. rfind with
    // position 0 finds nothing but a prefix.
    EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
    EXPECT_EQ(result.GetFailure().code, c.code) << message;
    EXPECT_EQ(removals, c.removals);
  }
}

// A sqlite3 shell that holds an exclusive transaction on a database until
// its input is closed.
class LockingShell {
 public:
  // Starts the shell and returns once it has answered or ten seconds have passed. Any step that
  // fails leaves locked_ false, so a test has to check locked() before it relies on the lock.
  explicit LockingShell(const std::string& path) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the shell from inheriting the write end of its own input; holding that,
    // it would never see the end of input. The copies made by dup2 on 0 and 1 do not carry the
    // flag.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<char*> argv = {const_cast<char*>(DatabaseTesting::kSqliteShell),
                               const_cast<char*>(path.c_str()), nullptr};
    // posix_spawn returns an error number and may leave the pid undefined on failure, so it is set
    // back to -1 for the destructor.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
    // The SELECT runs after the BEGIN, so its answer shows that the shell has got past taking the
    // lock. The terminating NUL is not sent.
    const char script[] = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
    if (::write(input_, script, sizeof script - 1) != static_cast<ssize_t>(sizeof script - 1)) return;
    // Bounded wait for its answer.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find("locked") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd entry{output_, POLLIN, 0};
      // Waits in slices of 100 ms, so that the loop looks at the deadline even when the shell
      // stays silent.
      if (::poll(&entry, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      // End of output means that the shell has exited, so waiting on would be useless.
      if (n <= 0) break;
      // The answer may arrive in pieces, so the search runs over all that has been read.
      seen.append(buffer, static_cast<size_t>(n));
    }
    locked_ = seen.find("locked") != std::string::npos;
  }
  ~LockingShell() {
    // The shell's exit also ends its open transaction, which frees the database.
    if (input_ >= 0) ::close(input_);  // end of input: the shell exits
    if (pid_ > 0) {
      int status = 0;
      // Waits up to 500 times 10 ms, five seconds. When the loop has reaped the shell, the waitpid
      // below returns -1 and not 0, so no signal goes to a pid that may have been reused.
      for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (output_ >= 0) ::close(output_);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool locked_ = false;
};

// The three opens of a held file, each refused with `message` and code
// FileLocked; nothing is deleted.
void ExpectEveryOpenRefused(DatabaseFixture& f, const std::string& message) {
  // The real file system is used, so a deletion made by mistake would really happen and be seen
  // below.
  PosixFileSystem fileSystem;
  struct stat before {};
  ASSERT_EQ(::stat(f.path.c_str(), &before), 0);
  // Remembered and not assumed: one caller has the holder's journal on disk, another has none, and
  // neither state may change.
  const bool journal = HasJournal(f.path);
  for (int open = 0; open < 3; ++open) {
    SCOPED_TRACE(open);
    auto result = open == 0   ? OpenPatchDatabase(f.path, f.options)
                  : open == 1 ? PatchDatabase::Load(fileSystem, f.path, f.options, RetryOptions{0, 0.0}, nullptr)
                              : PatchDatabase::Open(fileSystem, f.path, f.options);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::FileLocked);
    const std::string text = result.GetFailure().GetMessage();
    // Compares the beginning only, since some callers pass a message that goes on with the SQL
    // error.
    EXPECT_EQ(text.find(message), 0u) << text;
    struct stat after {};
    ASSERT_EQ(::stat(f.path.c_str(), &after), 0);
    // A file deleted and created again would normally have another inode, even with the same name
    // and contents.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(HasJournal(f.path), journal);
  }
}

TEST(PatchDatabaseChecks, ADatabaseLockedByAnotherProcess) {
  DatabaseFixture f;
  {
    auto database = f.OpenOrFail();
    ASSERT_TRUE(database);
    ASSERT_FALSE(database->ReplaceFile(MakeFileRow("kept")).IsFailure());
  }
  {
    // The shell takes SQLite's own locks and not the advisory lock of PatchDatabase. The refusal
    // therefore comes from SQLite's busy error, and its message can name no process id.
    LockingShell shell(f.path);
    ASSERT_TRUE(shell.locked());
    auto opened = OpenPatchDatabase(f.path, f.options);
    ASSERT_TRUE(opened.IsFailure());
    const std::string message = opened.GetFailure().GetMessage();
    EXPECT_NE(message.find("SQL error: 5 - database is locked"), std::string::npos) << message;
    // A file another connection holds is never replaced.
    ExpectEveryOpenRefused(f, "The patch database " + f.path + " is in use by another process: ");
  }
  // Read after the shell's block has ended, when its lock is gone; the row shows that no open
  // replaced the file.
  EXPECT_EQ(QuerySqlite(f.path, "select path from files"), "kept");
}

// A run holds its database: a second run, here or in another process, fails
// at once naming the holder, even with the holder's journal on disk, and the
// holder goes on and closes cleanly.
TEST(PatchDatabaseChecks, AHeldDatabaseIsRefusedNamingItsHolder) {
  DatabaseFixture f;
  // One pipe tells the parent that the child holds the database, the other tells the child that
  // the parent has finished.
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toChild[1]);  // the parent's close is the end of input
    ::close(fromChild[0]);
    auto opened = OpenPatchDatabase(f.path, f.options);
    bool ok = !opened.IsFailure() && !opened.GetValue()->ReplaceFile(MakeFileRow("by/holder")).IsFailure();
    // The result is sent in both cases, so that the parent does not wait in vain when the open
    // fails.
    char byte = ok ? 'y' : 'n';
    if (::write(fromChild[1], &byte, 1) != 1) ::_exit(3);
    // Blocks until the parent closes its end, which makes read return 0. This works only because
    // the child has closed its own copy of that end.
    if (::read(toChild[0], &byte, 1) < 0) ::_exit(3);  // until the parent is done
    if (ok) {
      // Writing and closing after the refusals shows that the other openers disturbed neither the
      // holder's lock nor its file. The child leaves with _exit, so its copy of the fixture runs
      // no destructor.
      ok = !opened.GetValue()->ReplaceFile(MakeFileRow("after/refusal")).IsFailure() &&
           !opened.GetValue()->Close().IsFailure();
    }
    ::_exit(ok ? 0 : 2);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  pollfd ready{fromChild[0], POLLIN, 0};
  // Waits at most ten seconds, so a child that hangs fails the test and does not stall it.
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char byte = 0;
  ASSERT_EQ(::read(fromChild[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  ASSERT_TRUE(HasJournal(f.path));  // what a killed run leaves too

  // The child's pid is what fork returned, so the message must name the real holder and not the
  // process that asks.
  ExpectEveryOpenRefused(f, "The patch database " + f.path + " is in use by process " + std::to_string(child));

  ::close(toChild[1]);
  int status = 0;
  // The child is reaped before the files are examined, so its close is complete and the shell
  // meets no lock.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(fromChild[0]);
  EXPECT_FALSE(HasJournal(f.path));
  // "after/refusal" sorts before "by/holder", although it was written second.
  EXPECT_EQ(QuerySqlite(f.path, "select path from files order by path"), "after/refusal\nby/holder");

  // In one process too: a second opener meets the first's lock.
  auto first = f.OpenOrFail();
  // Locks that belong to a whole process would not conflict here, since both openers are this
  // process; the refusal has to work between two opens as well.
  ASSERT_TRUE(first);
  ExpectEveryOpenRefused(f, "The patch database " + f.path + " is in use by process " + std::to_string(::getpid()));
  EXPECT_FALSE(first->Close().IsFailure());
  // After the close the lock is free again, so the same path opens at once.
  EXPECT_TRUE(f.OpenOrFail());
}

// The database path must name a regular file of this user (or root) by its
// only name: a link, a second name of a file, another user's file or a FIFO
// is refused by each open, naming the path and the rule, and nothing is
// created, written, deleted or replaced, at the path or at the file it names.
TEST(PatchDatabaseChecks, OnlyARegularFileOfThisUserByItsOnlyNameIsOpened) {
  DatabaseFixture f;
  const std::string target = f.dir / "target";
  const std::string absent = f.dir / "absent";
  // chmod sets the rights whatever the umask is, so that a later change of them by an open can be
  // seen.
  const auto keepMe = [](const std::string& path) {
    std::ofstream(path) << "keep me";
    return ::chmod(path.c_str(), 0644) == 0;
  };
  ASSERT_TRUE(keepMe(target));
  // A database elsewhere, reached through a link, is not used either.
  const std::string database = f.dir / "elsewhere.db";
  {
    // Closed at the end of the block, so that only the link can be the reason for a refusal and
    // the bytes read next are final.
    auto opened = OpenPatchDatabase(database, f.options);
    ASSERT_FALSE(opened.IsFailure()) << opened.GetFailure().GetMessage();
    ASSERT_FALSE(opened.GetValue()->ReplaceFile(MakeFileRow("kept")).IsFailure());
  }
  const std::string databaseBytes = Bytes(database);
  const struct {
    const char* name;
    // Makes the path; false when this row cannot be made here.
    std::function<bool()> make;
    // A reference to one of the strings above or to the fixture's path, all of which outlive the
    // table. The FIFO row names `target`, because reading the FIFO itself would block.
    const std::string& kept;  // the file that keeps its bytes and rights
    // The words that follow the path in the message.
    const char* rule;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(target, f.path); return true; }, target,
       " is a symbolic link"},
      {"link to a database", [&] { fs::create_symlink(database, f.path); return true; }, database,
       " is a symbolic link"},
      {"dangling link", [&] { fs::create_symlink(absent, f.path); return true; }, target,
       " is a symbolic link"},
      {"second name of a file", [&] { fs::create_hard_link(target, f.path); return true; }, target,
       " has a second name"},
      // Only a privileged test can give a file away.
      {"file of another user",
       [&] { return keepMe(f.path) && ::chown(f.path.c_str(), 65534, 65534) == 0; }, f.path,
       " is owned by another user"},
      {"fifo", [&] { return ::mkfifo(f.path.c_str(), 0644) == 0; }, target,
       " is not a regular file"},
  };
  PosixFileSystem fileSystem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link or the extra name and leaves the file behind it, so the next case finds
    // `target` and `database` as they were.
    fs::remove(f.path);
    // Giving a file away fails without the privilege; the case is then skipped, and the next round
    // removes the file it left.
    if (!c.make()) continue;
    struct stat made {};
    // lstat looks at the path itself, so for a link this is the inode of the link and not of its
    // target.
    ASSERT_EQ(::lstat(f.path.c_str(), &made), 0);
    const std::string keptBytes = Bytes(c.kept);
    struct stat keptBefore {};
    ASSERT_EQ(::stat(c.kept.c_str(), &keptBefore), 0);
    for (int open = 0; open < 3; ++open) {
      SCOPED_TRACE(open);
      auto result = open == 0 ? OpenPatchDatabase(f.path, f.options)
                    : open == 1
                        ? PatchDatabase::Load(fileSystem, f.path, f.options, RetryOptions{0, 0.0}, nullptr)
                        : PatchDatabase::Open(fileSystem, f.path, f.options);
      // No assertion that returns: when an open wrongly succeeds, the checks below still tell what
      // it did to the files.
      if (result.IsFailure()) {
        EXPECT_EQ(result.GetFailure().code, FailureCode::AccessDenied);
        const std::string message = result.GetFailure().GetMessage();
        EXPECT_EQ(message.rfind("The patch database " + f.path + c.rule, 0), 0u) << message;
      } else {
        ADD_FAILURE() << "opened";
      }
      // Overwriting the result closes a database that was opened by mistake, so its effects are on
      // disk before the files are examined.
      result = PatchDatabase::Result(Failure("closed"));
      struct stat after {};
      // The same inode means that the link, second name or FIFO itself was not deleted and made
      // again.
      EXPECT_EQ(::lstat(f.path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, made.st_ino) << "the path was replaced";
      EXPECT_EQ(Bytes(c.kept), keptBytes);
      struct stat kept {};
      ASSERT_EQ(::stat(c.kept.c_str(), &kept), 0);
      // Rights and owner are compared as well as bytes, since an open that adjusted them would
      // leave the contents alone.
      EXPECT_EQ(kept.st_mode, keptBefore.st_mode);
      EXPECT_EQ(kept.st_uid, keptBefore.st_uid);
      // SQLite would create a missing file through a dangling link; the refusal has to come before
      // that.
      EXPECT_FALSE(fs::exists(absent));
      EXPECT_FALSE(fs::exists(f.path + "-journal"));
    }
  }
  // Checked once more after the loop, so that no later case can have touched the linked database
  // either; then the shell confirms that it is still readable.
  EXPECT_EQ(Bytes(database), databaseBytes);
  EXPECT_EQ(QuerySqlite(database, "select path from files"), "kept");
}

}  // namespace
}  // namespace Kest

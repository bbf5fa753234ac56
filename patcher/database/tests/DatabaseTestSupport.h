// Helpers of the patch database tests: a temporary folder with a database
// path, the sqlite3 shell as the outside peer, and options whose logger
// records.
#pragma once

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>

#include "foundation/tests/FilesTestSupport.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/database/PatchDatabase.h"
#include "tests/PeerProcess.h"

namespace Kest::DatabaseTesting {

inline constexpr char kSqliteShell[] = "/usr/bin/sqlite3";

// Runs the shell on `database` with `sql` (statements or dot commands); its
// output, and a test failure when it did not exit 0.
inline std::string RunSqlite(const std::string& database, const std::string& sql) {
  Testing::ProcessRun run = Testing::RunProcess({kSqliteShell, database, sql}, 20000);
  EXPECT_EQ(run.status, 0) << sql << "\n" << run.output;
  return run.output;
}

// The shell's answer with its last line break removed.
inline std::string QuerySqlite(const std::string& database, const std::string& sql) {
  std::string out = RunSqlite(database, sql);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A folder with a database path in it, and options whose logger records.
struct DatabaseFixture {
  TestSupport::TempDir dir;
  std::string path = dir / "patch.db";
  PatcherTesting::RecordingCallback log;
  PatchDatabase::Options options;

  DatabaseFixture() { options.logger.callback = log.Callback(); }

  std::unique_ptr<PatchDatabase> OpenOrFail() {
    auto opened = OpenPatchDatabase(path, options);
    EXPECT_FALSE(opened.IsFailure()) << opened.GetFailure().GetMessage();
    return opened.IsFailure() ? nullptr : std::move(opened.GetValue());
  }
};

// A file row whose path id is the path's XXH64.
inline PatchDatabase::FileRow MakeFileRow(const std::string& path, uint64_t size = 10) {
  PatchDatabase::FileRow row;
  row.pathId = XXH64(path.data(), path.size(), 0);
  row.path = path;
  row.size = size;
  row.timestamp = 133'000'000'000'000'000;
  return row;
}

}  // namespace Kest::DatabaseTesting

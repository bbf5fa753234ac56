// The patch database against the sqlite3 shell, in one run on one file
// system (KEST_BENCH_DIR, else the temporary directory):
//   - 100,000 chunk rows through ReplaceChunks in 100 calls of 1,000 rows,
//     against the same rows as REPLACE statements in 100 transactions, with
//     the same pragmas, run by the shell (goal: at most 1.5 times its time);
//   - SelectAllChunks of 1,000,000 rows against
//     `sqlite3 db 'select * from chunks' > /dev/null` (goal: at most 1.5).
// Run through bench/patch_database.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchFiles.h"
#include "bench/RatioReporter.h"
#include "patcher/database/PatchDatabase.h"

namespace {

namespace fs = std::filesystem;
using Kest::PatchDatabase;

// Times two pairs of workloads, library against shell, on database files in one scratch directory.
// Row() computes the same rows for the library calls and for the SQL script. Template() builds a
// closed database once per file count; Fresh() copies it for each write iteration, and
// ScanDatabase() fills a copy once for both read benchmarks. main prints the ratio of each pair
// and then deletes the directory.
constexpr int kCalls = 100;
constexpr int kRowsPerCall = 1000;
constexpr int kScanFiles = 1000;
constexpr int kScanRowsPerFile = 1000;

// The static makes the directory once, so the helpers and the final cleanup all see the same path.
std::string BenchDir() {
  static const std::string dir = MakeBenchDir("kest-db-bench");
  return dir;
}

std::unique_ptr<PatchDatabase> OpenDatabase(const std::string& path) {
  PatchDatabase::Options options;
  auto opened = Kest::OpenPatchDatabase(path, options);
  if (opened.IsFailure()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.GetFailure().GetMessage());
    std::abort();
  }
  return std::move(opened.GetValue());
}

// A closed database with the schema and the file rows 1..files.
std::string Template(int files) {
  // The count is part of the name, so the 100-file and 1000-file templates exist side by side.
  const std::string path = BenchDir() + "/template" + std::to_string(files) + ".db";
  if (!fs::exists(path)) {
    auto database = OpenDatabase(path);
    // Ids start at 1 to match the call + 1 that Row() uses as pathId.
    for (int i = 1; i <= files; ++i) {
      PatchDatabase::FileRow row;
      row.pathId = static_cast<uint64_t>(i);
      row.path = "dir/file" + std::to_string(i);
      if (database->ReplaceFile(row).IsFailure()) std::abort();
    }
    // Closed before anyone copies the file, so no copy is taken from a database still in use.
    if (database->Close().IsFailure()) std::abort();
  }
  return path;
}

// Depends on its arguments alone, so both sides of a comparison store identical data. Row(2, 3)
// has pathId 3, offset 196608 and size 65536; rows of one call form adjacent ranges of one file.
PatchDatabase::ChunkRow Row(int call, int i) {
  const uint64_t pathId = static_cast<uint64_t>(call + 1);
  const uint64_t offset = static_cast<uint64_t>(i) * 65536;
  return {pathId, offset, (pathId << 40) ^ (offset * 0x9E3779B97F4A7C15ull), 65536};
}

std::string Fresh(const std::string& name, int files) {
  const std::string path = BenchDir() + "/" + name;
  fs::remove(path);
  // SQLite could take a leftover journal of this name for an interrupted transaction and roll it
  // back into the new copy.
  fs::remove(path + "-journal");
  fs::copy_file(Template(files), path);
  return path;
}

void ReplaceChunks100k(benchmark::State& state) {
  // All rows are generated before the loop, so only the ReplaceChunks calls are timed.
  std::vector<std::vector<PatchDatabase::ChunkRow>> calls(kCalls);
  for (int c = 0; c < kCalls; ++c) {
    for (int i = 0; i < kRowsPerCall; ++i) calls[c].push_back(Row(c, i));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto database = OpenDatabase(Fresh("ours.db", kCalls));
    state.ResumeTiming();
    for (const auto& rows : calls) {
      if (database->ReplaceChunks(rows).IsFailure()) state.SkipWithError("ReplaceChunks failed");
    }
    state.PauseTiming();
    database.reset();
    state.ResumeTiming();
  }
}

void ShellInserts100k(benchmark::State& state) {
  const std::string script = BenchDir() + "/inserts.sql";
  {
    // The enclosing block destroys the stream, which flushes the script to disk before sqlite3
    // reads it.
    std::ofstream out(script);
    // A negative cache_size is in KiB, so -8192 asks for 8 MiB.
    out << "pragma locking_mode=exclusive;\npragma temp_store=memory;\n"
           "pragma cell_size_check=true;\npragma synchronous=off;\n"
           "pragma journal_mode=truncate;\npragma foreign_keys=true;\n"
           "pragma cache_size=-8192;\n";
    for (int c = 0; c < kCalls; ++c) {
      // One transaction per 1,000 rows mirrors one ReplaceChunks call.
      out << "BEGIN TRANSACTION;\n";
      for (int i = 0; i < kRowsPerCall; ++i) {
        const PatchDatabase::ChunkRow r = Row(c, i);
        // SQLite integers are signed 64-bit. An id with its top bit set would, printed unsigned,
        // be read as a floating-point literal and lose digits; the cast writes it as a negative
        // number instead.
        out << "REPLACE INTO chunks VALUES (" << static_cast<int64_t>(r.pathId) << ", "
            << static_cast<int64_t>(r.offset) << ", " << static_cast<int64_t>(r.chunkId) << ", "
            << r.size << ");\n";
      }
      out << "COMMIT TRANSACTION;\n";
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = Fresh("shell.db", kCalls);
    state.ResumeTiming();
    if (!RunQuietly({"sqlite3", path}, script)) state.SkipWithError("sqlite3 failed");
  }
}

// Whichever read benchmark runs first builds the file, before its timed loop. 1,000 calls of 1,000
// rows give the 1,000,000 rows that the scan checks for.
std::string ScanDatabase() {
  const std::string path = BenchDir() + "/scan.db";
  if (!fs::exists(path)) {
    fs::copy_file(Template(kScanFiles), path);
    auto database = OpenDatabase(path);
    std::vector<PatchDatabase::ChunkRow> rows(kScanRowsPerFile);
    for (int f = 0; f < kScanFiles; ++f) {
      for (int i = 0; i < kScanRowsPerFile; ++i) rows[i] = Row(f, i);
      if (database->ReplaceChunks(rows).IsFailure()) std::abort();
    }
    if (database->Close().IsFailure()) std::abort();
  }
  return path;
}

void SelectAllChunks1M(benchmark::State& state) {
  // The handle is local, so it is gone before ShellSelect1M points another process at the same
  // file.
  auto database = OpenDatabase(ScanDatabase());
  for (auto _ : state) {
    uint64_t rows = 0;
    uint64_t sum = 0;
    auto scanned = database->SelectAllChunks(
        [&](const PatchDatabase::ChunkRow& row) -> Kest::MaybeType<Kest::Failure, void> {
          ++rows;
          // Mixing columns into a sum that is used later keeps the compiler from dropping the
          // per-row work.
          sum += row.chunkId ^ row.offset;
          return Kest::kSuccess;
        });
    if (scanned.IsFailure() || rows != uint64_t{kScanFiles} * kScanRowsPerFile) {
      state.SkipWithError("scan failed");
    }
    benchmark::DoNotOptimize(sum);
  }
}

void ShellSelect1M(benchmark::State& state) {
  const std::string path = ScanDatabase();
  for (auto _ : state) {
    if (!RunQuietly({"sqlite3", path, "select * from chunks"})) state.SkipWithError("sqlite3 failed");
  }
}

// Real time is needed for a fair ratio: the shell's work happens in a child process, whose CPU
// time would not show up in this one's.
BENCHMARK(ReplaceChunks100k)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(ShellInserts100k)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(SelectAllChunks1M)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(ShellSelect1M)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Time ratio: ours over theirs.
  auto ratio = [&](const char* ours, const char* theirs) { return reporter.Ratio(ours, theirs); };
  std::printf("ReplaceChunks time / sqlite3's %.2f (goal <= 1.5)\n",
              ratio("ReplaceChunks100k", "ShellInserts100k"));
  std::printf("SelectAllChunks time / sqlite3's %.2f (goal <= 1.5)\n",
              ratio("SelectAllChunks1M", "ShellSelect1M"));
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload does not throw on a file system error, so a failed cleanup leaves the
  // exit status at 0.
  fs::remove_all(BenchDir(), ignored);
  return 0;
}

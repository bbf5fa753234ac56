// The install verifier over a 50,000-file install against `find -printf`
// of the tree plus `sqlite3` dumping the files and chunks tables, and the
// rechunker stage on one worker over 1 GiB of random bytes against
// `openssl dgst -sha256` of the same file, in one run. Prints both ratios
// (goals: verify <= 3 x the two tools together; rechunk throughput >= 0.5).
// KEST_REPAIR_BENCH_FILES and KEST_REPAIR_BENCH_BYTES change the sizes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchFiles.h"
#include "bench/TimedTool.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/install/InstallVerifier.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/rechunk/Rechunker.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only an unset variable gives the fallback. A set value without leading digits, or an empty one,
// parses as 0.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

// 100 folders of files of 1 to 4 KiB, each recorded with one chunk row.
bool MakeInstall(Kest::FileSystem& fs, const std::string& root, Kest::PatchDatabase& database, uint64_t files) {
  // One shared buffer serves every file, so its 4096 bytes must cover the largest size computed
  // below.
  std::vector<char> bytes(4096, 'k');
  std::vector<Kest::PatchDatabase::ChunkRow> chunks;
  for (uint64_t i = 0; i < files; ++i) {
    // append: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
    const std::string path = std::string("d").append(std::to_string(i % 100)).append("/f").append(std::to_string(i));
    const std::string full = root + "/" + path;
    // The first 100 indices meet each folder first, because i % 100 equals i there. File 7 creates
    // d7 before it is written, and file 107 finds d7 already present.
    if (i < 100 && fs.CreateDirectories(root + "/d" + std::to_string(i)).IsFailure()) return false;
    // The remainder runs from 0 to 3072, so sizes stay between 1024 and 4096 bytes: file 3072 gets
    // 4096 and file 3073 starts again at 1024.
    const uint32_t size = 1024 + static_cast<uint32_t>(i % 3073);
    auto handle = fs.CreateForWrite(full);
    if (handle.IsFailure() || fs.WriteAt(handle.GetValue(), 0, bytes.data(), size).IsFailure()) return false;
    fs.CloseFile(handle.GetValue());
    // Read after the write and the close, so that the row records the time the finished file
    // carries.
    auto time = fs.GetModificationTime(full);
    if (time.IsFailure()) return false;
    Kest::PatchDatabase::FileRow row;
    row.pathId = Kest::PathId(path);
    row.path = path;
    row.size = size;
    row.timestamp = time.GetValue();
    if (database.ReplaceFile(row).IsFailure()) return false;
    // The chunk spans the whole file, and i gives each row a different third value.
    chunks.push_back({row.pathId, 0, i, size});
  }
  // The chunk rows go in with one call at the end, whereas the file rows were stored one by one.
  return !database.ReplaceChunks(chunks).IsFailure();
}

}  // namespace

int main() {
  const uint64_t files = EnvNumber("KEST_REPAIR_BENCH_FILES", 50000);
  const uint64_t bytes = EnvNumber("KEST_REPAIR_BENCH_BYTES", uint64_t{1} << 30);
  const std::string dir = MakeBenchDir("repair-bench");
  const std::string root = dir + "/install";
  const std::string dbPath = dir + "/patch.db";
  Kest::PosixFileSystem fs;
  int status = 0;
  {
    // The block limits the lifetime of this database handle to the setup; sqlite3 and the timed
    // rounds open the file afresh.
    auto opened = Kest::OpenPatchDatabase(dbPath, {});
    if (opened.IsFailure() || !MakeInstall(fs, root, *opened.GetValue(), files)) {
      std::fprintf(stderr, "could not build the install\n");
      status = 1;
    }
  }
  // Large start values let the first round replace them; the best of three rounds counts.
  double verify = 1e9, tools = 1e9;
  for (int round = 0; round < 3 && status == 0; ++round) {
    const double find = RunToolSeconds({"/usr/bin/find", root, "-printf", "%p %s %T@\n"});
    const double sqlite = RunToolSeconds({"/usr/bin/sqlite3", dbPath, "select * from files; select * from chunks"});
    // The minimum is taken over the sum of one round, so both tools' times come from the same
    // round.
    tools = std::min(tools, find + sqlite);
    // Opened before the clock starts, so the ratio leaves out the cost of opening the database.
    auto opened = Kest::OpenPatchDatabase(dbPath, {});
    const auto start = std::chrono::steady_clock::now();
    Kest::InstallVerifier verifier({}, fs);
    auto result = verifier.VerifyInstall({root, opened.GetValue().get(), nullptr, {}, {}, nullptr});
    const double took = Seconds(start);
    // The tree was just built together with its rows, so a reported difference means the time is
    // not that of a clean check, and the run fails.
    if (result.IsFailure() || !result.GetValue().IsClean()) {
      std::fprintf(stderr, "the verification failed or found differences\n");
      status = 1;
    }
    verify = std::min(verify, took);
  }

  const std::string big = dir + "/big";
  double hashed = 1e9, rechunked = 1e9;
  size_t chunks = 0;
  // A failed verification skips this and the rounds below, and control goes straight to the
  // cleanup.
  if (status == 0 && !RunQuietly({"openssl", "rand", "-out", big, std::to_string(bytes)})) status = 1;
  for (int round = 0; round < 3 && status == 0; ++round) {
    hashed = std::min(hashed, RunToolSeconds({"/usr/bin/openssl", "dgst", "-sha256", big}));
    // A new rechunker each round, built outside the timed part. It gets dir as its folder, which
    // is why the file is queued as plain "big".
    Kest::Rechunker rechunker(1, {}, dir, fs);
    const auto start = std::chrono::steady_clock::now();
    auto future = rechunker.Queue("big", {2, 16384, 65536, 262144}, 0, {});
    auto result = future.get();
    // The clock is read only after get() has returned, so the time covers queueing, waiting and
    // the split itself.
    rechunked = std::min(rechunked, Seconds(start));
    if (result.IsFailure()) {
      std::fprintf(stderr, "rechunking failed: %s\n", result.GetFailure().GetMessage());
      status = 1;
    } else {
      chunks = result.GetValue().size();
    }
  }
  // Runs before the status is returned, so a failed run removes its files too.
  RunQuietly({"rm", "-rf", dir});
  if (status != 0) return status;
  const double mib = bytes / 1048576.0;
  std::printf("VerifyInstall of %llu files %.3f s; find + sqlite3 %.3f s; ratio %.2f (goal <= 3)\n",
              static_cast<unsigned long long>(files), verify, tools, verify / tools);
  // Both sides process the same bytes, so the throughput ratio reduces to the hash time over the
  // rechunk time: 2 s against 4 s gives 0.50, just on the goal.
  std::printf("openssl dgst -sha256 %.0f MiB/s; Rechunker, one worker, 64 KiB average %.0f MiB/s in %zu chunks; "
              "ratio %.2f (goal >= 0.5)\n",
              mib / hashed, mib / rechunked, chunks, hashed / rechunked);
  return 0;
}

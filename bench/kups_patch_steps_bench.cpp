// The legacy patcher's patch and download steps against the server named by
// KEST_KPS_HOST (server root "/remote", project "app"):
//   BM_PatchStep: the VCDIFF patches of KEST_KPS_PATCHES (lines "path<TAB>
//     source md5<TAB>source size<TAB>target md5<TAB>target size") from release
//     1.0.0.1, installed below KEST_KPS_ROOT, to 1.0.0.2, with the patch
//     manifest KEST_KPS_PATCH_MANIFEST;
//   BM_DownloadStep: the whole files of KEST_KPS_FILES (lines "path<TAB>md5
//     <TAB>size") of release 1.0.0.3 into the same root.
// bench/kups_patch_steps.sh makes the data, starts nginx and compares with
// curl, xdelta3 and md5sum.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "foundation/Path.h"

namespace {

using namespace Kest::KUPS;
using Patching::UpdateAndInstallShared::DownloadWork;
using Patching::UpdateAndInstallShared::PatchWork;

// A version holds its four parts in one byte each, highest first: 0x01000002 is 1.0.0.2.
constexpr uint32_t kSource = 0x01000001;
constexpr uint32_t kTarget = 0x01000002;
constexpr uint32_t kDownloaded = 0x01000003;

// Two hex digits make one byte, so characters 2 and 3, say "0a", give md5[1] = 10. Text of any
// other length than 32 returns false and leaves md5 as it was; a pair that does not start with a
// hex digit makes std::stoul throw.
bool ParseHex(const std::string& hex, std::array<uint8_t, 16>& md5) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i)
    md5[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

// Lines of tab-separated fields.
std::vector<std::vector<std::string>> ReadRows(const char* path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    // An empty field between two tabs is kept, so later columns do not shift: "a<TAB><TAB>b" gives
    // three fields. A tab at the end of the line adds none.
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Builds in memory what a loaded manifest would hold for one file. The size is decimal text, and
// std::stoul throws when it does not start with a number.
Common::ReleaseManifestEntry Entry(const std::string& path, uint32_t version,
                                   const std::string& md5, const std::string& size) {
  Common::ReleaseManifestEntry entry;
  entry.path = path;
  entry.version = version;
  ParseHex(md5, entry.md5);
  entry.size = static_cast<uint32_t>(std::stoul(size));
  return entry;
}

// What both steps need before they can run. The server stays null until Open has succeeded; when
// Open returns false it has already marked the benchmark as skipped, so the caller only has to
// return.
struct Setup {
  std::string host, root;
  std::unique_ptr<Patching::RemoteFileServerHTTP> server;
  bool Open(benchmark::State& state) {
    const char* h = std::getenv("KEST_KPS_HOST");
    const char* r = std::getenv("KEST_KPS_ROOT");
    if (h == nullptr || r == nullptr) {
      state.SkipWithError("KEST_KPS_HOST or KEST_KPS_ROOT missing");
      return false;
    }
    host = h;
    root = r;
    auto made = Patching::CreateHttpConnection(host, "/remote", nullptr, nullptr);
    if (made.failure) {
      state.SkipWithError("no connection");
      return false;
    }
    // The connection is moved into the server, so it is reached through the server from here on.
    server = std::make_unique<Patching::RemoteFileServerHTTP>(std::move(made.connection));
    return true;
  }
};

void BM_PatchStep(benchmark::State& state) {
  Setup setup;
  const char* list = std::getenv("KEST_KPS_PATCHES");
  const char* manifestPath = std::getenv("KEST_KPS_PATCH_MANIFEST");
  if (!setup.Open(state)) return;
  if (list == nullptr || manifestPath == nullptr) {
    state.SkipWithError("KEST_KPS_PATCHES or KEST_KPS_PATCH_MANIFEST missing");
    return;
  }
  Common::PatchManifest patch;
  if (patch.Load(manifestPath) < 0) {
    state.SkipWithError("bad patch manifest");
    return;
  }
  Common::ReleaseManifest source, target;
  // The list must have five fields a line. Each line gives two entries with the same path: the
  // installed file with its old MD5 and size, and the wanted file with the new ones.
  for (const auto& row : ReadRows(list)) {
    source.mEntries.push_back(Entry(row[0], kSource, row[1], row[2]));
    target.mEntries.push_back(Entry(row[0], kTarget, row[3], row[4]));
  }
  // Both manifests hold the same paths, so after sorting entry i names the same file in each.
  // Sorting has to come before the work list is built, because that list stores pointers to the
  // entries and sorting would change what they point to.
  source.SortEntries(nullptr);
  target.SortEntries(nullptr);
  std::vector<PatchWork> work;
  for (size_t i = 0; i < target.mEntries.size(); ++i) {
    const Common::ReleaseManifestEntry& entry = target.mEntries[i];
    const std::string local = setup.root + Common::ConstructLocalFilePath("app", kTarget, entry);
    // Cuts off the file name and creates the folder: "/r/a/b.dat" gives "/r/a". Doing it here
    // keeps it out of the timed step.
    Kest::CreateDirectoryTree(local.substr(0, local.rfind('/')));
    // The row, the source entry and the target entry are paired by index alone, so the patch
    // manifest must list the same files in the same order. The work item points into all three
    // containers, which must neither change nor go away before the step is done.
    work.push_back(PatchWork{&patch.mRows[i], &source.mEntries[i], &entry, local, false});
  }
  Patching::UpdateAndInstallShared::ProjectScope scope{setup.root, "app"};
  Patching::AutoUpdateProgress progress(nullptr, 1000, nullptr);
  Common::TmpFs tmpFs(setup.root, "patch", nullptr);
  Patching::ManagedFs files(setup.root, "app", nullptr);
  // A patch that fails does not have to fail the step; its file can land here to be downloaded
  // whole.
  std::vector<DownloadWork> fallbacks;
  for (auto _ : state) {
    if (auto error = Patching::UpdateAndInstallShared::PatchFilesStep(
            work, fallbacks, scope, patch, *setup.server, progress, nullptr, tmpFs, files)) {
      state.SkipWithError(error->Message().c_str());
      return;
    }
  }
  // Without this check a run that skipped part of the patching would be reported as a good time.
  if (!fallbacks.empty()) state.SkipWithError("some patches failed");
}
// One iteration only, since the first pass puts the target files in place and a second would not
// start from the same tree.
BENCHMARK(BM_PatchStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DownloadStep(benchmark::State& state) {
  Setup setup;
  const char* list = std::getenv("KEST_KPS_FILES");
  if (!setup.Open(state)) return;
  if (list == nullptr) {
    state.SkipWithError("KEST_KPS_FILES missing");
    return;
  }
  Common::ReleaseManifest target;
  // The step receives the whole manifest as well as the work list, so the name and version that
  // loading would supply are set by hand.
  target.mName = "app";
  target.mVersion = kDownloaded;
  for (const auto& row : ReadRows(list))
    target.mEntries.push_back(Entry(row[0], kDownloaded, row[1], row[2]));
  target.SortEntries(nullptr);
  std::vector<DownloadWork> work;
  // The loop variable must be a reference: &entry is stored in the work list, and the address of a
  // copy would dangle after each turn.
  for (const Common::ReleaseManifestEntry& entry : target.mEntries) {
    const std::string local =
        setup.root + Common::ConstructLocalFilePath("app", kDownloaded, entry);
    Kest::CreateDirectoryTree(local.substr(0, local.rfind('/')));
    work.push_back(DownloadWork{&entry, local});
  }
  Patching::AutoUpdateProgress progress(nullptr, 1000, nullptr);
  Common::TmpFs tmpFs(setup.root, "download", nullptr);
  Patching::ManagedFs files(setup.root, "app", nullptr);
  for (auto _ : state) {
    if (auto error = Patching::UpdateAndInstallShared::DownloadFilesStep(work, tmpFs, files, target,
                                                                         *setup.server, progress)) {
      state.SkipWithError(error->Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_DownloadStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The HTTP library is set up before the first connection and torn down after the last. Each
  // connection belongs to a Setup local to its benchmark, so it is gone before GlobalCleanup. This
  // order is why the file has its own main.
  Common::HTTPConnection::GlobalInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Common::HTTPConnection::GlobalCleanup();
  return 0;
}

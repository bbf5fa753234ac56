// The survey's cheap diagnostic collection (system record and video
// controllers, Collect(0x3)) through the Linux provider on the recorded
// two-card tree, against one run of `lspci -mm -nn` over the same tree, in
// the same run. Run by bench/dxdiag.sh, which names the tree.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "RatioReporter.h"
#include "platform/SystemSource.h"
#include "services/DxDiagReader.h"

extern char** environ;

namespace {

std::string gTree;  // the recorded tree (its sys/ folder is read)
std::string gRoot;  // the tree with pci.ids beside it

void Collect(benchmark::State& state) {
  Kest::Platform::SystemSource::SetRootForTesting(gRoot);
  Kest::DxDiagReader reader;
  Kest::Platform::CreateDiagProvider(&reader.mProvider);
  reader.mProvider->Initialize({});
  reader.mProvider->GetRootContainer(&reader.mRoot);
  for (auto _ : state) {
    reader.Collect(0x3);
    benchmark::DoNotOptimize(reader.mDisplayDevices.size());
  }
  Kest::Platform::SystemSource::SetRootForTesting("");
}

void Lspci(benchmark::State& state) {
  const std::string sysfs = "sysfs.path=" + gTree + "/sys/bus/pci";
  for (auto _ : state) {
    std::string args[] = {"lspci", "-mm", "-nn", "-O", "hwdb.disable=1", "-O", sysfs};
    char* argv[8] = {};
    for (int i = 0; i < 7; ++i) argv[i] = args[i].data();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "lspci", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
  }
}

}  // namespace

BENCHMARK(Collect)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(Lspci)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  const char* tree = std::getenv("KEST_DXDIAG_TREE");
  const char* root = std::getenv("KEST_DXDIAG_ROOT");
  if (tree == nullptr || root == nullptr) {
    std::fprintf(stderr, "run through bench/dxdiag.sh\n");
    return 2;
  }
  gTree = tree;
  gRoot = root;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  if (ns.count("Collect") && ns.count("Lspci") && ns["Lspci"] > 0) {
    std::printf("Collect(0x3): %.1f us, lspci: %.1f us, ratio %.2f (goal <= 1)\n",
                ns["Collect"] / 1000, ns["Lspci"] / 1000, ns["Collect"] / ns["Lspci"]);
  }
  return 0;
}

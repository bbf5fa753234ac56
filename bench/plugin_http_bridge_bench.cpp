// The plugin HTTP bridge's side of bench/plugin_http_bridge.sh (a plain
// program, not a Google Benchmark): a job on a plugin's queue makes COUNT
// sequential synchronous requests through its HttpRequest slot to
// BASE/item/1 .. BASE/item/COUNT, as a plugin would; prints the seconds they
// took.
//   plugin_http_bridge_bench BASE COUNT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Module/kPluginManager/PluginHostCallbacks.h"
#include "Module/kPluginManager/PluginHttpBridge.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "kClient/tests/ModuleTestHost.h"

int main(int argc, char** argv) {
  using namespace Kest;
  using namespace Kest::Client;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BASE COUNT\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const int count = std::atoi(argv[2]);

  Testing::TestModuleHost host;
  PluginManagerOptions options;
  options.pluginsPath = "/nonexistent";
  PluginManagerAppModule module(host, nullptr, options);
  PluginDescription description;
  description.name = PluginName("kpf-be-bench");
  description.schedulerQueueId = static_cast<uint32_t>(host.Scheduler().GetCallerId(
      CallerKind::kBackendPlugin, "bench", ThreadingModel::kSequential));
  module.Bindings().push_back(std::make_unique<PluginBinding>(description));
  PluginBinding& binding = *module.Bindings().back();
  binding.apiVersion = SemanticVersion(17, 0, 0);
  FillHostCallbacks(module, binding);
  host.StartScheduler();

  std::atomic<bool> done{false};
  int failed = 0;
  double seconds = 0;
  host.Scheduler().QueueJob("bench", "bench", "requests", [&] {
    PluginHostCallbacks* table = &binding.hostCallbacks;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= count; ++i) {
      const std::string url = base + "/item/" + std::to_string(i);
      PluginHttpRequest request{};
      request.method = kPluginMethodGet;
      request.url = url.c_str();
      request.timeout = 30;
      PluginHttpResponse out{};
      table->HttpRequest(table, &out, &request);
      failed += out.result != 0 || out.httpStatus != 200;
      ReleasePluginHttpResponse(&out);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
  });
  // The waits run the main-thread work; a minute is far past any run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done && std::chrono::steady_clock::now() < until) {
    host.Scheduler().PumpMainThreadJobs();
    host.Scheduler().WaitForMainThreadJobs(1);
  }
  if (!done || failed != 0) {
    std::fprintf(stderr, "%d of %d requests failed%s\n", failed, count, done ? "" : " (timed out)");
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}

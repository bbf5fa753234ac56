// One million WARN log lines through LogPrintf with the core API's remote log
// target attached (buffered, OnLog registered on a started server that has no
// subscriber) against the same lines with it detached, in the same run.
// Prints the ratio of the two times per line (goal <= 3).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/RatioReporter.h"
#include "foundation/Logger.h"
#include "kClient/api/CoreApiModule.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/RemotingServer.h"

namespace {

constexpr int64_t kLines = 1'000'000;
constexpr const char* kTemplate = "request %d of %s took %u ms";

Kest::RemotingServer& Server() {
  static Kest::RemotingServer* server = [] {
    auto* s = new Kest::RemotingServer;
    s->Bind("127.0.0.1", 0);
    s->InitializeRegistry();
    Kest::Client::RegisterCoreTypes(*s);
    Kest::Client::RegisterLoggingRpc(*s);
    s->Start({});
    return s;
  }();
  return *server;
}

void Lines(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) Kest::LogPrintf(Kest::kLogWarn, Kest::kLogGen, kTemplate, i++, "client", 42u);
}

void LinesDetached(benchmark::State& state) {
  Kest::AcquireLogger();
  Lines(state);
  Kest::ReleaseLogger();
}

void LinesWithRemoteTarget(benchmark::State& state) {
  Server();
  Kest::Client::LoggingStart(true, Kest::Client::LogSeverityLevels::Warning);
  Lines(state);
  Kest::Client::RemoteLogTarget* target = Kest::Client::GetRemoteLogTarget();
  state.counters["dropped"] = static_cast<double>(target ? target->DroppedEvents() : 0);
  Kest::Client::LoggingStop();
}

// Where the time goes: the target buffering without an OnLog event to fire.
void LinesBufferedWithoutEvent(benchmark::State& state) {
  Kest::BindingRegistry registry;
  Kest::AcquireLogger();
  Kest::Client::RemoteLogTarget target(&registry, true);
  Kest::LogTargetSettings settings;
  settings.lineTemplate = "#M";
  target.Configure(settings);
  Lines(state);
  target.Detach();
  Kest::ReleaseLogger();
}

BENCHMARK(LinesDetached)->Iterations(kLines)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(LinesWithRemoteTarget)->Iterations(kLines)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(LinesBufferedWithoutEvent)
    ->Iterations(kLines)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  if (ns.count("LinesDetached") && ns.count("LinesWithRemoteTarget") && ns["LinesDetached"] > 0)
    std::printf("detached %.1f ns/line, remote target %.1f ns/line, ratio %.2f (goal <= 3)\n",
                ns["LinesDetached"], ns["LinesWithRemoteTarget"],
                ns["LinesWithRemoteTarget"] / ns["LinesDetached"]);
  benchmark::Shutdown();
  return 0;
}

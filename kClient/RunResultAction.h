// What the start-up does with the host's run result once Application::Run
// has returned: restart into a self-update or a repair, disarm the
// dead-man's switch, report corrupt data, and the process's exit code.
// Main thread, once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kClient/Application.h"
#include "kClient/settings/ProductIdentity.h"
#include "kClient/update/VersionLauncher.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest {
class TelemetryEventContext;
}  // namespace Kest

namespace Kest::Client {

struct RunResultContext {
  const ProductIdentity& identity;
  // The command line before the start-up changed it.
  std::span<const std::string> initialArguments;
  bool legacyMode = false;
  const DeadMansSwitch& deadMansSwitch;
  // system.yaml; its "products" list names the repair target.
  const BindingProperty& systemSettings;
  // The release a legacy restart starts ("a.b.c.d"); empty for none.
  std::string restartVersion = {};
  // Where corrupt-data reports go; null: no event is sent.
  TelemetryEventContext* telemetry = nullptr;
  bool headless = false;
  // The command line as the start-up left it: a soft-repair relaunch after
  // a corrupt-data report starts with it.
  std::span<const std::string> arguments = {};
};

// Acts on the result and returns the exit code: 1 for corrupt (5) and bad
// (6) data and for a repair restart without products, else 0. Corrupt (5) and bad (6) data,
// and a legacy restart whose release does not start, are reported as
// corrupt data. A restart that cannot start the executable is a fatal report
// ("ALE-288833B9" self-update, "ALE-288833B8" repair or soft repair).
int ActOnRunResult(const RunResult& result, const RunResultContext& context);

}  // namespace Kest::Client

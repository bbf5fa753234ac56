/*
 * Turns the host's run result into the last side effects of the process and its exit code.
 * ActOnRunResult switches on the code: restarts go out through the launcher with the initial
 * arguments, the two data codes go to ReportCorruptData, and a quit takes back the restore-backup
 * tag. A self-update or repair restart that returns an error ends in a fatal report, while a
 * failed legacy restart is only reported and still exits with 0.
 */
#include "kClient/RunResultAction.h"

#include "KUPS/Common/Version.h"
#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "kClient/update/CorruptDataReport.h"
#include "kClient/update/VersionLauncher.h"

namespace Kest::Client {
namespace {

// Flattens the whole error chain into one text, so the fatal report shows the causes too. It does
// not return, so callers need no path after it.
[[noreturn]] void FatalRestart(const char* identifier, const CodedError& error) {
  const std::string chain = ErrorChainText(error);
  FatalAssertionFailure(identifier, chain.c_str());
}

void Report(const RunResultContext& context, const char* eventName,
            const DeadMansSwitch& deadMansSwitch) {
  ReportCorruptData(context.telemetry, context.legacyMode, eventName, context.headless,
                    context.identity, context.arguments, deadMansSwitch);
}

int RestartForRepairResult(const RunResultContext& context) {
  const BindingProperty& products = context.systemSettings.GetMember("products");
  // Only the first product is repaired: with the ids "a" and "b" in the list, the relaunch gets
  // "--repair=a". Without a non-empty list nothing is started and the exit code is 1.
  if (!products.IsCollection() || products.Size() == 0) return 1;
  const std::string target = products.GetElement(0).GetMember("id").ToString();
  auto error = RestartForRepair(context.identity, context.initialArguments, target);
  if (error != nullptr) FatalRestart("ALE-288833B8", *error);
  return 0;
}

// Starts the release to restart into (the newest without one) with the
// initial arguments and "--post-restart".
void RestartRelease(const RunResultContext& context) {
  std::vector<std::string> arguments(context.initialArguments.begin(),
                                     context.initialArguments.end());
  arguments.push_back("--post-restart");
  std::optional<InstalledRelease> release;
  uint32_t version = 0;
  // An empty or unreadable version leaves release unset, and Launch then chooses by itself.
  if (!context.restartVersion.empty() &&
      KUPS::StringToVersion(context.restartVersion.c_str(), &version)) {
    release = InstalledRelease{version, true};
  }
  if (Launch(context.identity, arguments, release) != nullptr) {
    Report(context, "launch", DeadMansSwitch{});
  }
}

}  // namespace

int ActOnRunResult(const RunResult& result, const RunResultContext& context) {
  const std::string& text = result.text;
  switch (result.code) {
    case kRunQuit:
      // Only a tag that this run created is removed. One that was there before leaves armed false
      // in ArmDeadMansSwitch and stays on disk.
      if (context.deadMansSwitch.armed && context.deadMansSwitch.tagDirectory.has_value()) {
        RemoveReleaseTag(kRestoreBackupTag, *context.deadMansSwitch.tagDirectory);
      }
      return 0;
    case kRunRestart:
      // For this code the text is the self-update URL, and it wins over the legacy restart. With
      // no text outside legacy mode nothing is started, and the exit code is still 0.
      if (!text.empty()) {
        auto error = RestartForSelfUpdate(context.identity, context.initialArguments, text);
        if (error != nullptr) FatalRestart("ALE-288833B9", *error);
      } else if (context.legacyMode) {
        RestartRelease(context);
      }
      return 0;
    case kRunRestartToRepair:
      return RestartForRepairResult(context);
    case kRunCorruptData:
      Report(context, "app_run", context.deadMansSwitch);
      return 1;
    case kRunBadData:
      Report(context, "plugin_validation", context.deadMansSwitch);
      return 1;
    case kRunLockfileRefused:
      return 1;
    default:
      return 0;
  }
}

}  // namespace Kest::Client

/*
 * Signals and detects a release's need for repair through the mere existence of an empty file in
 * its folder. Writer and detector both build the path with the same helper and give up when it
 * does not fit, so they can't disagree on where the marker lies.
 */
#include "KUPS/reader/SoftRepair.h"

#include "KUPS/Common/LogError.h"
#include "foundation/FileProvider.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Reader {
namespace {

constexpr const char* kGetPath =
    "Kest::KUPS::Reader::`anonymous-namespace'::GetSoftRepairFilePath";
constexpr const char* kSignal = "Kest::KUPS::Reader::SignalSoftRepair";
constexpr const char* kDetect = "Kest::KUPS::Reader::DetectSoftRepair";

}  // namespace

bool GetSoftRepairFilePath(char* buffer, size_t size, const char* folder) {
  const char* parts[] = {folder, kSoftRepairFileName};
  if (JoinPaths(buffer, size, 2, parts)) return true;
  LogPrintf(kLogError, Log::FailureCategories(), "%s: The path is too long: %s/%s", kGetPath,
            folder, kSoftRepairFileName);
  return false;
}

void SignalSoftRepair(const char* folder) {
  char path[kMaxPath];
  if (!GetSoftRepairFilePath(path, sizeof path, folder)) return;
  // A marker already there is left as it is and nothing is logged, so repeated signals write and
  // report it once until it is gone.
  if (PathExists(path)) return;
  if (CreateEmptyFile(path)) {
    LogPrintf(kLogAlways, Log::KuxCategory() | kLogDbg,
              "%s: Wrote soft repair file to %s. This will cause the patcher to repair your "
              "installation.",
              kSignal, path);
  } else {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Unable to write soft repair file: %s",
              kSignal, path);
  }
}

bool DetectSoftRepair(const char* folder) {
  char path[kMaxPath];
  // A path that does not fit reads as no marker; the helper has logged it.
  if (!GetSoftRepairFilePath(path, sizeof path, folder)) return false;
  if (!PathExists(path)) return false;
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Detected soft repair file at %s.", kDetect,
            path);
  return true;
}

}  // namespace Kest::KUPS::Reader

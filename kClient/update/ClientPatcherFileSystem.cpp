#include "kClient/update/ClientPatcherFileSystem.h"

#include <cerrno>

#include "foundation/Logger.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "platform/Win32Error.h"

namespace Kest::Client {

SelfUpdateFileSystem::SelfUpdateFileSystem(const std::string& installRoot)
    : PosixFileSystem(Options{{Path::Normalise(installRoot)}, "/sys"}) {}

MaybeType<Failure, FileHandle> SelfUpdateFileSystem::OpenForWrite(const std::string& path) {
  auto opened = PosixFileSystem::OpenForWrite(path);
  // Only a running executable is in use here; any other refusal stands.
  if (!opened.IsFailure() || opened.GetFailure().code != FailureCode::AccessDenied ||
      Platform::GetLastErrno() != ETXTBSY) {
    return opened;
  }
  const std::string aside = path + "~";
  LogPrintf(kLogOkay, kLogGen, "Self-update: Renaming in-use file %s -> %s~", path.c_str(),
            path.c_str());
  auto moved = Move(path, aside);
  if (moved.IsFailure()) {
    Failure failure = moved.GetFailure();
    failure.PrependContext("Error renaming in-use file");
    return failure;
  }
  auto copied = Copy(aside, path);
  if (copied.IsFailure()) {
    Failure failure = copied.GetFailure();
    failure.PrependContext("Error copying back in-use file");
    return failure;
  }
  // The copy is a new file: it takes the executable bit over, which the
  // patcher's records say the file still has.
  auto reopened = PosixFileSystem::OpenForWrite(path);
  if (reopened.IsFailure()) return reopened;
  auto entry = GetEntry(aside);
  if (!entry.IsFailure() && entry.GetValue().isExecutable) {
    auto marked = SetExecutable(reopened.GetValue(), true);
    if (marked.IsFailure()) {
      CloseFile(reopened.GetValue());
      Failure failure = marked.GetFailure();
      failure.PrependContext("Error copying back in-use file");
      return failure;
    }
  }
  return reopened;
}

MaybeType<Failure, void> SelfUpdateFileSystem::RemoveFile(const std::string& path) {
  auto removed = PosixFileSystem::RemoveFile(path);
  if (removed.IsFailure() && removed.GetFailure().code == FailureCode::AccessDenied) {
    return kSuccess;
  }
  return removed;
}

}  // namespace Kest::Client

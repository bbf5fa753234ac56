// Starting the product's executable from the install root again: for a
// repair or a self-update after the host asked for a restart. The started
// process runs on its own; nothing waits for it. Main thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/ErrorChain.h"
#include "kClient/ProductIdentity.h"

namespace Kest::Client {

// Launch error codes.
inline constexpr int32_t kLaunchStartFailed = 3;     // the file exists but did not start
inline constexpr int32_t kLaunchFileMissing = 5;     // before or after the attempt

// Starts directory/<executable name> with the arguments (an argument vector,
// never joined into one line; as processSpawnA does, only a pair of
// surrounding double quotes is dropped) in that directory. Null on success; code 5
// when the file does not exist, 3 when it exists but could not be started.
std::unique_ptr<CodedError> RunRelease(const ProductIdentity& identity,
                                       const std::string& directory,
                                       std::span<const std::string> arguments);

// The arguments without every one that begins with "--release" (so also
// "--release-that-triggered-restore"), then "--repair=<target>"; started
// from the install root.
std::unique_ptr<CodedError> RestartForRepair(const ProductIdentity& identity,
                                             std::span<const std::string> arguments,
                                             const std::string& target);

// The arguments, then "--self-update-url=<url>"; started from the install
// root.
std::unique_ptr<CodedError> RestartForSelfUpdate(const ProductIdentity& identity,
                                                 std::span<const std::string> arguments,
                                                 const std::string& url);

// Removes "directory/tag"; a missing file counts as removed. Null on success.
std::unique_ptr<CodedError> RemoveReleaseTag(const std::string& tag,
                                             const std::string& directory);

inline constexpr const char* kRestoreBackupTag = "RestoreBackup";

}  // namespace Kest::Client

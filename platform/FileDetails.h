// Facts about files that the Windows file system gets from the Restart
// Manager, security tokens and storage classes, read here from /proc, /sys
// and the process's own identity. Thread-safe: every call reads afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/FileSystem.h"

namespace Kest::Platform {

enum class HolderLookup {
  kFound,
  kNoProcess,  // no process has the file open (or it cannot be stat'ed)
  kNoName,     // processes were found, none with a readable name
};

// True when `path` (following links) names `file`: same device and inode.
// False when it names another file or cannot be stat'ed.
bool PathNamesFile(const std::string& path, const FileStatus& file);

// True when `path` still names the file open at `fd`; false when the path
// is gone or now names another file.
bool DescriptorMatchesPath(int fd, const std::string& path);

// The descriptor number standing for a process's executable in
// FindProcessWithFileOpen.
inline constexpr long kExecutableDescriptor = -1;

// Walks /proc, processes lowest id first, and calls `matches` (process,
// descriptor) for each descriptor of a process that has `file` open (with
// `executables`, first with kExecutableDescriptor when the process runs
// it). Returns the first process for which `matches` is true, else 0 (also
// when /proc cannot be read).
long FindProcessWithFileOpen(const FileStatus& file, bool executables,
                             const std::function<bool(long process, long descriptor)>& matches);

// Finds the lowest process id whose executable, or one of whose open
// descriptors, is the file at `path` (same device and inode), and gives the
// file name of its executable, else its command name.
HolderLookup FindProcessHoldingFile(const std::string& path, std::string* name);

// The process's effective user and group ids.
uint32_t GetEffectiveUserId();
uint32_t GetEffectiveGroupId();

// The status of `path`, or of its nearest existing ancestor; false when
// none can be read.
bool GetNearestExistingStatus(const std::string& path, FileStatus* out);

// The "queue/rotational" flag of the disk holding `device` (a st_dev),
// looked up under `sysRoot` ("/sys"): 1 rotating, 0 solid-state, -1 when
// there is no such disk (tmpfs, overlay) or the flag cannot be read. A
// partition is looked up on its whole disk.
int GetRotationalFlag(uint64_t device, const std::string& sysRoot);

}  // namespace Kest::Platform

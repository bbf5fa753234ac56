// The runtime reader's file API: paths relative to the served release's
// deploy folder are looked up in the environment's listings (first listing
// in priority order wins), opened, read at any offset and closed. Any
// thread; opens and closes serialize per listing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "KUPS/Common/Result.h"
#include "KUPS/reader/ProjectListing.h"
#include "KUPS/reader/RuntimeEnvironment.h"

namespace Kest::KUPS::Reader {

// The environment of the process, or null before the reader was initialized.
RuntimeEnvironment* GetRuntimeEnvironment();
// Makes `environment` the process's for good; false (and nothing changes)
// when there is one already.
bool InstallRuntimeEnvironment(std::unique_ptr<RuntimeEnvironment> environment);

}  // namespace Kest::KUPS::Reader

namespace Kest::KUPS::IO {

inline constexpr HRESULT kEHandle = static_cast<HRESULT>(0x80070006u);

struct FileHandle {
  Reader::ProjectListing* listing;
  const Reader::ListingEntry* record;
};

// Opens a listed file of the process's environment; null when the path is
// empty, not listed, or its file fails to open (then the release's
// soft-repair marker is written and the callback called).
FileHandle* OpenFile(const char* path);
// OpenFile against a given environment.
FileHandle* OpenFileIn(Reader::RuntimeEnvironment& environment, const char* path);

// 0, E_FAIL for a failed or incomplete read, E_HANDLE for a null handle.
HRESULT Read(FileHandle* handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t count,
             uint32_t* bytesRead, void* buffer);
// The listed size (0 for a directory), -1 for a null handle.
int64_t GetFileSize(FileHandle* handle);
// The manifest's MD5 of the file, null for a directory or a null handle.
const uint8_t* GetChecksum(FileHandle* handle);
// Releases the handle; null is ignored.
void CloseFile(FileHandle* handle);

}  // namespace Kest::KUPS::IO

// The fuzz input as the signed file the Authenticode check reads: reads
// outside the bytes fail with the end-of-file error, as a short file does.
// Logging is silenced once.
#pragma once

#include <cstdint>
#include <cstring>

#include "Module/kPluginManager/CodeSigning.h"
#include "foundation/Logger.h"
#include "platform/Win32Error.h"

namespace Kest::Fuzz {

// Points file at data; file must outlive neither data nor the check.
inline void BindSignedFileBytes(Client::SignedFileBytes& file, const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetMinimumLogLevel(kLogAlways + 1);
    return true;
  }();
  (void)quiet;
  file.data = data;
  file.size = data != nullptr ? size : 0;
  file.read = [&file](uint64_t offset, void* buffer, size_t length) {
    if (offset > file.size || length > file.size - offset) {
      Platform::SetLastError(Platform::kErrorHandleEof);
      return false;
    }
    std::memcpy(buffer, file.data + offset, length);
    return true;
  };
}

}  // namespace Kest::Fuzz

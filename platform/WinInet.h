// Stand-in for the internet library's per-thread response text. Nothing here
// keeps a server's extended error, so the query always fails with last error
// 0, and callers take their next way to a text.
#pragma once

#include <cstdint>

namespace Kest::Platform {

// Would copy the last server response text; here false with last error 0.
bool InternetGetLastResponseInfo(uint32_t* error, char* buffer, uint32_t* length);

}  // namespace Kest::Platform

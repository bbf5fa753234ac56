// Whether the process still has only its first thread.
//
// The C library clears the flag when a second thread is created and never
// sets it again, so code that sees true may skip locked instructions: no
// other thread exists to race with it.
#pragma once

#include <sys/single_threaded.h>

namespace Kest::Platform {

inline bool IsSingleThreaded() { return __libc_single_threaded != 0; }

}  // namespace Kest::Platform

// The heap bytes the test process holds, to bound what a step made it hold.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KEST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEST_TEST_ASAN 1
#endif
#endif
#ifdef KEST_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace Kest::Testing {

// Bytes the process has allocated and not freed, by every thread: the
// sanitizer's count, or glibc's mallinfo2, which sums all malloc arenas.
inline size_t AllocatedBytes() {
#ifdef KEST_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace Kest::Testing

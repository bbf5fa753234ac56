/*
 * Shrinks a buffer inward to 2 MiB boundaries and hands the rest to madvise, ignoring the result.
 */
#include "platform/MemoryAdvice.h"

#include <sys/mman.h>

#include <cstdint>

namespace Kest::Platform {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

}  // namespace

void AdviseHugePages(void* address, size_t length) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  // Start 1 MiB, length 4 MiB: begin 2 MiB, end 4 MiB.
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + length) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace Kest::Platform

// What a range download has placed so far, readable while it runs: each
// range's buffer and the length of the range's prefix already in it. The
// downloader sets the buffers up once, before the download starts; the
// prefix lengths only grow, and the bytes below one are never written
// again, so another thread may read them once it loaded the length.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kest {

struct RangeProgress {
  std::vector<const char*> buffers;                 // one per range, in range order
  std::unique_ptr<std::atomic<uint64_t>[]> filled;  // as many as buffers

  explicit RangeProgress(size_t ranges = 0)
      : filled(ranges == 0 ? nullptr : std::make_unique<std::atomic<uint64_t>[]>(ranges)) {
    buffers.reserve(ranges);
  }

  // Bytes of range `index` from its start that are in place.
  uint64_t Filled(size_t index) const { return filled[index].load(std::memory_order_acquire); }
};

}  // namespace Kest

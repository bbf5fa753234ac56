// The discovery client's random draws: jitter factors for its periods, the
// back-off after failed requests, and the order of its server list.
//
// Not synchronised; the client uses it under its lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace Kest {

class DiscoveryRandom {
 public:
  // Largest back-off exponent: at most 2^10 = 1024 seconds.
  static constexpr uint32_t kMaxBackoffExponent = 10;

  // The generator x := 48271 x mod (2^31 - 1), seeded with seed mod
  // (2^31 - 1), 0 replaced by 1.
  explicit DiscoveryRandom(uint32_t seed) : engine_(seed) {}

  // A factor in [0.5, 1.5) made from two consecutive outputs.
  double JitterFactor() { return jitter_(engine_); }

  // now plus periodSeconds times a jitter factor, in nanoseconds.
  int64_t JitteredDeadline(int64_t now, int64_t periodSeconds) {
    const double span = static_cast<double>(periodSeconds) * JitterFactor() * 1e9;
    constexpr double kLimit = 9.0e18;  // keeps the sum inside 64 bits
    return now + static_cast<int64_t>(std::clamp(span, -kLimit, kLimit));
  }

  // Whole seconds in [0, 2^min(failures, 10)]; 0 without failures.
  int64_t BackoffSeconds(uint32_t failures) {
    if (failures == 0) return 0;
    const uint32_t bound = 1u << std::min(failures, kMaxBackoffExponent);
    return std::uniform_int_distribution<uint32_t>(0, bound)(engine_);
  }

  template <typename T>
  void Shuffle(std::vector<T>& items) {
    std::shuffle(items.begin(), items.end(), engine_);
  }

 private:
  std::minstd_rand engine_;
  std::uniform_real_distribution<double> jitter_{0.5, 1.5};
};

}  // namespace Kest

// Reads back archive pairs the C++ writer made, through the python reader
// (kupsbuild.py kafcheck), which checks every layout rule of the format; and
// a clock for progress objects that report at every tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest::KUPS::TestSupport {

struct CheckedEntry {
  std::string name;
  uint32_t offset = 0;
  uint32_t size = 0;
  std::string md5;  // of the entry's bytes, lower-case hex
};

// The entries of the pair `index` and `index`.dat in data order; false (with
// the broken rule in `problem`) when the pair breaks a rule of the format.
bool CheckKaf(const std::string& index, std::vector<CheckedEntry>* entries,
              std::string* problem = nullptr);

// The names of CheckKaf's entries, in data order; {"broken"} when it fails.
std::vector<std::string> KafNames(const std::string& index);

// The whole file ("" when it cannot be read).
std::string Slurp(const std::string& path);

// `size` bytes at `offset` of a file ("" when it cannot be read).
std::string ReadSlice(const std::string& path, uint64_t offset, uint64_t size);

// The number of captured lines that hold `text`.
inline int CountLogged(const CapturedLog& log, const std::string& text) {
  int n = 0;
  for (const auto& line : log.Lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

// A progress clock that moves on by a second at each reading, so every tick
// of a progress object with interval 0 reports.
class SteppingClock : public Patching::ProgressClock {
 public:
  double ElapsedSeconds() const override { return static_cast<double>(++steps_); }
  uint64_t MonotonicMilliseconds() const override { return 1000 * ++steps_; }

 private:
  mutable std::atomic<uint64_t> steps_{0};
};

}  // namespace Kest::KUPS::TestSupport

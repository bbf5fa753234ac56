// Reading the access log of the tests' nginx (tests/scripts/nginx_cdn.py).
// nginx writes a request's line once it has sent the answer, which may be
// after the client has read all of it: a test that reads the log after an
// answer waits for the lines it expects, always within a bound. Header only.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Kest::Testing {

// One line of the access log.
struct AccessLine {
  double seconds = 0;  // $msec
  std::string uri;
  int status = 0;
  uint64_t bytes = 0;
  std::string range;  // with its quotes
  std::string address;
  std::string text;  // the whole line, with the logged request headers
};

// The lines written so far.
inline std::vector<AccessLine> ReadAccessLog(const std::string& path) {
  std::vector<AccessLine> lines;
  std::ifstream file(path);
  std::string text;
  while (std::getline(file, text)) {
    std::istringstream fields(text);
    AccessLine line;
    fields >> line.seconds >> line.uri >> line.status >> line.bytes >> line.range >> line.address;
    line.text = std::move(text);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The lines once `done` holds for them, or the last lines read after
// `timeoutMs`. A test that checks that a request did NOT come passes a short
// bound (a few hundred ms): the wait then lets a late line show.
inline std::vector<AccessLine> WaitForAccessLog(
    const std::string& path, const std::function<bool(const std::vector<AccessLine>&)>& done,
    int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<AccessLine> lines = ReadAccessLog(path);
  while (!done(lines) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = ReadAccessLog(path);
  }
  return lines;
}

// The lines once there are at least `count`, or after `timeoutMs`.
inline std::vector<AccessLine> WaitForAccessLog(const std::string& path, size_t count,
                                                int timeoutMs = 5000) {
  return WaitForAccessLog(
      path, [count](const std::vector<AccessLine>& lines) { return lines.size() >= count; },
      timeoutMs);
}

// The lines once none came for `quietMs` (or after `timeoutMs`): what the
// answers of a step logged, when the step's count of requests is not known.
inline std::vector<AccessLine> WaitForQuietAccessLog(const std::string& path, int quietMs = 200,
                                                     int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<AccessLine> lines = ReadAccessLog(path);
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(quietMs) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<AccessLine> now = ReadAccessLog(path);
    if (now.size() != lines.size()) quietSince = std::chrono::steady_clock::now();
    lines = std::move(now);
  }
  return lines;
}

}  // namespace Kest::Testing

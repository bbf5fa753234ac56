// The chunk patcher's side of bench/range_requests.sh (a plain program, not
// a Google Benchmark): fetches a bundle as COUNT requests of RANGES ranges
// of SIZE bytes, one request at a time on one HTTP client, through the
// adapter and the range callbacks, and prints the seconds they took.
//   range_requests_bench URL FILE COUNT RANGES SIZE
// Request i asks for the blocks i, i + COUNT, i + 2 COUNT, ... (never
// adjacent, so each is a range of its own); together they cover the file.
// Prints the wall seconds and the process's CPU seconds of the requests.
// FILE is the served file, read to check the first and the last request.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "patcher/download/RangeAttempt.h"

namespace {

using Kest::HttpClient;

struct Request {
  std::vector<std::vector<char>> buffers;
  std::vector<Kest::RangeBuffer> ranges;
};

Request MakeRequest(uint64_t index, uint64_t count, uint64_t ranges, uint64_t size) {
  Request request;
  // Touched now: the downloader's callers allocate the buffers before they
  // queue a request, so their first-touch faults are not the transfer's.
  request.buffers.assign(ranges, std::vector<char>(size, '\x5a'));
  for (uint64_t j = 0; j < ranges; ++j) {
    request.ranges.push_back({(j * count + index) * size, size, request.buffers[j].data()});
  }
  return request;
}

// One attempt; false (with a line on stderr) when it failed.
bool Fetch(Kest::IHttpClient& client, const std::string& url, Request& request, uint64_t id,
           const Kest::PatchLogger& logger) {
  auto attempt = std::make_shared<Kest::RangeAttempt>(
      request.ranges, Kest::RangeAttemptInfo{id, 0, url, "127.0.0.1"}, logger);
  std::promise<HttpClient::Response> done;
  auto future = done.get_future();
  Kest::RangeAttempt::Send(client, attempt, {},
                           [&done](HttpClient::Response& response) { done.set_value(response); });
  const HttpClient::Response response = future.get();
  Kest::Failure failure = attempt->Result();
  if (!failure.HasMessage() && response.ok) failure = attempt->CheckCompletion(response, {});
  if (failure.HasMessage() || !response.ok) {
    std::fprintf(stderr, "request %llu failed: %d %d %s %s\n", static_cast<unsigned long long>(id),
                 response.curlCode, response.status, response.error.c_str(),
                 failure.HasMessage() ? failure.GetMessage() : "");
    return false;
  }
  return true;
}

bool Matches(const std::string& path, const Request& request) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> expected;
  for (const Kest::RangeBuffer& range : request.ranges) {
    expected.resize(range.size);
    file.seekg(static_cast<std::streamoff>(range.offset));
    file.read(expected.data(), static_cast<std::streamsize>(range.size));
    if (!file || std::memcmp(expected.data(), range.buffer, range.size) != 0) return false;
  }
  return true;
}

// The process's user and system time, in seconds.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL FILE COUNT RANGES SIZE\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string file = argv[2];
  const uint64_t count = std::strtoull(argv[3], nullptr, 10);
  const uint64_t ranges = std::strtoull(argv[4], nullptr, 10);
  const uint64_t size = std::strtoull(argv[5], nullptr, 10);
  // A logger whose callback takes every event, as the patcher's sink does.
  Kest::PatchLogger logger;
  logger.callback = [](int, Kest::LogFields&, std::string&) {};
  auto client = Kest::CreateHttpClient({});

  Request first = MakeRequest(0, count, ranges, size);  // also opens the connection
  if (!Fetch(*client, url, first, 0, logger) || !Matches(file, first)) {
    std::fprintf(stderr, "the first request's bytes differ from the file\n");
    return 1;
  }
  std::vector<Request> requests;
  requests.reserve(count);
  for (uint64_t i = 0; i < count; ++i) requests.push_back(MakeRequest(i, count, ranges, size));
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    if (!Fetch(*client, url, requests[i], i + 1, logger)) return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  if (!Matches(file, requests.back())) {
    std::fprintf(stderr, "the last request's bytes differ from the file\n");
    return 1;
  }
  std::printf("%.6f %.6f\n", seconds, cpu);
  return 0;
}

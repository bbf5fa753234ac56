// The HTTP client's side of bench/http_client.sh (a plain program, not a
// Google Benchmark): prints the seconds one workload took.
//   http_client_bench download URL               one GET into /dev/null
//   http_client_bench gets URL COUNT CONNECTIONS COUNT GETs, at most
//                                                CONNECTIONS connections
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/HttpClient.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using Kest::HttpClient;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s download URL | gets URL COUNT CONNECTIONS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  HttpClient::Options options;
  HttpClient::Request request;
  request.method = "GET";
  request.url = argv[2];
  request.timeoutSeconds = 0;
  if (mode == "download") {
    HttpClient client(options);
    request.downloadFilePath = "/dev/null";
    const auto start = std::chrono::steady_clock::now();
    HttpClient::Response response = client.Send(std::move(request)).response.get();
    const double seconds = Seconds(start);
    if (!response.ok) {
      std::fprintf(stderr, "download failed: %d %d %s\n", response.curlCode, response.status,
                   response.error.c_str());
      return 1;
    }
    std::printf("%.6f %llu\n", seconds, static_cast<unsigned long long>(response.bytesDownloaded));
    return 0;
  }
  if (mode == "gets" && argc == 5) {
    const int count = std::atoi(argv[3]);
    options.maxHostConnections = std::atoi(argv[4]);
    HttpClient client(options);
    std::vector<std::future<HttpClient::Response>> responses;
    responses.reserve(static_cast<size_t>(count));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) responses.push_back(client.Send(request).response);
    int failed = 0;
    for (auto& response : responses) failed += !response.get().ok;
    const double seconds = Seconds(start);
    if (failed != 0) {
      std::fprintf(stderr, "%d of %d requests failed\n", failed, count);
      return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}

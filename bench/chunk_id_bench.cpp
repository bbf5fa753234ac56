// Chunk ids over a file in 64 KiB chunks (hash types 2 and 0) against
// `openssl dgst -sha256` of the same file, in one run. The file is
// KEST_CHUNK_ID_BENCH_BYTES long (1 GiB by default). Prints the throughput
// ratios (goals: type 2 >= 0.9, type 0 >= 0.8).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/TimedTool.h"
#include "patcher/pipeline/ChunkId.h"

namespace {

// Fills a temporary file with generated bytes, then has openssl and `HashFile` read it in turn for
// three rounds. The best time of each contender counts, and the file is removed before the ratios
// are printed. Both sides include the reading of the file, and the openssl side also the start of
// its process.
constexpr size_t kChunk = 64 * 1024;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double HashFile(const std::string& path, uint8_t hashType) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buffer(kChunk);
  uint64_t sum = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    // The count from read goes along, so a short last chunk is hashed without the buffer's old
    // bytes: 100,000 bytes make chunks of 65,536 and 34,464.
    sum ^= Kest::ComputeChunkId(buffer.data(), static_cast<uint32_t>(got), hashType);
  }
  ::close(fd);
  // Uses the combined ids, so the compiler cannot drop the hashing as dead work.
  if (sum == 42) std::puts("");
  return Seconds(start);
}

double OpenSsl(const std::string& path) { return RunToolSeconds({"/usr/bin/openssl", "dgst", "-sha256", path}); }

}  // namespace

int main() {
  const char* env = std::getenv("KEST_CHUNK_ID_BENCH_BYTES");
  const uint64_t bytes = env != nullptr ? std::strtoull(env, nullptr, 10) : (uint64_t{1} << 30);
  const std::string path = "/tmp/chunk_id_bench." + std::to_string(::getpid());
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> block(1 << 20);
    uint64_t x = 88172645463325252ull;
    for (uint64_t done = 0; done < bytes; done += block.size()) {
      // An xorshift generator with a fixed start gives the same bytes every run. The state must
      // not be zero, or it would stay zero.
      for (auto& b : block) b = static_cast<uint8_t>((x ^= x << 13, x ^= x >> 7, x ^= x << 17));
      // The last block is cut to the bytes still wanted.
      if (::write(fd, block.data(), std::min<uint64_t>(block.size(), bytes - done)) < 0) return 1;
    }
    ::close(fd);
  }
  OpenSsl(path);  // warm the page cache
  double best[3] = {1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    best[0] = std::min(best[0], OpenSsl(path));
    best[1] = std::min(best[1], HashFile(path, 2));
    best[2] = std::min(best[2], HashFile(path, 0));
  }
  ::unlink(path.c_str());
  const double mib = bytes / 1048576.0;
  // Throughput ratios are inverse time ratios: for 1024 MiB, 2 s against 1.6 s is 512 against 640
  // MiB/s, ratio 1.25.
  std::printf("openssl dgst -sha256 %.0f MiB/s; type 2 %.0f MiB/s, ratio %.2f (goal >= 0.9); "
              "type 0 %.0f MiB/s, ratio %.2f (goal >= 0.8)\n",
              mib / best[0], mib / best[1], best[0] / best[1], mib / best[2], best[0] / best[2]);
  return 0;
}

// The chunker over a file of mixed data (noise, text and zeros): SplitFile
// of type 0 with 16/64/256 KiB chunks and type-2 ids on one thread, reading
// through pread, against `openssl dgst -sha256` of the same file, in one
// run. The file is KEST_RECHUNK_BENCH_BYTES long (1 GiB by default). Prints
// the throughput ratio (goal >= 0.5).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/TimedTool.h"
#include "patcher/rechunk/FileChunker.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds, or -1 when the split failed; `chunks` gets the chunk count.
double Chunk(const std::string& path, uint64_t size, uint64_t& chunks) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Kest::FileChunker chunker(Kest::PatchLogger{}, {}, {2, 16384, 65536, 262144});
  chunks = 0;
  auto result = chunker.SplitFile(
      size, 0,
      [fd](void* buffer, uint64_t offset, uint32_t count) -> Kest::MaybeType<Kest::Failure, void> {
        for (uint32_t done = 0; done < count;) {
          const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, count - done, offset + done);
          if (got <= 0) return Kest::Failure("read failed");
          done += static_cast<uint32_t>(got);
        }
        return Kest::kSuccess;
      },
      [&chunks](uint64_t, uint64_t, uint32_t) -> Kest::MaybeType<Kest::Failure, void> {
        ++chunks;
        return Kest::kSuccess;
      });
  ::close(fd);
  return result.IsFailure() ? -1 : Seconds(start);
}

double OpenSsl(const std::string& path) { return RunToolSeconds({"/usr/bin/openssl", "dgst", "-sha256", path}); }

// Mixed data: runs of noise, of words and of zeros, 1 to 256 KiB each.
void WriteMixed(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  static const char* const kWords[] = {"chunk ", "patch ", "release ", "the ", "install\n", "of "};
  std::vector<uint8_t> block(1 << 20);
  uint64_t x = 88172645463325252ull;
  auto next = [&x] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    for (size_t i = 0; i < block.size();) {
      const size_t run = std::min<size_t>(block.size() - i, 1024 + next() % (256 * 1024));
      switch (next() % 3) {
        case 0:
          for (size_t k = 0; k < run; ++k) block[i + k] = static_cast<uint8_t>(next());
          break;
        case 1:
          for (size_t k = 0; k < run;) {
            for (const char* w = kWords[next() % 6]; *w != 0 && k < run; ++w) block[i + k++] = static_cast<uint8_t>(*w);
          }
          break;
        default:
          std::fill_n(block.begin() + i, run, 0);
      }
      i += run;
    }
    if (::write(fd, block.data(), std::min<uint64_t>(block.size(), bytes - done)) < 0) std::exit(1);
  }
  ::close(fd);
}

}  // namespace

int main() {
  const char* env = std::getenv("KEST_RECHUNK_BENCH_BYTES");
  const uint64_t bytes = env != nullptr ? std::strtoull(env, nullptr, 10) : (uint64_t{1} << 30);
  const std::string path = "/tmp/rechunk_bench." + std::to_string(::getpid());
  WriteMixed(path, bytes);
  OpenSsl(path);  // warm the page cache
  double best[2] = {1e9, 1e9};
  uint64_t chunks = 0;
  for (int round = 0; round < 3; ++round) {
    best[0] = std::min(best[0], OpenSsl(path));
    const double chunked = Chunk(path, bytes, chunks);
    if (chunked < 0) {
      std::fprintf(stderr, "the split failed\n");
      ::unlink(path.c_str());
      return 1;
    }
    best[1] = std::min(best[1], chunked);
  }
  ::unlink(path.c_str());
  const double mib = bytes / 1048576.0;
  std::printf("openssl dgst -sha256 %.0f MiB/s; ChunkRange type 0 (64 KiB average, type-2 ids) %.0f MiB/s "
              "in %llu chunks; ratio %.2f (goal >= 0.5)\n",
              mib / best[0], mib / best[1], static_cast<unsigned long long>(chunks), best[0] / best[1]);
  return 0;
}

// The chunk downloader's handover of a content server's bytes: the input is
// what the server sends for the one bundle of a fixed release of three
// chunks. One byte of flags (bit 0: the chunks are asked for decompressed,
// else as stored; bit 1: stored bytes are checked; bit 2: a corrupt chunk
// is fetched once more), three bytes of delivery points (each a share of
// the download, in 255ths), then the bundle file as served, cut or padded
// with zeros to the release's size.
//
// The download reports its progress, which grows to each delivery point in
// turn; without the retry, every chunk whose bytes are all in is answered
// before the download ends. Then every call is answered whole. Each chunk
// is answered once: a value holds the release's bytes (decompressed) or the
// served ones (stored), and a failure comes only from served bytes that
// differ from the release's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/pipeline/tests/ChunkRelease.h"
#include "patcher/pipeline/tests/FakeDownloads.h"

namespace {

using namespace std::chrono_literals;
using Kest::PipelineTesting::TestChunk;
using Kest::PipelineTesting::TestRelease;

constexpr size_t kHead = 4;  // the flags and the three delivery points
// Bounds each wait for an answer: the stage polls every 10 ms.
constexpr auto kAnswerWait = 2s;
// Rounds of answering every held call (a retried chunk makes one more call).
constexpr int kAnswerRounds = 4;

const TestRelease& Release() {
  static const TestRelease release = Kest::PipelineTesting::BuildRelease(
      {{{Kest::PipelineTesting::TextLikeBytes(4000, 1)},
        {Kest::PipelineTesting::RandomBytes(700, 2)},
        {Kest::PipelineTesting::TextLikeBytes(3000, 3)}}});
  return release;
}

bool Answered(Kest::ChunkFuture& future, std::chrono::milliseconds wait) {
  return future.wait_for(wait) == std::future_status::ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHead) return 0;
  const TestRelease& release = Release();
  const Kest::PipelineTesting::TestBundle& bundle = release.bundles[0];
  const bool decompress = (data[0] & 1) != 0;
  const bool retry = (data[0] & 4) != 0;
  std::vector<uint8_t> served(bundle.file.size(), 0);
  std::memcpy(served.data(), data + kHead, std::min(size - kHead, served.size()));

  Kest::PipelineTesting::FakeDownloads fake(release);
  fake.SetFile(bundle.Path(), served);
  fake.SetHold(true);
  Kest::ChunkDownloaderOptions options;
  options.checkStoredChunks = (data[0] & 2) != 0;
  options.maxRetries = retry ? 1 : 0;
  options.minRetryDelay = 0;
  Kest::ChunkDownloader stage(*release.manifest, options, fake.Function());
  std::vector<uint64_t> ids;
  for (const TestChunk& chunk : bundle.chunks) ids.push_back(chunk.id);
  std::vector<Kest::ChunkFuture> futures = stage.DownloadChunks(ids, 0, decompress);
  if (!fake.WaitForCalls(1)) std::abort();
  const auto calls = fake.Calls();
  if (calls[0].ranges.size() != 1) std::abort();
  const Kest::BundleRange range = calls[0].ranges[0];

  uint64_t delivered = 0;
  for (size_t step = 1; step < kHead; ++step) {
    delivered = std::max<uint64_t>(delivered, uint64_t{range.length} * data[step] / 255);
    fake.Deliver(0, delivered);
    if (retry) continue;
    for (size_t i = 0; i < bundle.chunks.size(); ++i) {
      const TestChunk& chunk = bundle.chunks[i];
      const bool arrived = chunk.offset - range.offset + chunk.stored.size() <= delivered;
      if (arrived && !Answered(futures[i], kAnswerWait)) std::abort();
    }
  }
  for (int round = 0; round < kAnswerRounds; ++round) {
    for (size_t call = 0; call < fake.CallCount(); ++call) fake.Answer(call);
    bool all = true;
    for (Kest::ChunkFuture& future : futures) all = all && Answered(future, round == 0 ? 0ms : 200ms);
    if (all) break;
  }

  for (size_t i = 0; i < bundle.chunks.size(); ++i) {
    const TestChunk& chunk = bundle.chunks[i];
    if (!Answered(futures[i], kAnswerWait)) std::abort();
    Kest::StageResult<Kest::ChunkBuffer> result = Kest::TakeStageResult(futures[i]);
    const uint8_t* sent = served.data() + chunk.offset;
    const bool same = std::memcmp(sent, chunk.stored.data(), chunk.stored.size()) == 0;
    if (result.IsFailure()) {
      if (same) std::abort();
      continue;
    }
    const uint8_t* expected = decompress ? chunk.data.data() : sent;
    const size_t length = decompress ? chunk.data.size() : chunk.stored.size();
    if (std::memcmp(result.GetValue().get(), expected, length) != 0) std::abort();
  }
  stage.Stop();
  return 0;
}

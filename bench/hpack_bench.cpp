// HPACK decoding and encoding of 10,000 browser-like request header lists
// (about 15 fields each: repeated paths, cookies of a few sessions, a unique
// request id) on one connection, beside libnghttp2's inflater and deflater in
// the same run. Prints "decode_ratio" and "encode_ratio": the reference's
// time divided by this codec's (1 = as fast, 0.5 = twice as slow).
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "remoting/transports/Http2Codec.h"

namespace {

constexpr int kLists = 10000;

std::string RandomText(std::mt19937& random, size_t length, const char* alphabet) {
  std::string text;
  size_t count = std::char_traits<char>::length(alphabet);
  for (size_t i = 0; i < length; ++i) text.push_back(alphabet[random() % count]);
  return text;
}

const std::vector<Kest::HpackHeaderList>& Lists() {
  static const std::vector<Kest::HpackHeaderList> lists = [] {
    std::mt19937 random(42);
    const char* alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::string> paths;
    for (int i = 0; i < 60; ++i) {
      paths.push_back("/kestclient/v1/" + RandomText(random, 6 + random() % 10, "abcdefghij") +
                      (i % 3 == 0 ? "?page=" + std::to_string(i) + "&sort=name" : ""));
    }
    std::vector<std::string> cookies;
    for (int i = 0; i < 8; ++i) {
      cookies.push_back("session=" + RandomText(random, 32, alnum) + "; theme=dark; _ga=GA1.2." +
                        RandomText(random, 10, "0123456789") + "; locale=en_US");
    }
    const char* agents[] = {
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/119.0.0.0 Safari/537.36",
        "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"};
    std::vector<Kest::HpackHeaderList> built;
    for (int i = 0; i < kLists; ++i) {
      int session = static_cast<int>(random() % cookies.size());
      const std::string& path = paths[random() % paths.size()];
      bool post = random() % 5 == 0;
      Kest::HpackHeaderList list = {
          {":method", post ? "POST" : "GET"},
          {":authority", "127.0.0.1:34567"},
          {":scheme", "https"},
          {":path", path},
          {"user-agent", agents[session % 2]},
          {"accept", "application/json, text/plain, */*"},
          {"accept-language", "en-US,en;q=0.9"},
          {"accept-encoding", "gzip, deflate, br"},
          {"referer", "https://127.0.0.1:34567/app/index.html"},
          {"origin", "https://127.0.0.1:34567"},
          {"sec-fetch-site", "same-origin"},
          {"sec-fetch-mode", "cors"},
          {"cookie", cookies[session]},
          {"x-request-id", RandomText(random, 16, "0123456789abcdef")},
          {"authorization", "Basic cmlvdDpzZWNyZXQtcGFzc3dvcmQ="},
      };
      if (post) {
        list.emplace_back("content-type", "application/json");
        list.emplace_back("content-length", std::to_string(20 + random() % 400));
      }
      built.push_back(std::move(list));
    }
    return built;
  }();
  return lists;
}

std::vector<nghttp2_nv> ToNv(const Kest::HpackHeaderList& list) {
  std::vector<nghttp2_nv> nva;
  for (const Kest::HpackHeader& field : list) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(field.first.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(field.second.data())),
                   field.first.size(), field.second.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

const std::vector<std::vector<nghttp2_nv>>& NvLists() {
  static const std::vector<std::vector<nghttp2_nv>> lists = [] {
    std::vector<std::vector<nghttp2_nv>> built;
    for (const Kest::HpackHeaderList& list : Lists()) built.push_back(ToNv(list));
    return built;
  }();
  return lists;
}

// The lists as a client's encoder sends them: one connection's blocks, from
// the reference deflater.
const std::vector<std::vector<uint8_t>>& Blocks() {
  static const std::vector<std::vector<uint8_t>> blocks = [] {
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, 4096);
    std::vector<std::vector<uint8_t>> built;
    for (const std::vector<nghttp2_nv>& nva : NvLists()) {
      std::vector<uint8_t> block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
      ssize_t written =
          nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), nva.data(), nva.size());
      block.resize(written > 0 ? static_cast<size_t>(written) : 0);
      built.push_back(std::move(block));
    }
    nghttp2_hd_deflate_del(deflater);
    return built;
  }();
  return blocks;
}

void BM_KestDecode(benchmark::State& state) {
  const auto& blocks = Blocks();
  for (auto _ : state) {
    Kest::Http2Codec codec;
    for (const std::vector<uint8_t>& block : blocks) {
      auto headers = codec.DecodeHeaderBlock(block, 4096, 65536);
      if (headers.IsFailure()) {
        state.SkipWithError(headers.GetFailure().GetMessage());
        return;
      }
      benchmark::DoNotOptimize(headers.GetValue().data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kLists);
}

void BM_Nghttp2Decode(benchmark::State& state) {
  const auto& blocks = Blocks();
  for (auto _ : state) {
    nghttp2_hd_inflater* inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    size_t octets = 0;
    for (const std::vector<uint8_t>& block : blocks) {
      const uint8_t* in = block.data();
      size_t left = block.size();
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t read = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        if (read < 0) {
          state.SkipWithError("inflate failed");
          return;
        }
        in += read;
        left -= static_cast<size_t>(read);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) octets += nv.namelen + nv.valuelen;
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
      }
    }
    benchmark::DoNotOptimize(octets);
    nghttp2_hd_inflate_del(inflater);
  }
  state.SetItemsProcessed(state.iterations() * kLists);
}

void BM_KestEncode(benchmark::State& state) {
  const auto& lists = Lists();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    Kest::Http2Codec codec;
    for (const Kest::HpackHeaderList& list : lists) {
      out.clear();
      codec.EncodeHeaderBlock(out, list, 4096);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kLists);
}

void BM_Nghttp2Encode(benchmark::State& state) {
  const auto& lists = NvLists();
  std::vector<uint8_t> out(65536);
  for (auto _ : state) {
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, 4096);
    for (const std::vector<nghttp2_nv>& nva : lists) {
      ssize_t written =
          nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), nva.data(), nva.size());
      benchmark::DoNotOptimize(written);
    }
    nghttp2_hd_deflate_del(deflater);
  }
  state.SetItemsProcessed(state.iterations() * kLists);
}

BENCHMARK(BM_KestDecode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_Nghttp2Decode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_KestEncode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_Nghttp2Encode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Blocks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  std::cout << std::fixed << std::setprecision(3)
            << "decode_ratio=" << ns["BM_Nghttp2Decode"] / ns["BM_KestDecode"]
            << " encode_ratio=" << ns["BM_Nghttp2Encode"] / ns["BM_KestEncode"] << std::endl;
  benchmark::Shutdown();
  return 0;
}

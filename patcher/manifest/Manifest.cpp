#include "patcher/manifest/Manifest.h"

#include <openssl/evp.h>
#define XXH_INLINE_ALL
#include <xxhash.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "foundation/Crypto.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/LittleEndian.h"

namespace Kest {
namespace {

template <class... Args>
Failure Corrupt(const char* pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Failure(FailureCode::CorruptData, pattern);
  } else {
    return Failure(FailureCode::CorruptData, pattern, args...);
  }
}

// Byte-wise order of unsigned bytes, as strcmp.
bool NameLess(const flatbuffers::String* a, const flatbuffers::String* b) {
  const std::string_view x = a != nullptr ? a->string_view() : std::string_view();
  const std::string_view y = b != nullptr ? b->string_view() : std::string_view();
  return x < y;  // char_traits<char>::compare compares as unsigned char
}

std::string_view NameOf(const flatbuffers::String* name) {
  return name != nullptr ? name->string_view() : std::string_view();
}

// A file or directory name that cannot climb out of its directory.
bool IsSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The chunk index is sorted in buckets of the ids' top bits: ids are hashes,
// so a bucket holds a few entries, the split is one pass, and a lookup while
// loading reads the bucket's start and a few neighbouring entries.
// Where a link target leads, walked through the release's own links: a
// directory of the manifest and a number of levels below it that are not
// (their links, if any, are not the release's).
struct LinkPlace {
  uint64_t directory = 0;
  uint64_t unlisted = 0;
};

// Resolves the links of a release as the file system would once they are
// installed, and tells whether one leads out of the install root.
class LinkResolver {
 public:
  // `directories` sorted by id; names and parents already checked.
  LinkResolver(const std::vector<const ManifestDirectory*>& directories,
               const flatbuffers::Vector<flatbuffers::Offset<ManifestFile>>& files)
      : directories_(directories) {
    children_.reserve(directories.size());
    for (const ManifestDirectory* d : directories) {
      if (d->id() != 0) children_.try_emplace(Key{d->parent_id(), NameOf(d->name())}, d->id());
    }
    for (const ManifestFile* file : files) {
      const std::string_view target = NameOf(file->symlink());
      if (target.empty()) continue;
      if (links_.try_emplace(Key{file->directory_id(), NameOf(file->name())}, links_.size()).second) {
        places_.push_back({file->directory_id(), target, file->id(), State::Unknown, {}});
      }
    }
  }

  // The id of the first link that leaves the root, loops or chains more
  // than kMaxHops links; 0 when none does.
  uint64_t FindEscapingLink() {
    for (size_t i = 0; i < places_.size(); ++i) {
      if (!Resolve(i, 0)) return places_[i].fileId;
    }
    return 0;
  }

 private:
  static constexpr int kMaxHops = 40;  // links one path may follow, as the kernel allows
  enum class State : uint8_t { Unknown, Walking, Done, Refused };
  struct Key {
    uint64_t directory;
    std::string_view name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(k.name) ^ (k.directory * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Link {
    uint64_t directory;
    std::string_view target;
    uint64_t fileId;
    State state;
    LinkPlace place;
  };

  bool Resolve(size_t index, int depth) {
    Link& link = places_[index];
    if (link.state == State::Done) return true;
    if (link.state != State::Unknown || depth >= kMaxHops) return false;
    link.state = State::Walking;
    LinkPlace at{link.directory, 0};
    const std::string_view target = link.target;
    bool ok = true;
    for (size_t start = 0; ok && start <= target.size();) {
      size_t stop = target.find_first_of("/\\", start);
      if (stop == std::string_view::npos) stop = target.size();
      ok = Step(at, target.substr(start, stop - start), depth);
      start = stop + 1;
    }
    link.state = ok ? State::Done : State::Refused;
    link.place = at;
    return ok;
  }

  // One name of a path from `at`; false when it leaves the root or a link
  // on the way does.
  bool Step(LinkPlace& at, std::string_view part, int depth) {
    if (part.empty() || part == ".") return true;
    if (part == "..") {
      if (at.unlisted > 0) {
        --at.unlisted;
        return true;
      }
      if (at.directory == 0) return false;
      at.directory = ParentOf(at.directory);
      return true;
    }
    if (at.unlisted > 0) {
      ++at.unlisted;
      return true;
    }
    if (const auto link = links_.find(Key{at.directory, part}); link != links_.end()) {
      if (!Resolve(link->second, depth + 1)) return false;
      at = places_[link->second].place;
      return true;
    }
    if (const auto child = children_.find(Key{at.directory, part}); child != children_.end()) {
      at.directory = child->second;
    } else {
      at.unlisted = 1;
    }
    return true;
  }

  uint64_t ParentOf(uint64_t id) const {
    auto it = std::lower_bound(directories_.begin(), directories_.end(), id,
                               [](const ManifestDirectory* d, uint64_t v) { return d->id() < v; });
    return it != directories_.end() && (*it)->id() == id ? (*it)->parent_id() : 0;
  }

  const std::vector<const ManifestDirectory*>& directories_;
  std::unordered_map<Key, uint64_t, KeyHash> children_;
  std::unordered_map<Key, size_t, KeyHash> links_;
  std::vector<Link> places_;
};

class ChunkBuckets {
 public:
  // About eight entries per bucket, at most 2^20 buckets.
  explicit ChunkBuckets(size_t count)
      : bits_(std::clamp<int>(std::bit_width(count) - 3, 1, 20)), start_((size_t{1} << bits_) + 1, 0) {}

  size_t Of(uint64_t id) const { return static_cast<size_t>(id >> (64 - bits_)); }
  // Counting, then turning the counts into first positions.
  void Tally(uint64_t id) { ++start_[Of(id) + 1]; }
  void Accumulate() { std::partial_sum(start_.begin(), start_.end(), start_.begin()); }
  // The next free position of the id's bucket while filling (start_[b] runs
  // from the bucket's start to its end, which is the next bucket's start).
  uint32_t& FillPosition(uint64_t id) { return start_[Of(id)]; }
  // After filling: moves the filled ends back to the starts.
  void FinishFill() {
    for (size_t b = start_.size() - 1; b > 0; --b) start_[b] = start_[b - 1];
    start_[0] = 0;
  }
  size_t Begin(size_t bucket) const { return start_[bucket]; }
  const uint32_t* StartOf(uint64_t id) const { return &start_[Of(id)]; }
  size_t End(size_t bucket) const { return start_[bucket + 1]; }
  size_t BucketCount() const { return start_.size() - 1; }
  // Rebuilds the starts from a sorted index.
  template <class Index>
  void Rebuild(const Index& index) {
    size_t at = 0;
    for (size_t b = 0; b + 1 < start_.size(); ++b) {
      start_[b] = static_cast<uint32_t>(at);
      while (at < index.size() && Of(index[at].id) == b) ++at;
    }
    start_.back() = static_cast<uint32_t>(at);
  }

 private:
  int bits_;
  std::vector<uint32_t> start_;  // bucket b: [start_[b], start_[b + 1])
};

// Sorts by id, keeping entries with equal ids in their present order.
void StableSortById(Manifest::ChunkEntry* first, Manifest::ChunkEntry* last) {
  auto less = [](const Manifest::ChunkEntry& a, const Manifest::ChunkEntry& b) { return a.id < b.id; };
  if (last - first < 2) return;  // also an empty range at null
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (auto* i = first + 1; i < last; ++i) {
    const Manifest::ChunkEntry entry = *i;
    auto* j = i;
    for (; j > first && entry.id < (j - 1)->id; --j) *j = *(j - 1);
    *j = entry;
  }
}

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Builds a Manifest section by section; any failure ends the load.
class ManifestReader {
 public:
  MaybeType<Failure, std::unique_ptr<Manifest>> Load(const uint8_t* bytes, size_t size,
                                                     EVP_PKEY* key);

 private:
  Failure CheckContainer(const uint8_t* bytes, size_t size, EVP_PKEY* key);
  Failure Decompress(const uint8_t* body);
  Failure CheckBundles();
  Failure CheckTags();
  Failure CheckKeys();
  Failure CheckChunkingParams();
  Failure CheckFiles();
  Failure CheckDirectories();
  Failure CheckPaths();

  // Per file in stored order: the sum of its chunks' uncompressed sizes, or
  // the first of its chunk ids that the index lacks.
  struct FileChunkSum {
    uint64_t sum = 0;
    uint64_t missingId = 0;
    bool missing = false;
  };
  std::vector<FileChunkSum> SumFileChunks(const flatbuffers::Vector<flatbuffers::Offset<ManifestFile>>& files) const;
  // The index entry of a chunk id while loading; null when absent.
  const Manifest::ChunkEntry* FindLoadedChunk(uint64_t chunkId) const;
  // Prefetch the bucket start, then the index entries, that FindLoadedChunk
  // will read for the id.
  void PrefetchLoadedBucket(uint64_t chunkId) const;
  void PrefetchLoadedChunk(uint64_t chunkId) const;

  std::unique_ptr<Manifest> m_ = std::unique_ptr<Manifest>(new Manifest());

  // The buckets of the chunk index.
  std::unique_ptr<ChunkBuckets> chunkBuckets_;
};

Failure ManifestReader::CheckContainer(const uint8_t* bytes, size_t size, EVP_PKEY* key) {
  if (size < kManifestHeaderSize) return Corrupt("Truncated manifest header");
  ManifestHeader& h = m_->header_;
  std::memcpy(h.magic, bytes, 4);
  h.majorVersion = bytes[4];
  h.minorVersion = bytes[5];
  h.reserved = bytes[6];
  h.signedFlag = bytes[7];
  h.bodyOffset = LoadLe32(bytes + 8);
  h.compressedBodySize = LoadLe32(bytes + 12);
  h.manifestId = LoadLe64(bytes + 16);
  h.uncompressedBodySize = LoadLe32(bytes + 24);
  if (std::memcmp(h.magic, kManifestMagic, 4) != 0) return Corrupt("Invalid manifest header signature");
  if (h.majorVersion == 1 || h.majorVersion > 2) {
    return Corrupt("Unsupported manifest version {major}.{minor}", uint32_t{h.majorVersion},
                   uint32_t{h.minorVersion});
  }
  if (h.bodyOffset < kManifestHeaderSize || h.bodyOffset > size) {
    return Corrupt("Invalid manifest body offset");
  }
  const uint64_t remaining = size - h.bodyOffset;
  if (h.compressedBodySize > remaining) return Corrupt("Truncated manifest body");
  if (h.signedFlag == 0 && h.compressedBodySize != remaining) {
    return Corrupt("Trailing data after manifest body");
  }
  if (h.signedFlag != 0 && h.compressedBodySize == remaining) {
    return Corrupt("No signature data after manifest body");
  }
  if (key == nullptr) return Failure();
  if (h.signedFlag == 0) return Corrupt("No manifest signature found");

  const size_t signedSize = size_t{h.bodyOffset} + h.compressedBodySize;
  const size_t signatureSize = size - signedSize;
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> context(EVP_MD_CTX_new());
  int result = context ? EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) : 0;
  if (result != 1) {
    return Corrupt("Error initializing signature verification: EVP_DigestVerifyInit returned {error}",
                   MakeOpenSslFailure().GetMessage());
  }
  result = EVP_DigestVerifyUpdate(context.get(), bytes, signedSize);
  if (result != 1) {
    return Corrupt("Error performing signature verification: EVP_DigestVerifyUpdate returned {error}",
                   MakeOpenSslFailure().GetMessage());
  }
  result = EVP_DigestVerifyFinal(context.get(), bytes + signedSize, signatureSize);
  if (result == 1) return Failure();
  const std::string error = MakeOpenSslFailure().GetMessage();
  // A key other than the signer's (of another type too) fails as changed
  // bytes do.
  if (result == 0) {
    return Corrupt("The manifest is not signed by the key given, or was changed after signing: its {size}-byte "
                   "digital signature does not verify: EVP_DigestVerifyFinal returned {error}",
                   uint64_t{signatureSize}, error);
  }
  return Corrupt("The manifest is not signed by the key given, or was changed after signing: error verifying its "
                 "{size}-byte signature: EVP_DigestVerifyFinal returned {error}",
                 uint64_t{signatureSize}, error);
}

Failure ManifestReader::Decompress(const uint8_t* body) {
  ManifestHeader& h = m_->header_;
  constexpr const char* kError = "Error decompressing manifest body: {error}";
  // The sizes the frame itself declares or allows are checked before the
  // header's size is allocated, so a lying header cannot claim 4 GiB.
  const unsigned long long declared = ZSTD_getFrameContentSize(body, h.compressedBodySize);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared != h.uncompressedBodySize) {
    return Corrupt(kError, Format("Frame content size %llu differs from %u", declared,
                                  h.uncompressedBodySize));
  }
  // A broken frame structure is reported before anything is allocated.
  for (size_t at = 0; at < h.compressedBodySize;) {
    const size_t frame = ZSTD_findFrameCompressedSize(body + at, h.compressedBodySize - at);
    if (ZSTD_isError(frame)) return Corrupt(kError, ZSTD_getErrorName(frame));
    at += frame;
  }
  const unsigned long long bound = ZSTD_decompressBound(body, h.compressedBodySize);
  if (bound != ZSTD_CONTENTSIZE_ERROR && bound < h.uncompressedBodySize) {
    return Corrupt(kError, Format("Frame content size at most %llu is below %u", bound,
                                  h.uncompressedBodySize));
  }
  m_->body_.reset(new (std::nothrow) uint8_t[std::max<uint32_t>(h.uncompressedBodySize, 1)]);
  if (!m_->body_) return Corrupt(kError, "Out of memory");
  const size_t result =
      ZSTD_decompress(m_->body_.get(), h.uncompressedBodySize, body, h.compressedBodySize);
  if (ZSTD_isError(result)) return Corrupt(kError, ZSTD_getErrorName(result));
  return Failure();
}

MaybeType<Failure, std::unique_ptr<Manifest>> ManifestReader::Load(const uint8_t* bytes, size_t size,
                                                                   EVP_PKEY* key) {
  if (Failure f = CheckContainer(bytes, size, key); f.HasMessage()) return f;
  const ManifestHeader& h = m_->header_;
  if (Failure f = Decompress(bytes + h.bodyOffset); f.HasMessage()) return f;
  const uint64_t actual = XXH64(m_->body_.get(), h.uncompressedBodySize, 0);
  if (actual != h.manifestId) {
    return Corrupt("Invalid manifest ID {#actual@hex}: Expected {#expected@hex}", h.manifestId, actual);
  }
  // FlatBuffers cannot address buffers of 2 GiB and more.
  if (h.uncompressedBodySize >= FLATBUFFERS_MAX_BUFFER_SIZE) return Corrupt("Error verifying manifest body");
  flatbuffers::Verifier verifier(m_->body_.get(), h.uncompressedBodySize, kManifestVerifierMaxDepth,
                                 kManifestVerifierMaxTables);
  if (!verifier.VerifyBuffer<ManifestBody>(nullptr)) return Corrupt("Error verifying manifest body");
  m_->root_ = flatbuffers::GetRoot<ManifestBody>(m_->body_.get());

  const auto* directories = m_->root_->directories();
  if (directories == nullptr || directories->size() == 0) {
    return Corrupt("Invalid directory count: {count}", uint32_t{0});
  }
  for (Failure (ManifestReader::*section)() :
       {&ManifestReader::CheckBundles, &ManifestReader::CheckTags, &ManifestReader::CheckKeys,
        &ManifestReader::CheckChunkingParams, &ManifestReader::CheckFiles,
        &ManifestReader::CheckDirectories, &ManifestReader::CheckPaths}) {
    if (Failure f = (this->*section)(); f.HasMessage()) return f;
  }
  chunkBuckets_.reset();
  return std::move(m_);
}

Failure ManifestReader::CheckBundles() {
  const auto* bundles = m_->root_->bundles();
  if (bundles == nullptr) return Failure();
  m_->bundles_.reserve(bundles->size());
  // The verified body bounds the count: every chunk takes bytes of it.
  size_t chunkCount = 0;
  for (const ManifestBundle* bundle : *bundles) chunkCount += bundle->chunks() ? bundle->chunks()->size() : 0;
  chunkBuckets_ = std::make_unique<ChunkBuckets>(chunkCount);
  ChunkBuckets& buckets = *chunkBuckets_;
  for (const ManifestBundle* bundle : *bundles) {
    if (const auto* chunks = bundle->chunks()) {
      for (const ManifestChunk* chunk : *chunks) buckets.Tally(chunk->id());
    }
  }
  buckets.Accumulate();
  // No chunker cuts a chunk above the largest maximum of the release's sets;
  // a bigger claim only makes every reader allocate it.
  uint32_t largestChunk = 0;
  if (const auto* sets = m_->root_->chunking_parameter_sets()) {
    for (const ChunkingParameterSet* set : *sets) largestChunk = std::max(largestChunk, set->max_chunk_size());
  }
  if (largestChunk == 0) largestChunk = kDefaultMaxChunkSize;
  // Every occurrence goes to its bucket in stored order; the first of equal
  // ids stays the indexed one.
  auto& index = m_->chunks_;
  index.resize(chunkCount);
  for (const ManifestBundle* bundle : *bundles) {
    if (bundle->id() == 0) return Corrupt("Invalid bundle header ID {#bundleId@hex}", bundle->id());
    m_->bundles_.push_back(bundle);
    const auto* chunks = bundle->chunks();
    if (chunks == nullptr || chunks->size() == 0) {
      return Corrupt("Invalid number of chunks for bundle {#bundleId@hex}: {chunkCount}", bundle->id(),
                     uint32_t{0});
    }
    uint32_t offset = 0;
    for (const ManifestChunk* chunk : *chunks) {
      const uint64_t id = chunk->id();
      if (id == 0) return Corrupt("Invalid chunk header ID {#chunkId@hex}", id);
      if (chunk->compressed_size() == 0 || uint64_t{offset} + chunk->compressed_size() > UINT32_MAX) {
        return Corrupt("Invalid compressed size {size} for chunk {#chunkId@hex}", chunk->compressed_size(), id);
      }
      if (chunk->uncompressed_size() == 0 || chunk->uncompressed_size() > largestChunk) {
        return Corrupt("Invalid uncompressed size {size} for chunk {#chunkId@hex}", chunk->uncompressed_size(), id);
      }
      // No compressor writes more than zstd's bound of the input; a bigger
      // claim only makes the download plan and hold a range of it.
      if (chunk->compressed_size() > ZSTD_compressBound(chunk->uncompressed_size())) {
        return Corrupt("Invalid compressed size {size} for chunk {#chunkId@hex}", chunk->compressed_size(), id);
      }
      index[buckets.FillPosition(id)++] = {id, chunk, offset, bundle};
      offset += chunk->compressed_size();
    }
  }
  buckets.FinishFill();
  auto& bundleIndex = m_->bundles_;
  std::sort(bundleIndex.begin(), bundleIndex.end(), [](auto* a, auto* b) { return a->id() < b->id(); });
  auto dup = std::adjacent_find(bundleIndex.begin(), bundleIndex.end(),
                                [](auto* a, auto* b) { return a->id() == b->id(); });
  if (dup != bundleIndex.end()) return Corrupt("Duplicate bundle header {#bundleId@hex}", (*dup)->id());
  for (size_t b = 0; b < buckets.BucketCount(); ++b) {
    StableSortById(index.data() + buckets.Begin(b), index.data() + buckets.End(b));
  }
  const auto last = std::unique(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.id == b.id; });
  if (last != index.end()) {
    index.erase(last, index.end());
    buckets.Rebuild(index);
  }
  return Failure();
}

const Manifest::ChunkEntry* ManifestReader::FindLoadedChunk(uint64_t chunkId) const {
  if (!chunkBuckets_) return nullptr;
  const size_t bucket = chunkBuckets_->Of(chunkId);
  const auto* first = m_->chunks_.data() + chunkBuckets_->Begin(bucket);
  const auto* last = m_->chunks_.data() + chunkBuckets_->End(bucket);
  const auto* it = std::lower_bound(first, last, chunkId, [](const auto& e, uint64_t id) { return e.id < id; });
  return it != last && it->id == chunkId ? it : nullptr;
}

void ManifestReader::PrefetchLoadedBucket(uint64_t chunkId) const {
  if (chunkBuckets_) __builtin_prefetch(chunkBuckets_->StartOf(chunkId));
}

void ManifestReader::PrefetchLoadedChunk(uint64_t chunkId) const {
  // An empty index has no storage: no pointer may be formed into it.
  if (!chunkBuckets_ || m_->chunks_.empty()) return;
  const size_t bucket = chunkBuckets_->Of(chunkId);
  const size_t begin = chunkBuckets_->Begin(bucket);
  const char* first = reinterpret_cast<const char*>(m_->chunks_.data() + begin);
  // A usual bucket fits in four lines; a crowded one is searched unaided.
  // The span is counted before a pointer is formed, so it never passes the
  // bucket's end.
  const size_t bytes = std::min<size_t>((chunkBuckets_->End(bucket) - begin) * sizeof(Manifest::ChunkEntry), 4 * 64);
  for (size_t line = 0; line < bytes; line += 64) __builtin_prefetch(first + line);
}

// The index is far bigger than the caches, so the chunk references of all
// files are taken as one sequence in four stages some references apart: the
// bucket's start is prefetched, then its entries, then the entry is found
// and its chunk table prefetched, then the chunk's size is read.
std::vector<ManifestReader::FileChunkSum> ManifestReader::SumFileChunks(
    const flatbuffers::Vector<flatbuffers::Offset<ManifestFile>>& files) const {
  std::vector<FileChunkSum> sums(files.size());
  // A position in the sequence: a file and one of its chunk ids.
  struct Cursor {
    const flatbuffers::Vector<flatbuffers::Offset<ManifestFile>>* files;
    uint32_t file = 0;
    uint32_t at = 0;
    const flatbuffers::Vector<uint64_t>* ids = nullptr;
    // Moves to the first reference at or after (file, at).
    void Settle() {
      for (; file < files->size(); ++file, at = 0) {
        ids = files->Get(file)->chunk_ids();
        if (ids != nullptr && at < ids->size()) return;
      }
    }
    bool Valid() const { return file < files->size(); }
    uint64_t Id() const { return ids->Get(at); }
    void Next() {
      ++at;
      Settle();
    }
  };
  constexpr size_t kStride = 8;  // references between two stages
  Cursor start{&files}, prefetch{&files}, find{&files}, sum{&files};
  for (Cursor* cursor : {&start, &prefetch, &find, &sum}) cursor->Settle();
  const Manifest::ChunkEntry* ring[kStride] = {};
  for (size_t i = 0; sum.Valid(); ++i) {
    if (i >= 3 * kStride) {
      const Manifest::ChunkEntry* entry = ring[i % kStride];
      FileChunkSum& fileSum = sums[sum.file];
      if (entry != nullptr) {
        fileSum.sum += entry->chunk->uncompressed_size();
      } else if (!fileSum.missing) {
        fileSum.missing = true;
        fileSum.missingId = sum.Id();
      }
      sum.Next();
    }
    if (i >= 2 * kStride && find.Valid()) {
      const Manifest::ChunkEntry* entry = FindLoadedChunk(find.Id());
      if (entry != nullptr) __builtin_prefetch(entry->chunk);
      ring[i % kStride] = entry;
      find.Next();
    }
    if (i >= kStride && prefetch.Valid()) {
      PrefetchLoadedChunk(prefetch.Id());
      prefetch.Next();
    }
    if (start.Valid()) {
      PrefetchLoadedBucket(start.Id());
      start.Next();
    }
  }
  return sums;
}

Failure ManifestReader::CheckTags() {
  const auto* tags = m_->root_->tags();
  if (tags == nullptr) return Failure();
  uint64_t mask = 0;
  m_->tags_.reserve(tags->size());
  for (const ManifestTag* tag : *tags) {
    const uint32_t id = tag->id();
    if (id == 0 || id > 64) return Corrupt("Invalid tag header ID {tagId}", id);
    const uint64_t bit = uint64_t{1} << (id - 1);
    if ((mask & bit) != 0) return Corrupt("Duplicate tag ID {tagId}", id);
    if (NameOf(tag->name()).empty()) return Corrupt("Invalid tag name");
    mask |= bit;
    m_->tags_.push_back(tag);
  }
  auto& index = m_->tags_;
  std::sort(index.begin(), index.end(), [](auto* a, auto* b) { return NameLess(a->name(), b->name()); });
  auto dup = std::adjacent_find(index.begin(), index.end(),
                                [](auto* a, auto* b) { return NameOf(a->name()) == NameOf(b->name()); });
  if (dup != index.end()) return Corrupt("Duplicate tag {tag}", NameOf((*dup)->name()));
  return Failure();
}

Failure ManifestReader::CheckKeys() {
  const auto* keys = m_->root_->keys();
  if (keys == nullptr) return Failure();
  m_->keys_.reserve(keys->size());
  for (const ManifestKey* key : *keys) {
    const uint32_t id = key->id();
    if (id == 0) return Corrupt("Invalid key header ID {#id}", id);
    if (key->key() == nullptr || key->key()->size() == 0) return Corrupt("Empty key {#id}", id);
    m_->keys_.push_back(key);
  }
  auto& index = m_->keys_;
  std::sort(index.begin(), index.end(), [](auto* a, auto* b) { return a->id() < b->id(); });
  auto dup = std::adjacent_find(index.begin(), index.end(), [](auto* a, auto* b) { return a->id() == b->id(); });
  if (dup != index.end()) return Corrupt("Duplicate key header {#id}", uint32_t{(*dup)->id()});
  return Failure();
}

Failure ManifestReader::CheckChunkingParams() {
  const auto* sets = m_->root_->chunking_parameter_sets();
  if (sets == nullptr || sets->size() == 0) return Corrupt("Missing chunking parameter sets");
  m_->chunkingParams_.reserve(sets->size());
  for (const ChunkingParameterSet* set : *sets) {
    const uint32_t id = set->id();
    if (set->version() == 0) {
      return Corrupt("Invalid chunking parameter set {#id} version {version}", id, uint32_t{set->version()});
    }
    if (set->min_chunk_size() == 0 || set->chunk_size() == 0 || set->max_chunk_size() == 0) {
      return Corrupt("Invalid chunking parameter set {#id}", id);
    }
    m_->chunkingParams_.push_back(set);
  }
  auto& index = m_->chunkingParams_;
  std::sort(index.begin(), index.end(), [](auto* a, auto* b) { return a->id() < b->id(); });
  auto dup = std::adjacent_find(index.begin(), index.end(), [](auto* a, auto* b) { return a->id() == b->id(); });
  if (dup != index.end()) {
    return Corrupt("Duplicate chunking parameter set header {#id}", uint32_t{(*dup)->id()});
  }
  if (index.front()->id() != 0) return Corrupt("Missing default chunking parameter set");
  return Failure();
}

Failure ManifestReader::CheckFiles() {
  const auto* files = m_->root_->files();
  if (files == nullptr) return Failure();
  uint64_t tagMask = 0;
  for (const ManifestTag* tag : m_->tags_) tagMask |= uint64_t{1} << (tag->id() - 1);
  m_->files_.reserve(files->size());
  // The verifier aligns a vector's length to 4 bytes only; the 8-byte chunk
  // ids are read in place.
  for (const ManifestFile* file : *files) {
    const auto* ids = file->chunk_ids();
    if (ids != nullptr && ids->size() != 0 &&
        reinterpret_cast<uintptr_t>(ids->data()) % alignof(uint64_t) != 0) {
      return Corrupt("Invalid chunk ID list for file {#fileId@hex}", uint64_t{file->id()});
    }
  }
  const std::vector<FileChunkSum> sums = SumFileChunks(*files);
  for (uint32_t position = 0; position < files->size(); ++position) {
    const ManifestFile* file = files->Get(position);
    const uint64_t fileId = file->id();
    if (fileId == 0) return Corrupt("Invalid file header ID {#fileId@hex}", fileId);
    if (file->key_id() != 0 && m_->FindKey(file->key_id()) == nullptr) {
      return Corrupt("Invalid key ID {#id} referenced by file {#fileId@hex}", uint32_t{file->key_id()}, fileId);
    }
    if (m_->FindChunkingParams(file->chunking_parameter_set_id()) == nullptr) {
      return Corrupt("Invalid chunking parameter set ID {#id} referenced by file {#fileId@hex}",
                     uint32_t{file->chunking_parameter_set_id()}, fileId);
    }
    m_->files_.push_back({fileId, file});
    const FileChunkSum& chunks = sums[position];
    if (chunks.missing) {
      return Corrupt("Invalid chunk {#chunkId@hex} referenced by file {#fileId@hex}", chunks.missingId, fileId);
    }
    if (file->size() != chunks.sum) {
      return Corrupt("Inconsistent file chunk header sizes for file {#fileId@hex}", fileId);
    }
    const uint64_t unknown = file->tags() & ~tagMask;
    if (unknown != 0) {
      return Corrupt("Invalid tag {#tagId} referenced by file {#fileId@hex}",
                     uint32_t(std::countr_zero(unknown) + 1), fileId);
    }
  }
  auto& index = m_->files_;
  std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  auto dup = std::adjacent_find(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.id == b.id; });
  if (dup != index.end()) return Corrupt("Duplicate file header {#fileId@hex}", dup->id);
  return Failure();
}

Failure ManifestReader::CheckDirectories() {
  const auto* directories = m_->root_->directories();
  auto& index = m_->directories_;
  index.assign(directories->begin(), directories->end());
  std::sort(index.begin(), index.end(), [](auto* a, auto* b) { return a->id() < b->id(); });
  auto dup = std::adjacent_find(index.begin(), index.end(), [](auto* a, auto* b) { return a->id() == b->id(); });
  if (dup != index.end()) return Corrupt("Duplicate directory header {directoryId@hex}", (*dup)->id());
  return Failure();
}

// Install paths join these names under the install root, so every name must
// stay inside its directory, every directory chain must end at the root, and
// symbolic links must not point outside the install. Linear in the tables.
Failure ManifestReader::CheckPaths() {
  const auto& index = m_->directories_;
  const size_t count = index.size();
  // Depth below the root of each directory of the index; -1 unknown yet,
  // -2 while its chain is being walked.
  std::vector<int64_t> depth(count, -1);
  auto position = [&](uint64_t id) -> size_t {
    auto it = std::lower_bound(index.begin(), index.end(), id, [](auto* d, uint64_t v) { return d->id() < v; });
    return it != index.end() && (*it)->id() == id ? static_cast<size_t>(it - index.begin()) : count;
  };
  std::vector<size_t> chain;
  for (const ManifestDirectory* directory : *m_->root_->directories()) {
    const uint64_t id = directory->id();
    if (id == 0) continue;  // the install root itself
    if (!IsSafeName(NameOf(directory->name()))) {
      return Corrupt("Invalid directory name for directory {#directoryId@hex}", id);
    }
    size_t at = position(id);
    chain.clear();
    int64_t base = 0;
    while (true) {
      if (depth[at] >= 0) {
        base = depth[at];
        break;
      }
      if (depth[at] == -2) return Corrupt("Invalid parent directory for directory {#directoryId@hex}", id);
      depth[at] = -2;
      chain.push_back(at);
      const uint64_t parent = index[at]->parent_id();
      if (parent == 0) break;
      at = position(parent);
      if (at == count) return Corrupt("Invalid parent directory for directory {#directoryId@hex}", id);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) depth[*it] = ++base;
  }
  const auto* files = m_->root_->files();
  if (files == nullptr) return Failure();
  bool hasLinks = false;
  for (const ManifestFile* file : *files) {
    const uint64_t fileId = file->id();
    if (!IsSafeName(NameOf(file->name()))) return Corrupt("Invalid file name for file {#fileId@hex}", fileId);
    int64_t level = 0;
    if (file->directory_id() != 0) {
      const size_t at = position(file->directory_id());
      if (at == count) return Corrupt("Invalid directory for file {#fileId@hex}", fileId);
      level = depth[at];
    }
    const std::string_view target = NameOf(file->symlink());
    if (target.empty()) continue;
    const bool absolute = target[0] == '/' || target[0] == '\\' || (target.size() > 1 && target[1] == ':');
    bool escapes = absolute || target.find('\0') != std::string_view::npos;
    for (size_t start = 0; !escapes && start <= target.size();) {
      size_t stop = target.find_first_of("/\\", start);
      if (stop == std::string_view::npos) stop = target.size();
      const std::string_view part = target.substr(start, stop - start);
      if (part == "..") {
        escapes = --level < 0;
      } else if (!part.empty() && part != ".") {
        ++level;
      }
      start = stop + 1;
    }
    if (escapes) return Corrupt("Invalid symlink target for file {#fileId@hex}", fileId);
    hasLinks = true;
  }
  // Each name alone stays inside; through one another links may still climb.
  if (hasLinks) {
    if (const uint64_t fileId = LinkResolver(index, *files).FindEscapingLink(); fileId != 0) {
      return Corrupt("Invalid symlink target for file {#fileId@hex}", fileId);
    }
  }
  return Failure();
}

MaybeType<Failure, std::unique_ptr<Manifest>> ReadManifest(const uint8_t* bytes, size_t size,
                                                           EVP_PKEY* verificationKey) {
  return ManifestReader().Load(bytes, size, verificationKey);
}

// --- Lookups -------------------------------------------------------------

namespace {

template <class Index, class Key, class KeyOf>
auto Search(const Index& index, const Key& key, KeyOf keyOf) -> decltype(&index[0]) {
  auto it = std::lower_bound(index.begin(), index.end(), key,
                             [&](const auto& entry, const Key& k) { return keyOf(entry) < k; });
  return it != index.end() && keyOf(*it) == key ? &*it : nullptr;
}

}  // namespace

const Manifest::FileEntry* Manifest::FindFile(uint64_t fileId) const {
  return Search(files_, fileId, [](const FileEntry& e) { return e.id; });
}

std::span<const uint64_t> Manifest::GetFileChunkIds(uint64_t fileId) const {
  const FileEntry* entry = FindFile(fileId);
  if (entry == nullptr || entry->file->chunk_ids() == nullptr) return {};
  const auto* ids = entry->file->chunk_ids();
  // Little-endian host: the vector's bytes are the ids.
  return {reinterpret_cast<const uint64_t*>(ids->Data()), ids->size()};
}

const ManifestBundle* Manifest::FindBundle(uint64_t bundleId) const {
  auto* found = Search(bundles_, bundleId, [](const ManifestBundle* b) { return b->id(); });
  return found != nullptr ? *found : nullptr;
}

ManifestTableRange<ManifestBundle> Manifest::Bundles() const {
  return ManifestTableRange<ManifestBundle>(root_->bundles());
}

ManifestTableRange<ManifestFile> Manifest::Files() const {
  return ManifestTableRange<ManifestFile>(root_->files());
}

const Manifest::ChunkEntry* Manifest::FindChunk(uint64_t chunkId) const {
  return Search(chunks_, chunkId, [](const ChunkEntry& e) { return e.id; });
}

const ManifestBundle* Manifest::FindChunkBundle(uint64_t chunkId) const {
  const ChunkEntry* entry = FindChunk(chunkId);
  return entry != nullptr ? entry->bundle : nullptr;
}

const ManifestDirectory* Manifest::FindDirectory(uint64_t directoryId) const {
  auto* found = Search(directories_, directoryId, [](const ManifestDirectory* d) { return d->id(); });
  return found != nullptr ? *found : nullptr;
}

const ManifestKey* Manifest::FindKey(uint16_t keyId) const {
  auto* found = Search(keys_, keyId, [](const ManifestKey* k) { return k->id(); });
  return found != nullptr ? *found : nullptr;
}

const ChunkingParameterSet* Manifest::FindChunkingParams(uint16_t setId) const {
  auto* found = Search(chunkingParams_, setId, [](const ChunkingParameterSet* s) { return s->id(); });
  return found != nullptr ? *found : nullptr;
}

const ManifestTag* Manifest::FindTag(std::string_view name) const {
  auto* found = Search(tags_, name, [](const ManifestTag* t) { return NameOf(t->name()); });
  return found != nullptr ? *found : nullptr;
}

std::string Manifest::GetDirectoryPath(uint64_t directoryId) const {
  std::vector<std::string_view> names;
  uint64_t id = directoryId;
  // Bounded by the directory count, in case a caller asks for the root entry.
  for (size_t step = 0; step <= directories_.size(); ++step) {
    const ManifestDirectory* directory = FindDirectory(id);
    if (directory == nullptr) return {};
    names.push_back(NameOf(directory->name()));
    id = directory->parent_id();
    if (id == 0 || directory->id() == 0) break;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) path += '/';
    path += *it;
  }
  return path;
}

std::string Manifest::GetFilePath(uint64_t fileId) const {
  const FileEntry* entry = FindFile(fileId);
  if (entry == nullptr) return {};
  const std::string_view name = NameOf(entry->file->name());
  if (entry->file->directory_id() == 0) return std::string(name);
  std::string path = GetDirectoryPath(entry->file->directory_id());
  path += '/';
  path += name;
  return path;
}

}  // namespace Kest

// A WAD archive from memory, served by an in-memory file provider: opened as
// given (its signature almost never verifies), then with its table signed by
// a key made for the run, mounted into a WAD file system and every chunk
// read. Counts, offsets and sizes come from the input; none may make the
// reader allocate more than the input holds (ASan's allocation limit). The
// table's order is the writer's promise: lookups in an unsorted table may
// miss.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Module/kPluginManager/WadArchive.h"
#include "Module/kPluginManager/WadFileSystem.h"
#include "foundation/Crypto.h"
#include "foundation/FileProvider.h"
#include "foundation/Logger.h"

namespace {

using Kest::Client::WadVerificationKey;

constexpr char kArchivePath[] = "fuzz.wad";

// Serves kArchivePath from the bytes of the current input.
class BytesProvider final : public Kest::FileProvider {
 public:
  std::unique_ptr<Kest::Stream> Open(const char* path, const char* /*mode*/) override {
    if (std::strcmp(path, kArchivePath) != 0) return nullptr;
    return std::make_unique<Kest::RawStreamAdapter>(
        path, std::make_unique<Kest::MemoryStream>(bytes.data(), bytes.size(), false));
  }
  int CheckAccess(const char* path, int /*access*/) override {
    return std::strcmp(path, kArchivePath) == 0 ? 0 : -1;
  }
  std::unique_ptr<Kest::EntrySource> OpenDirectory(const char*, uint32_t) override {
    return nullptr;
  }
  bool ServesArchives() const override { return false; }

  std::vector<uint8_t> bytes;
};

struct FuzzGround {
  FuzzGround() {
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    key = WadVerificationKey(EVP_RSA_gen(Kest::Client::kWadKeyBits), Kest::FreeEvpPkey);
    if (!key) std::abort();
    Kest::ClearFileProviders();
    Kest::RegisterFileProvider(&provider);
    fileSystem.RegisterProvider();
    Kest::SetFileSystemReady(true);
  }

  // Signs the table that the header's count announces, when the input holds
  // it.
  void Sign() {
    std::vector<uint8_t>& b = provider.bytes;
    if (b.size() < Kest::Client::kWadHeaderSize) return;
    const uint64_t count = uint64_t{b[268]} | uint64_t{b[269]} << 8 | uint64_t{b[270]} << 16 |
                           uint64_t{b[271]} << 24;
    const uint64_t table = count * Kest::Client::kWadChunkRecordSize;
    if (table > b.size() - Kest::Client::kWadHeaderSize) return;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
    size_t length = Kest::Client::kWadSignatureSize;
    static const uint8_t kNothing = 0;
    const uint8_t* start = table != 0 ? &b[Kest::Client::kWadHeaderSize] : &kNothing;
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), &b[4], &length, start, table) != 1) {
      std::abort();
    }
  }

  BytesProvider provider;
  Kest::Client::WadFileSystem fileSystem;
  WadVerificationKey key;
};

void ReadEveryChunk(FuzzGround& ground, bool mustOpen) {
  Kest::Client::WadFile file(nullptr);
  const bool opened = file.Open(kArchivePath, ground.key);
  if (mustOpen && !opened) return;
  // Lookups rely on the table's ascending order, which the reader does not
  // check: an unsorted table may hide a chunk, but a hit is always a record
  // of the wanted hash.
  const std::vector<Kest::Client::WadChunk>& chunks = file.Chunks();
  const bool sorted = std::is_sorted(
      chunks.begin(), chunks.end(),
      [](const auto& a, const auto& b) { return a.pathHash < b.pathHash; });
  for (const Kest::Client::WadChunk& chunk : chunks) {
    const Kest::Client::WadChunk* found = file.FindChunk(chunk.pathHash);
    if (found == nullptr ? sorted : found->pathHash != chunk.pathHash) std::abort();
    std::unique_ptr<Kest::MemoryStream> content = file.ReadChunk(chunk);
    if (content && content->Size() != chunk.size) std::abort();
  }
  if (!opened) return;
  if (!ground.fileSystem.Mount(kArchivePath, [](const std::string&, uint64_t) {}, ground.key)) {
    std::abort();
  }
  // The provider's access check and open of a path the archive may list.
  Kest::CheckAccessThroughProviders("img/logo.png", Kest::kAccessReadOnly);
  Kest::OpenFileThroughProviders("img/logo.png", "rb");
  if (!ground.fileSystem.Unmount(kArchivePath)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzGround ground;
  ground.provider.bytes.assign(data, data + size);
  ReadEveryChunk(ground, false);
  ground.Sign();
  ReadEveryChunk(ground, true);
  return 0;
}

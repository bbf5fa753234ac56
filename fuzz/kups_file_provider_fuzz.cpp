// An archived file read through the runtime reader's provider: an
// installation of one release listing one archived file, whose entry in the
// archive's data file is the input's, opened as a game opens it (the
// provider's stream) and read in pieces, after seeks, by lines and whole,
// and checked against its MD5 as soft repair does. Input: a flag byte
// (bit 0: the entry is stored "NONE", else "ZLIB"), the manifest's size of
// the file (3 bytes, little-endian, its low 20 bits), then the entry. The
// file opens exactly when the entry holds that many bytes (stored), or is
// one zlib stream of that size with nothing after it, and every read gives
// those bytes and none of the next entry's. A failed open logs the entry and
// reads the archive's index again.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KUPS/Common/Buffer.h"
#include "KUPS/Common/ReleaseManifestFormat.h"
#include "KUPS/FileSystem/ArchiveFileBuilder.h"
#include "KUPS/reader/KupsFileProvider.h"
#include "KUPS/reader/ProjectListing.h"
#include "KUPS/reader/RuntimeEnvironment.h"
#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "fuzz/InflateReference.h"

namespace {

using namespace Kest::KUPS;

constexpr uint32_t kVersion = 1;  // "0.0.0.1", the release's and the file's
constexpr uint32_t kStoredFlags = 0x02;  // archived
constexpr uint32_t kZlibFlags = 0x16;    // archived, "ZLIB"
// The entry after the input's in the data file.
constexpr std::string_view kNext = "next entry";

bool Write(const std::string& path, std::string_view bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

void Le32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// One root folder holding the file "f" of project "p".
std::string ReleaseManifestBytes(uint32_t flags, uint32_t size, uint32_t stored,
                                 const uint8_t (&md5)[16]) {
  std::string out = "RLSM";
  for (uint32_t value : {Common::Rlsm::kFormatVersion, 0u, kVersion, 1u}) Le32(out, value);
  for (uint32_t value : {Common::Rlsm::kNoName, 0u, 0u, 0u, 1u}) Le32(out, value);
  Le32(out, 1);
  Le32(out, 1);
  Le32(out, kVersion);
  out.append(reinterpret_cast<const char*>(md5), 16);
  for (uint32_t value : {flags, size, stored, 0u, 0u}) Le32(out, value);
  Le32(out, 2);
  Le32(out, 4);
  out.append("p\0f\0", 4);
  return out;
}

void Md5Of(std::string_view bytes, uint8_t (&out)[16]) {
  Kest::Md5Digest digest;
  Kest::Md5Init(digest);
  Kest::Md5Update(digest, bytes.data(), bytes.size());
  Kest::Md5Final(digest);
  std::memcpy(out, digest.digest, 16);
}

// The installation's folders, made at the first input and removed at exit.
struct Installation {
  Installation() {
    // The logger, once made, would set its own level.
    Kest::AcquireLogger();
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    char made[] = "/tmp/kest-kups-file-provider-XXXXXX";
    if (mkdtemp(made) == nullptr) return;
    folder = made;
    root = folder + "/KUPS";
    release = root + "/projects/p/releases/0.0.0.1";
    archives = root + "/projects/p/filearchives/0.0.0.1";
    std::error_code error;
    std::filesystem::create_directories(release + "/deploy", error);
    if (!error) std::filesystem::create_directories(archives, error);
    if (error || !Write(folder + "/next", kNext)) folder.clear();
  }
  ~Installation() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
  std::string root;
  std::string release;
  std::string archives;
};

// Reads through `stream` from where it is; the bytes the reads gave.
std::string ReadInPieces(Kest::Stream& stream, size_t piece) {
  std::string got;
  std::vector<char> buffer(piece);
  for (;;) {
    const size_t n = stream.Read(buffer.data(), 1, piece);
    got.append(buffer.data(), n);
    if (n < piece) return got;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest::KUPS::Reader;
  static const Installation installation;
  if (installation.folder.empty() || size < 4) return 0;
  const bool stored = (data[0] & 1) != 0;
  const uint32_t listed = (data[1] | data[2] << 8 | data[3] << 16) & 0xFFFFF;
  const std::string_view entry(reinterpret_cast<const char*>(data) + 4, size - 4);

  std::string expected;
  bool opens = false;
  if (stored) {
    opens = entry.size() == listed;
    expected.assign(entry);
  } else {
    opens = Kest::Fuzz::InflateWhole(reinterpret_cast<const uint8_t*>(entry.data()), entry.size(),
                                     listed, expected);
  }
  uint8_t md5[16] = {};
  Md5Of(expected, md5);

  // The archive pair: the input's entry, then another one.
  const std::string source = installation.folder + "/entry";
  const std::string index = installation.archives + "/Archive_1.kaf";
  if (!Write(source, entry)) return 0;
  FileSystem::Impl::ArchiveFileBuilder builder;
  Common::Buffer copying(64 << 10);
  if (builder.Add("f", source.c_str(), 0, 0, true) < 0 ||
      builder.Add("g", (installation.folder + "/next").c_str(), 0, 0, true) < 0 ||
      builder.Write(index, copying, nullptr) != nullptr ||
      !Write(installation.release + "/releasemanifest",
             ReleaseManifestBytes(stored ? kStoredFlags : kZlibFlags, listed,
                                  static_cast<uint32_t>(entry.size()), md5))) {
    return 0;
  }
  RuntimeEnvironment environment;
  auto listing = CreateListing(installation.root, installation.release);
  if (listing == nullptr) std::abort();  // the installation is whole
  environment.mListings.push_back(std::move(listing));

  auto stream = KupsFileProvider::OpenIn(environment, "f", "rb");
  // A "ZLIB" entry of size 0 is no stream zlib ends: what opens it is the
  // reader's own rule.
  const bool judged = stored || listed > 0;
  if (judged && (stream != nullptr) != opens) std::abort();
  if (stream == nullptr) {
    if (judged && ReadFileThroughProviderIn(environment, "f")) std::abort();
    return 0;
  }
  if (stream->GetSize() != listed) std::abort();
  // Read from the archive in pieces, then from a seek near the end (past
  // the start of a shorter file, the offset wraps as an unsigned one and the
  // position stays at the end).
  if (ReadInPieces(*stream, 1 + data[0] % 97 * 61) != expected || !stream->Eof()) std::abort();
  const uint32_t tail = listed >= 3 ? 3 : 0;
  if (stream->Seek(-3, 2) != 0 || stream->Tell() != listed - tail ||
      ReadInPieces(*stream, 8) != expected.substr(listed - tail)) {
    std::abort();
  }
  // Whole, then by lines from the start: each line is the bytes read
  // without their carriage returns, ended by a NUL.
  const char* contents = stream->GetContents();
  if (contents == nullptr || std::string_view(contents, listed) != expected ||
      contents[listed] != '\0') {
    std::abort();
  }
  stream->Seek(0, 0);
  char line[17];
  for (int64_t at = 0; stream->ReadLine(line, sizeof line) != nullptr; at = stream->Tell()) {
    std::string want = expected.substr(static_cast<size_t>(at),
                                       static_cast<size_t>(stream->Tell() - at));
    std::erase(want, '\r');
    if (want.size() >= sizeof line || std::memcmp(line, want.data(), want.size()) != 0 ||
        line[want.size()] != '\0') {
      std::abort();
    }
  }
  if (stream->Tell() != listed) std::abort();
  if (!ReadFileThroughProviderIn(environment, "f")) std::abort();
  return 0;
}

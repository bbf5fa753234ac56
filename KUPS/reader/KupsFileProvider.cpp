/*
 * Serves listed files to the process's provider table as read-only streams and merges directory
 * listings. An open goes through IO::OpenFileIn, which finds the path and takes a reference on it;
 * the stream reads through that handle until GetContents swaps it for a copy in memory. Directory
 * sources point straight into the listings' records, so they depend on the environment staying
 * alive. The methods ending in In take an environment, while their counterparts fetch the
 * process's one and answer null, -1 or false when there is none.
 */
#include "KUPS/reader/KupsFileProvider.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "KUPS/Common/EntryDigestCheck.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/reader/SoftRepair.h"
#include "foundation/CString.h"
#include "foundation/Crypto.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Reader {
namespace {

constexpr const char* kGetContents = "Kest::KUPS::Reader::KupsFileStream::GetContents";
constexpr const char* kInitialize = "Kest::KUPS::Reader::KupsMain::Initialize";
constexpr uint32_t kCheckPiece = 4096;

// Brings a path to the form in which the listings are searched and drops one trailing slash. With
// the slash kept, "data/" would be compared against the name "data" including the slash and match
// no record.
std::string Normalized(const char* path) {
  std::string text(path);
  NormalizePath(text);
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Accepts only modes made of r, b and t that contain an r: "rb" passes, "r+" fails on the plus and
// "b" fails for lack of an r.
bool ReadableMode(const char* mode) {
  if (mode == nullptr || std::strchr(mode, 'r') == nullptr) return false;
  return std::strspn(mode, "rbt") == std::strlen(mode);
}

// A provider stream read from its start in pieces of kCheckPiece bytes; a
// piece that reads short is logged with the stream's path.
class StreamContents final : public Common::DigestSource {
 public:
  explicit StreamContents(KupsFileStream& stream) : mStream(stream) {}

  // Fills only the digest and ignores the other arguments. The stream must stand at position 0, as
  // one fresh from CreateStream does, because GetSize counts the whole file while Read starts at
  // the current position.
  bool Digest(Common::DigestReader, uint32_t, Common::MD5Helper::Md5Bytes& digest, bool&,
              Common::ErrorPtr&) override {
    Md5Digest md5;
    if (!Md5Init(md5)) return false;
    std::vector<char> piece(kCheckPiece);
    for (int64_t left = mStream.GetSize(); left > 0;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, kCheckPiece));
      if (mStream.Read(piece.data(), 1, want) != want) {
        LogPrintf(kLogError, kLogDbg, "Failure reading file, \"%s\"", mStream.GetPath());
        return false;
      }
      Md5Update(md5, piece.data(), want);
      left -= static_cast<int64_t>(want);
    }
    if (!Md5Final(md5)) return false;
    std::memcpy(digest.data(), md5.digest, digest.size());
    return true;
  }

 private:
  KupsFileStream& mStream;
};

// One listing's directory being walked: subdirectories, then files.
struct Cursor {
  const ListingDirectoryEntry* directory;
  // Counts through both ranges: with 2 subdirectories and 3 files, 0 and 1 are directories and 2
  // to 4 are files. UINT32_MAX marks a cursor that has run out and must be pruned before Entry is
  // called.
  uint32_t index;
  uint32_t Count() const { return directory->subdirectoryCount + directory->fileCount; }
  bool InDirectories() const { return index < directory->subdirectoryCount; }
  const ListingEntry* Entry() const {
    return InDirectories()
               ? static_cast<const ListingEntry*>(directory->firstSubdirectory + index)
               : static_cast<const ListingEntry*>(directory->firstFile +
                                                  (index - directory->subdirectoryCount));
  }
};

// The directories of every listing that holds a path, merged by name:
// directories first, then files, a name present in several listings once.
class KupsDirectorySource final : public EntrySource {
 public:
  // Empty directories are dropped first because Entry would point at no record for them. Next then
  // runs once, so the source already stands on its first match, or is invalid when nothing
  // matches.
  KupsDirectorySource(std::vector<Cursor> cursors, std::string pattern)
      : mCursors(std::move(cursors)), mPattern(std::move(pattern)) {
    mCursors.erase(std::remove_if(mCursors.begin(), mCursors.end(),
                                  [](const Cursor& c) { return c.Count() == 0; }),
                   mCursors.end());
    Select();
    Next();
  }
  bool IsValid() override { return !mName.empty(); }
  // Walks the merged order until a name matches the pattern. Name and kind are copied out before
  // Advance, which moves and erases cursors. When the cursors run out the name stays empty, and
  // IsValid tests just that.
  void Next() override {
    mName.clear();
    while (mCurrent < mCursors.size()) {
      const Cursor& cursor = mCursors[mCurrent];
      const ListingEntry* entry = cursor.Entry();
      const bool directory = cursor.InDirectories();
      const bool match = MatchWildcard(entry->name, mPattern.c_str());
      if (match) {
        mName.assign(entry->name, strnlen(entry->name, kMaxPath - 1));
        mDirectory = directory;
      }
      Advance();
      if (match) return;
    }
  }
  const char* GetName() override { return mName.c_str(); }
  bool IsDirectory() override { return mDirectory; }
  bool IsReadOnly() override { return true; }

 private:
  void Step(size_t i) {
    if (++mCursors[i].index >= mCursors[i].Count()) mCursors[i].index = UINT32_MAX;
  }
  void Prune() {
    mCursors.erase(std::remove_if(mCursors.begin(), mCursors.end(),
                                  [](const Cursor& c) { return c.index == UINT32_MAX; }),
                   mCursors.end());
  }
  // The order matters: Prune shifts the cursors, so mCurrent is stale until Select picks again.
  void Advance() {
    Step(mCurrent);
    Prune();
    Select();
  }
  // The smallest name of the current phase; equal names in later cursors
  // are passed over.
  void Select() {
    mCurrent = mCursors.size();
    for (;;) {
      // While one cursor still stands on a directory, cursors already at their files sit out. The
      // choice relies on each range being sorted without regard to case, as
      // ReleaseManifest::SortEntries leaves it; only then is the smallest head the smallest
      // remaining name.
      const bool directories = std::any_of(mCursors.begin(), mCursors.end(),
                                           [](const Cursor& c) { return c.InDirectories(); });
      size_t best = mCursors.size();
      bool skipped = false;
      for (size_t i = 0; i < mCursors.size(); ++i) {
        if (mCursors[i].InDirectories() != directories) continue;
        if (best == mCursors.size()) {
          best = i;
          continue;
        }
        const int order = strcasecmp(mCursors[i].Entry()->name, mCursors[best].Entry()->name);
        if (order < 0) {
          best = i;
        } else if (order == 0) {
          // The earlier cursor wins: with "a.txt" at the head of cursors 0 and 2, cursor 2 steps
          // on and cursor 0 supplies the entry.
          Step(i);
          skipped = true;
        }
      }
      if (!skipped) {
        mCurrent = best;
        return;
      }
      Prune();  // a cursor moved: choose again
    }
  }

  std::vector<Cursor> mCursors;
  size_t mCurrent = 0;
  std::string mPattern;
  std::string mName;
  bool mDirectory = false;
};

std::unique_ptr<KupsFileStream> CreateStream(RuntimeEnvironment& environment, const char* path) {
  // The handle is tested before the stream is built, so a null path, which OpenFileIn refuses,
  // does not reach the std::string parameter. The stream then owns the handle and closes it.
  IO::FileHandle* handle = IO::OpenFileIn(environment, path);
  if (handle == nullptr) return nullptr;
  return std::make_unique<KupsFileStream>(path, handle);
}

}  // namespace

KupsFileStream::KupsFileStream(std::string path, IO::FileHandle* handle)
    : mPath(std::move(path)),
      mHandle(handle),
      mSize(static_cast<uint32_t>(IO::GetFileSize(handle))) {}

KupsFileStream::~KupsFileStream() { IO::CloseFile(mHandle); }

// Loads the file once and gives the handle back whether or not the read worked. Later calls return
// the same buffer, which lives as long as the stream. An empty file gives an empty string, not
// null.
const char* KupsFileStream::GetContents() {
  if (mContents != nullptr) return mContents.get();
  if (mHandle == nullptr) return nullptr;
  std::unique_ptr<char[]> contents(new char[size_t{mSize} + 1]);
  uint32_t got = 0;
  const bool ok = IO::Read(mHandle, 0, 0, mSize, &got, contents.get()) == kSOk && got == mSize;
  IO::CloseFile(mHandle);
  mHandle = nullptr;
  if (!ok) {
    // Never serve bytes that were not read.
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to read \"%s\".", kGetContents,
              mPath.c_str());
    return nullptr;
  }
  contents[mSize] = '\0';
  mContents = std::move(contents);
  return mContents.get();
}

// Works in 32 bits, where a negative offset wraps and the addition wraps it back: with a size of
// 100, Seek(-10, 2) adds 100 to 4294967286 and gets 90. The clamp keeps mPosition within mSize, so
// Read can subtract the two without underflow.
int KupsFileStream::Seek(int64_t offset, int origin) {
  uint32_t target = static_cast<uint32_t>(offset);
  if (origin == 1) target += mPosition;
  if (origin == 2) target += mSize;
  mPosition = std::min(target, mSize);
  return 0;
}

// Works on the whole file in memory, so the first call loads it through GetContents. The line
// keeps its newline and loses its carriage returns.
char* KupsFileStream::ReadLine(char* buffer, size_t size) {
  if (buffer == nullptr || size < 1 || mPosition >= mSize) return nullptr;
  const char* contents = GetContents();
  if (contents == nullptr) return nullptr;
  // Leaves a byte for the NUL: with a buffer of 80 and 10 bytes left, room is min(80, 11) - 1 =
  // 10.
  const size_t room = std::min<size_t>(size, size_t{mSize} - mPosition + 1) - 1;
  size_t stored = 0;
  while (stored < room && mPosition < mSize) {
    const char c = contents[mPosition++];
    if (c == '\r') continue;
    buffer[stored++] = c;
    if (c == '\n') break;
  }
  buffer[stored] = '\0';
  return buffer;
}

// Serves from the loaded copy when there is one, otherwise through the handle. The result counts
// whole items while the position moves by bytes: with 10 bytes left, three items of 4 give 2 and
// the position moves by 10.
size_t KupsFileStream::Read(void* buffer, size_t itemSize, size_t itemCount) {
  if (itemSize == 0 || itemCount == 0) return 0;
  const uint64_t wanted = uint64_t{itemSize} * itemCount;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(mSize - mPosition, wanted));
  if (mContents != nullptr) {
    std::memcpy(buffer, mContents.get() + mPosition, n);
  } else if (mHandle != nullptr) {
    uint32_t got = 0;
    // A failed read counts as nothing and leaves the position alone, even when some bytes arrived.
    n = IO::Read(mHandle, mPosition, 0, n, &got, buffer) == kSOk ? got : 0;
  } else {
    n = 0;
  }
  mPosition += n;
  return n / itemSize;
}

std::unique_ptr<Stream> KupsFileProvider::OpenIn(RuntimeEnvironment& environment,
                                                 const char* path, const char* mode) {
  if (!ReadableMode(mode) || path == nullptr || HasEmbeddedNul(path)) return nullptr;
  return CreateStream(environment, path);
}

int KupsFileProvider::CheckAccessIn(const RuntimeEnvironment& environment, const char* path,
                                    int access) {
  if ((access & kAccessWriteOnly) != 0 || path == nullptr || *path == '\0') return -1;
  ProjectListing* listing = nullptr;
  return environment.Find(Normalized(path).c_str(), &listing) != nullptr ? 0 : -1;
}

std::unique_ptr<EntrySource> KupsFileProvider::OpenDirectoryIn(
    const RuntimeEnvironment& environment, const char* pathWithPattern, uint32_t flags) {
  if ((flags & kListLegacyArchivesOff) != 0 || pathWithPattern == nullptr) return nullptr;
  const std::string path = Normalized(pathWithPattern);
  if (path.size() >= kMaxPath) return nullptr;
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<Cursor> cursors;
  for (const auto& listing : environment.mListings) {
    const ListingEntry* record = listing->Find(directory.c_str());
    if (record != nullptr && listing->IsDirectory(record))
      cursors.push_back({static_cast<const ListingDirectoryEntry*>(record), 0});
  }
  if (cursors.empty()) return nullptr;
  return std::make_unique<KupsDirectorySource>(std::move(cursors), pattern);
}

std::unique_ptr<Stream> KupsFileProvider::Open(const char* path, const char* mode) {
  RuntimeEnvironment* environment = GetRuntimeEnvironment();
  return environment != nullptr ? OpenIn(*environment, path, mode) : nullptr;
}

int KupsFileProvider::CheckAccess(const char* path, int access) {
  RuntimeEnvironment* environment = GetRuntimeEnvironment();
  return environment != nullptr ? CheckAccessIn(*environment, path, access) : -1;
}

std::unique_ptr<EntrySource> KupsFileProvider::OpenDirectory(const char* pathWithPattern,
                                                             uint32_t flags) {
  RuntimeEnvironment* environment = GetRuntimeEnvironment();
  return environment != nullptr ? OpenDirectoryIn(*environment, pathWithPattern, flags) : nullptr;
}

KupsFileProvider& GetKupsFileProvider() {
  static KupsFileProvider provider;
  return provider;
}

bool ReadFileThroughProviderIn(RuntimeEnvironment& environment, const char* path) {
  auto stream = CreateStream(environment, path);
  if (!stream || !stream->IsOpen()) return false;
  ProjectListing* listing = nullptr;
  const ListingEntry* record = environment.Find(Normalized(path).c_str(), &listing);
  const ListingFileEntry* file = record != nullptr ? listing->AsFile(record) : nullptr;
  if (file == nullptr) return false;
  // The stream gives the file's contents, whatever its stored form.
  StreamContents contents(*stream);
  return Common::CheckEntryDigest(0, std::span<const uint8_t, 16>(file->md5), file->size,
                                  Common::EntryBytes::kContents, contents)
             .match == Common::EntryMatch::kMatch;
}

bool ReadFileThroughProvider(const char* path) {
  RuntimeEnvironment* environment = GetRuntimeEnvironment();
  return environment != nullptr && ReadFileThroughProviderIn(*environment, path);
}

// Every failure, a second start included, ends in the same branch, which signals soft repair for
// the parent of the working directory.
bool InitializeKupsLibrary(const char*, uint32_t, uint32_t, SoftRepairCallback* callback,
                           const char* workingDirectory) {
  std::string directory;
  if (workingDirectory != nullptr) {
    directory = workingDirectory;
  } else {
    char current[kMaxPath] = "";
    GetWorkingDirectory(sizeof current, current);
    directory = current;
  }
  bool ok = false;
  if (GetRuntimeEnvironment() != nullptr) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: KUPS library initialization failed because it was already initialized and "
              "must only be initialized once.",
              kInitialize);
  } else {
    LogPrintf(kLogOkay, Log::ProgressCategories(),
              "%s: KUPS library initializing with specified working directory \"%s\".",
              kInitialize, directory.c_str());
    auto environment = RuntimeEnvironment::Create(directory.c_str(), callback);
    if (environment == nullptr) {
      LogPrintf(kLogError, Log::FailureCategories(),
                "%s: KUPS library initialization failed to create the runtime environment.",
                kInitialize);
    } else {
      // Can still fail after the test above when another thread installs first; the environment
      // made here is then destroyed.
      ok = InstallRuntimeEnvironment(std::move(environment));
    }
  }
  if (!ok) {
    LogPrintf(kLogError, kLogDbg, "Failed to initialize Kups library.");
    char parent[kMaxPath];
    if (GetParentDirectory(directory.c_str(), parent, sizeof parent)) SignalSoftRepair(parent);
    return false;
  }
  // Comes after the installation, since calls on the provider look up the process's environment.
  RegisterFileProvider(&GetKupsFileProvider());
  return true;
}

}  // namespace Kest::KUPS::Reader

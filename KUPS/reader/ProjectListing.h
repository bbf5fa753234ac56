// The runtime reader's image of one installed project release: the release
// manifest read in place and checked, then one block holding hashed
// directory and file records, each file knowing where its bytes lie (an
// archive entry, a managed file or a loose deploy file). After creation the
// records are read without locks by any thread; the listing's lock guards
// only the open-file state of the location records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KUPS/reader/ByteStreams.h"

namespace Kest::KUPS::Reader {

class ProjectListing;
struct ListingDirectoryEntry;

struct ListingEntry {
  const char* name;               // into the block's strings
  ListingDirectoryEntry* parent;  // null for the root
};

struct ListingDirectoryEntry : ListingEntry {
  ListingDirectoryEntry* firstSubdirectory;  // null when there is none
  uint32_t subdirectoryCount;
  struct ListingFileEntry* firstFile;
  uint32_t fileCount;
};

enum class LocationKind : uint8_t { None, Archive, Managed, Deploy };

struct ListingFileEntry : ListingEntry {
  uint8_t md5[16];
  uint32_t version;
  uint32_t size;
  LocationKind kind;
  void* location;  // the ArchiveLocation or FileInfo of its kind
};

// An archived file: the shared data file, the entry, and the inflated blocks
// of a "ZLIB" entry while it is open.
struct ArchiveLocation {
  uint32_t references = 0;
  int fd = -1;                      // shared, open for the listing's life
  const char* dataPath = nullptr;   // into the block's strings
  uint32_t offset = 0;
  uint32_t tag = kTagNone;
  uint32_t entrySize = 0;
  UncompressedBlocks blocks;
};

// A managed or deploy file: open while referenced.
struct FileInfo {
  uint32_t references = 0;
  int fd = -1;
};

class ProjectListing {
 public:
  struct Bucket {
    ListingEntry** first;
    uint32_t count;
  };

  ~ProjectListing();
  ProjectListing(const ProjectListing&) = delete;
  ProjectListing& operator=(const ProjectListing&) = delete;

  // The record of a relative path ("/" or "\" between names, one leading
  // "/" accepted, letter case ignored); the root for "" when its name is
  // empty. Null when absent.
  const ListingEntry* Find(const char* path) const;
  // The record's relative path; false when it does not fit `size`.
  bool GetPath(const ListingEntry* record, char* buffer, size_t size) const;
  // The file record behind a record, or null for directories and strangers.
  const ListingFileEntry* AsFile(const ListingEntry* record) const;
  bool IsDirectory(const ListingEntry* record) const;

  // Adds a reference to a file's location, opening the file or inflating
  // the entry at the first one; false (logged) when that fails.
  bool Open(const ListingEntry* record);
  // Reads `count` bytes at `offset` of an open file. False (logged) for a
  // directory or a failed or incomplete read.
  bool Read(const ListingEntry* record, uint64_t offset, uint32_t count, uint32_t* bytesRead,
            void* buffer);
  void RemoveReference(const ListingEntry* record);

  // <project root>/releases/<release version>.
  std::string GetReleaseDirectory() const;
  const char* ProjectName() const { return mProjectName; }
  uint32_t ReleaseVersion() const { return mReleaseVersion; }
  const std::string& ProjectRoot() const { return mProjectRoot; }
  uint32_t DirectoryCount() const { return mDirectoryCount; }
  uint32_t FileCount() const { return mFileCount; }
  uint32_t BucketCount() const { return mBucketCount; }
  size_t BlockSize() const { return mBlockSize; }

  // <root>/projects/<name>; false (logged) when it does not fit.
  static bool GetProjectRoot(char* buffer, size_t size, const char* root, const char* name);
  // Kind 0: <project root>/filearchives/<file version>/<name>; 1:
  // .../managedfiles/<file version>/<name>; 2: .../releases/<release
  // version>/deploy/<name>. False (logged) when it does not fit or for any
  // other kind.
  static bool GetNakedFile(char* buffer, size_t size, int kind, const char* projectRoot,
                           uint32_t releaseVersion, uint32_t fileVersion, const char* name);

 private:
  friend class ReleaseManifest;
  ProjectListing() = default;

  bool OpenArchive(const ListingFileEntry* file, ArchiveLocation& archive);
  void LogFailure(const ListingFileEntry* file, const ArchiveLocation& archive);

  std::string mProjectRoot;
  std::unique_ptr<std::byte[]> mBlock;
  size_t mBlockSize = 0;
  std::mutex mLock;
  const char* mProjectName = "";
  uint32_t mReleaseVersion = 0;
  uint32_t mDirectoryCount = 0;
  uint32_t mFileCount = 0;
  uint32_t mBucketCount = 0;
  uint32_t mArchiveCount = 0;
  uint32_t mManagedCount = 0;
  uint32_t mDeployCount = 0;
  Bucket* mBuckets = nullptr;
  ListingDirectoryEntry* mDirectories = nullptr;
  ListingFileEntry* mFiles = nullptr;
  ArchiveLocation* mArchives = nullptr;
  FileInfo* mManaged = nullptr;
  FileInfo* mDeploy = nullptr;
};

// The release manifest as the runtime reader uses it: the whole file in one
// buffer, its tables read in place.
class ReleaseManifest {
 public:
  // Reads and checks the file; null (logged) when it is short, foreign or
  // invalid (indices outside their tables, no root, a directory or file
  // reached twice, an unsafe name).
  static std::unique_ptr<ReleaseManifest> LoadInternal(const char* path);
  // The listing of the release under the KUPS root; null (logged) when a
  // file cannot be located.
  std::unique_ptr<ProjectListing> CreateListing(const std::string& root);

  uint32_t DirectoryCount() const { return mDirectoryCount; }
  uint32_t FileCount() const { return mFileCount; }

 private:
  ReleaseManifest() = default;
  bool Lay();
  bool CheckTree();
  void SortEntries();
  const uint8_t* Directory(uint32_t i) const;
  const uint8_t* File(uint32_t i) const;
  const char* Name(uint32_t index) const;  // "" for 0xFFFFFFFF

  std::vector<uint8_t> mBuffer;
  size_t mDirectories = 0;  // offsets into the buffer
  size_t mFiles = 0;
  size_t mStrings = 0;      // the first string
  uint32_t mDirectoryCount = 0;
  uint32_t mFileCount = 0;
  std::vector<uint32_t> mStringOffsets;  // from mStrings
};

// Loads <release folder>/releasemanifest and builds its listing; a manifest
// that does not load is deleted with the release's "S_OK" (logged). Null on
// failure.
std::unique_ptr<ProjectListing> CreateListing(const std::string& root,
                                              const std::string& releaseFolder);

// One line of a failed entry's dump: 32 bytes as hexadecimal from column 0
// (three columns each) and as characters from column 98; 131 characters.
std::string FormatDumpLine(const uint8_t* bytes, size_t count);

}  // namespace Kest::KUPS::Reader

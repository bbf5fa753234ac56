/*
 * Implements buffered file streams, in-memory byte streams and an adapter that gives a byte stream
 * the item and line operations of Stream, followed by whole-file helpers that work on descriptors.
 * Both GetContents methods read from the current position into a zero-terminated block and keep
 * it, so later calls return the same text whatever was sought or written in between. Read and
 * write calls share one position per stream, and their order therefore decides what each one sees.
 * The descriptor helpers bypass the streams and go straight to the platform file system.
 */
#include "foundation/Stream.h"

#include "foundation/Memory.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace Kest {
namespace {

using Platform::GetFileSystem;

// The stdio buffer of a FileStream.
constexpr size_t kFileStreamBuffer = 64000;

// A zero-terminated block of size bytes from the program's allocator, or
// null when it cannot be allocated.
ContentsBlock AllocateContents(uint64_t size) {
  // One more byte is needed for the terminator. Refusing SIZE_MAX keeps size + 1 from wrapping to
  // 0, and a larger 64-bit size from being cut by the cast.
  if (size >= SIZE_MAX) return nullptr;
  ContentsBlock block(static_cast<char*>(AllocateMemory(static_cast<size_t>(size) + 1)));
  if (block) block.get()[size] = '\0';
  return block;
}

}  // namespace

void ContentsDeleter::operator()(char* block) const { FreeMemory(block); }

// ---- FileStream ----

std::unique_ptr<FileStream> FileStream::Open(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  FILE* file = GetFileSystem().OpenStdio(path, mode);
  if (!file) return nullptr;
  return std::make_unique<FileStream>(file, path);
}

FileStream::FileStream(FILE* file, std::string path) : file_(file), path_(std::move(path)) {
  if (!file_) return;
  // setvbuf has to precede every other operation on the file, so it comes before the size is
  // measured. The null buffer leaves the allocation to the C runtime.
  std::setvbuf(file_, nullptr, _IOFBF, kFileStreamBuffer);
  off_t start = ftello(file_);
  // The size is found by seeking to the end and then back to where the file stood, so a file
  // handed over in mid-use keeps its position. One that cannot seek, such as a pipe, keeps size 0.
  if (start >= 0 && fseeko(file_, 0, SEEK_END) == 0) {
    off_t end = ftello(file_);
    size_ = end > 0 ? end : 0;
    fseeko(file_, start, SEEK_SET);
  }
}

FileStream::~FileStream() {
  if (file_) std::fclose(file_);
}

const char* FileStream::GetContents() {
  if (contents_) return contents_.get();
  if (!file_) return nullptr;
  ContentsBlock block = AllocateContents(static_cast<uint64_t>(size_));
  if (!block) return nullptr;
  size_t got = std::fread(block.get(), 1, static_cast<size_t>(size_), file_);
  // The read can deliver fewer than size_ bytes, for instance when the position was not at the
  // start, so the text is ended again right after the last byte read.
  block.get()[got] = '\0';
  contents_ = std::move(block);
  return contents_.get();
}

int64_t FileStream::Tell() { return file_ ? ftello(file_) : -1; }

bool FileStream::Eof() { return file_ && std::feof(file_) != 0; }

int FileStream::Seek(int64_t offset, int origin) {
  // Indexed by the kSeek constants, so the order here must match their values 0, 1 and 2.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (!file_ || origin < 0 || origin > 2) return -1;
  return fseeko(file_, offset, kWhence[origin]);
}

char* FileStream::ReadLine(char* buffer, size_t size) {
  // fgets takes its size as an int, hence the upper limit.
  if (!file_ || !buffer || size == 0 || size > INT32_MAX) return nullptr;
  return std::fgets(buffer, static_cast<int>(size), file_);
}

size_t FileStream::Read(void* buffer, size_t itemSize, size_t itemCount) {
  if (!file_ || !buffer) return 0;
  return std::fread(buffer, itemSize, itemCount, file_);
}

size_t FileStream::Write(const void* data, size_t itemSize, size_t itemCount) {
  if (!file_ || !data) return 0;
  return std::fwrite(data, itemSize, itemCount, file_);
}

// ---- MemoryStream ----

MemoryStream::MemoryStream(const void* data, uint64_t size, bool owned)
    : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0), owned_(owned) {}

MemoryStream::~MemoryStream() {
  if (owned_) FreeMemory(const_cast<uint8_t*>(data_));
}

uint64_t MemoryStream::Read(void* destination, uint64_t count, int /*flag*/) {
  // position_ stays within 0..size_, so the subtraction cannot wrap. With size 10 and position 7,
  // a request for 5 bytes gives 3.
  uint64_t n = std::min(size_ - position_, count);
  if (n == 0 || !destination) return 0;
  std::memcpy(destination, data_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

uint64_t MemoryStream::Write(const void* /*source*/, uint64_t /*count*/, int /*flag*/) {
  return 0;
}

bool MemoryStream::Seek(uint64_t position) {
  if (position > size_) return false;
  position_ = position;
  return true;
}

// ---- RawStreamAdapter ----

RawStreamAdapter::RawStreamAdapter(std::string name, std::unique_ptr<RawStream> raw)
    : name_(std::move(name)), raw_(std::move(raw)) {}

int64_t RawStreamAdapter::GetSize() { return raw_ ? static_cast<int64_t>(raw_->Size()) : 0; }

int64_t RawStreamAdapter::Tell() { return raw_ ? static_cast<int64_t>(raw_->Tell()) : 0; }

bool RawStreamAdapter::Eof() { return !raw_ || raw_->Tell() >= raw_->Size(); }

int RawStreamAdapter::Seek(int64_t offset, int origin) {
  if (!raw_) return 1;
  int64_t base;
  switch (origin) {
    case kSeekStart: base = 0; break;
    case kSeekCurrent: base = static_cast<int64_t>(raw_->Tell()); break;
    case kSeekEnd: base = static_cast<int64_t>(raw_->Size()); break;
    default: return 1;
  }
  int64_t target = base + offset;
  // A negative target has to be refused before the cast, which would turn it into a huge unsigned
  // position. From the end of a 10-byte stream, offset -4 gives 6 and offset -11 is refused.
  if (target < 0) return 1;
  return raw_->Seek(static_cast<uint64_t>(target)) ? 0 : 1;
}

const char* RawStreamAdapter::GetContents() {
  if (contents_) return contents_.get();
  if (!raw_) return nullptr;
  uint64_t size = raw_->Size();
  ContentsBlock block = AllocateContents(size);
  if (!block) return nullptr;
  uint64_t got = raw_->Read(block.get(), size, 0);
  // The smaller value keeps the terminator inside the block even if a raw stream reports more
  // bytes than were requested.
  block.get()[std::min(got, size)] = '\0';
  contents_ = std::move(block);
  return contents_.get();
}

// Goes byte by byte and stops at a newline, a zero byte, the end of the data or a full buffer;
// what did not fit is left for the next call. "ab\r\ncd" gives "ab", then "cd". A blank line and
// the end of data both give an empty string, so callers need Eof to tell them apart.
char* RawStreamAdapter::ReadLine(char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  size_t stored = 0;
  while (raw_ && stored + 1 < size) {
    char c;
    if (raw_->Read(&c, 1, 0) != 1) break;
    if (c == '\0' || c == '\n') break;
    if (c == '\r') continue;
    buffer[stored++] = c;
  }
  buffer[stored] = '\0';
  return buffer;
}

size_t RawStreamAdapter::Read(void* buffer, size_t itemSize, size_t itemCount) {
  if (!raw_ || !buffer || itemSize == 0 || itemCount == 0) return 0;
  // Keeps the byte count, itemSize * itemCount, from overflowing.
  if (itemCount > SIZE_MAX / itemSize) return 0;
  uint64_t got = raw_->Read(buffer, static_cast<uint64_t>(itemSize) * itemCount, 0);
  // Only whole items are counted: 10 bytes read as 4-byte items return 2, although the position
  // has moved by 10.
  return static_cast<size_t>(got / itemSize);
}

size_t RawStreamAdapter::Write(const void* data, size_t itemSize, size_t itemCount) {
  if (!raw_ || itemSize == 0 || itemCount == 0 || itemCount > SIZE_MAX / itemSize) return 0;
  return static_cast<size_t>(raw_->Write(data, static_cast<uint64_t>(itemSize) * itemCount, 0));
}

// ---- whole files ----

void ReadStreamToVector(Stream* stream, std::vector<uint8_t>& bytes) {
  if (!stream) return;
  int64_t size = stream->GetSize();
  bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
  // The caller's position is not restored; the stream is left where the read ends.
  stream->Seek(0, kSeekStart);
  if (!bytes.empty()) stream->Read(bytes.data(), bytes.size(), 1);
}

namespace {

// Reads or writes exactly size bytes; false on a failure or a short count.
bool ReadFully(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = GetFileSystem().Read(fd, data, size);
    // One call may deliver only part of the request, so the loop continues with the rest. A count
    // of 0 here means the file ended early, which is a failure too.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = GetFileSystem().Write(fd, data, size);
    if (n <= 0) {
      // A write that accepts no bytes is given the disk-full error here; for a negative result the
      // last error is left untouched.
      if (n == 0) Platform::SetLastError(Platform::kErrorDiskFull);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> ReadWholeFile(const char* path) {
  std::vector<uint8_t> bytes;
  if (!path) return bytes;
  // An empty result can mean an empty file, a newly created one or a failure; the return value
  // does not distinguish them.
  int fd = GetFileSystem().Open(path, O_RDONLY | O_CREAT, 0666);
  if (fd < 0) return bytes;
  Platform::FileStatus st;
  if (GetFileSystem().StatHandle(fd, &st) && st.size > 0) {
    bytes.resize(static_cast<size_t>(st.size));
    if (!ReadFully(fd, bytes.data(), bytes.size())) bytes.clear();
  }
  GetFileSystem().Close(fd);
  return bytes;
}

bool WriteWholeFile(const char* path, const void* data, size_t size) {
  if (!path || (!data && size > 0)) return false;
  int fd = GetFileSystem().Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return false;
  bool ok = WriteFully(fd, static_cast<const uint8_t*>(data), size) && GetFileSystem().Sync(fd);
  // Close runs even after a failed write or sync so that the descriptor is released, and its own
  // failure also makes the result false.
  if (GetFileSystem().Close(fd) != 0) ok = false;
  return ok;
}

bool CreateEmptyFile(const char* path) {
  if (!path) return false;
  int fd = GetFileSystem().Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  return fd >= 0 && GetFileSystem().Close(fd) == 0;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) GetFileSystem().Close(fd_);
}

std::shared_ptr<FileHandle> HandleStream::Open(const char* path, uint32_t access,
                                               uint32_t /*share*/, uint32_t creation,
                                               uint32_t /*attributes*/) {
  if (!path) return nullptr;
  // Indexed by bit position in creation: kCreateAlways is bit 0 and maps to 2, kCreateNew is bit 1
  // and maps to 1. Combined bits OR these numbers, so those two together give 3, open existing. No
  // bits give 0, and kOpenAlways with kOpenExisting gives 7; both are rejected below.
  static constexpr int kDispositionValue[] = {2, 1, 4, 3, 5};
  int disposition = 0;
  for (int bit = 0; bit < 5; ++bit) {
    if (creation & (1u << bit)) disposition |= kDispositionValue[bit];
  }
  int flags;
  switch (disposition) {
    case 1: flags = O_CREAT | O_EXCL; break;   // create new
    case 2: flags = O_CREAT | O_TRUNC; break;  // create always
    case 3: flags = 0; break;                  // open existing
    case 4: flags = O_CREAT; break;            // open always
    case 5: flags = O_TRUNC; break;            // truncate existing
    default:
      Platform::SetLastError(Platform::kErrorInvalidParameter);
      return nullptr;
  }
  bool read = access & kRead;
  bool write = access & kWrite;
  // With neither access bit set the file is opened for reading.
  flags |= (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  int fd = GetFileSystem().Open(path, flags, 0666);
  if (fd < 0) return nullptr;
  return std::make_shared<FileHandle>(fd);
}

}  // namespace Kest

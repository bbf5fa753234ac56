// Streams: one interface over plain files, archive entries and memory.
//
// `Stream` is what callers read game data and configuration through;
// `FileStream` implements it over a C runtime file, `RawStreamAdapter` over a
// byte stream (`RawStream`) such as `MemoryStream`. Also the whole-file
// operations that work on file descriptors directly. A stream is used by one
// thread at a time; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Kest {

// A block from the program's allocator, freed with FreeMemory.
struct ContentsDeleter {
  void operator()(char* block) const;
};
using ContentsBlock = std::unique_ptr<char, ContentsDeleter>;

// Seek origins.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

class Stream {
 public:
  virtual ~Stream() = default;
  // The text the stream was opened with.
  virtual const char* GetPath() const = 0;
  // Size in bytes.
  virtual int64_t GetSize() = 0;
  virtual bool IsOpen() const = 0;
  // The content from the current position to the end followed by one zero
  // byte; read on the first call and cached (owned by the stream). Null when
  // nothing is open or the read fails.
  virtual const char* GetContents() = 0;
  virtual int64_t Tell() = 0;
  virtual bool Eof() = 0;
  // 0 on success, non-zero on failure.
  virtual int Seek(int64_t offset, int origin) = 0;
  // Reads one line into buffer (see the implementations).
  virtual char* ReadLine(char* buffer, size_t size) = 0;
  // Number of whole items read.
  virtual size_t Read(void* buffer, size_t itemSize, size_t itemCount) = 0;
  virtual size_t Write(const void* data, size_t itemSize, size_t itemCount) = 0;
};

// A stream over a C runtime file with a 64,000-byte buffer. The size is
// measured once when the file is opened. Eof is true only after a read met
// the end; ReadLine keeps the newline and returns null when nothing was read.
class FileStream final : public Stream {
 public:
  // Opens path with a C runtime mode ("rb", "wb", ...); null on failure.
  static std::unique_ptr<FileStream> Open(const char* path, const char* mode);
  // Takes ownership of an open file.
  FileStream(FILE* file, std::string path);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  const char* GetPath() const override { return path_.c_str(); }
  int64_t GetSize() override { return size_; }
  bool IsOpen() const override { return file_ != nullptr; }
  const char* GetContents() override;
  int64_t Tell() override;
  bool Eof() override;
  int Seek(int64_t offset, int origin) override;
  char* ReadLine(char* buffer, size_t size) override;
  size_t Read(void* buffer, size_t itemSize, size_t itemCount) override;
  size_t Write(const void* data, size_t itemSize, size_t itemCount) override;

 private:
  FILE* file_;                        // owned; null when nothing is open
  ContentsBlock contents_;  // cached by GetContents
  int64_t size_ = 0;                  // bytes, measured at open
  std::string path_;
};

// Byte streams with 64-bit positions.
class RawStream {
 public:
  virtual ~RawStream() = default;
  // Bytes read; flag is always 0.
  virtual uint64_t Read(void* destination, uint64_t count, int flag) = 0;
  virtual uint64_t Write(const void* source, uint64_t count, int flag) = 0;
  virtual void Flush() = 0;
  virtual uint64_t Tell() = 0;
  virtual bool Seek(uint64_t position) = 0;
  virtual uint64_t Size() = 0;
};

// A read-only byte stream over a block of memory. An owned block comes from
// the program's allocator (AllocateMemory) and is freed with the stream; a
// borrowed one must outlive it.
class MemoryStream final : public RawStream {
 public:
  MemoryStream(const void* data, uint64_t size, bool owned);
  ~MemoryStream() override;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  uint64_t Read(void* destination, uint64_t count, int flag) override;
  // Writes nothing and returns 0.
  uint64_t Write(const void* source, uint64_t count, int flag) override;
  void Flush() override {}
  uint64_t Tell() override { return position_; }
  // False beyond the end; the end itself is allowed.
  bool Seek(uint64_t position) override;
  uint64_t Size() override { return size_; }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;  // 0..size_
  bool owned_;
};

// A Stream over an owned RawStream. Eof is true when the position has
// reached the size; ReadLine drops CR and LF and always returns the buffer.
class RawStreamAdapter final : public Stream {
 public:
  RawStreamAdapter(std::string name, std::unique_ptr<RawStream> raw);

  const char* GetPath() const override { return name_.c_str(); }
  int64_t GetSize() override;
  bool IsOpen() const override { return raw_ != nullptr; }
  const char* GetContents() override;
  int64_t Tell() override;
  bool Eof() override;
  // 0 on success; 1 on failure or an unknown origin.
  int Seek(int64_t offset, int origin) override;
  char* ReadLine(char* buffer, size_t size) override;
  size_t Read(void* buffer, size_t itemSize, size_t itemCount) override;
  // Returns what the raw stream returns (bytes).
  size_t Write(const void* data, size_t itemSize, size_t itemCount) override;

 private:
  std::string name_;
  std::unique_ptr<RawStream> raw_;
  ContentsBlock contents_;  // cached by GetContents
};

// Reads a whole stream into bytes (nothing for a null stream): resized to
// the stream's size, sought to its start and read in one piece.
void ReadStreamToVector(Stream* stream, std::vector<uint8_t>& bytes);

// The whole content of a file; a missing file is created empty. Empty when
// the file cannot be opened or read in full.
std::vector<uint8_t> ReadWholeFile(const char* path);

// Creates or truncates the file, writes the bytes, flushes them to disk and
// closes it; true only when every step succeeded.
bool WriteWholeFile(const char* path, const void* data, size_t size);

// Creates or truncates a file.
bool CreateEmptyFile(const char* path);

// An open file descriptor closed by its last owner.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opening files with the Windows flag sets.
struct HandleStream {
  // Access bits.
  static constexpr uint32_t kRead = 0x1;
  static constexpr uint32_t kWrite = 0x2;
  // Creation bits (several OR their dispositions).
  static constexpr uint32_t kCreateAlways = 0x1;
  static constexpr uint32_t kCreateNew = 0x2;
  static constexpr uint32_t kOpenAlways = 0x4;
  static constexpr uint32_t kOpenExisting = 0x8;
  static constexpr uint32_t kTruncateExisting = 0x10;
  // Attribute bits.
  static constexpr uint32_t kNoBuffering = 0x1;
  static constexpr uint32_t kOverlapped = 0x2;
  static constexpr uint32_t kSequentialScan = 0x4;

  // Opens a file; empty on failure (the last error says why; 87 for a
  // disposition that is not 1 to 5). Sharing and attribute flags have no
  // counterpart here and are ignored.
  static std::shared_ptr<FileHandle> Open(const char* path, uint32_t access, uint32_t share,
                                          uint32_t creation, uint32_t attributes);
};

}  // namespace Kest

// A read-only view of a whole file: the stand-in for opening a file and
// mapping a view of it. Failures set the thread's last error (Win32Error.h)
// and say which step failed. One object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kest::Platform {

class ReadOnlyFileMapping {
 public:
  // The step a failure happened in.
  enum class Step { kNone, kOpen, kSize, kMap };

  ReadOnlyFileMapping() = default;
  ReadOnlyFileMapping(const ReadOnlyFileMapping&) = delete;
  ReadOnlyFileMapping& operator=(const ReadOnlyFileMapping&) = delete;
  ~ReadOnlyFileMapping() { Close(); }

  // Opens path read-only (O_CLOEXEC) and maps it; the descriptor is owned.
  bool Open(const char* path);
  // Maps an open descriptor, which stays the caller's.
  bool Map(int descriptor);
  void Close();

  // The file's bytes (null for an empty file) and their count.
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  // The descriptor the view was made from; -1 when none.
  int descriptor() const { return descriptor_; }
  Step failedStep() const { return failed_; }

  // Reads length bytes at offset through the descriptor (not the view).
  // False with the last error set when the read fails or comes up short
  // (kErrorHandleEof past the end of the file).
  bool ReadAt(uint64_t offset, void* buffer, size_t length) const;

 private:
  bool Fail(Step step);

  int descriptor_ = -1;
  bool ownsDescriptor_ = false;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  Step failed_ = Step::kNone;
};

}  // namespace Kest::Platform

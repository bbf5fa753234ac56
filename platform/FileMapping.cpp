/*
 * Maps a whole regular file read-only and reads from it by offset. Open obtains a descriptor and
 * passes it to Map. Failures of either go through Fail, which releases everything and still leaves
 * the error and the failed step readable.
 */
#include "platform/FileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Win32Error.h"

namespace Kest::Platform {

// The errno conversion comes first because the munmap and close calls in Close may change errno.
bool ReadOnlyFileMapping::Fail(Step step) {
  SetLastErrorFromErrno();
  failed_ = step;
  const uint32_t error = GetLastError();
  Close();
  SetLastError(error);
  // Close has just reset the step to kNone, so it is recorded again.
  failed_ = step;
  return false;
}

bool ReadOnlyFileMapping::Open(const char* path) {
  Close();
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return Fail(Step::kOpen);
  if (!Map(descriptor)) {
    const uint32_t error = GetLastError();
    const Step step = failed_;
    ::close(descriptor);
    SetLastError(error);
    failed_ = step;
    return false;
  }
  // Set only after Map, whose opening Close clears the flag.
  ownsDescriptor_ = true;
  return true;
}

bool ReadOnlyFileMapping::Map(int descriptor) {
  Close();
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return Fail(Step::kSize);
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return Fail(Step::kMap);
  }
  descriptor_ = descriptor;
  size_ = static_cast<uint64_t>(status.st_size);
  // mmap rejects a zero length. The descriptor stays recorded, so ReadAt still works and reports
  // end of file.
  if (size_ == 0) return true;  // nothing to map
  void* view = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (view == MAP_FAILED) {
    descriptor_ = -1;
    size_ = 0;
    return Fail(Step::kMap);
  }
  data_ = static_cast<const uint8_t*>(view);
  return true;
}

void ReadOnlyFileMapping::Close() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  if (ownsDescriptor_ && descriptor_ >= 0) ::close(descriptor_);
  data_ = nullptr;
  size_ = 0;
  descriptor_ = -1;
  ownsDescriptor_ = false;
  failed_ = Step::kNone;
}

bool ReadOnlyFileMapping::ReadAt(uint64_t offset, void* buffer, size_t length) const {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // pread leaves the file position alone, so a caller's own reads on a descriptor given to Map
    // are undisturbed.
    const ssize_t got = ::pread(descriptor_, out, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return false;
    }
    if (got == 0) {
      SetLastError(kErrorHandleEof);
      return false;
    }
    out += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace Kest::Platform

// An owned block of bytes and the name list of the archive writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kest::KUPS::Common {

// Owns a block of `size` bytes: a new one (contents undefined) when made
// without data, else the given block, which must come from new uint8_t[].
// File contents pass between the archive, managed-file and download code in
// it. One thread at a time.
class Buffer {
 public:
  explicit Buffer(size_t size, uint8_t* data = nullptr)
      : mData(data ? data : new uint8_t[size]), mSize(size) {}
  virtual ~Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  virtual uint8_t* Data() { return mData.get(); }
  virtual const uint8_t* Data() const { return mData.get(); }
  virtual size_t Size() const { return mSize; }

 private:
  std::unique_ptr<uint8_t[]> mData;
  size_t mSize;  // bytes
};

// The index of the first name equal to `name` (case counts); when there is
// none it is appended and its new index returned.
int FindOrAppendName(std::vector<std::string>& names, const std::string& name);

}  // namespace Kest::KUPS::Common

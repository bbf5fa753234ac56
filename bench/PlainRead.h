// The baseline of the /proc and /sys benchmarks: one open, read and close
// of a small file with plain calls.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

// Bytes read from the file's first `Size` bytes; 0 when it cannot be read.
template <size_t Size>
size_t PlainRead(const char* path) {
  char buffer[Size];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? size_t(n) : 0;
}

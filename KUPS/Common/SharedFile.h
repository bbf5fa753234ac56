// Opening repository files and reading their sizes. Any thread.
#pragma once

#include <cstdint>
#include <cstdio>

namespace Kest::KUPS {

namespace Reader {

// Opens a C stream that other processes may read and write at the same time
// (no sharing modes exist here); a "t" in the mode is dropped, as text mode
// means nothing here. 0 with the stream in *file; otherwise *file is null
// and the errno of the failure is returned after two lines are logged (the
// thread's last error, then the path, mode and errno text). A failure that
// left errno 0 returns 0; callers test the stream too.
int kups_fopen_s(FILE** file, const char* path, const char* mode);

// Opens a regular file for reading ("rb"). The open does not wait (a FIFO
// or device is refused unread), and anything but a regular file fails with
// EACCES. Null with errno and the last error set on failure; nothing logged.
FILE* OpenRegularFileForReading(const char* path);

}  // namespace Reader

namespace Common {

// The size of a regular file up to 0xFFFFFFFF bytes. False for a missing
// path or something other than a regular file (the last error tells), and
// for a larger file (last error 223, file too large): never a cut value.
bool GetFileSize32(const char* path, uint32_t* size);

}  // namespace Common
}  // namespace Kest::KUPS

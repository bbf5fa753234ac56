// A small program for bench/wad_read.sh, run as a process beside the
// reference tools:
//   wad_read_bench ARCHIVE PUBLIC_KEY_PEM PATH...
// Mounts the archive into a WAD file system registered after the default
// provider and reads each path whole through the file providers. Exits 0
// when every path was read.
#include <cstdio>
#include <memory>
#include <vector>

#include "Module/kPluginManager/WadFileSystem.h"
#include "foundation/FileProvider.h"
#include "foundation/Logger.h"

int main(int argc, char** argv) {
  using namespace Kest;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ARCHIVE PUBLIC_KEY_PEM PATH...\n", argv[0]);
    return 2;
  }
  SetMinimumLogLevel(kLogAlways + 1);
  RegisterFileProvider(&GetDefaultFileProvider());
  Client::WadFileSystem fileSystem;
  fileSystem.RegisterProvider();
  SetFileSystemReady(true);
  const Client::WadVerificationKey key = Client::LoadWadVerificationKey(argv[2]);
  if (!fileSystem.Mount(argv[1], Client::LogWadChunkCorruption, key)) return 2;
  std::vector<char> buffer;
  int failed = 0;
  for (int i = 3; i < argc; ++i) {
    std::unique_ptr<Stream> stream = OpenFileThroughProviders(argv[i], "rb");
    if (!stream) {
      ++failed;
      continue;
    }
    buffer.resize(static_cast<size_t>(stream->GetSize()));
    if (stream->Read(buffer.data(), 1, buffer.size()) != buffer.size()) ++failed;
  }
  ClearFileProviders();
  return failed == 0 ? 0 : 1;
}

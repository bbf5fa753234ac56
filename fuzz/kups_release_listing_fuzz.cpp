// A release listing from a download server: any bytes either parse into
// versions (as many as non-empty lines at most) or fail with code 1; every
// version read prints back as dotted text that parses to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (stream == nullptr) return 0;
  std::vector<uint32_t> versions;
  Kest::KUPS::Common::ErrorPtr failure = Kest::KUPS::Patching::ParseReleaseListing(stream, versions);
  std::fclose(stream);
  if (failure != nullptr && failure->code != 1) std::abort();
  size_t lines = 1;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (versions.size() > lines) std::abort();
  for (const uint32_t version : versions) {
    uint32_t again = 0;
    if (!Kest::KUPS::StringToVersion(Kest::KUPS::VersionToString(version).c_str(), &again) ||
        again != version)
      std::abort();
  }
  return 0;
}

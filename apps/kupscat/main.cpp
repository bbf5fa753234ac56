// kups-cat: starts the runtime reader over a release's deploy folder and
// writes files through the process's providers.
//
//   kups-cat --wd <working dir> [--env] [--ls <dir/pattern>] [--check <path>] [<path>...]
//
// The reader's provider comes first, the disk provider after it. --env prints
// the root, kind, name, version and deploy folder; --ls one line per entry
// ("name" or "name/" for a directory); --check the whole-file MD5 check of a
// path; each further path is written to standard output. Exit 0 when every
// step worked, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KUPS/Common/Version.h"
#include "KUPS/reader/KupsFileProvider.h"
#include "foundation/DirectoryListing.h"
#include "foundation/FileProvider.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kups-cat --wd <working dir> [--env] [--ls <dir/pattern>] "
               "[--check <path>] [<path>...]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Kest;
  using namespace Kest::KUPS::Reader;
  const char* workingDirectory = nullptr;
  bool env = false;
  std::vector<std::string> listings;
  std::vector<std::string> checks;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wd" && i + 1 < argc) {
      workingDirectory = argv[++i];
    } else if (arg == "--env") {
      env = true;
    } else if (arg == "--ls" && i + 1 < argc) {
      listings.push_back(argv[++i]);
    } else if (arg == "--check" && i + 1 < argc) {
      checks.push_back(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return Usage();
    } else {
      paths.push_back(arg);
    }
  }
  if (workingDirectory == nullptr) return Usage();
  SoftRepairCallback callback = nullptr;
  if (!InitializeKupsLibrary("KestClient", 0, 0, &callback, workingDirectory)) return 1;
  RegisterFileProvider(&GetDefaultFileProvider());
  SetFileSystemReady(true);
  int status = 0;
  if (env) {
    const RuntimeEnvironment* environment = GetRuntimeEnvironment();
    std::printf("root=%s\nkind=%s\nname=%s\nversion=%s\ndeploy=%s\n", environment->mRoot.c_str(),
                environment->mIsSolution ? "solution" : "project", environment->mName.c_str(),
                Kest::KUPS::VersionToString(environment->mVersion).c_str(),
                environment->mDeployFolder.c_str());
  }
  for (const std::string& pattern : listings) {
    auto listing = ListDirectory(pattern.c_str(), 0);
    if (!listing || !listing->IsValid()) {
      status = 1;
      continue;
    }
    for (; listing->IsValid(); listing->Next())
      std::printf("%s%s\n", listing->GetName(), listing->IsDirectory() ? "/" : "");
  }
  for (const std::string& path : checks) {
    if (!ReadFileThroughProvider(path.c_str())) status = 1;
  }
  std::vector<char> buffer(1 << 20);
  for (const std::string& path : paths) {
    auto stream = OpenFileThroughProviders(path.c_str(), "rb");
    if (!stream) {
      std::fprintf(stderr, "kups-cat: cannot open %s\n", path.c_str());
      status = 1;
      continue;
    }
    for (int64_t left = stream->GetSize(); left > 0;) {
      const size_t got = stream->Read(buffer.data(), 1, buffer.size());
      if (got == 0 || std::fwrite(buffer.data(), 1, got, stdout) != got) {
        status = 1;
        break;
      }
      left -= static_cast<int64_t>(got);
    }
  }
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}

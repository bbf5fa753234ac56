#include "kClient/ux/UxFileValidation.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/reader/KupsFileProvider.h"
#include "KUPS/reader/RuntimeEnvironment.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using KUPS::Reader::RuntimeEnvironment;

constexpr const char* kRelease = "KUPS/projects/vantor/releases/0.0.0.1";

// A legacy release holding the UX files, some loose in its deploy folder,
// some in its archive (stored and compressed) and one managed; the check
// reads them through that release's reader and records every path it was
// asked for.
class UxFileValidationTest : public ::testing::Test {
 protected:
  // `bigSize` > 0 makes "VantorClientUx.exe" that large; `left` is not
  // listed in the release.
  void Build(size_t bigSize = 0, const std::string& left = "") {
    std::string files;
    for (const char* path : kUxFiles) {
      if (path == left) continue;
      const std::string name = path;
      std::string entry = "{\"path\":\"" + name + "\"";
      if (name == "VantorClientUx.exe" && bigSize > 0) {
        entry += ",\"size\":" + std::to_string(bigSize);
      } else {
        entry += ",\"size\":" + std::to_string(3000 + files.size());
      }
      if (name == "icudtl.dat" || name == "libEGL.dll") entry += ",\"kind\":\"none\"";
      if (name == "libGLESv2.dll") entry += ",\"kind\":\"zlib\"";
      if (name == "cef_extensions.pak") entry += ",\"kind\":\"managed\"";
      files += (files.empty() ? "" : ",") + entry + "}";
    }
    ASSERT_TRUE(KUPS::TestSupport::BuildTree(
        dir_.MakeDir("KUPS"),
        R"({"project":"vantor","version":"0.0.0.1","files":[)" + files + "]}"));
  }
  std::string Deployed(const std::string& path) const {
    return dir_ / (std::string(kRelease) + "/deploy/" + path);
  }
  // Starts the release's reader.
  void Serve() {
    environment_ = RuntimeEnvironment::Create(
        (dir_ / (std::string(kRelease) + "/deploy")).c_str(), nullptr);
    ASSERT_NE(environment_, nullptr);
  }
  bool Check() {
    opened_.clear();
    if (environment_ == nullptr) Serve();
    if (environment_ == nullptr) return false;
    return ValidateUxFiles([&](const char* path) {
      opened_.push_back(path);
      return KUPS::Reader::ReadFileThroughProviderIn(*environment_, path);
    });
  }
  // The first `count` UX files.
  static std::vector<std::string> First(size_t count) {
    return std::vector<std::string>(kUxFiles.begin(), kUxFiles.begin() + count);
  }

  TestSupport::TempDir dir_;
  CapturedLog log_;
  std::unique_ptr<RuntimeEnvironment> environment_;
  std::vector<std::string> opened_;
};

TEST_F(UxFileValidationTest, IntactFilesPass) {
  Build();
  EXPECT_TRUE(Check());
  EXPECT_EQ(opened_, First(14));
}

// The first bad file ends the check: later files are never opened.
TEST_F(UxFileValidationTest, FirstBadFileEndsTheCheck) {
  enum Damage { kByteChanged, kDeletedWhileServed, kUnlisted, kNotInRelease };
  struct Case {
    const char* name;
    const char* file;
    Damage damage;
    size_t opened;
  };
  const Case cases[] = {
      {"one byte changed", "cef.pak", kByteChanged, 3},
      {"the first file changed", "VantorClientUx.exe", kByteChanged, 1},
      {"deleted while served", "d3dcompiler_47.dll", kDeletedWhileServed, 8},
      {"on disk but not listed: no digest", "natives_blob.bin", kUnlisted, 14},
      {"missing from the release", "locales/en-US.pak", kNotInRelease, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment_.reset();
    fs::remove_all(dir_ / "KUPS");
    const bool listed = c.damage == kByteChanged || c.damage == kDeletedWhileServed;
    Build(0, listed ? "" : c.file);
    Serve();
    if (c.damage == kByteChanged) {
      std::fstream file(Deployed(c.file), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(1234);
      file.put('\x7f');
    } else if (c.damage == kDeletedWhileServed) {
      ASSERT_TRUE(fs::remove(Deployed(c.file)));
    } else if (c.damage == kUnlisted) {
      dir_.Write(std::string(kRelease) + "/deploy/" + c.file, "unlisted");
    }
    EXPECT_FALSE(Check());
    EXPECT_EQ(opened_, First(c.opened));
  }
}

// Kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// A 100 MiB file is read piece by piece: the peak resident size hardly
// moves.
TEST_F(UxFileValidationTest, LargeFileKeepsMemoryFlat) {
  Build(100u << 20);
  ASSERT_EQ(fs::file_size(Deployed("VantorClientUx.exe")), 100u << 20);
  // Writing 5 resets the peak to the present size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKiB("VmRSS");
  EXPECT_TRUE(Check());
  const long peak = StatusKiB("VmHWM");
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 16 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

}  // namespace
}  // namespace Kest::Client

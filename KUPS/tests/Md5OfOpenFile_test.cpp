/*
 * Checks the MD5 computation that reads from an already open stream. It must agree with the
 * overload that opens the path itself, whatever the stream's position, and must return an error
 * for a folder or a cancelled token. A null result means success in both overloads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "KUPS/Common/MD5Helper.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Common {
namespace {

using MD5Helper::Md5Bytes;

TEST(Md5OfOpenFileTest, DigestsTheWholeFileFromItsStart) {
  Kest::TestSupport::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 251);
  // With the empty body the fgetc below hits end of file, which must not change the digest either.
  for (const std::string& body : {std::string(), bytes}) {
    const std::string path = dir.Write("f", body);
    Md5Bytes byPath{};
    ASSERT_EQ(MD5Helper::ComputeMD5(path.c_str(), byPath, nullptr), nullptr);
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ScopedFileClose close(&file);
    std::fgetc(file);  // a stream already read from is digested from its start
    Md5Bytes byHandle{};
    ASSERT_EQ(MD5Helper::ComputeMD5(file, path.c_str(), byHandle, nullptr), nullptr);
    EXPECT_EQ(byHandle, byPath) << body.size();
  }
}

TEST(Md5OfOpenFileTest, RefusesFoldersAndHonoursCancellation) {
  Kest::TestSupport::TempDir dir;
  // On Linux a folder opens for reading without error, so the refusal has to come from ComputeMD5.
  FILE* folder = std::fopen(dir.path().c_str(), "rb");
  ASSERT_NE(folder, nullptr);
  ScopedFileClose closeFolder(&folder);
  Md5Bytes digest{};
  auto error = MD5Helper::ComputeMD5(folder, dir.path().c_str(), digest, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed retrieving the file size: " + dir.path()),
            std::string::npos);

  const std::string path = dir.Write("f", std::string(100000, 'x'));
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ScopedFileClose close(&file);
  CancellationToken token;
  token.Cancel();
  error = MD5Helper::ComputeMD5(file, path.c_str(), digest, &token);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::Cancelled));
}

}  // namespace
}  // namespace Kest::KUPS::Common

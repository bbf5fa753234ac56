/*
 * Drives the elevation decision with a folder that either accepts or refuses new files, and with a
 * prompt answer taken from the KEST_ELEVATION environment variable. The fixture's Elevate() sets
 * the answer, puts a ReadOnlyFolder in place and makes the call. The tests then compare the
 * outcome, the error chain, the recorded requests and the log. Requests are kept outside the
 * fixture, so they are cleared before each test.
 */
#include "kClient/process/ElevatePrivileges.h"

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/Elevation.h"

namespace Kest::Client {
namespace {

// Refuses to create files in one folder, as a root the user cannot write.
class ReadOnlyFolder : public TestSupport::FailingFileSystem {
 public:
  explicit ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {}
  int Open(const char* path, int flags, mode_t mode) override {
    // Only opens that may create a file are refused, and only when the path starts with the
    // folder. Plain reads there still reach the real file system.
    if ((flags & O_CREAT) != 0 && std::string(path).rfind(folder_, 0) == 0) {
      Platform::SetLastErrorFromErrno(EACCES);
      return -1;
    }
    return FileSystem::Open(path, flags, mode);
  }

 private:
  std::string folder_;
};

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override { Platform::ClearRecordedElevationRequests(); }
  void TearDown() override { unsetenv("KEST_ELEVATION"); }

  ElevationResult Elevate(const char* answer) {
    if (answer != nullptr) setenv("KEST_ELEVATION", answer, 1);
    ReadOnlyFolder readOnly(dir_.path());
    return ElevatePrivilegesIfNecessary(dir_.path(), "/the/cwd", arguments_);
  }

  // Both the probed folder and the one ReadOnlyFolder refuses, so the two paths must stay equal
  // for the refusal to take effect.
  TestSupport::TempDir dir_;
  CapturedLog log_;
  std::vector<std::string> arguments_ = {"--a=1", "two words", "--headless"};
};

TEST_F(ElevationTest, WritableRootNeverAsks) {
  const ElevationResult result = ElevatePrivilegesIfNecessary(dir_.path(), "/cwd", arguments_);
  EXPECT_EQ(result.outcome, ElevationOutcome::kWritable);
  EXPECT_EQ(result.error, nullptr);
  EXPECT_TRUE(Platform::RecordedElevationRequests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));  // the probe is gone
}

TEST_F(ElevationTest, PromptAnswers) {
  struct Case {
    const char* answer;
    ElevationOutcome outcome;
  };
  const Case cases[] = {
      {"accept", ElevationOutcome::kElevatedCopyStarted},
      {"decline", ElevationOutcome::kDeclined},
      {nullptr, ElevationOutcome::kDeclined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "unset");
    const ElevationResult result = Elevate(c.answer);
    EXPECT_EQ(result.error, nullptr);
    EXPECT_EQ(result.outcome, c.outcome);
  }
}

TEST_F(ElevationTest, ArgumentsAreJoinedUnquotedWithATrailingBlank) {
  Elevate("accept");
  const auto requests = Platform::RecordedElevationRequests();
  ASSERT_EQ(requests.size(), 1u);
  // Each argument is followed by one blank, even the last. "two words" gets no quotes, so its
  // boundary is lost in the joined text.
  EXPECT_EQ(requests[0].parameters, "--a=1 two words --headless ");
  EXPECT_FALSE(requests[0].imagePath.empty());
  arguments_.clear();
  // Requests pile up across calls. Without this, index 0 below would still be the first request.
  Platform::ClearRecordedElevationRequests();
  Elevate("accept");
  EXPECT_EQ(Platform::RecordedElevationRequests().at(0).parameters, "");
}

TEST_F(ElevationTest, FailedStartIsAChainedError) {
  const ElevationResult result = Elevate("fail");
  ASSERT_NE(result.error, nullptr);
  // The text names the "/the/cwd" argument, not the folder that was probed. The inner error
  // follows, indented, under "Caused by:".
  EXPECT_EQ(ErrorChainText(*result.error),
            "Kest::Client::ElevatePrivilegesIfNecessary: kClient/Windows/ElevatePrivileges(87): "
            "Couldn't write to the working directory (\"/the/cwd\"), and failed to elevate "
            "privileges.\n"
            "Caused by:\n"
            "  Kest::Client::`anonymous-namespace'::ElevatePrivileges: "
            "kClient/Windows/ElevatePrivileges(66): Failed to create process (error 2).\n");
  EXPECT_EQ(result.error->Location(), "kClient/Windows/ElevatePrivileges|87");
  CapturedLog::Line line;
  // The inner failure is also logged by itself, besides being returned in the chain.
  ASSERT_TRUE(log_.Find("Failed to create process (error 2).", &line));
  EXPECT_EQ(line.level, kLogError);
}

}  // namespace
}  // namespace Kest::Client

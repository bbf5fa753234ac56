/*
 * Tests the crash report, from the text blocks that make it up to the file that
 * WriteCrashReportLog leaves in the current directory. The fixture moves into a fresh folder for
 * each test, and its Write and Read helpers turn an exception record into a path and then into
 * text. LineAfter picks single values out of that text. Current directory, environment and
 * descriptor limit belong to the whole process, so a test that changes one puts it back, or does
 * the change in a forked child.
 */
#include "services/CrashReportLog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/tests/FilesTestSupport.h"
#include "platform/MemoryStatus.h"
#include "platform/tests/SystemSourceTestSupport.h"
#include "services/OsVersion.h"

namespace Kest {
namespace {

using TestSupport::CommandOutput;
using TestSupport::TempDir;

// Runs in a fresh folder as the current directory; restores the old one.
class CrashReportLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareCrashReportLog();
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the process has left the folder by then.
  void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

  std::string Write(const Platform::ExceptionRecord* record) {
    char path[4096];
    WriteCrashReportLog(record, path, sizeof path);
    return path;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  char previous_[4096] = {};
};

// Both parameters are filled in whatever count says, so a record can carry an access kind that its
// count does not cover. Access 0 is a read and 1 a write.
Platform::ExceptionRecord Record(uint32_t code, uint32_t count, uint64_t access = 0,
                                 uint64_t address = 0) {
  Platform::ExceptionRecord record;
  record.code = code;
  record.parameterCount = count;
  record.parameters[0] = access;
  record.parameters[1] = address;
  return record;
}

TEST_F(CrashReportLogTest, HeadLinesByRecord) {
  char base[256];
  GetExecutableBaseName(base, sizeof base);
  EXPECT_STREQ(base, "services_tests");
  const std::string caused = std::string(base) + " caused ";
  // The access line needs the access violation code and two parameters: "one parameter" and
  // "stack" each lack one of these and go straight on to User Information. Addresses are padded to
  // eight hex digits, so 0x10 prints as 00000010, while a longer one keeps all its digits. Each
  // head is only the start of the expected text.
  struct Case {
    const char* name;
    Platform::ExceptionRecord record;
    std::string head;
  } cases[] = {
      {"read", Record(0xC0000005u, 2, 0, 0x10),
       caused + "ACCESS_VIOLATION in module " + base +
           "\n\nRead from location 00000010 caused an access violation.\n\nUser Information:\n"},
      {"write", Record(0xC0000005u, 2, 1, 0x7f0012345678ull),
       caused + "ACCESS_VIOLATION in module " + base +
           "\n\nWrite to location 7f0012345678 caused an access violation.\n\n"},
      {"one parameter", Record(0xC0000005u, 1, 1), caused + "ACCESS_VIOLATION in module " + base + "\n\nUser Information:\n"},
      {"language exception", Record(0xE06D7363u, 0), caused + "UNKNOWN_ERROR in module " + base + "\n\nUser"},
      {"breakpoint", Record(0x80000003u, 0), caused + "BREAKPOINT in module " + base + "\n\nUser"},
      {"stack", Record(0xC00000FDu, 2, 1, 0x10), caused + "STACK_OVERFLOW in module " + base + "\n\nUser"},
  };
  const std::regex name("^" + dir_.path() + "/\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d_services_tests\\.log$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(&c.record);
    EXPECT_TRUE(std::regex_match(path, name)) << path;
    const std::string text = Read(path);
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << text.substr(0, 300);
    // File names are exact to the second only, so cases that run within one second share a name.
    // Removing the file lets the next case start without it.
    std::filesystem::remove(path);
  }
}

TEST_F(CrashReportLogTest, NoRecordNoFile) {
  // The old content must be cleared, or a caller would take it for the path of a report.
  char path[64] = "stale";
  WriteCrashReportLog(nullptr, path, sizeof path);
  EXPECT_STREQ(path, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The value after `label` on its line, or "" when the label is absent.
std::string LineAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  // The marker differs from the empty string that a label at the very end of its line gives, so a
  // check for "" also proves that the label is there.
  if (at == std::string::npos) return "<absent>";
  const size_t start = at + label.size();
  // On a last line without a line break, find gives npos and the length is still large enough for
  // substr to take the rest.
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(CrashReportLogTest, BlocksDescribeUserSystemAndProcess) {
  setenv("USERNAME", "tester", 1);
  const Platform::ExceptionRecord record = Record(0xC0000005u, 2, 0, 0x10);
  const std::string text = Read(Write(&record));
  unsetenv("USERNAME");

  EXPECT_EQ(LineAfter(text, "    User Name: "), "tester");
  std::string platform, version, servicePack, edition;
  ASSERT_TRUE(GetOsPlatformName(&platform, &version, &servicePack, &edition));
  EXPECT_NE(text.find("\nOS Info:\n    Linux " + version + " " + servicePack + " " + edition + "\n"),
            std::string::npos);
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_NE(text.find("\n    " + std::to_string(processors) + " processor(s), type 8664.\n"),
            std::string::npos);
  Platform::MemoryStatus status{};
  ASSERT_TRUE(Platform::GlobalMemoryStatus(&status));
  // The label is the whole line, so the empty result means that nothing follows it.
  EXPECT_EQ(LineAfter(text, "\n    "  + std::to_string(status.totalPhysical >> 20) + "M total physical memory."), "");

  // free + reserved + committed spans the user address space.
  const auto mib = [&](const std::string& label) { return std::stoull(LineAfter(text, label)); };
  // Asks for a field at least four characters wide after the indent, so a two-digit figure has two
  // more spaces before it.
  const std::regex padded("\n    [ 0-9]{3,}[0-9]M commited\\.\n");
  EXPECT_TRUE(std::regex_search(text, padded));
  const uint64_t sum = mib("Process Memory:\n    ") + mib("M free.\n    ") + mib("M reserved.\n    ");
  // The three figures are whole MiB, so rounding alone can move the sum by up to 3.
  EXPECT_NEAR(double(sum), double(Platform::kUserAddressSpaceTop >> 20), 4.0);
  EXPECT_NE(text.find("    PageFaultCount: "), std::string::npos);
  EXPECT_NE(text.find("    PrivateUsage: "), std::string::npos);

  EXPECT_NE(text.find("Process Info:\n    HandleCount: "), std::string::npos);
  EXPECT_GT(std::stoul(LineAfter(text, "    ThreadCount: ")), 0u);
  // The four spaces in the second label keep it from matching inside TotalHandleCount.
  EXPECT_GT(std::stoull(LineAfter(text, "    TotalHandleCount: ")),
            std::stoull(LineAfter(text, "    HandleCount: ")));
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST_F(CrashReportLogTest, HandleCountFollowsOpenDescriptors) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // A process may raise its soft limit up to the hard one without privilege. 10100 leaves room for
  // the 10000 descriptors below and those already open.
  if (limit.rlim_cur < 10100) {
    limit.rlim_cur = std::min<rlim_t>(10100, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  char before[1024];
  CrashText first(before, sizeof before);
  FormatProcessInfo(first);
  const unsigned long open0 = std::stoul(LineAfter(first.c_str(), "HandleCount: "));
  std::vector<int> opened;
  for (int i = 0; i < 10000; ++i) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A lower hard limit ends the loop early; the check then uses the number really opened.
    if (fd < 0) break;
    opened.push_back(fd);
  }
  char after[1024];
  CrashText second(after, sizeof after);
  FormatProcessInfo(second);
  // The match is exact, so descriptors held open while counting must weigh the same in both
  // readings.
  EXPECT_EQ(std::stoul(LineAfter(second.c_str(), "HandleCount: ")), open0 + opened.size());
  for (int fd : opened) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(CrashReportLogTest, LongAndMissingInputs) {
  // A 2,000-byte user name of two-byte characters: the line stops short of
  // 1024 bytes, on a character boundary, and keeps its line break.
  std::string longName;
  for (int i = 0; i < 1000; ++i) longName += "\xc3\xa9";
  setenv("USERNAME", longName.c_str(), 1);
  char buffer[4096];
  CrashText text(buffer, sizeof buffer);
  FormatUserInformation(text);
  unsetenv("USERNAME");
  const std::string user = LineAfter(text.c_str(), "    User Name: ");
  EXPECT_NE(std::string(text.c_str()).find("\n    Computer Name: "), std::string::npos);
  // The 16 are the 15 bytes of the label and the line break. The two bounds leave 1005 to 1007
  // bytes for the name, and as each character takes two bytes, only 1006 passes, which is 503
  // whole characters.
  EXPECT_LE(user.size() + 16, 1023u);
  EXPECT_GT(user.size() + 16, 1020u);
  EXPECT_EQ(user.size() % 2, 0u);

  // Without USERNAME and USER the line ends after the label.
  const char* savedUser = getenv("USER");
  // Copied, because the pointer from getenv need not stay valid once the environment changes.
  const std::string keep = savedUser ? savedUser : "";
  unsetenv("USER");
  CrashText bare(buffer, sizeof buffer);
  FormatUserInformation(bare);
  if (!keep.empty()) setenv("USER", keep.c_str(), 1);
  EXPECT_NE(std::string(bare.c_str()).find("    User Name: \n"), std::string::npos);

  // A text buffer too small stops at its capacity.
  char small[8];
  CrashText tiny(small, sizeof small);
  tiny.Append("%s", "Process Info:\n");
  // Seven characters and the terminator fill the eight bytes.
  EXPECT_STREQ(small, "Process");

  // A deleted current directory: the bare file name.
  TempDir gone;
  ASSERT_EQ(chdir(gone.path().c_str()), 0);
  std::filesystem::remove(gone.path());
  const Platform::ExceptionRecord record = Record(0xC0000094u, 0);
  char path[4096];
  WriteCrashReportLog(&record, path, sizeof path);
  EXPECT_EQ(std::string(path).find('/'), std::string::npos) << path;
  EXPECT_NE(std::string(path).find("_services_tests.log"), std::string::npos);
  // Leaves the deleted folder before gone is destroyed at the end of the test.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

TEST_F(CrashReportLogTest, RootDirectoryAsNobodyGivesOneSlashAndNoFile) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    // The group goes first, since after setuid the child may no longer change it. Exit status 2
    // tells the parent to skip the test.
    if (chdir("/") != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const Platform::ExceptionRecord record = Record(0x80000003u, 0);
    char path[4096];
    WriteCrashReportLog(&record, path, sizeof path);
    const ssize_t n = write(pipeFds[1], path, strlen(path));
    _exit(n > 0 ? 0 : 3);
  }
  // With its own write end closed, the parent's read returns 0 if the child ends without writing,
  // instead of waiting for ever.
  close(pipeFds[1]);
  char path[4096] = {};
  const ssize_t n = read(pipeFds[0], path, sizeof path - 1);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Checked before n, because a child that could not change user has sent nothing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become nobody";
  ASSERT_GT(n, 0);
  EXPECT_EQ(path[0], '/');
  EXPECT_NE(path[1], '/');
  // The path is still reported although nobody may not create a file in the root directory.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CrashReportLogNames, BaseNames) {
  // Only the last dot of the last path component cuts: kest.crash.probe loses .probe, while the
  // dot in the folder k.d does not count. A name whose only dot comes first becomes empty.
  const struct {
    const char* path;
    const char* base;
  } cases[] = {
      {"/opt/kest/kest-host", "kest-host"},   {"/opt/kest/kest.crash.probe", "kest.crash"},
      {"/opt/k.d/host", "host"},             {"/opt/kest/.hidden", ""},
      {"plain.exe", "plain"},                {"/", ""},
  };
  for (const auto& c : cases) {
    char out[256];
    BaseNameOfPath(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.base) << c.path;
  }
  char tiny[4];
  BaseNameOfPath("/x/abcdef", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "abc");
}

TEST(CrashReportLogNames, ExceptionCodes) {
  EXPECT_STREQ(GetExceptionCodeName(0x80000001u), "GUARD_PAGE");
  EXPECT_STREQ(GetExceptionCodeName(0xC0000006u), "IN_PAGE_ERROR");
  EXPECT_STREQ(GetExceptionCodeName(0xC0000096u), "PRIV_INSTRUCTION");
  EXPECT_STREQ(GetExceptionCodeName(0xC0000092u), "FLT_STACK_CHECK");
  EXPECT_STREQ(GetExceptionCodeName(0), "UNKNOWN_ERROR");
  EXPECT_EQ(ProcessMemoryText().rfind("Process Memory:\n", 0), 0u);
  EXPECT_EQ(ProcessInfoText().rfind("Process Info:\n    HandleCount: ", 0), 0u);
}

}  // namespace
}  // namespace Kest

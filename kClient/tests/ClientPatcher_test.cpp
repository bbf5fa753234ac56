// The client patcher's own steps: the install root rule, the patcher
// headers, the self-update file system, the removal of update bundles and
// the published release information (against nginx).
#include "kClient/update/ClientPatcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/update/ClientPatcherFileSystem.h"
#include "kClient/update/PatcherOperationTelemetry.h"
#include "kClient/update/RepairUI.h"
#include "patcher/base/FailureCode.h"
#include "patcher/download/tests/NginxCdn.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/YamlReader.h"
#include "services/tests/TelemetryDoubles.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using TelemetryTesting::MemoryInstallSettings;

// Captures every line from Okay up, the level the host logs at.
class VerboseLog : public CapturedLog {
 public:
  // The old minimum is read in the initializer, before the body lowers it, so the destructor can
  // put it back. Two logs alive in one test unwind in reverse order, which leaves the level where
  // it started.
  VerboseLog() : previous_(GetMinimumLogLevel()) { SetMinimumLogLevel(kLogOkay); }
  ~VerboseLog() override { SetMinimumLogLevel(previous_); }

 private:
  int32_t previous_;
};

// The same sixteen bytes, 0 to 15, stand as an array in EncryptHeader. Change both together, or
// the encrypted values no longer decrypt to their plain text.
constexpr const char* kHeaderKey = "000102030405060708090a0b0c0d0e0f";

// A file that cannot be opened reads as an empty string rather than as an error, so tests that
// care whether a file exists ask fs::exists or Names as well.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes can be read back as
  // soon as the function returns. An existing file is truncated first.
  std::ofstream(path, std::ios::binary) << bytes;
}

// base64 of the AES-128-CTR ciphertext (all-zero IV) of `plain` under
// kHeaderKey, as the settings store a header value.
std::string EncryptHeader(const std::string& plain) {
  const unsigned char key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const unsigned char iv[16] = {};
  // CTR mode is a stream mode: the ciphertext is as long as the plain text, with no padding, so
  // this buffer is large enough and the single update call produces every byte.
  std::string out(plain.size(), '\0');
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_EncryptInit_ex(cipher, EVP_aes_128_ctr(), nullptr, key, iv);
  EVP_EncryptUpdate(cipher, reinterpret_cast<unsigned char*>(out.data()), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(cipher);
  return Base64Encode(out);
}

BindingProperty Yaml(const std::string& text) {
  BindingResult parsed = ParseYaml(text);
  // A parse error marks the test as failed but does not stop it; the caller still gets whatever
  // value the parser left.
  EXPECT_TRUE(parsed.Succeeded()) << text;
  return parsed.value;
}

class ClientInstallRootTest : public ::testing::Test {
 protected:
  // Creates the folder and returns its absolute path, so a table of cases can build its folders
  // while it is being initialised.
  std::string Make(const std::string& relative) {
    const fs::path path = fs::path(folder_.Path()) / relative;
    fs::create_directories(path);
    return path.string();
  }
  Testing::ScratchFolder folder_;
};

TEST_F(ClientInstallRootTest, ConfigOrADeployFolderSixLevelsBelow) {
  const std::string base = folder_.Path();
  fs::create_directories(base + "/with/Config");
  WriteAll(base + "/file-config/Config", "");
  struct Case {
    const char* name;
    std::string workingDirectory;
    std::string expected;  // empty: the failure
  };
  // For the deploy case, the parents of root/KUPS/s/x/releases/1.0/deploy are 1.0, releases, x, s,
  // KUPS and root. The sixth is the install root, and the fifth must be named exactly KUPS: both
  // "other" and "KUPSX" in that place fail. The first three cases have a Config entry, which may
  // be a folder or a plain file.
  const Case cases[] = {
      {"Config folder", Make("with"), base + "/with"},
      {"Config file", Make("file-config"), base + "/file-config"},
      {"trailing slash", Make("with") + "/", base + "/with"},
      {"deploy folder", Make("root/KUPS/s/x/releases/1.0/deploy"), base + "/root"},
      {"six levels up outside KUPS", Make("root/other/s/x/releases/1.0/deploy"), ""},
      {"a sibling whose name starts with KUPS", Make("root/KUPSX/s/x/releases/1.0/deploy"), ""},
      {"too shallow for six levels", Make("root/KUPS/a"), ""},
      {"no Config anywhere", Make("a/b"), ""},
      {"the file system root", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = DetermineInstallRoot(c.workingDirectory);
    if (c.expected.empty()) {
      ASSERT_TRUE(root.IsFailure()) << root.GetValue();
      // The message repeats the working directory exactly as it was passed in.
      EXPECT_EQ(std::string(root.GetFailure().GetMessage()),
                "Cannot determine install root from " + c.workingDirectory);
    } else {
      ASSERT_FALSE(root.IsFailure()) << root.GetFailure().GetMessage();
      EXPECT_EQ(root.GetValue(), c.expected);
    }
  }
}

TEST(ClientPatcherHeadersTest, DecryptsEachValueAndSkipsWhatDoesNotDecode) {
  // 46 bytes, so this value spans three AES blocks and decrypts only if the counter advances from
  // block to block. "one value" fits in a single block.
  const std::string secret = "token-" + std::string(40, 's');
  // Two good values are followed by four that must be dropped: text that is not base64, a value
  // holding CR LF that would start a second header line, a value holding a NUL, and an unquoted
  // number. The NUL value is built with an explicit length of 3, since the literal would otherwise
  // end at the NUL.
  const BindingProperty headers =
      Yaml("X-One: \"" + EncryptHeader("one value") + "\"\nX-Two: \"" + EncryptHeader(secret) +
           "\"\nX-Bad-Base64: \"!!not base64!!\"\nX-Newline: \"" + EncryptHeader("a\r\nX-Evil: 1") +
           "\"\nX-Nul: \"" + EncryptHeader(std::string("a\0b", 3)) + "\"\nX-Number: 5\n");
  VerboseLog log;
  auto list = DecryptPatcherHeaders(headers, kHeaderKey);
  ASSERT_FALSE(list.IsFailure()) << list.GetFailure().GetMessage();
  // One bad header does not fail the whole list, and the good ones keep the order of the settings.
  const PatcherHeaderList expected = {{"X-One", "one value"}, {"X-Two", secret}};
  EXPECT_EQ(list.GetValue(), expected);
  // Each dropped header is reported by its name, as a warning.
  for (const char* skipped : {"X-Bad-Base64", "X-Newline", "X-Nul", "X-Number"}) {
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(std::string("Skipping patcher header '") + skipped + "'", &line))
        << skipped;
    EXPECT_EQ(line.level, kLogWarn);
  }
  // Decrypted values stay out of the log, whether the header was kept or skipped. "X-Evil" exists
  // only inside the decrypted text of X-Newline, so finding it would mean that a rejected value
  // was printed.
  CapturedLog::Line line;
  EXPECT_FALSE(log.Find("one value", &line));
  EXPECT_FALSE(log.Find(secret, &line));
  EXPECT_FALSE(log.Find("X-Evil", &line));
}

TEST(ClientPatcherHeadersTest, KeyMustBeThirtyTwoHexDigitsWhenHeadersExist) {
  const BindingProperty headers = Yaml("X-One: \"" + EncryptHeader("v") + "\"\n");
  // Lengths of 0, 2 and 34 digits, then two keys of the right length, 32, with a character that is
  // no hex digit: "zz" at the start and a space at the end. The last one would pass a parser that
  // tolerates trailing blanks.
  for (const std::string& key : {std::string(""), std::string("00"), std::string(kHeaderKey) + "00",
                                std::string("zz0102030405060708090a0b0c0d0e0f"),
                                std::string(kHeaderKey).substr(0, 31) + " "}) {
    SCOPED_TRACE(key);
    auto list = DecryptPatcherHeaders(headers, key);
    ASSERT_TRUE(list.IsFailure());
    EXPECT_STREQ(list.GetFailure().GetMessage(), "Invalid patcher header key");
  }
  // Upper-case digits do; without headers no key is needed.
  auto upper = DecryptPatcherHeaders(headers, "000102030405060708090A0B0C0D0E0F");
  ASSERT_FALSE(upper.IsFailure());
  EXPECT_EQ(upper.GetValue().at(0).second, "v");
  // An empty mapping and an empty scalar both count as having no headers, so the empty key is
  // accepted and the list comes back empty.
  for (const char* none : {"{}\n", "\"\"\n"}) {
    auto empty = DecryptPatcherHeaders(Yaml(none), "");
    ASSERT_FALSE(empty.IsFailure());
    EXPECT_TRUE(empty.GetValue().empty());
  }
}

// A copy of /bin/sleep running from the folder: only that file is in use.
class RunningCopy {
 public:
  // Linux refuses to open a running program's file for writing (ETXTBSY). Running a copy gives the
  // tests a file that is really in use without touching /bin/sleep itself.
  explicit RunningCopy(const std::string& path) : path_(path) {
    fs::copy_file("/bin/sleep", path);
    pid_ = fork();
    if (pid_ == 0) {
      execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit ends the child without running the test process's
      // destructors or flushing its buffered output a second time.
      _exit(127);
    }
    // Running once the child's image is the file (opening it to probe
    // would keep exec from running it).
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    // Waits up to 400 times 5 ms, about 2 s, and then carries on without reporting anything. Until
    // exec is done the link names the test binary, so the comparison fails. It needs `path` in the
    // form the kernel resolves, without symbolic links.
    for (int i = 0; i < 400; ++i) {
      std::error_code error;
      if (fs::read_symlink(link, error) == fs::path(path)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RunningCopy() {
    // The process is killed and then reaped, so the file is no longer in use when the destructor
    // returns and its folder can be removed.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// The entries of a folder, by name.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no particular order; sorting lets tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

// The exit status of `program` run with `argument`; -1 when it did not
// start or end within 10 s.
int ExitStatus(const std::string& program, const char* argument) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The programs are run with "--version", whose output would otherwise mix with the test's own.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // Polls without blocking, 1000 times 10 ms, so a program that hangs costs the test 10 s rather
  // than stopping it for good.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // 127 is what the child returns when exec fails, so it is reported as not started. A program
      // ended by a signal also gives -1.
      return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

bool IsExecutable(const std::string& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// The replacement runs in phases: the open of a program in use keeps the old image under "~" and
// sends the writes to a separate image file, and the commit renames that image over the program's
// name. The checks between the phases show that the name on disk keeps the old program until the
// commit, while reads through the file system already give the new bytes.
TEST(SelfUpdateFileSystemTest, RunningExecutableIsReplacedOnlyWhole) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path();
  const std::string exe = root + "/VantorClient.exe";
  RunningCopy running(exe);
  SelfUpdateFileSystem fileSystem(root);

  VerboseLog log;
  auto opened = fileSystem.OpenForWrite(exe);
  ASSERT_FALSE(opened.IsFailure()) << opened.GetFailure().GetMessage();
  const std::string bytes = "new image";
  ASSERT_FALSE(fileSystem.WriteAt(opened.GetValue(), 0, bytes.data(), bytes.size()).IsFailure());
  fileSystem.CloseFile(opened.GetValue());
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("Self-update: Renaming in-use file " + exe + " -> " + exe + "~", &line));
  EXPECT_EQ(line.level, kLogOkay);
  const std::string sleep = ReadAll("/bin/sleep");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binaries on a mismatch.
  EXPECT_TRUE(ReadAll(exe + "~") == sleep);

  // Until it is put in place, the name holds the old program, and the
  // patcher sees the new image under it: read, size, listing.
  EXPECT_TRUE(ReadAll(exe) == sleep) << ReadAll(exe).size() << " bytes";
  auto reread = fileSystem.OpenForRead(exe);
  ASSERT_FALSE(reread.IsFailure());
  std::string head(bytes.size(), '\0');
  ASSERT_FALSE(fileSystem.ReadAt(reread.GetValue(), 0, head.data(), head.size()).IsFailure());
  fileSystem.CloseFile(reread.GetValue());
  EXPECT_EQ(head, bytes);
  auto listed = fileSystem.ListFiles(root, true, true, nullptr);
  ASSERT_FALSE(listed.IsFailure());
  std::vector<std::string> paths;
  for (const DirectoryEntry& entry : listed.GetValue()) {
    paths.push_back(entry.path);
    if (entry.path == "VantorClient.exe") {
      // The size is compared with GetFileSize and not with the 9 bytes written, because this test
      // does not call SetFileSize. What is pinned down is that the listing and the size query
      // agree about the same image.
      EXPECT_EQ(entry.size, fileSystem.GetFileSize(exe).GetValue());
      EXPECT_TRUE(entry.isExecutable);
    }
  }
  // Listed paths are relative to the root, and the separate image file does not appear among them.
  // GetEntry, in contrast, returns the path in the form it was asked for.
  EXPECT_EQ(paths, (std::vector<std::string>{"VantorClient.exe", "VantorClient.exe~"}));
  EXPECT_EQ(fileSystem.GetEntry(exe).GetValue().path, exe);

  ASSERT_FALSE(fileSystem.CommitReplacements().IsFailure());
  // Only the first 9 bytes are compared: no size was set, so this test makes no claim about what
  // follows them.
  EXPECT_EQ(ReadAll(exe).substr(0, bytes.size()), bytes);
  // The new program stays executable, as the patcher's records say it is.
  EXPECT_TRUE(IsExecutable(exe));
  EXPECT_TRUE(ReadAll(exe + "~") == sleep);
  // This reads the real folder, not the file system's view of it: the rename has used up the image
  // file, so no third name is left.
  EXPECT_EQ(Names(root), (std::vector<std::string>{"VantorClient.exe", "VantorClient.exe~"}));

  // A "~" left by an earlier update is replaced; so is an image a dead run
  // left; a failed update drops the new image.
  RunningCopy again(root + "/Other.exe");
  WriteAll(root + "/Other.exe~", "stale");
  // The image name carries a process id, here 1, which is not this process. It is planted after
  // `fileSystem` was constructed, so clearing such leftovers at construction alone would not pass
  // the check below.
  WriteAll(SelfUpdateImagePath(root + "/Other.exe", 1), "dead run");
  auto second = fileSystem.OpenForWrite(root + "/Other.exe");
  ASSERT_FALSE(second.IsFailure()) << second.GetFailure().GetMessage();
  ASSERT_FALSE(fileSystem.WriteAt(second.GetValue(), 0, bytes.data(), bytes.size()).IsFailure());
  fileSystem.CloseFile(second.GetValue());
  EXPECT_TRUE(ReadAll(root + "/Other.exe~") == sleep);
  EXPECT_FALSE(fs::exists(SelfUpdateImagePath(root + "/Other.exe", 1)));
  // Dropping the replacement leaves the program's name with the old bytes it held all along. The
  // "~" copy stays, as the list of names below shows.
  fileSystem.DiscardReplacements();
  EXPECT_TRUE(ReadAll(root + "/Other.exe") == sleep);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"Other.exe", "Other.exe~", "VantorClient.exe",
                                                   "VantorClient.exe~"}));
}

// The system layer that lets `budget` changes of the disk through. With
// `once` only the next change fails (a full disk that has room again);
// otherwise every later one does, so the disk stays as a kill there would
// leave it.
class StoppingLayer : public Platform::FileSystem {
 public:
  // The layer installs itself on construction and puts back the one it replaced on destruction, so
  // layers must be nested like scopes. Code that uses std::filesystem or fstream directly goes
  // past it and is not counted.
  StoppingLayer(int budget, bool once) : budget_(budget), once_(once) {
    previous_ = Platform::SetFileSystem(this);
  }
  ~StoppingLayer() override { Platform::SetFileSystem(previous_); }
  int Changes() const { return changes_; }
  // The syncs and renames let through, in order: "sync <file name>",
  // "sync folder", "rename".
  const std::vector<std::string>& Steps() const { return steps_; }

  using Platform::FileSystem::ReadAt;
  using Platform::FileSystem::WriteAt;
  int OpenAt(int directory, const char* name, int flags, mode_t mode) override {
    // An open counts as a change if it can write, create or truncate. A plain O_RDONLY open is let
    // through without using the budget, while O_RDONLY with O_CREAT is counted.
    const bool changes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
    if (changes && !Allow()) return -1;
    return Platform::FileSystem::OpenAt(directory, name, flags, mode);
  }
  bool LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to) override {
    // The budget is asked first, so a refused change does not reach the disk at all. The overrides
    // below keep the same order.
    return Allow() && Platform::FileSystem::LinkAt(fromDirectory, from, toDirectory, to);
  }
  bool UnlinkAt(int directory, const char* name, bool isDirectory) override {
    return Allow() && Platform::FileSystem::UnlinkAt(directory, name, isDirectory);
  }
  bool RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to) override {
    if (!Allow() || !Platform::FileSystem::RenameAt(fromDirectory, from, toDirectory, to)) {
      return false;
    }
    // Recorded only after the rename has succeeded, so Steps lists what really happened to the
    // disk, while Changes also counts refused attempts.
    steps_.push_back("rename");
    return true;
  }
  ssize_t CopyRange(int in, int out, size_t size) override {
    // Each call is one change, whatever its size. A copy or write done in several calls can
    // therefore be cut between them.
    return Allow() ? Platform::FileSystem::CopyRange(in, out, size) : -1;
  }
  ssize_t WriteAt(int fd, const void* data, size_t size, uint64_t offset) override {
    return Allow() ? Platform::FileSystem::WriteAt(fd, data, size, offset) : -1;
  }
  bool Truncate(int fd, uint64_t size) override {
    return Allow() && Platform::FileSystem::Truncate(fd, size);
  }
  bool Allocate(int fd, uint64_t size) override {
    return Allow() && Platform::FileSystem::Allocate(fd, size);
  }
  bool ChangeMode(int fd, mode_t mode) override {
    return Allow() && Platform::FileSystem::ChangeMode(fd, mode);
  }
  bool Sync(int fd) override {
    if (!Allow() || !Platform::FileSystem::Sync(fd)) return false;
    // Only the descriptor is known here; its link under /proc gives the path, which tells a folder
    // from a file and supplies the file's name.
    const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    steps_.push_back(fs::is_directory(file) ? "sync folder" : "sync " + file.filename().string());
    return true;
  }

 private:
  bool Allow() {
    // The counter moves on for refused changes too. With a budget of 2, changes 0 and 1 pass and
    // change 2 fails; with `once`, change 3 and later pass again, and without it they all fail. A
    // budget of 0 refuses the very first change.
    const int change = changes_++;
    if (budget_ < 0 || change < budget_ || (once_ && change > budget_)) return true;
    // The failure is set both in errno and in the platform's last error, so a caller sees a full
    // disk whichever of the two it reads.
    errno = ENOSPC;
    Platform::SetLastErrorFromErrno(ENOSPC);
    return false;
  }

  const int budget_;  // -1: no limit
  const bool once_;
  int changes_ = 0;
  std::vector<std::string> steps_;
  Platform::FileSystem* previous_ = nullptr;
};

// The patcher's part of a self-update of `exe` to `image`: open, write,
// size, close; then the operation's end puts it in place. Failures stop it.
void ReplaceProgram(SelfUpdateFileSystem& fileSystem, const std::string& exe,
                    const std::string& image) {
  auto opened = fileSystem.OpenForWrite(exe);
  if (opened.IsFailure()) return;
  // The size is set only if the write succeeded, and either failure leads to the discard below.
  const bool written =
      !fileSystem.WriteAt(opened.GetValue(), 0, image.data(), image.size()).IsFailure() &&
      !fileSystem.SetFileSize(opened.GetValue(), image.size()).IsFailure();
  // The file is closed before the replacement is committed or discarded, on both paths.
  fileSystem.CloseFile(opened.GetValue());
  if (written) {
    // The result is dropped here: the test judges a failed commit by the files it leaves behind.
    fileSystem.CommitReplacements().IsFailure();
  } else {
    fileSystem.DiscardReplacements();
  }
}

// One run without a limit counts the disk changes of a whole replacement. The replacement is then
// repeated in a new folder for every possible stopping point, as a kill and as a passing failure,
// for both kinds of program. A step added to the replacement is covered without touching this
// test.
TEST(SelfUpdateFileSystemTest, AReplacementCutOrFailedAtAnyStepLeavesAProgramThatStarts) {
  const std::string before = ReadAll("/bin/sleep");
  const std::string after = ReadAll("/bin/true");
  struct Program {
    const char* name;
    bool running;  // else named as the program the restart runs
  };
  struct Mode {
    const char* name;
    bool once;
  };
  for (const Program program : {Program{"running", true}, Program{"restarted", false}}) {
    // A scratch install holding the program; it runs as long as this lives.
    struct Install {
      // Members are initialised in the order they are declared, so `folder` must come before
      // `exe`, which uses its path. `copy` comes last and is therefore destroyed first, which ends
      // the process before its folder goes.
      explicit Install(bool running) : exe(folder.Path() + "/VantorClient.exe") {
        if (running) {
          copy.emplace(exe);
        } else {
          fs::copy_file("/bin/sleep", exe);
        }
      }
      Testing::ScratchFolder folder;
      const std::string exe;
      std::optional<RunningCopy> copy;
    };
    const auto replace = [&](const Install& install) {
      SelfUpdateFileSystem fileSystem(install.folder.Path());
      // A program that is not running would not be found in use, so the file system is told by
      // name to replace it as a whole.
      if (!program.running) fileSystem.ReplaceWhole(install.exe);
      ReplaceProgram(fileSystem, install.exe, after);
    };
    // The changes a whole replacement makes.
    int steps = 0;
    {
      Install install(program.running);
      StoppingLayer counting(-1, false);
      replace(install);
      steps = counting.Changes();
      // The image is on disk before its rename, and the rename before the
      // replacement ends.
      const std::vector<std::string>& made = counting.Steps();
      // Only the last three steps are fixed; whatever comes before them is free. The image's name
      // holds the id of this process, since the replacement runs in it.
      const std::vector<std::string> end = {
          "sync " + fs::path(SelfUpdateImagePath(install.exe, ::getpid())).filename().string(),
          "rename", "sync folder"};
      // The ranges are compared from the back. The size is checked first because std::equal would
      // otherwise read past a list of fewer than three steps.
      EXPECT_TRUE(made.size() >= end.size() && std::equal(end.rbegin(), end.rend(), made.rbegin()))
          << testing::PrintToString(made);
    }
    // The three final steps alone would give 3. A smaller count would mean the layer saw too
    // little for the loop below to prove anything.
    ASSERT_GT(steps, 3);
    for (const Mode mode : {Mode{"killed", false}, Mode{"disk full", true}}) {
      // The last round has a budget equal to the number of steps, so nothing is refused and the
      // replacement completes.
      for (int budget = 0; budget <= steps; ++budget) {
        SCOPED_TRACE(std::string(program.name) + ", " + mode.name + " after change " +
                     std::to_string(budget));
        Install install(program.running);
        {
          // The layer lives only for the replacement and is gone before the results are examined.
          StoppingLayer layer(budget, mode.once);
          replace(install);
        }
        const std::string now = ReadAll(install.exe);
        EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
        // The last change syncs the folder after the rename.
        EXPECT_EQ(now == after, budget >= steps - 1) << now.size() << " bytes";
        EXPECT_TRUE(IsExecutable(install.exe));
        // Both /bin/sleep and /bin/true answer "--version" with status 0, so this holds whichever
        // of the two the name now has.
        EXPECT_EQ(ExitStatus(install.exe, "--version"), 0);
        // A failure cleans up after itself; a kill may leave the image,
        // which the next run sweeps.
        const std::vector<std::string> names = Names(install.folder.Path());
        const std::vector<std::string> alone = {"VantorClient.exe"};
        const std::vector<std::string> aside = {"VantorClient.exe", "VantorClient.exe~"};
        // (The open that finds the program in use is the first change.)
        if (mode.once) {
          // Budget 0 refuses the open and budget 1 the change after it, and in both cases there is
          // no "~" yet. From budget 2 on the old program has its second name and keeps it after
          // the failure. The program that is not running gets no "~" at any budget.
          EXPECT_TRUE(names == (program.running && budget > 1 ? aside : alone))
              << testing::PrintToString(names);
        }
      }
    }
  }
}

// The system layer with one name refused: opening it for writing fails with
// `openErrno`, unlinking it with `unlinkErrno` (0: no refusal).
class RefusingLayer : public Platform::FileSystem {
 public:
  RefusingLayer(std::string name, int openErrno, int unlinkErrno)
      : name_(std::move(name)), openErrno_(openErrno), unlinkErrno_(unlinkErrno) {
    previous_ = Platform::SetFileSystem(this);
  }
  ~RefusingLayer() override { Platform::SetFileSystem(previous_); }
  int OpenAt(int directory, const char* name, int flags, mode_t mode) override {
    // The whole name is compared, so "data.bin~" is not affected by a refusal of "data.bin", and
    // opening the refused name for reading still works.
    if (openErrno_ != 0 && name_ == name && (flags & O_ACCMODE) != O_RDONLY) {
      Platform::SetLastErrorFromErrno(openErrno_);
      return -1;
    }
    return Platform::FileSystem::OpenAt(directory, name, flags, mode);
  }
  bool UnlinkAt(int directory, const char* name, bool isDirectory) override {
    if (unlinkErrno_ != 0 && name_ == name) {
      Platform::SetLastErrorFromErrno(unlinkErrno_);
      return false;
    }
    return Platform::FileSystem::UnlinkAt(directory, name, isDirectory);
  }

 private:
  std::string name_;
  int openErrno_;
  int unlinkErrno_;
  Platform::FileSystem* previous_ = nullptr;
};

TEST(SelfUpdateFileSystemTest, OnlyAFileInUseIsRenamed) {
  Testing::ScratchFolder folder;
  const std::string path = folder.Path() + "/data.bin";
  WriteAll(path, "x");
  SelfUpdateFileSystem fileSystem(folder.Path());
  struct Case {
    const char* name;
    int openErrno;
    bool renamed;
  };
  // Both errors are reported as AccessDenied, and neither means that the file is in use, so no "~"
  // may appear and no renaming may be logged.
  const Case cases[] = {{"permission", EACCES, false}, {"directory", EISDIR, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingLayer layer("data.bin", c.openErrno, 0);
    VerboseLog log;
    auto opened = fileSystem.OpenForWrite(path);
    ASSERT_TRUE(opened.IsFailure());
    EXPECT_EQ(opened.GetFailure().code, FailureCode::AccessDenied);
    CapturedLog::Line line;
    EXPECT_FALSE(log.Find("Renaming in-use file", &line));
    EXPECT_FALSE(fs::exists(path + "~"));
  }
  // In use, but the rename fails: the failure says which step.
  {
    // ETXTBSY is the error for a running program, so the rename path is entered here without
    // starting one.
    RefusingLayer layer("data.bin", ETXTBSY, 0);
    fs::create_directories(path + "~/full");  // a non-empty folder cannot be replaced
    auto opened = fileSystem.OpenForWrite(path);
    ASSERT_TRUE(opened.IsFailure());
    // rfind with position 0 tests whether the text starts with the prefix; the rest of the message
    // is left open. Later tests use the same form.
    EXPECT_EQ(std::string(opened.GetFailure().GetMessage()).rfind("Error renaming in-use file: ", 0),
              0u)
        << opened.GetFailure().GetMessage();
    EXPECT_EQ(ReadAll(path), "x");
  }
}

TEST(SelfUpdateFileSystemTest, AFileThatCannotGoCountsAsGone) {
  Testing::ScratchFolder folder;
  const std::string path = folder.Path() + "/data.bin";
  WriteAll(path, "x");
  SelfUpdateFileSystem fileSystem(folder.Path());
  {
    // A refusal for lack of permission is reported as success although the file is still there, so
    // callers of RemoveFile cannot take success as proof that the name is free.
    RefusingLayer layer("data.bin", 0, EACCES);
    EXPECT_FALSE(fileSystem.RemoveFile(path).IsFailure());
    EXPECT_TRUE(fs::exists(path));  // left behind
  }
  {
    // An I/O error is not forgiven in this way and is reported. Without a refusal, the last call
    // really removes the file.
    RefusingLayer layer("data.bin", 0, EIO);
    EXPECT_TRUE(fileSystem.RemoveFile(path).IsFailure());
  }
  EXPECT_FALSE(fileSystem.RemoveFile(path).IsFailure());
  EXPECT_FALSE(fs::exists(path));
}

// A patcher over an install root with Config, its settings from YAML.
class ClientPatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.Path() + "/install";
    // The Config folder is what makes this root acceptable to DetermineInstallRoot; a test that
    // wants no install root removes it.
    fs::create_directories(root_ + "/Config");
    settings_.locale = "en_GB";
  }

  // Both trees are replaced on each call, so an override given in an earlier call does not carry
  // over. The tests call this before Make.
  void UseSettings(const std::string& system, const std::string& install = "install: {}\n") {
    settings_.system = Yaml(system);
    settings_.install = Yaml(install);
  }

  std::unique_ptr<ClientPatcher> Make(std::vector<std::string> arguments = {}) {
    context_.settings = &settings_;
    context_.arguments = std::move(arguments);
    context_.applicationName = "VantorClient";
    context_.workingDirectory = root_;
    // A further call destroys the file system handed to the previous patcher, so finish with one
    // patcher before making the next.
    fileSystem_ = std::make_unique<SelfUpdateFileSystem>(root_);
    return std::make_unique<ClientPatcher>(*fileSystem_, context_);
  }

  Testing::ScratchFolder folder_;
  std::string root_;
  MemoryInstallSettings settings_;
  ClientPatcherContext context_;
  std::unique_ptr<SelfUpdateFileSystem> fileSystem_;
};

TEST_F(ClientPatcherTest, KeepsArgumentsButTheOperationsOwn) {
  UseSettings("{}\n");
  auto patcher = Make({"--headless", "--self-update-url=https://x/y", "--repair=vantor_saga",
                       "--login.sessionKey=k", "--repair"});
  // The two options that carry a value for the operation are dropped. The bare "--repair" has no
  // value and is kept, as are the others, in their order.
  const std::vector<std::string> kept = {"--headless", "--login.sessionKey=k", "--repair"};
  EXPECT_EQ(patcher->KeptArguments(), kept);
  EXPECT_EQ(patcher->InstallRoot(), root_);
}

TEST_F(ClientPatcherTest, DeletesOnlyUpdateBundles) {
  UseSettings("{}\n");
  WriteAll(root_ + "/Update/a.bundle", "a");
  WriteAll(root_ + "/Update/keep.txt", "k");
  // The suffix matches but this is a folder, so its deletion fails. That gives a warning and does
  // not keep the other bundles from being removed.
  fs::create_directories(root_ + "/Update/dir.bundle");
  WriteAll(folder_.Path() + "/target.bundle", "outside");
  fs::create_symlink(folder_.Path() + "/target.bundle", root_ + "/Update/link.bundle");
  auto patcher = Make();
  VerboseLog log;
  patcher->DeleteUpdateBundles();
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("Deleted update file a.bundle", &line));
  EXPECT_EQ(line.level, kLogOkay);
  EXPECT_TRUE(log.Find("Deleted update file link.bundle", &line));
  ASSERT_TRUE(log.Find("Error deleting update file dir.bundle", &line));
  EXPECT_EQ(line.level, kLogWarn);
  EXPECT_FALSE(fs::exists(root_ + "/Update/a.bundle"));
  // is_symlink looks at the link itself. fs::exists would follow it to its target, and could not
  // tell the two apart.
  EXPECT_FALSE(fs::is_symlink(root_ + "/Update/link.bundle"));
  EXPECT_EQ(ReadAll(folder_.Path() + "/target.bundle"), "outside");  // only the link went
  EXPECT_TRUE(fs::is_directory(root_ + "/Update/dir.bundle"));
  EXPECT_TRUE(fs::exists(root_ + "/Update/keep.txt"));

  // No Update folder: nothing to do, nothing logged.
  fs::remove_all(root_ + "/Update");
  // A second log is needed because `log` already holds lines with this text.
  VerboseLog quiet;
  patcher->DeleteUpdateBundles();
  EXPECT_FALSE(quiet.Find("update file", &line));
}

TEST_F(ClientPatcherTest, RestartNeedsABareExecutableName) {
  // Every form that is not a plain file name is refused: empty, climbing out of the folder,
  // absolute, in a subfolder, and "..", which has no slash at all.
  for (const char* exe : {"", "../VantorClient.exe", "/bin/true", "sub/VantorClient.exe", ".."}) {
    SCOPED_TRACE(exe);
    UseSettings(std::string("patcher: {self_update: {executables: {exe: \"") + exe + "\"}}}\n");
    auto patcher = Make({"--login.sessionKey=secret"});
    VerboseLog log;
    Failure failure = patcher->Restart();
    ASSERT_TRUE(failure.HasMessage());
    EXPECT_EQ(std::string(failure.GetMessage()).rfind("Error launching updated client: ", 0), 0u)
        << failure.GetMessage();
    CapturedLog::Line line;
    // The arguments are logged even though the launch is then refused, so the session key must
    // already be masked at that point.
    EXPECT_TRUE(log.Find("Restarting updated client with arguments: --login.sessionKey=<redacted>",
                         &line));
    EXPECT_FALSE(log.Find("secret", &line));
  }
  // This name passes the check on its form, but there is no such file; the failure begins with the
  // same words.
  UseSettings("patcher: {self_update: {executables: {exe: missing.exe}}}\n");
  Failure missing = Make()->Restart();
  ASSERT_TRUE(missing.HasMessage());
  EXPECT_EQ(std::string(missing.GetMessage()).rfind("Error launching updated client: ", 0), 0u);
}

TEST_F(ClientPatcherTest, NoInstallRootFailsBeforeAnything) {
  UseSettings("{}\n");
  fs::remove_all(root_ + "/Config");
  auto patcher = Make();
  EXPECT_FALSE(patcher->InstallRoot().has_value());
  for (bool repair : {false, true}) {
    Failure failure = patcher->RunOperation(kPatcherOperationClient, "https://x/1.manifest", repair);
    EXPECT_EQ(std::string(failure.GetMessage()), "Cannot determine install root from " + root_);
  }
  EXPECT_FALSE(fs::exists(root_ + "/lockfile"));
  // A default-constructed directory_iterator is the end iterator, so equality means that the
  // folder is empty: nothing at all was created.
  EXPECT_EQ(fs::directory_iterator(root_), fs::directory_iterator());
}

TEST_F(ClientPatcherTest, KeysAndUrlsAreCheckedBeforeAnyDownload) {
  // An empty tree has no key; a key that is no PEM is none either.
  struct Case {
    const char* name;
    std::string patcher;
    std::string url;
    std::string expected;
  };
  const std::string pem = folder_.Path() + "/pub.pem";
  // The private key only passes through the pipe; the public half is what reaches the file. The
  // shell returns the status of the last command, so 0 means that the public key was written.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null"
                         " | openssl pkey -pubout -out " + pem).c_str()),
            0);
  // The cases about the header key and the URL have a valid verification key, so they get past
  // that check and fail at their own. A download attempt would give another message than the ones
  // expected, which shows that the checks come first.
  const Case cases[] = {
      {"no key", "{}", "https://127.0.0.1:1/r/1.manifest", "Error loading manifest verification key"},
      {"not a key", "{manifest_verification_key: \"not a key\"}", "https://127.0.0.1:1/r/1.manifest",
       "Error loading manifest verification key"},
      {"missing key file", "{manifest_verification_key: missing.pem}",
       "https://127.0.0.1:1/r/1.manifest", "Error loading manifest verification key"},
      {"bad header key", "{manifest_verification_key: \"" + pem +
                             "\", header_key: nope, headers: {X-A: \"" + EncryptHeader("v") + "\"}}",
       "https://127.0.0.1:1/r/1.manifest", "Invalid patcher header key"},
      {"file URL", "{manifest_verification_key: \"" + pem + "\"}", "file:///etc/passwd",
       "Unsupported manifest URL: file:///etc/passwd"},
      {"ftp URL", "{manifest_verification_key: \"" + pem + "\"}", "ftp://h/1.manifest",
       "Unsupported manifest URL: ftp://h/1.manifest"},
      {"bare path", "{manifest_verification_key: \"" + pem + "\"}", "/tmp/1.manifest",
       "Unsupported manifest URL: /tmp/1.manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseSettings("patcher: " + c.patcher + "\n");
    auto patcher = Make();
    VerboseLog log;
    std::vector<RepairUI::RepairProgress> reports;
    Failure failure = patcher->SelfUpdate(
        kPatcherOperationClient, c.url, false,
        [&reports](const RepairUI::RepairProgress& p) { reports.push_back(p); }, nullptr);
    EXPECT_EQ(std::string(failure.GetMessage()), c.expected);
    // The first report comes before any check.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].stage, "update");
    EXPECT_EQ(reports[0].total, 0u);
    CapturedLog::Line line;
    if (c.expected == "Error loading manifest verification key") {
      EXPECT_TRUE(log.Find("Unable to read DER private key. d2i_PublicKey returned: ", &line));
    }
  }
  // Neither the Config folder nor the root has gained a file from any of the refused updates.
  EXPECT_EQ(fs::directory_iterator(root_ + "/Config"), fs::directory_iterator());
  EXPECT_FALSE(fs::exists(root_ + "/VantorClient.db"));
}

// The published release information served by nginx.
class PublishedReleaseTest : public ClientPatcherTest {
 protected:
  // The server writes the two named request headers to its access log, and answers 404 for
  // anything under /gone/.
  PublishedReleaseTest()
      : cdn_({"--log-header", "X-One", "--log-header", "X-Two", "--location-status",
              "/gone/=404"}) {}

  MaybeType<Failure, std::string> Fetch(int32_t kind, const std::string& channel,
                                        const std::string& install = "install: {}\n",
                                        const PatcherHeaderList& headers = {}) {
    // The address asked for is the channel, then the patchline with ".json": channel "/ch" and
    // patchline "live" give /ch/live.json, which is where the tests put their documents.
    UseSettings("patcher: {channel: \"" + cdn_.Url(channel) + "\", patchline: live}\n", install);
    auto patcher = Make();
    return patcher->FetchPublishedRelease(kind, {}, headers, nullptr);
  }

  Testing::NginxCdn cdn_;
};

TEST_F(PublishedReleaseTest, MemberOfTheKindOrTheOverride) {
  fs::create_directories(cdn_.Root() + "/ch");
  cdn_.Put("ch/live.json",
           R"({"client_patch_url": "https://cdn/c.manifest", "game_patch_url": "https://cdn/g.manifest"})");
  auto client = Fetch(kPatcherOperationClient, "/ch");
  ASSERT_FALSE(client.IsFailure()) << client.GetFailure().GetMessage();
  EXPECT_EQ(client.GetValue(), "https://cdn/c.manifest");
  auto game = Fetch(kPatcherOperationGame, "/ch");
  ASSERT_FALSE(game.IsFailure());
  EXPECT_EQ(game.GetValue(), "https://cdn/g.manifest");

  VerboseLog log;
  auto overridden = Fetch(kPatcherOperationClient, "/ch",
                          "install: {patcher: {client_patch_url: \"https://mine/o.manifest\"}}\n");
  ASSERT_FALSE(overridden.IsFailure());
  // The server still offers its own address for this kind, so this result shows that the override
  // in the install settings wins. The log line names the kind as well as the address.
  EXPECT_EQ(overridden.GetValue(), "https://mine/o.manifest");
  CapturedLog::Line line;
  EXPECT_TRUE(
      log.Find("Overriding latest published client release with https://mine/o.manifest", &line));
  auto gameOverride = Fetch(kPatcherOperationGame, "/ch",
                            "install: {patcher: {game_patch_url: \"https://mine/g.manifest\"}}\n");
  ASSERT_FALSE(gameOverride.IsFailure());
  EXPECT_TRUE(log.Find("Overriding latest published game release with https://mine/g.manifest",
                       &line));
}

TEST_F(PublishedReleaseTest, HeadersReachTheServer) {
  fs::create_directories(cdn_.Root() + "/ch");
  cdn_.Put("ch/live.json", R"({"client_patch_url": "https://cdn/c.manifest"})");
  auto fetched = Fetch(kPatcherOperationClient, "/ch", "install: {}\n",
                       {{"X-One", "first"}, {"X-Two", "second value"}});
  ASSERT_FALSE(fetched.IsFailure());
  // nginx logs a request just after its answer.
  std::string logged = ReadAll(cdn_.AccessLog());
  // Waits up to 10 s for the line of this request to appear; if it does not, the checks below fail
  // and print the log.
  for (int i = 0; i < 1000 && logged.find("/ch/live.json 200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logged = ReadAll(cdn_.AccessLog());
  }
  EXPECT_NE(logged.find("/ch/live.json 200"), std::string::npos) << logged;
  EXPECT_NE(logged.find("first"), std::string::npos) << logged;
  EXPECT_NE(logged.find("second value"), std::string::npos) << logged;
}

TEST_F(PublishedReleaseTest, BadAnswers) {
  fs::create_directories(cdn_.Root() + "/ch");
  struct Case {
    const char* name;
    std::string body;  // empty: nothing served (404)
    std::string channel;
    std::string expectedStart;
  };
  const std::string none = "No published release information found in " + cdn_.Url("/ch/live.json");
  // The expected text tells three stages apart. Well-formed JSON without a non-empty string member
  // counts as no release, text that does not parse fails in deserializing, and a failed transfer
  // in downloading. The nested brackets are balanced, so they are refused for their depth. The
  // padded body is more than 10 << 20 = 10485760 bytes and is stopped before parsing.
  const Case cases[] = {
      {"member missing", R"({"game_patch_url": "https://cdn/g"})", "/ch", none},
      {"member empty", R"({"client_patch_url": ""})", "/ch", none},
      {"member a number", R"({"client_patch_url": 5})", "/ch", none},
      {"not an object", R"(["https://cdn/c"])", "/ch", none},
      {"cut short", "{", "/ch", "Error deserializing published release information: "},
      {"followed by junk", R"({"client_patch_url": "https://cdn/c"} x)", "/ch",
       "Error deserializing published release information: "},
      {"nested deep", std::string(100000, '[') + std::string(100000, ']'), "/ch",
       "Error deserializing published release information: "},
      {"too large", "{\"pad\": \"" + std::string(10 << 20, 'x') + "\"}", "/ch",
       "Error downloading published release information: "},
      {"not found", "", "/gone", "Error downloading published release information: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty body the document of the previous case stays in place; the last case asks
    // under /gone, where it does not matter.
    if (!c.body.empty()) cdn_.Put("ch/live.json", c.body);
    auto fetched = Fetch(kPatcherOperationClient, c.channel);
    ASSERT_TRUE(fetched.IsFailure()) << fetched.GetValue();
    EXPECT_EQ(std::string(fetched.GetFailure().GetMessage()).rfind(c.expectedStart, 0), 0u)
        << fetched.GetFailure().GetMessage();
  }
}

TEST_F(PublishedReleaseTest, CancelledWhileWaiting) {
  // A listener that never answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, and getsockname below reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections for a listening socket even though accept is not called. The
  // client therefore connects and then waits for an answer, which is the state to be cancelled.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  UseSettings("patcher: {channel: \"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
              "\", patchline: live}\n");
  auto patcher = Make();
  CancellationToken token;
  std::thread cancel([&token] {
    // The delay gives the fetch time to connect and start waiting before the token is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    token.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto fetched = patcher->FetchPublishedRelease(kPatcherOperationClient, {}, {}, &token);
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  cancel.join();
  ASSERT_TRUE(fetched.IsFailure());
  EXPECT_STREQ(fetched.GetFailure().GetMessage(), "Cancelled");
  EXPECT_EQ(fetched.GetFailure().code, FailureCode::Cancelled);
  // The time includes the 150 ms before the cancel. The wide limit allows for a slow machine and
  // still shows that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  close(listener);
}

}  // namespace
}  // namespace Kest::Client

/*
 * Tests the host's small helpers: hiding secrets in arguments, formatting sizes, choosing content
 * types, streaming files, setting the working directory, loading trusted certificates and opening
 * a browser. Most are plain input and output tables. The working directory, the certificate paths
 * and the browser opener are process-wide settings, so those tests put them back for the tests
 * that follow. Log messages are part of the tested behaviour and are read through a CapturedLog
 * made before the call.
 */
#include "kClient/process/HostHelpers.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/Crypto.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/BrowserOpener.h"
#include "platform/RootCertificates.h"
#include "platform/UiRecorder.h"

namespace Kest::Client {
namespace {

using TestSupport::TempDir;

// Needs the whole message and the level to match. On a miss it adds every captured line to the
// failure, so the real wording can be seen without running the test again.
bool Logged(const CapturedLog& log, const std::string& text, int32_t level) {
  for (const CapturedLog::Line& line : log.Lines()) {
    if (line.message == text && line.level == level) return true;
  }
  ADD_FAILURE() << "not logged: " << text;
  for (const CapturedLog::Line& line : log.Lines()) ADD_FAILURE() << "  logged: " << line.message;
  return false;
}

TEST(HostHelpersTest, RedactsLoginValuesAndOtherSecrets) {
  // Matching is by prefix and needs two dashes, so "-login.sessionKey=abc" passes unchanged. A
  // match always ends in "=<redacted>", even if the argument had no value. "--login.appIdentity=x"
  // matches the shorter "--login.appId" and is logged under that name.
  struct Case {
    const char* argument;
    const char* logged;
  } cases[] = {
      {"--login.sessionKey=abc", "--login.sessionKey=<redacted>"},
      {"--login.sessionKey", "--login.sessionKey=<redacted>"},
      {"--login.appIdentity=x", "--login.appId=<redacted>"},
      {"--landing-token=t", "--landing-token=<redacted>"},
      {"--sorvik-plus-token=", "--sorvik-plus-token=<redacted>"},
      {"--remoting-auth-token=secret", "--remoting-auth-token=<redacted>"},
      {"--login.region=EU", "--login.region=<redacted>"},
      {"--app-port=5", "--app-port=5"},
      {"-login.sessionKey=abc", "-login.sessionKey=abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(RedactArgument(c.argument), c.logged);
  }
}

TEST(HostHelpersTest, FilterKeepsOrderAndDropsOnlyTheSevenPrefixes) {
  std::vector<std::string> arguments = {"--a",
                                        "--login.appId=1",
                                        "--login.userId=2",
                                        "--b",
                                        "--login.gameSignature=3",
                                        "--login.sessionKey=4",
                                        "--login.accountType=5",
                                        "--sorvik-plus-token=6",
                                        "--landing-token=7",
                                        "--login.region=EU",
                                        "--remoting-auth-token=x"};
  // Filtering removes fewer arguments than redaction hides: the region and the remoting token stay
  // here, values included. Seven of the eleven arguments go and four remain.
  EXPECT_EQ(FilterSensitiveArguments(arguments),
            (std::vector<std::string>{"--a", "--b", "--login.region=EU", "--remoting-auth-token=x"}));
  std::vector<std::string> redacted = RedactArguments(arguments);
  // Redaction replaces values in place and drops nothing, so each argument keeps its index.
  ASSERT_EQ(redacted.size(), arguments.size());
  EXPECT_EQ(redacted[0], "--a");
  EXPECT_EQ(redacted[5], "--login.sessionKey=<redacted>");
}

TEST(HostHelpersTest, HandlesTenThousandArgumentsWithMegabyteValues) {
  std::string big(1 << 20, 'v');
  std::vector<std::string> arguments;
  for (int i = 0; i < 10000; ++i) {
    // Every thousandth argument, from 0 to 9000, carries the one-megabyte value, which makes ten
    // long ones. Filtering drops exactly those, leaving 9990.
    arguments.push_back(i % 1000 == 0 ? "--login.sessionKey=" + big : "--x" + std::to_string(i));
  }
  std::vector<std::string> redacted = RedactArguments(arguments);
  EXPECT_EQ(redacted[0], "--login.sessionKey=<redacted>");
  EXPECT_EQ(redacted[1], "--x1");
  EXPECT_EQ(FilterSensitiveArguments(arguments).size(), 9990u);
  RemoveOption(arguments, "x1");
  // Numbers below 10000 that begin with 1 come to 1 + 10 + 100 + 1000 = 1111. Number 1000 was
  // replaced by a login argument, so 1110 are removed.
  EXPECT_EQ(arguments.size(), 10000u - 1110u);  // --x1, --x1N, --x1NN, --x1NNN
}

TEST(HostHelpersTest, FormatsByteSizes) {
  // Sizes below 1024 are shown as whole bytes, larger ones with three decimals in steps of 1024:
  // 1536 / 1024 gives 1.500 KiB. TiB is the largest unit, so 2^64 - 1 bytes is about 2^24 TiB and
  // rounds to 16777216.000.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.000 KiB"},
      {1536, "1.500 KiB"},
      {1048576, "1.000 MiB"},
      {1073741824, "1.000 GiB"},
      {1099511627776ull, "1.000 TiB"},
      {UINT64_MAX, "16777216.000 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

// The name is a prefix, so removing "release" also takes "--release-that-triggered-restore=2". An
// argument without dashes is left alone. The name itself may be given with or without its dashes,
// as the second call shows.
TEST(HostHelpersTest, RemoveOptionRemovesEveryPrefixMatch) {
  std::vector<std::string> arguments = {"--release=1", "--keep", "--release-that-triggered-restore=2",
                                        "--release", "release=3"};
  RemoveOption(arguments, "release");
  EXPECT_EQ(arguments, (std::vector<std::string>{"--keep", "release=3"}));
  RemoveOption(arguments, "--keep");
  EXPECT_EQ(arguments, (std::vector<std::string>{"release=3"}));
}

TEST(HostHelpersTest, ContentTypesByLastExtension) {
  // Only the text after the last dot counts, in any letter case, so "archive.tar.GZ" is looked up
  // as gz. The whole extension must match: woff2 does not count as woff. A missing, empty or
  // unknown extension gives application/octet-stream.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.HTML", "text/html"},
      {"a/b.htm", "text/html"},
      {"archive.tar.GZ", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {"ends.in.dot.", "application/octet-stream"},
      {"x.css", "text/css"},
      {"x.woff", "application/x-font-woff"},
      {"x.Js", "application/javascript"},
      {"x.map", "application/javascript"},
      {"x.webp", "image/webp"},
      {"x.woff2", "application/octet-stream"},
      {"x.a", "application/octet-stream"},
      {"x.zzzz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeForPath(c.path), c.type) << c.path;
  EXPECT_EQ(ContentTypeForExtension("JSON"), "application/json");
  // A megabyte-long extension must simply count as unknown.
  EXPECT_EQ(ContentTypeForExtension(std::string(1 << 20, 'j')), "application/octet-stream");
}

// Four threads make 1000 lookups each. They only count wrong answers in an atomic, and the check
// is made on the main thread after all have been joined, which also keeps the captured reference
// valid.
TEST(HostHelpersTest, ContentTypeLookupIsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 1000; ++i) {
        if (ContentTypeForPath("a.png") != "image/png") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HostHelpersTest, FileResponseStreamServesAFileInPieces) {
  TempDir dir;
  std::string path = dir.Write("body.bin", std::string(10, 'a'));
  std::unique_ptr<FileResponseStream> stream = FileResponseStream::FromPath(path);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Size(), 10u);
  std::string body;
  bool more = true;
  // Ten bytes through a four-byte buffer need at least three reads. The limit of ten ends the loop
  // if the stream never reports its end.
  for (int reads = 0; more && reads < 10; ++reads) {
    uint8_t buffer[4];
    // Goes in as the room in the buffer and comes back as the number of bytes given, so it must be
    // set again before each read.
    uint32_t length = sizeof buffer;
    ASSERT_TRUE(stream->Read(buffer, length, more));
    body.append(reinterpret_cast<char*>(buffer), length);
  }
  EXPECT_FALSE(more);
  EXPECT_EQ(body, std::string(10, 'a'));
  // A file that cannot be opened and a null stream both give a null pointer, so callers must check
  // before reading.
  EXPECT_EQ(FileResponseStream::FromPath(dir / "missing"), nullptr);
  EXPECT_EQ(FileResponseStream::FromStream(nullptr), nullptr);
}

// A stream that gives fewer bytes than asked without being at its end.
class ShortReadStream : public Stream {
 public:
  const char* GetPath() const override { return "short"; }
  // Promises far more than one read delivers, so a short read cannot be mistaken for the end of
  // the data.
  int64_t GetSize() override { return 100; }
  bool IsOpen() const override { return true; }
  const char* GetContents() override { return nullptr; }
  int64_t Tell() override { return 0; }
  bool Eof() override { return false; }
  int Seek(int64_t, int) override { return 1; }
  char* ReadLine(char*, size_t) override { return nullptr; }
  size_t Read(void* buffer, size_t itemSize, size_t itemCount) override {
    // Gives at most three items per call, however many were asked for.
    size_t n = std::min<size_t>(itemCount, 3);
    std::memset(buffer, 'x', n * itemSize);
    return n;
  }
  size_t Write(const void*, size_t, size_t) override { return 0; }
};

TEST(HostHelpersTest, FileResponseStreamShortReadBeforeTheEndFails) {
  std::unique_ptr<FileResponseStream> stream =
      FileResponseStream::FromStream(std::make_unique<ShortReadStream>());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Size(), 100u);
  uint8_t buffer[8];
  uint32_t length = 8;
  bool more = false;
  // Eight bytes are asked for and three arrive while the stream is not at its end. That counts as
  // an error, not as a smaller piece.
  EXPECT_FALSE(stream->Read(buffer, length, more));
  // Asking for just what the stream gives makes the same read succeed. Only 3 of the 100 bytes
  // have been served, so more stays true.
  length = 3;
  EXPECT_TRUE(stream->Read(buffer, length, more));
  EXPECT_EQ(length, 3u);
  EXPECT_TRUE(more);
}

// The current directory belongs to the whole process, so it is saved before each test and restored
// afterwards. The log level is lowered to kLogOkay because the messages about changing folders are
// logged at that level.
class WorkingDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = std::filesystem::current_path();
    EnsureDefaultLogger();
    SetMinimumLogLevel(kLogOkay);
  }
  void TearDown() override {
    // The test's own TempDir has already been destroyed by now, so the process may be standing in
    // a folder that is gone. The saved path is absolute and still works.
    std::filesystem::current_path(original_);
    SetMinimumLogLevel(kLogWarn);
  }

  static std::string ExecutableDirectory() {
    // Resolves the link to the running test binary, which plays the part of the host's executable
    // here.
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
  }

  std::filesystem::path original_;
};

TEST_F(WorkingDirectoryTest, MovesToTheExecutablesFolderWhenTheCurrentOneLacksIt) {
  TempDir dir;
  CapturedLog log;
  ApplyWorkingDirectory(dir.path(), {});
  EXPECT_EQ(std::filesystem::current_path().string(), ExecutableDirectory());
  EXPECT_TRUE(Logged(log, "Changing the working directory to '" + ExecutableDirectory() + "'",
                     kLogOkay));
}

TEST_F(WorkingDirectoryTest, StaysWhenTheExecutableIsInTheCurrentFolder) {
  TempDir dir;
  std::filesystem::current_path(dir.path());
  CapturedLog log;
  // The folder passed in decides, not the one the process is really in. The argument is the
  // executable's folder, so nothing moves although the current directory is the temporary one.
  ApplyWorkingDirectory(ExecutableDirectory(), {});
  EXPECT_EQ(std::filesystem::current_path().string(), dir.path());
  CapturedLog::Line line;
  EXPECT_FALSE(log.Find("Changing the working directory", &line));
}

TEST_F(WorkingDirectoryTest, HonoursTheWorkingDirectoryOption) {
  TempDir dir;
  CapturedLog log;
  std::vector<std::string> arguments = {"--working-directory=" + dir.path()};
  // The option wins even though the folder passed in already holds the executable.
  ApplyWorkingDirectory(ExecutableDirectory(), arguments);
  EXPECT_EQ(std::filesystem::current_path().string(), dir.path());
  EXPECT_TRUE(Logged(log,
                     "--working-directory detected. Setting working directory to '" + dir.path() + "'",
                     kLogOkay));

  // The folder does not exist, so the process stays in the one set by the first half of the test.
  arguments = {"--working-directory=" + dir.path() + "/missing"};
  ApplyWorkingDirectory(ExecutableDirectory(), arguments);
  EXPECT_EQ(std::filesystem::current_path().string(), dir.path());
  EXPECT_TRUE(Logged(log, "Failed to set working directory to '" + dir.path() + "/missing'",
                     kLogError));
  // Then where it goes on: here not the program's folder.
  EXPECT_TRUE(Logged(log, "The host goes on in the folder '" + dir.path() + "'", kLogWarn));
  // The same failure from the program's own folder must give the other form of the warning.
  std::filesystem::current_path(ExecutableDirectory());
  ApplyWorkingDirectory(ExecutableDirectory(), arguments);
  EXPECT_TRUE(Logged(log, "The host goes on in its program's folder '" + ExecutableDirectory() + "'",
                     kLogWarn));
}

// Only borrows the certificate. The buffer starts zeroed, so a subject without a common name gives
// an empty string, and a name too long for it is cut off.
std::string CommonName(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

// The caller owns the loaded certificates, so each is freed once its name has been copied. The
// order of the list is kept, as the tests compare it.
std::vector<std::string> LoadNames() {
  std::vector<X509*> certificates = LoadTrustedCaCertificates();
  std::vector<std::string> names;
  for (X509* certificate : certificates) {
    names.push_back(CommonName(certificate));
    FreeX509(certificate);
  }
  return names;
}

// Reads the machine's real certificate bundle, so the result depends on these four authorities
// being installed there.
TEST(TrustedCaTest, DefaultIsTheFourAuthoritiesTheSystemStillCarriesInTableOrder) {
  EXPECT_EQ(LoadNames(), (std::vector<std::string>{"DigiCert High Assurance EV Root CA",
                                                   "DigiCert Global Root CA",
                                                   "COMODO RSA Certification Authority",
                                                   "GlobalSign Root CA"}));
}

// Copies the PEM blocks of the system bundle whose text holds one of `keep`.
std::string ExtractBlocks(const std::vector<std::string>& keep) {
  std::vector<X509*> all;
  // Reads whichever bundle path is set at the time, so it must run before a test points that path
  // elsewhere.
  EXPECT_TRUE(ReadPemCertificateFile(Platform::RootCertificateBundlePath(), all));
  std::string pem;
  for (X509* certificate : all) {
    std::string name = CommonName(certificate);
    // The whole common name has to be equal; part of a name is not enough. Blocks come out in
    // bundle order, not in the order of the list, and certificates that do not match are freed
    // too.
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, certificate);
      char* data = nullptr;
      long length = BIO_get_mem_data(bio, &data);
      // The data pointer refers to memory owned by the BIO, so the text must be copied before
      // BIO_free.
      pem.append(data, static_cast<size_t>(length));
      BIO_free(bio);
    }
    FreeX509(certificate);
  }
  return pem;
}

TEST(TrustedCaTest, MissingAuthoritiesAreLoggedAndSkipped) {
  TempDir dir;
  // The bundle in reverse order and without one of the four.
  std::string pem = ExtractBlocks({"GlobalSign Root CA"}) + ExtractBlocks({"DigiCert Global Root CA"});
  std::string bundle = dir.Write("bundle.pem", pem);
  Platform::SetRootCertificateBundlePathForTesting(bundle);
  CapturedLog log;
  std::vector<std::string> names = LoadNames();
  // Set back before the checks, since the path is shared by the whole process.
  Platform::SetRootCertificateBundlePathForTesting("");
  // The bundle lists GlobalSign first, yet DigiCert comes first here: the order is that of the
  // built-in table, not of the file.
  EXPECT_EQ(names, (std::vector<std::string>{"DigiCert Global Root CA", "GlobalSign Root CA"}));
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Trusted certificate authority 'COMODO RSA Certification Authority' is not "
                       "in the system's certificate bundle.",
                       &line));
}

TEST(TrustedCaTest, ASettingNamesAPemFileUsedInstead) {
  TempDir dir;
  // ISRG Root X1 is not among the four default authorities, so getting it alone shows that the
  // file replaces the default list and does not add to it.
  std::string file = dir.Write("trusted.pem", ExtractBlocks({"ISRG Root X1"}));
  SetTrustedCaCertificateFile(file);
  std::vector<std::string> names = LoadNames();
  SetTrustedCaCertificateFile(dir / "missing.pem");
  CapturedLog log;
  // An unreadable file gives an empty list and a log line. There is no fallback to the system's
  // bundle.
  std::vector<std::string> none = LoadNames();
  SetTrustedCaCertificateFile("");
  EXPECT_EQ(names, (std::vector<std::string>{"ISRG Root X1"}));
  EXPECT_TRUE(none.empty());
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Unable to read trusted certificates from '" + dir / "missing.pem" + "'.", &line));
}

// Replaces the browser with a small shell script that records its arguments, so tests can see
// exactly what the opener was given.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform::ClearRecordedUiItems();
    output_ = dir_ / "argv.txt";
    // The script writes to a ".part" file and then renames it. The test waits for the final name
    // to appear, so it can never read half-written output.
    std::string script = dir_.Write("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" +
                                                     output_ + ".part\"\nmv \"" + output_ +
                                                     ".part\" \"" + output_ + "\"\n");
    ::chmod(script.c_str(), 0755);
    Platform::SetBrowserOpener(script);
  }
  void TearDown() override { Platform::SetBrowserOpener(""); }

  // What the opener wrote: its argument count and arguments, one per line.
  std::string WaitForOutput() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The opener may still be running when the call returns, so its file is polled for up to ten
    // seconds. If it never appears, the read gives an empty string and the comparison fails.
    while (!std::filesystem::exists(output_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream file(output_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  TempDir dir_;
  std::string output_;
};

TEST_F(BrowserTest, RunsTheOpenerWithTheUrlAsOneArgument) {
  // Holds a blank, a command substitution, a semicolon and backticks. If a shell read the URL, it
  // would be split or "touch pwned" would run.
  std::string url = "https://127.0.0.1:1234/a b?x=1&y=$(touch pwned);z`id`";
  EXPECT_TRUE(LoadURLInBrowser(url));
  // The "1" is the script's argument count: the URL arrived whole, as a single unchanged argument.
  EXPECT_EQ(WaitForOutput(), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  std::vector<Platform::UiItem> items = Platform::RecordedUiItems();
  // Stops here if nothing was recorded, because the next lines read element 0.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "browser");
  EXPECT_EQ(items[0].Get("url"), url);
}

TEST_F(BrowserTest, RefusesEmptyAndQuotedUrlsBeforeRunningAnything) {
  CapturedLog log;
  // An empty URL and one with either kind of quote are refused with different messages, and the
  // second message repeats the URL.
  EXPECT_FALSE(LoadURLInBrowser(""));
  EXPECT_FALSE(LoadURLInBrowser("file:///C:/it's/here"));
  EXPECT_FALSE(LoadURLInBrowser("http://x/\"q\""));
  EXPECT_TRUE(Logged(log, "LoadURLInBrowser: URL is empty", kLogError));
  EXPECT_TRUE(Logged(log, "LoadURLInBrowser: URL contains a single or double quote: file:///C:/it's/here",
                     kLogError));
  EXPECT_TRUE(Logged(log, "LoadURLInBrowser: URL contains a single or double quote: http://x/\"q\"",
                     kLogError));
  // A refused URL leaves no "browser" item behind, so the check comes before anything is recorded.
  EXPECT_TRUE(Platform::RecordedUiItems().empty());
}

TEST_F(BrowserTest, LogsTheResultWhenTheOpenerCannotStart) {
  Platform::SetBrowserOpener(dir_ / "no-such-opener");
  CapturedLog log;
  // A start failure is returned as false and logged with the result number and the URL.
  EXPECT_FALSE(LoadURLInBrowser("https://example.invalid/"));
  EXPECT_TRUE(Logged(log, "LoadURLInBrowser: ShellExecute() returned 2 for URL: https://example.invalid/",
                     kLogError));
}

TEST_F(BrowserTest, TheEnvironmentMayNameTheOpener) {
  Platform::SetBrowserOpener("");
  ::setenv("KEST_BROWSER_OPENER", (dir_ / "opener.sh").c_str(), 1);
  EXPECT_EQ(Platform::BrowserOpener(), dir_ / "opener.sh");
  ::unsetenv("KEST_BROWSER_OPENER");
  // Once the variable is gone, the name falls back to xdg-open. The variable is read on each call,
  // not remembered.
  EXPECT_EQ(Platform::BrowserOpener(), "xdg-open");
}

}  // namespace
}  // namespace Kest::Client

// The regional login front-ends against the publisher-library stand-ins
// (apps/tarnstandin, apps/lumproxystandin), copied into a scratch folder that
// plays the program's folder. The stand-ins answer from a JSON file and
// record each call they get.
#include "kClient/regional/RegionalLogin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/regional/RegionalLoginSdk.h"
#include "platform/FileSystem.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

constexpr const char* kTarnBuild = KEST_BINARY_DIR "/apps/tarnstandin/";
constexpr const char* kProxyBuild = KEST_BINARY_DIR "/apps/lumproxystandin/";

// The vtable slot a pointer to a virtual member function names (Itanium ABI:
// 1 + the slot's byte offset).
template <typename Member>
size_t SlotOf(Member member) {
  // In this ABI a pointer to a member function is two words, the second adjusting the object
  // pointer. On a 64-bit build slot 3 has byte offset 24 and is stored as 25, so (25 - 1) / 8
  // gives 3.
  struct {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  } representation;
  static_assert(sizeof member == sizeof representation);
  std::memcpy(&representation, &member, sizeof representation);
  return (representation.pointer - 1) / sizeof(void*);
}

// Calls into the libraries go through vtables that the header only describes, so each function
// must keep its slot. Adding, removing or reordering a virtual function ahead of one of these
// moves it, and the caller would then run a different function. No library is loaded here.
TEST(RegionalLoginSdkLayout, NamedFunctionsSitAtTheirSlots) {
  EXPECT_EQ(SlotOf(&TarnServiceFactory::GetService), 0u);
  EXPECT_EQ(SlotOf(&TarnEventHandler::OnEvent), 0u);
  EXPECT_EQ(SlotOf(&TarnService::GetAppId), 2u);
  EXPECT_EQ(SlotOf(&TarnService::GetAuthenticatedInfo), 3u);
  EXPECT_EQ(SlotOf(&TarnService::GetLaunchInfo), 8u);
  EXPECT_EQ(SlotOf(&MoxaProxy::Initialize), 1u);
  EXPECT_EQ(SlotOf(&MoxaProxy::CloseSession), 3u);
  EXPECT_EQ(SlotOf(&MoxaProxy::Release), 5u);
  EXPECT_EQ(SlotOf(&MoxaProxy::ConfirmLogin), 6u);
  EXPECT_EQ(SlotOf(&MoxaProxy::Uninitialize), 7u);
  EXPECT_EQ(SlotOf(&MoxaProxy::GetDword), 9u);
  EXPECT_EQ(SlotOf(&MoxaProxy::GetByte), 10u);
  EXPECT_EQ(SlotOf(&MoxaProxy::GetServerInfoByte), 12u);
}

// A JSON text member.
std::string Member(const std::string& name, const std::string& text) {
  return "\"" + name + "\":\"" + text + "\"";
}

// The scratch folder is the program's folder; the answer file is named by
// the environment.
class RegionalLoginTest : public ::testing::Test, public Platform::FileSystem {
 protected:
  void SetUp() override {
    // The fixture itself becomes the file system, so the host sees folder_ as the program's
    // folder. TearDown must restore the old one before the fixture is destroyed.
    previous_ = Platform::SetFileSystem(this);
    NewFolder();
    ::setenv("KEST_REGIONAL_STANDIN", (dir_ / "answers.json").c_str(), 1);
    Answer("");
    // The scale outlives a single test, so it is set both here and in TearDown; a test that
    // shortens the wait then cannot affect the next.
    SetTarnLoginTimeScale(1.0);
  }
  void TearDown() override {
    Platform::SetFileSystem(previous_);
    ::unsetenv("KEST_REGIONAL_STANDIN");
    SetTarnLoginTimeScale(1.0);
  }
  bool GetExecutablePath(std::string* out) override {
    *out = folder_ + "/VantorClient.exe";
    return true;
  }

  // A fresh program folder: a library once loaded stays loaded, so a
  // different one never takes its path.
  void NewFolder() { folder_ = dir_.MakeDir("bin" + std::to_string(++folders_)); }
  // Places a built stand-in under the name the host looks for.
  void Place(const std::string& built, const char* name) {
    // copy_file throws when the target exists, so a name can be placed only once per folder.
    fs::copy_file(built, folder_ + "/" + name);
  }
  // In a new folder: a built stand-in `variant` of `build`, or a text file
  // when `variant` is null.
  void PlaceVariant(const char* build, const char* variant, const char* name) {
    NewFolder();
    if (variant) {
      Place(std::string(build) + variant, name);
    } else {
      // Present but not loadable, which differs from an absent library: the Tarn login treats it
      // as fatal, and the Moxa login still sets the regional flag.
      std::ofstream(folder_ + "/" + name) << "this is text, not a library\n";
    }
  }
  void PlaceTarn(const char* variant = "tarn_api.so") {
    Place(std::string(kTarnBuild) + variant, kTarnLibraryName);
  }
  void PlaceProxy(const char* variant = "LumProxy.so") {
    Place(std::string(kProxyBuild) + variant, kMoxaLibraryName);
  }
  // The answer file: `members` (JSON members, comma-separated) and the record.
  void Answer(const std::string& members) {
    // With no members the comma must go too, or the JSON would be malformed. Each call replaces
    // the previous answers, which lets a loop change them while the same library stays loaded.
    dir_.Write("answers.json", "{" + Member("record", dir_ / "record.jsonl") +
                                   (members.empty() ? "" : "," + members) + "}");
  }

  // The recorded calls, each as name, "#slot" and "@id" where given.
  std::vector<std::string> Calls() const {
    // A line holding call GetDword, slot 9 and id 18 becomes GetDword#9@18; parts not recorded are
    // left out, so a plain export shows its name alone. The id is read up to the closing brace, so
    // it has to be the last member. With no record file the list is empty.
    std::vector<std::string> calls;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      std::string call = Field(line, "\"call\":\"", '"');
      if (const std::string slot = Field(line, "\"slot\":", ','); !slot.empty()) {
        call += "#" + slot;
      }
      if (const std::string id = Field(line, "\"id\":", '}'); !id.empty()) call += "@" + id;
      calls.push_back(call);
    }
    return calls;
  }
  // A plain text search, not a JSON parser: it takes what follows the key up to the end character,
  // or up to the closing brace if that character is missing. An absent key gives an empty string,
  // which Calls takes as not recorded.
  static std::string Field(const std::string& line, const std::string& key, char end) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t begin = at + key.size();
    size_t stop = line.find(end, begin);
    if (stop == std::string::npos) stop = line.find('}', begin);
    return line.substr(begin, stop - begin);
  }
  bool Logged(const std::string& text, int32_t level) const {
    CapturedLog::Line line;
    return log_.Find(text, &line) && line.level == level;
  }
  bool AnyLogHolds(const std::string& text) const {
    for (const auto& line : log_.Lines()) {
      if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TestSupport::TempDir dir_;
  std::string folder_;  // the program's folder
  int folders_ = 0;
  Platform::FileSystem* previous_ = nullptr;
  CapturedLog log_;
};

// ---- Platform SDK ----

using TarnLoginTest = RegionalLoginTest;

// An absent library is an ordinary state, so the call returns with both parameters untouched.
TEST_F(TarnLoginTest, WithoutTheLibraryNothingChanges) {
  Arguments arguments = {"--headless"};
  bool regional = true;
  ObtainTarnLogin(arguments, regional);
  EXPECT_EQ(arguments, Arguments({"--headless"}));
  EXPECT_TRUE(regional);  // left as it was: the caller starts it false
  bool fresh = false;
  ObtainTarnLogin(arguments, fresh);
  EXPECT_FALSE(fresh);
}

TEST_F(TarnLoginTest, MoxaAlreadyGivenIsFatalBeforeTheLibraryIsTouched) {
  PlaceTarn();
  Arguments arguments = {"--moxa"};
  bool regional = false;
  // The call runs in a child process, but its record would land in the same file on disk, so the
  // empty list below shows that it ended before the library's first recorded call.
  EXPECT_DEATH(ObtainTarnLogin(arguments, regional), "ALE-A5008F28");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TarnLoginTest, AppendsTheLoginInOrderAndLogsNoSecret) {
  PlaceTarn();
  // Five signature bytes go in and four come out: 00AB10FF99 is appended as 00AB10FF, the last
  // byte being dropped. The launch texts are split at blanks, so the first gives -a and b, and the
  // blank and empty texts add nothing. The launch bytes add no argument either.
  Answer(Member("appId", "app-17") + "," + Member("userId", "user-9") + "," +
         Member("sessionKey", "secret-session") + "," + Member("gameSignatureHex", "00AB10FF99") +
         ",\"accountType\":2,\"otherEventsFirst\":true,\"eventAfterFires\":3," +
         "\"launchTexts\":[\"  -a  b \",\"c\",\"   \",\"\"],\"launchBytesHex\":\"0102\"");
  Arguments arguments = {"--headless"};
  bool regional = false;
  ObtainTarnLogin(arguments, regional);

  EXPECT_TRUE(regional);
  EXPECT_EQ(arguments, Arguments({"--headless", "--moxa", "--login.appId=app-17",
                                  "--login.userId=user-9", "--login.gameSignature=00AB10FF",
                                  "--login.sessionKey=secret-session",
                                  "--login.accountType=Voxtel", "-a", "b", "c"}));
  // The handler is registered before GetAuthenticatedInfo is called, since the login event may
  // arrive during that call. Events are then fired until it arrives, here on the third round, and
  // the app id is asked for only afterwards.
  EXPECT_EQ(Calls(),
            std::vector<std::string>({"TarnFactory", "GetService#0", "TarnInitialize",
                                      "GetLaunchInfo#8", "TarnRegisterEvent@30001",
                                      "GetAuthenticatedInfo#3", "TarnFireEvents", "TarnFireEvents",
                                      "TarnFireEvents", "GetAppId#2", "TarnFinalize"}));
  EXPECT_FALSE(AnyLogHolds("secret-session"));
  // The UX gets the launch pieces, not the login.
  EXPECT_EQ(FilterSensitiveArguments(arguments), Arguments({"--headless", "--moxa", "-a", "b", "c"}));
}

TEST_F(TarnLoginTest, AccountTypeNames) {
  const std::pair<int, const char*> cases[] = {{1, "XM"}, {2, "Voxtel"}, {7, "Unknown"},
                                               {0, "Unknown"}, {-1, "Unknown"}};
  PlaceTarn();
  for (const auto& [value, name] : cases) {
    SCOPED_TRACE(value);
    Answer("\"accountType\":" + std::to_string(value));
    Arguments arguments;
    bool regional = false;
    ObtainTarnLogin(arguments, regional);
    // The six are --moxa and the five login values, with the account type last at index 5.
    ASSERT_EQ(arguments.size(), 6u);
    EXPECT_EQ(arguments[5], std::string("--login.accountType=") + name);
  }
}

TEST_F(TarnLoginTest, OddSizedValues) {
  const std::string megabyte(1'000'000, 'x');
  const std::string blanks(1'000'000, ' ');
  struct Case {
    const char* name;
    std::string answer;
    std::string signature;    // the appended hex
    size_t launchPieces;      // arguments after the five login values
  };
  const Case cases[] = {
      {"empty signature block", "\"gameSignatureHex\":\"\"", "", 0},
      {"one-byte signature block", "\"gameSignatureHex\":\"7F\"", "", 0},
      {"1 MB launch text", "\"launchTexts\":[\"" + megabyte + " y\"]", "5349", 2},
      {"launch text of blanks only", "\"launchTexts\":[\"" + blanks + "\"]", "5349", 0},
  };
  PlaceTarn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    Arguments arguments;
    bool regional = false;
    ObtainTarnLogin(arguments, regional);
    ASSERT_EQ(arguments.size(), 6 + c.launchPieces);
    EXPECT_EQ(arguments[3], "--login.gameSignature=" + c.signature);
    if (c.launchPieces == 2) {
      EXPECT_EQ(arguments[6], megabyte);
      EXPECT_EQ(arguments[7], "y");
    }
  }
}

TEST_F(TarnLoginTest, MissingOptionalExportsAreSkipped) {
  PlaceTarn("tarn_api_minimal.so");
  Answer("\"eventOnAuthenticate\":true");
  Arguments arguments;
  bool regional = false;
  ObtainTarnLogin(arguments, regional);
  EXPECT_TRUE(regional);
  EXPECT_EQ(arguments.size(), 6u);
  EXPECT_EQ(Calls(), std::vector<std::string>({"TarnFactory", "GetService#0", "GetLaunchInfo#8",
                                               "TarnRegisterEvent@30001",
                                               "GetAuthenticatedInfo#3", "GetAppId#2"}));
}

TEST_F(TarnLoginTest, FailuresAreFatal) {
  struct Case {
    const char* name;
    const char* variant;  // copied as the library; null: a text file
    std::string answer;
    const char* report;   // a regular expression
  };
  const Case cases[] = {
      {"launch query error", "tarn_api.so", "\"launchError\":5",
       "ALE-1031FFEF.*GetAppID call failed with errcode: 5"},
      {"slot 3 error", "tarn_api.so", "\"authenticateError\":7",
       "ALE-1031FFEF.*GetAuthenticatedInfo call failed with errcode: 7"},
      {"slot 2 error", "tarn_api.so", "\"appIdError\":-3",
       "ALE-1031FFEF.*GetAppID call failed with errcode: -3"},
      {"no factory export", "tarn_api_nofactory.so", "", "ALE-1031FFEF"},
      {"factory returns none", "tarn_api.so", "\"factoryNone\":true", "ALE-1031FFEF"},
      {"no service object", "tarn_api.so", "\"serviceNone\":true", "ALE-1031FFEF"},
      {"not a library", nullptr, "", "ALE-1031FFEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceVariant(kTarnBuild, c.variant, kTarnLibraryName);
    Answer(c.answer);
    Arguments arguments;
    bool regional = false;
    // Each death happens in a child, so the loop can go on to the next case. The patterns include
    // the error code, and -3 shows that it is printed as a signed number.
    EXPECT_DEATH(ObtainTarnLogin(arguments, regional), c.report);
  }
}

TEST_F(TarnLoginTest, NoLoginEventIsFatalAfterTheWait) {
  PlaceTarn();
  Answer("\"noEvent\":true");
  // At scale 1.0 the wait is 200 / 0.005 = 40,000 ms, in steps of 0.5 / 0.005 = 100 ms, which is
  // too long for a test.
  SetTarnLoginTimeScale(0.005);  // a 200 ms wait in 0.5 ms steps
  Arguments arguments;
  bool regional = false;
  EXPECT_DEATH(ObtainTarnLogin(arguments, regional), "ALE-1031FFEF");
  // Reads the record written by the child. TarnFireEvents as the last entry shows that a wait that
  // runs out goes on neither to GetAppId nor to TarnFinalize.
  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "TarnFireEvents");
  // It polled again and again until the limit (how often depends on the
  // machine's load, so only more than once).
  EXPECT_GT(std::count(calls.begin(), calls.end(), "TarnFireEvents"), 1);
}

// ---- Launcher proxy ----

using MoxaLoginTest = RegionalLoginTest;

// Shutdown order of an initialised proxy: the session closes before the proxy is uninitialised,
// and the object is released last.
const std::vector<std::string> kProxyEnd = {"CloseSession#3", "Uninitialize#7", "Release#5"};

// Unlike ObtainTarnLogin, which leaves the flag alone, this call clears it when its library is
// absent, so a true set earlier is lost.
TEST_F(MoxaLoginTest, WithoutTheLibraryRegionalIsCleared) {
  Arguments arguments = {"--headless"};
  bool regional = true;
  ObtainMoxaLogin(arguments, regional);
  EXPECT_FALSE(regional);
  EXPECT_EQ(arguments, Arguments({"--headless"}));
}

TEST_F(MoxaLoginTest, AppendsTheLoginInOrder) {
  PlaceProxy();
  std::string signature;
  for (int i = 0; i < 300; ++i) signature += "A5";
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so the user id must be
  // formatted as unsigned. The 300-byte signature arrives whole, with no byte dropped as in the
  // Tarn login.
  Answer(Member("appData", "  -x  y ") + "," + Member("loginKey", "secret-key") + "," +
         Member("signatureHex", signature) + ",\"xmNumber\":4000000000,\"serverIndex\":3");
  Arguments arguments = {"--headless"};
  bool regional = false;
  ObtainMoxaLogin(arguments, regional);

  EXPECT_TRUE(regional);
  EXPECT_EQ(arguments, Arguments({"--headless", "-x", "y", "--login.userId=4000000000",
                                  "--login.sessionKey=secret-key",
                                  "--login.gameSignature=" + signature, "--login.appId=NIL",
                                  "--login.accountType=XM", "--moxa"}));
  // Each byte value takes two calls, one for its length and one for its content. ConfirmLogin
  // comes only after the last read has succeeded.
  EXPECT_EQ(Calls(), std::vector<std::string>(
                         {"Invoke@1382", "Initialize#1", "GetDword#9@18", "GetServerInfoByte#12@8",
                          "GetServerInfoByte#12@8", "GetByte#10@4", "GetByte#10@4", "GetByte#10@5",
                          "GetByte#10@5", "GetDword#9@2", "ConfirmLogin#6", "CloseSession#3",
                          "Uninitialize#7", "Release#5"}));
  EXPECT_TRUE(Logged("Loaded MOXA Proxy.", kLogAlways));
  EXPECT_FALSE(AnyLogHolds("secret-key"));
}

TEST_F(MoxaLoginTest, AGetterFailureAppendsNothing) {
  struct Case {
    std::string answer;
    const char* logged;
  };
  // One more than the largest signed 32-bit value, so a length held as signed would turn negative
  // and slip under the limit. The other refused lengths are 1048577, which is 1 MiB plus one, and
  // 4294967295, the largest unsigned 32-bit value.
  const std::string big = "2147483648";
  const Case cases[] = {
      {"\"fail\":\"serverIndex\"",
       "MoxaProxy GetDWORD Fail - Unable to get SM_DWORD_SERVERINFO_INDEX."},
      {"\"fail\":\"appDataLength\"",
       "MoxaProxy GetServerInfoBYTE Fail - Unable to get length of SM_BYTE_SERVERINFO_APPDATA."},
      {"\"fail\":\"appData\"",
       "MoxaProxy GetServerInfoBYTE Fail - Unable to get SM_BYTE_SERVERINFO_APPDATA."},
      {"\"fail\":\"signatureLength\"",
       "MoxaProxy GetBYTE Fail - Unable to get length of SM_BYTE_GAMESIGNATURE_SIGNATURE."},
      {"\"fail\":\"signature\"",
       "MoxaProxy GetBYTE Fail - Unable to get SM_BYTE_GAMESIGNATURE_SIGNATURE."},
      {"\"fail\":\"loginKeyLength\"",
       "MoxaProxy GetBYTE Fail - Unable to get length of SM_BYTE_GAMESIGNATURE_LOGINKEY."},
      {"\"fail\":\"loginKey\"",
       "MoxaProxy GetServerInfoBYTE Fail - Unable to get SM_BYTE_GAMESIGNATURE_LOGINKEY."},
      {"\"fail\":\"xmNumber\"", "MoxaProxy GetDWORD Fail - Unable to get SM_DWORD_XMNUM."},
      // Lengths over 1 MiB are refused before anything is allocated.
      {"\"appDataReportedLength\":" + big,
       "MoxaProxy GetServerInfoBYTE Fail - Unable to get length of SM_BYTE_SERVERINFO_APPDATA."},
      {"\"signatureReportedLength\":1048577",
       "MoxaProxy GetBYTE Fail - Unable to get length of SM_BYTE_GAMESIGNATURE_SIGNATURE."},
      {"\"loginKeyReportedLength\":4294967295",
       "MoxaProxy GetBYTE Fail - Unable to get length of SM_BYTE_GAMESIGNATURE_LOGINKEY."},
      // A bytes call that claims more than the buffer holds.
      {"\"appDataFilledLength\":100",
       "MoxaProxy GetServerInfoBYTE Fail - Unable to get SM_BYTE_SERVERINFO_APPDATA."},
  };
  PlaceProxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Drops the previous case's calls, so the checks below see this case alone. On the first round
    // there is no file yet, which remove accepts.
    fs::remove(dir_ / "record.jsonl");
    Answer(c.answer);
    Arguments arguments = {"--headless"};
    bool regional = false;
    ObtainMoxaLogin(arguments, regional);
    // The flag does not mean that the login succeeded. The arguments stay as they were even when
    // the failure comes after the application data has been read.
    EXPECT_TRUE(regional);
    EXPECT_EQ(arguments, Arguments({"--headless"}));
    EXPECT_TRUE(Logged(c.logged, kLogError));
    const std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), kProxyEnd);
    // A login that could not be read in full must not be confirmed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ConfirmLogin#6"), 0);
  }
}

TEST_F(MoxaLoginTest, InitializeFailureEndsTheProxyAtOnce) {
  PlaceProxy();
  // CloseSession is left out when Initialize fails, while Uninitialize and Release still run.
  Answer("\"initializeFails\":true");
  Arguments arguments;
  bool regional = false;
  ObtainMoxaLogin(arguments, regional);
  EXPECT_TRUE(regional);
  EXPECT_TRUE(arguments.empty());
  EXPECT_TRUE(Logged("MoxaProxy Initialize Failed", kLogError));
  EXPECT_EQ(Calls(), std::vector<std::string>(
                         {"Invoke@1382", "Initialize#1", "Uninitialize#7", "Release#5"}));
}

TEST_F(MoxaLoginTest, NoProxyObjectLeavesOnlyTheRegionalFlag) {
  struct Case {
    const char* name;
    const char* variant;  // null: a text file
    const char* answer;
  };
  const Case cases[] = {
      {"no Invoke export", "LumProxy_noinvoke.so", ""},
      {"Invoke yields none", "LumProxy.so", "\"invokeNone\":true"},
      {"not a library", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceVariant(kProxyBuild, c.variant, kMoxaLibraryName);
    Answer(c.answer);
    Arguments arguments;
    bool regional = false;
    ObtainMoxaLogin(arguments, regional);
    EXPECT_TRUE(regional);
    EXPECT_TRUE(arguments.empty());
    // The loaded message requires a proxy object, not just a library that opens.
    EXPECT_FALSE(AnyLogHolds("Loaded MOXA Proxy."));
  }
}

TEST_F(MoxaLoginTest, OddSizedValues) {
  const std::string megabyte(1'000'000, 'x');
  struct Case {
    const char* name;
    std::string answer;
    Arguments pieces;        // appended before the login values
    std::string signature;   // the appended hex
  };
  // A reported length of 100 for the three characters "a b" is only an upper bound, and text after
  // a NUL is dropped. The million characters stay below the 1 MiB limit of 1048576, so they are
  // accepted. The signature keeps all its bytes here: 534947, where the Tarn login gives 5349.
  const Case cases[] = {
      {"1 MB application data", Member("appData", megabyte + " z"), {megabyte, "z"}, "534947"},
      {"blanks only", Member("appData", std::string(1'000'000, ' ')), {}, "534947"},
      {"empty signature", "\"signatureHex\":\"\"," + Member("appData", ""), {}, ""},
      {"reported length larger than the value",
       Member("appData", "a b") + ",\"appDataReportedLength\":100", {"a", "b"}, "534947"},
      {"text ends at a NUL", Member("appData", "a\\u0000b"), {"a"}, "534947"},
  };
  PlaceProxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    Arguments arguments;
    bool regional = false;
    ObtainMoxaLogin(arguments, regional);
    // Six more follow the pieces: five login values and then --moxa. The signature is the third of
    // them, so with two pieces it sits at index 4.
    ASSERT_EQ(arguments.size(), c.pieces.size() + 6);
    EXPECT_EQ(Arguments(arguments.begin(), arguments.begin() + c.pieces.size()), c.pieces);
    EXPECT_EQ(arguments[c.pieces.size() + 2], "--login.gameSignature=" + c.signature);
  }
}

}  // namespace
}  // namespace Kest::Client

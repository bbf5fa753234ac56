/*
 * Turns command line arguments into HostOptions and checks both the parsed values and the error
 * lines logged on the way. The port parser is tried alone first, then whole argument lists are
 * parsed, where repeated, refused and unknown arguments affect each other. Tests that check
 * messages create a CapturedLog before they parse, since the wording is compared exactly.
 */
#include "kClient/settings/HostOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest::Client {
namespace {

// Later errors overwrite earlier ones while the lines are walked in order. With no error line the
// result is an empty string, which is how accepted ports in the table below are checked.
std::string LastError(const CapturedLog& log) {
  std::string last;
  for (const auto& line : log.Lines()) {
    if (line.level == kLogError) last = line.message;
  }
  return last;
}

TEST(HostOptionsTest, AppPortIsTheWholeValueInDecimal) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
    const char* error;
  };
  // The three numeric limits differ in their message. 65535 is accepted and 65536 is "too large";
  // 4294967295 still fits 32 bits and is also "too large", while 4294967296 is already "out of
  // range". A leading zero does not mean octal, so 08080 gives 8080, but a sign, a space or a
  // trailing letter refuses the whole value.
  const Case cases[] = {
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"08080", 8080, ""},
      {" +8080", std::nullopt, "std::stoul could not interpret portString."},
      {"12abc", std::nullopt, "std::stoul could not interpret portString."},
      {"0x50", std::nullopt, "std::stoul could not interpret portString."},
      {"8080 ", std::nullopt, "std::stoul could not interpret portString."},
      {"65536", std::nullopt, "deserialisedAppPort was too large."},
      {"-1", std::nullopt, "std::stoul could not interpret portString."},
      {"4294967295", std::nullopt, "deserialisedAppPort was too large."},
      {"4294967296", std::nullopt, "std::stoul found portString to be out of range."},
      {"99999999999999999999999", std::nullopt,
       "std::stoul found portString to be out of range."},
      {"", std::nullopt, "portString was empty."},
      {"abc", std::nullopt, "std::stoul could not interpret portString."},
      {"-", std::nullopt, "std::stoul could not interpret portString."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new log for each case keeps an earlier case's error from being taken for this one's.
    CapturedLog log;
    EXPECT_EQ(ParseAppPort(c.text), c.port);
    EXPECT_EQ(LastError(log), c.error);
  }
}

TEST(HostOptionsTest, ConsumesItsOptionsAndKeepsTheRestInOrder) {
  // Two pairs matter here: --app-port appears twice and the last value, 2000, wins; --auto-kill
  // sets the flag, while --auto-kill=yes is not recognised and ends up in unhandled.
  const std::vector<std::string> arguments = {
      "--app-port=1000",          "--use-http",
      "--scheduler-tracing",      "plain",
      "--app-port=2000",          "--auto-kill",
      "--cold-dylib-cache",       "--allow-multiple-clients",
      "--app-listen-address=0.0.0.0", "--remoting-auth-token=secret",
      "--auto-kill=yes",          "--insecure",
      "--scheduler-stack-size=1048576",
  };
  const HostOptions options = ParseHostOptions(arguments);
  EXPECT_EQ(options.port, 2000);
  EXPECT_EQ(options.schedulerStackSize, 1048576u);
  EXPECT_EQ(options.listenAddress, "0.0.0.0");
  EXPECT_EQ(options.authToken, "secret");
  EXPECT_TRUE(options.autoKill);
  EXPECT_TRUE(options.coldDylibCache);
  EXPECT_TRUE(options.allowMultipleClients);
  EXPECT_EQ(options.unhandled, (std::vector<std::string>{"--use-http", "--scheduler-tracing",
                                                         "plain", "--auto-kill=yes",
                                                         "--insecure"}));
}

TEST(HostOptionsTest, ValuesThatAreNoNumberLeaveTheDefaults) {
  // Zero, a word, an empty value and 4294967296, one more than 32 bits can hold, all leave the
  // size unset.
  for (const char* size : {"--scheduler-stack-size=0", "--scheduler-stack-size=abc",
                           "--scheduler-stack-size=", "--scheduler-stack-size=4294967296"}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(ParseHostOptions(std::vector<std::string>{size}).schedulerStackSize);
  }
  CapturedLog log;
  // A refused port also discards an earlier good one: 80 followed by x leaves no port, yet
  // portGiven stays true so that a refusal can be told from an absent option.
  const HostOptions later = ParseHostOptions(std::vector<std::string>{"--app-port=80", "--app-port=x"});
  EXPECT_TRUE(later.portGiven);
  EXPECT_FALSE(later.port);
  EXPECT_EQ(later.refusedPort, "x");  // named when the host says which port it took
  // The parser's own line names its variable; the next names the option.
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("std::stoul could not interpret portString.", &line));
  ASSERT_TRUE(log.Find("Ignoring --app-port=x: not a port from 0 to 65535", &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.message, "Ignoring --app-port=x: not a port from 0 to 65535");
  // In the opposite order the good port clears the earlier refusal, so refusedPort is empty again.
  const HostOptions fixed =
      ParseHostOptions(std::vector<std::string>{"--app-port=65536", "--app-port=80"});
  EXPECT_EQ(fixed.port, 80);
  EXPECT_FALSE(fixed.refusedPort);
  const HostOptions none = ParseHostOptions(std::vector<std::string>{"--remoting-auth-token="});
  EXPECT_EQ(none.authToken, "");
  EXPECT_FALSE(none.portGiven);
}

TEST(HostOptionsTest, RandomTokensAre22Base64UrlCharacters) {
  // Unpadded Base64 needs 22 characters for 16 bytes, as 128 bits at 6 bits each round up to 22.
  // The alphabet checked below has no '=', so padding would fail too.
  const std::string first = MakeRandomToken();
  const std::string second = MakeRandomToken();
  EXPECT_EQ(first.size(), 22u);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(HostOptionsTest, ManyAndHugeArgumentsAreKept) {
  std::vector<std::string> arguments(10000, "--x");
  // These values are 1048576 characters long. The digits overflow and are refused, while the
  // address has no such limit and must come back at full length.
  arguments.push_back(std::string("--app-port=").append(1 << 20, '7'));
  arguments.push_back(std::string("--app-listen-address=").append(1 << 20, 'a'));
  CapturedLog log;
  const HostOptions options = ParseHostOptions(arguments);
  EXPECT_EQ(options.unhandled.size(), 10000u);
  EXPECT_FALSE(options.port);
  CapturedLog::Line line;
  // Find is needed for this line because LastError returns the later one, which names the option.
  EXPECT_TRUE(log.Find("std::stoul found portString to be out of range.", &line));
  // The line naming the option repeats only the start of the value.
  EXPECT_EQ(LastError(log),
            "Ignoring --app-port=" + std::string(40, '7') + "...: not a port from 0 to 65535");
  EXPECT_EQ(options.listenAddress->size(), size_t{1} << 20);
}

}  // namespace
}  // namespace Kest::Client

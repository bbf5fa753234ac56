/*
 * Checks how options are looked up in an argument list, how secret values are hidden before
 * logging, and what is logged at startup. Lookups work on "--name=value" strings and bare "--name"
 * flags, which are kept strictly apart. The startup tests capture the log and compare whole
 * messages, so they also pin down the order of the lines and the escaping of the arguments.
 */
#include "foundation/CommandLineOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest {
namespace {

using Args = std::vector<std::string>;

// Captures the log with the minimum level lowered so OKAY lines pass.
class StartupLog : public CapturedLog {
 public:
  // The member initializer saves the current level before the body lowers it. The level is global,
  // so the destructor has to put it back or later tests would run with the lowered one.
  StartupLog() : savedLevel_(GetMinimumLogLevel()) { SetMinimumLogLevel(kLogOkay); }
  ~StartupLog() override { SetMinimumLogLevel(savedLevel_); }

 private:
  int32_t savedLevel_;
};

TEST(CommandLineOptions, NormalizesNames) {
  EXPECT_EQ(NormalizeOptionName("port"), "--port");
  EXPECT_EQ(NormalizeOptionName("--port"), "--port");
  // Only a leading double dash counts as already normalized. A single dash is treated as part of
  // the name and gets the two dashes in front of it.
  EXPECT_EQ(NormalizeOptionName("-port"), "---port");
  EXPECT_EQ(NormalizeOptionName(""), "--");
}

TEST(CommandLineOptions, FindsValues) {
  struct Case {
    const char* name;
    Args arguments;
    const char* option;
    // An empty optional means the option was not found, while "" means it was found with nothing
    // after the "=". The rows "bare flag" and "empty value" differ in just this.
    std::optional<std::string> value;
  } cases[] = {
      {"first wins", {"--port=1", "--port=2"}, "port", "1"},
      {"dashed name", {"--port=1", "--port=2"}, "--port", "1"},
      {"prefix of a longer name", {"--portal=5"}, "port", std::nullopt},
      {"longer name then the option", {"--portal=5", "--port=6"}, "port", "6"},
      {"empty value", {"--port="}, "port", ""},
      {"value holding =", {"--login.password=a=b=="}, "login.password", "a=b=="},
      {"bare flag", {"--port"}, "port", std::nullopt},
      {"case differs", {"--Port=1"}, "port", std::nullopt},
      {"single dash", {"-port=1"}, "port", std::nullopt},
      {"no arguments", {}, "port", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole name up to the first "=" has to match: "--portal=5" doesn't answer for "port", and
    // "--login.password=a=b==" yields "a=b==", with the later "=" signs kept.
    EXPECT_EQ(GetOptionValue(c.option, c.arguments), c.value);
  }
}

TEST(CommandLineOptions, FindsFlags) {
  Args arguments = {"--x=1", "--verbose", "plain"};
  EXPECT_FALSE(HasOption("x", arguments)) << "a valued form is not the flag";
  EXPECT_TRUE(HasOption("verbose", arguments));
  EXPECT_TRUE(HasOption("--verbose", arguments));
  EXPECT_FALSE(HasOption("verb", arguments));
  EXPECT_FALSE(HasOption("plain", arguments)) << "\"plain\" is looked up as \"--plain\"";
  EXPECT_FALSE(HasOption("Verbose", arguments));
}

TEST(CommandLineOptions, RedactsSecretValues) {
  // A name is redacted only on an exact match, so "--remoting-auth-tokens=x" and "--login=x" pass
  // unchanged. In the plugin list, entries are split at ";" and the second ":" field is hidden,
  // even if empty, while the colons in the URL after it stay. An entry without a colon, such as
  // "kpf-a", has nothing to hide.
  struct Case {
    const char* argument;
    const char* logged;
  } cases[] = {
      {"--remoting-auth-token=s3cret", "--remoting-auth-token=<redacted>"},
      {"--remoting-auth-token=", "--remoting-auth-token=<redacted>"},
      {"--login.password=p=w", "--login.password=<redacted>"},
      {"--login.user=alice", "--login.user=<redacted>"},
      {"--remoting-auth-token", "--remoting-auth-token"},
      {"--remoting-auth-tokens=x", "--remoting-auth-tokens=x"},
      {"--login=x", "--login=x"},
      {"--port=8080", "--port=8080"},
      {"C:\\path with blanks\\file.txt", "C:\\path with blanks\\file.txt"},
      {"--external-plugins=kpf-a:secret:https://127.0.0.1:8443",
       "--external-plugins=kpf-a:<redacted>:https://127.0.0.1:8443"},
      {"--external-plugins=kpf-a::https://h;kpf-b:pw:https://h:1;;kpf-c:pw",
       "--external-plugins=kpf-a:<redacted>:https://h;kpf-b:<redacted>:https://h:1;;"
       "kpf-c:<redacted>"},
      {"--external-plugins=kpf-a", "--external-plugins=kpf-a"},
      {"--external-plugins=", "--external-plugins="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(RedactOptionForLog(c.argument), c.logged);
  }
}

TEST(CommandLineOptions, LogsStartup) {
  StartupLog capture;
  LogStartupDirectories("/start", "/now",
                        Args{"--port=5", "--remoting-auth-token=abc", "--login.password=x=y",
                             "--x=1\n000001.000|  ERROR| FORGED\r\x1b[31m"});
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, kLogOkay);
    EXPECT_EQ(line.categories, kLogGen);
  }
  EXPECT_EQ(lines[0].message, "Initial working directory: \"/start\"");
  EXPECT_EQ(lines[1].message, "Working directory changed to \"/now\"");
  // The folder of the test binary varies with the build, so only the start of the message, up to
  // the root slash, and the name of the executable are compared.
  EXPECT_EQ(lines[2].message.rfind("Current process: \"/", 0), 0u)
      << lines[2].message;
  EXPECT_NE(lines[2].message.find("foundation_tests\""),
            std::string::npos);
  EXPECT_EQ(lines[3].message,
            "Command line arguments:\n"
            "\t--port=5\n"
            "\t--remoting-auth-token=<redacted>\n"
            "\t--login.password=<redacted>\n"
            "\t--x=1\\n000001.000|  ERROR| FORGED\\r\\u001b[31m\n");
  // "abc" is the token passed above. Searching all the lines shows that it doesn't slip out
  // through another message either.
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find("abc"), std::string::npos);
  }
}

TEST(CommandLineOptions, LogsStartupWithoutArgumentsOrChange) {
  StartupLog capture;
  LogStartupDirectories("/same", "/same", Args{});
  const auto lines = capture.Lines();
  // With equal directories the "changed" line is left out, which leaves three lines and moves the
  // arguments from index 3 to index 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "Initial working directory: \"/same\"");
  EXPECT_EQ(lines[2].message, "Command line arguments:\n");
}

}  // namespace
}  // namespace Kest

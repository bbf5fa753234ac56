#include "foundation/CommandLineOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kest {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLineOptions, NormalizesNames) {
  EXPECT_EQ(NormalizeOptionName("port"), "--port");
  EXPECT_EQ(NormalizeOptionName("--port"), "--port");
  EXPECT_EQ(NormalizeOptionName("-port"), "---port");
  EXPECT_EQ(NormalizeOptionName(""), "--");
}

TEST(CommandLineOptions, FindsValues) {
  struct Case {
    const char* name;
    Args arguments;
    const char* option;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(RedactOptionForLog(c.argument), c.logged);
  }
}

}  // namespace
}  // namespace Kest

/*
 * Runs PluginMetadata's validation on build descriptors and descriptions made in memory, and
 * compares the exact log lines, the result flag and the descriptions that survive. List adds a
 * build descriptor entry, Describe adds a description and DependOn adds a dependency to it;
 * Validate then runs the check under a log capture. These helpers all fill the one metadata_ of
 * the fixture, so a test sets up its plugins and aliases before it calls Validate. Validation
 * removes the descriptions of failed plugins, so a second run does not start from the same state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Module/kPluginManager/PluginMetadata.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"

namespace Kest::Client {
namespace {

using Lines = std::vector<std::string>;
using TestSupport::PluginLines;

// Uses EXPECT and not ASSERT because a gtest ASSERT can only return from a void function. A text
// that does not parse marks the test failed and the version is still returned.
SemanticVersion V(const char* text) {
  SemanticVersion version;
  EXPECT_TRUE(version.Parse(text)) << text;
  return version;
}

// Builds manifests and descriptions in memory and validates them.
class PluginValidationTest : public ::testing::Test {
 protected:
  // The order of the calls matters: an entry's place in its list becomes its load order, with the
  // preloaded list counted ahead of the plugins list.
  void List(const std::string& name, const char* version = "1.0.0", bool preloaded = false) {
    (preloaded ? metadata_.preloadedPlugins : metadata_.plugins)
        .push_back({PluginName(name), V(version), {}});
  }
  // Adds no build descriptor entry, so a test can describe a plugin without listing it. A second
  // call for the same name resets version, type and implements but keeps the dependencies already
  // added.
  PluginDescription& Describe(const std::string& name, const char* version = "1.0.0",
                              PluginType type = {"backend", ""}) {
    PluginDescription& d = metadata_.descriptions[PluginName(name)];
    d.name = PluginName(name);
    d.version = V(version);
    d.metaType = std::move(type);
    // A plugin implements itself at its own version, which is what a dependency on its plain name
    // is matched against. Tests push further contracts behind this entry.
    d.implements = {{d.name, d.version, {}}};
    return d;
  }
  // Neither lists nor describes the target, so a dependency can point at a plugin that is missing
  // in either way.
  static void DependOn(PluginDescription& d, const std::string& name, const char* version) {
    d.dependencies.push_back({PluginName(name), V(version), {}});
  }
  // The capture lives only for this call, so the lines belong to this run alone. Callers preset ok
  // to the opposite of the result they expect, which proves that the result was written.
  Lines Validate(bool* ok) {
    CapturedLog log;
    *ok = metadata_.ValidatePlugins();
    return PluginLines(log);
  }

  // Must stay declared before metadata_, which is given its address: members are built in this
  // order and destroyed in reverse.
  PluginFileSystem files_{std::nullopt, std::nullopt};
  PluginMetadata metadata_{&files_, ""};
};

// The summary line has a singular and a plural form; tests with more than one bad plugin spell out
// the plural.
constexpr char kOneBad[] = "ERROR Plugin validation failed because 1 plugin is bad.";

std::string Failed(const std::string& name) {
  return "ERROR Plugin " + name + " failed validation and can not be loaded.";
}

TEST_F(PluginValidationTest, ValidOrderPasses) {
  List("kpf-be-a", "1.0.0", true);
  List("kpf-be-b");
  List("kpf-be-listed-only");  // no description: not examined
  Describe("kpf-be-a");
  DependOn(Describe("kpf-be-b"), "kpf-be-a", "1.0.0");
  bool ok = false;
  EXPECT_EQ(Validate(&ok), Lines{});
  EXPECT_TRUE(ok);
  // The index runs over both lists, preloaded first: kpf-be-a is 0, kpf-be-b 1 and
  // kpf-be-listed-only 2. An unknown name gives -1.
  EXPECT_EQ(metadata_.IndexInBuildDescriptor(PluginName("kpf-be-b")), 1);
  EXPECT_EQ(metadata_.IndexInBuildDescriptor(PluginName("kpf-be-listed-only")), 2);
  EXPECT_EQ(metadata_.IndexInBuildDescriptor(PluginName("kpf-be-none")), -1);
}

// A dependency must have a lower index than its dependent. kpf-be-a (0) needs kpf-be-b (1) and
// fails, while kpf-be-b needs index 0 and passes, so a cycle costs only the plugin listed first.
// kpf-be-self fails because 2 is not lower than 2. The dependency errors come in load order, but
// the closing failure lines come in name order, with kpf-be-own ahead of kpf-be-self.
TEST_F(PluginValidationTest, LaterDependencyCycleAndSelf) {
  const std::string order =
      "ERROR Plugin %1 depends upon plugin %2 version 1.0.0 (implemented by %2 version 1.0.0) "
      "whose load order isn't earlier. This likely indicates either a dependency ordering "
      "problem, or a cycle in the dependency graph.";
  List("kpf-be-a");
  List("kpf-be-b");
  List("kpf-be-self");
  List("kpf-be-own");
  DependOn(Describe("kpf-be-a"), "kpf-be-b", "1.0.0");  // later, and b depends back on a
  DependOn(Describe("kpf-be-b"), "kpf-be-a", "1.0.0");
  DependOn(Describe("kpf-be-self"), "kpf-be-self", "1.0.0");
  // On itself through a contract it implements.
  metadata_.aliases[PluginName("kpf-be-contract")] = PluginName("kpf-be-own");
  PluginDescription& own = Describe("kpf-be-own");
  // The alias leads the contract back to kpf-be-own, and this entry gives the contract a version
  // there. The message then names the contract as the dependency and the plugin as its
  // implementer.
  own.implements.push_back({PluginName("kpf-be-contract"), V("1.0.0"), {}});
  DependOn(own, "kpf-be-contract", "1.0.0");
  bool ok = true;
  EXPECT_EQ(Validate(&ok),
            (Lines{Format(order, "kpf-be-a", "kpf-be-b"),
                   Format(order, "kpf-be-self", "kpf-be-self"),
                   "ERROR Plugin kpf-be-own depends upon plugin kpf-be-contract version 1.0.0 "
                   "(implemented by kpf-be-own version 1.0.0) whose load order isn't earlier. "
                   "This likely indicates either a dependency ordering problem, or a cycle in "
                   "the dependency graph.",
                   Failed("kpf-be-a"), Failed("kpf-be-own"), Failed("kpf-be-self"),
                   "ERROR Plugin validation failed because 3 plugins are bad."}));
  EXPECT_FALSE(ok);
  // Of four descriptions three are removed. kpf-be-b stays although the plugin it depends on has
  // failed.
  EXPECT_EQ(metadata_.descriptions.size(), 1u);
  EXPECT_EQ(metadata_.descriptions.count(PluginName("kpf-be-b")), 1u);
}

// The two entries sit in different lists, so duplicates are looked for across both. The plugin is
// reported once and counted as one bad plugin.
TEST_F(PluginValidationTest, ListedTwice) {
  List("kpf-be-a", "1.0.0", true);
  List("kpf-be-a");
  Describe("kpf-be-a");
  bool ok = true;
  EXPECT_EQ(Validate(&ok),
            (Lines{"ERROR Plugin kpf-be-a appears in the build descriptor more than once.",
                   Failed("kpf-be-a"), kOneBad}));
  EXPECT_FALSE(ok);
}

// A target that is not listed gets a line of its own before the missing description is reported;
// one that is listed but not described gets only the latter. Both errors fall on kpf-be-a, which
// still counts as one bad plugin.
TEST_F(PluginValidationTest, MissingPlugins) {
  List("kpf-be-a");
  DependOn(Describe("kpf-be-a"), "kpf-be-gone", "1.0.0");
  DependOn(metadata_.descriptions[PluginName("kpf-be-a")], "kpf-be-undescribed", "2.0.0");
  List("kpf-be-undescribed");
  Describe("kpf-be-stray");  // described, not listed: never reached
  bool ok = true;
  EXPECT_EQ(Validate(&ok),
            (Lines{"ERROR Plugin kpf-be-gone (as kpf-be-gone) isn't in the build descriptor.",
                   "ERROR Plugin kpf-be-a depends upon plugin kpf-be-gone version 1.0.0 whose "
                   "desc isn't loaded. ",
                   "ERROR Plugin kpf-be-a depends upon plugin kpf-be-undescribed version 2.0.0 "
                   "whose desc isn't loaded. ",
                   Failed("kpf-be-a"), kOneBad}));
  CapturedLog log;
  // Called directly, the check does reach the unlisted plugin. Describe fills the same entry again
  // and hands back the reference needed here.
  EXPECT_FALSE(metadata_.ValidatePlugin(Describe("kpf-be-stray")));
  EXPECT_EQ(PluginLines(log), Lines{"ERROR Plugin kpf-be-stray isn't in the build descriptor."});
}

// Load order and version are both in order here, so the "integration" part of the type is the sole
// reason for the failure.
TEST_F(PluginValidationTest, IntegrationPluginsAreNotCallable) {
  List("kpf-be-i");
  List("kpf-be-a");
  Describe("kpf-be-i", "1.0.0", {"backend", "integration"});
  DependOn(Describe("kpf-be-a"), "kpf-be-i", "1.0.0");
  bool ok = true;
  EXPECT_EQ(Validate(&ok),
            (Lines{"ERROR Plugin kpf-be-a depends upon plugin kpf-be-i version 1.0.0 "
                   "(implemented by kpf-be-i version 1.0.0) which is an integration plugin and "
                   "not callable from other backend plugins. ",
                   Failed("kpf-be-a"), kOneBad}));
}

// A provided version fits when its major number is the same and it is not lower than the one asked
// for. Against 2.3.4-beta, 2.4.0 passes, 2.2.9 is too low and 3.0.0 has another major. The build
// suffix in 2.3.3+b does not lift it to 2.3.4.
TEST_F(PluginValidationTest, VersionCompatibility) {
  struct Case {
    const char* provided;
    bool compatible;
  } cases[] = {{"2.3.4", true},  {"2.3.9", true},    {"2.4.0", true},   {"2.2.9", false},
               {"3.0.0", false}, {"2.3.4-rc", true}, {"2.3.3+b", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provided);
    // Starts each case from empty metadata; otherwise the second case would list both plugins
    // twice and fail for that reason.
    metadata_ = PluginMetadata(&files_, "");
    List("kpf-be-p");
    List("kpf-be-a");
    Describe("kpf-be-p", c.provided);
    DependOn(Describe("kpf-be-a"), "kpf-be-p", "2.3.4-beta");
    bool ok = !c.compatible;
    const Lines lines = Validate(&ok);
    EXPECT_EQ(ok, c.compatible);
    if (!c.compatible) {
      // Only the first line is compared. at() throws when nothing was logged, so a missing message
      // shows up as a failure.
      EXPECT_EQ(lines.at(0), Format("ERROR Plugin kpf-be-a has a dependency on kpf-be-p version "
                                    "2.3.4-beta which is not compatible with provided version "
                                    "%1.",
                                    c.provided));
    }
  }
}

// The version compared is the one of the contract, not of the plugin behind it: 1.4.0 satisfies
// 1.2.0 but not 2.0.0, although kpf-be-p itself is 5.0.0. kpf-be-unlisted leads to kpf-be-p too,
// but is not among the things it implements, so kpf-be-c fails without a line that explains the
// dependency.
TEST_F(PluginValidationTest, DependenciesThroughAliases) {
  List("kpf-be-p");
  List("kpf-be-a");
  List("kpf-be-b");
  List("kpf-be-c");
  metadata_.aliases[PluginName("kpf-be-contract")] = PluginName("kpf-be-p");
  metadata_.aliases[PluginName("kpf-be-unlisted")] = PluginName("kpf-be-p");
  PluginDescription& p = Describe("kpf-be-p", "5.0.0");
  p.implements.push_back({PluginName("kpf-be-contract"), V("1.4.0"), {}});
  DependOn(Describe("kpf-be-a"), "kpf-be-contract", "1.2.0");  // fine
  DependOn(Describe("kpf-be-b"), "kpf-be-contract", "2.0.0");
  DependOn(Describe("kpf-be-c"), "kpf-be-unlisted", "1.0.0");  // no line
  bool ok = true;
  EXPECT_EQ(Validate(&ok),
            (Lines{"ERROR Plugin kpf-be-b has a dependency on kpf-be-contract version 2.0.0 "
                   "which is not compatible with provided version 1.4.0 (provided by kpf-be-p "
                   "version 5.0.0).",
                   Failed("kpf-be-b"), Failed("kpf-be-c"),
                   "ERROR Plugin validation failed because 2 plugins are bad."}));
  EXPECT_EQ(metadata_.descriptions.count(PluginName("kpf-be-a")), 1u);
}

// Guards against validation time that grows too fast with the number of plugins, and against an
// endless walk along aliases. The plugins carry 24985 dependencies on earlier plugins and 5000 on
// aliases; alias 4999 points back to alias 0.
TEST_F(PluginValidationTest, FiveThousandEntriesValidateQuickly) {
  CapturedLog quiet;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "kpf-be-p" + std::to_string(i);
    List(name);
    PluginDescription& d = Describe(name);
    // The bound k <= i keeps i - k from going below 0: plugin 2 depends only on plugins 1 and 0.
    for (int k = 1; k <= 5 && k <= i; ++k) {
      DependOn(d, "kpf-be-p" + std::to_string(i - k), "1.0.0");
    }
    metadata_.aliases[PluginName("kpf-be-alias" + std::to_string(i))] =
        PluginName("kpf-be-alias" + std::to_string((i + 1) % 5000));  // a ring of aliases
    DependOn(d, "kpf-be-alias" + std::to_string(i), "1.0.0");
  }
  // The clock starts after the metadata is built, so only the validation counts towards the limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(metadata_.ValidatePlugins());  // the aliases lead nowhere
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace Kest::Client

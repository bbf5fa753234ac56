/*
 * Checks the conversion between a plugin's full name and its short name plus type, in both
 * directions, and the helpers built around them: type predicates, the built-in set, event job
 * names and the plugin log's line format. An unrecognised prefix or type still yields a usable
 * PluginName and is reported by an error line instead of a failure. Tests that build such names
 * therefore hold a CapturedLog, either to compare the lines or to keep them aside.
 */
#include "Module/kPluginManager/PluginName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Module/kPluginManager/PluginLog.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/Format.h"
#include "kClient/core/RemoteAppModule.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest::Client {
namespace {

using TestSupport::PluginLines;
using Lines = std::vector<std::string>;

TEST(PluginNameTest, FullNamesGiveShortNameAndType) {
  const std::string unknownLine =
      "ERROR GetTypeFromFullName() called with a fullName of \"%1\" "
      "whose type can't be determined";
  // The short name is whatever follows the first seven characters, the length of "kpf-be-", even
  // when the prefix is unknown: "abcdefgh" gives "h". Anything shorter gives an empty short name.
  // Prefixes match by exact case.
  struct Case {
    const char* fullName;
    const char* shortName;
    const char* type;
    bool errorLine;
  } cases[] = {
      {"kpf-be-cookie-jar", "cookie-jar", "backend", false},
      {"kpf-fe-foo", "foo", "frontend", false},
      {"kpf-xx-foo", "foo", "unknown", true},
      {"kpf-be-", "", "backend", false},
      {"abcdefgh", "h", "unknown", true},
      {"kpf-be", "", "unknown", true},  // shorter than a prefix
      {"kpf", "", "unknown", true},
      {"", "", "unknown", true},
      {"KPF-BE-x", "x", "unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fullName);
    CapturedLog log;
    const PluginName name(c.fullName);
    EXPECT_EQ(name.fullName, c.fullName);
    EXPECT_EQ(name.shortName, c.shortName);
    EXPECT_EQ(name.type, (PluginType{c.type, ""}));
    EXPECT_EQ(PluginLines(log), c.errorLine ? Lines{Format(unknownLine, c.fullName)} : Lines{});
    // Called after the log comparison, so a line logged by this direct call can't disturb the
    // expected count.
    EXPECT_EQ(GetTypeFromFullName(c.fullName), c.type);
  }
}

TEST(PluginNameTest, HugeNamesAreKeptWhole) {
  CapturedLog log;
  const std::string huge = "kpf-be-" + std::string(1 << 20, 'x');
  EXPECT_EQ(PluginName(huge).shortName.size(), size_t{1} << 20);
  // The explicit length of 9 covers the seven prefix characters, the NUL and the "a"; without it
  // the string would end at the NUL.
  const std::string withNul("kpf-fe-\0a", 9);
  EXPECT_EQ(PluginName(withNul).shortName, std::string("\0a", 2));
  EXPECT_EQ(PluginName(std::string(1 << 20, 'x')).type.type, "unknown");
  // Only the name without a prefix logs; the other two have known prefixes.
  EXPECT_EQ(log.Lines().size(), 1u);  // a line cut at the log's limit
}

TEST(PluginNameTest, ShortNameAndTypeGiveFullName) {
  {
    // The block ends this capture before the next one begins, so known types are shown to log
    // nothing.
    CapturedLog log;
    const PluginName name("cookie-jar", BackendPluginType);
    EXPECT_EQ(name.fullName, "kpf-be-cookie-jar");
    const PluginName front("ui", PluginType{"frontend", "x"});
    EXPECT_EQ(front.fullName, "kpf-fe-ui");
    // The subtype is kept in the type but leaves no trace in the full name.
    EXPECT_EQ(front.type, (PluginType{"frontend", "x"}));
    EXPECT_EQ(PluginLines(log), Lines{});
  }
  CapturedLog log;
  const PluginName name("foo", PluginType{"asset", "x"});
  // A type that is neither backend nor frontend gets the "xx" prefix, while the object keeps the
  // type as given. The round trip is lossy: parsing "kpf-xx-foo" gives "unknown", not "asset".
  EXPECT_EQ(name.fullName, "kpf-xx-foo");
  EXPECT_EQ(name.shortName, "foo");
  EXPECT_EQ(name.type, (PluginType{"asset", "x"}));
  EXPECT_EQ(PluginLines(log),
            Lines{"ERROR GetFullNameFromShortNameAndType(\"foo\", \"asset:x\") called with an "
                  "unknown type"});
}

TEST(PluginNameTest, NamesCompareAndRenderByFullName) {
  CapturedLog quiet;  // the unknown-prefix line of "x" is not the point here
  const PluginName a("kpf-be-a");
  PluginName alias("a", BackendPluginType);
  // Gives the two names different types, which equality must ignore because the full names match.
  alias.type.subtype = "asset";
  EXPECT_EQ(a, alias);
  EXPECT_LT(PluginName("kpf-be-a"), PluginName("kpf-be-b"));
  // "Z" is byte 90 and "a" is byte 97, so upper case sorts first.
  EXPECT_LT(PluginName("kpf-be-Z"), PluginName("kpf-be-a"));  // byte order
  EXPECT_FALSE(PluginName().IsSet());
  EXPECT_TRUE(PluginName("x").IsSet());
  // A type renders as type, colon, subtype, and the colon stays when the subtype is empty.
  EXPECT_EQ(Format("%1 is %2", a, PluginType{"frontend", ""}), "kpf-be-a is frontend:");
}

TEST(PluginNameTest, KindPredicates) {
  // The integration subtype counts only on a backend plugin, and the asset subtype makes a backend
  // plugin not loadable. Type texts match by exact case, so "Backend" satisfies no predicate.
  struct Case {
    PluginType type;
    bool backend, frontend, loadable, integration;
  } cases[] = {
      {{"backend", ""}, true, false, true, false},
      {{"backend", "integration"}, true, false, true, true},
      {{"backend", "asset"}, true, false, false, false},
      {{"Backend", ""}, false, false, false, false},
      {{"frontend", ""}, false, true, false, false},
      {{"frontend", "integration"}, false, true, false, false},
      {{"unknown", ""}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatText(c.type));
    EXPECT_EQ(IsBackendPlugin(c.type), c.backend);
    EXPECT_EQ(IsFrontendPlugin(c.type), c.frontend);
    EXPECT_EQ(IsLoadableBackendPlugin(c.type), c.loadable);
    EXPECT_EQ(IsIntegrationPlugin(c.type), c.integration);
  }
  // Only the leading "kpf-" is tested, so a bare prefix with nothing after it passes.
  EXPECT_TRUE(IsFullPluginName("kpf-"));
  EXPECT_TRUE(IsFullPluginName("kpf-be-x"));
  EXPECT_FALSE(IsFullPluginName("kpf"));
  EXPECT_FALSE(IsFullPluginName("KPF-be-x"));
}

TEST(PluginNameTest, FixedNames) {
  EXPECT_EQ(BuiltInBackendPlugins().size(), 8u);
  // Lookup goes by full name, so a name built from its parts finds the same entry as one parsed
  // from text.
  EXPECT_EQ(BuiltInBackendPlugins().count(PluginName("cookie-jar", BackendPluginType)), 1u);
  EXPECT_EQ(BuiltInBackendPlugins().count(PluginName("kpf-be-system")), 1u);
  EXPECT_EQ(BuiltInBackendPlugins().count(PluginName("kpf-fe-system")), 0u);
  EXPECT_STREQ(WebQueueName, "internet");
}

TEST(PluginNameTest, EventJobNamesMatchEventNamesExactly) {
  // The payload carries the fields of both special events, so the event name alone decides which
  // are used. A name differing in case or by a suffix gets no details.
  BindingProperty payload;
  payload["eventType"] = "Update";
  payload["uri"] = "/x/y";
  payload["typeName"] = "T";
  EXPECT_EQ(MakeEventJobName("OnJsonApiEvent", payload), "Event: OnJsonApiEvent (Update /x/y)");
  EXPECT_EQ(MakeEventJobName("OnLcdsEvent", payload), "Event: OnLcdsEvent (T)");
  EXPECT_EQ(MakeEventJobName("onjsonapievent", payload), "Event: onjsonapievent");
  EXPECT_EQ(MakeEventJobName("OnJsonApiEvent_x", payload), "Event: OnJsonApiEvent_x");
}

TEST(PluginLogTest, LinesCarryThePrefixAtTheirLevel) {
  CapturedLog log;
  // With no arguments, the percent sign comes through unchanged.
  PluginLog(kLogWarn, "100% plain");
  PluginLog(kLogError, "Plugin %1 has %2 of %3", PluginName("kpf-be-a"), 2, std::string("x"));
  // The view is eight bytes long with a NUL in the middle, and the logged text ends at that NUL.
  PluginLog(kLogAlways, std::string_view("cut\0here", 8));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The prefix is spelled out here, so changing the shared constant along with the logger would
  // still fail this check.
  EXPECT_EQ(lines[0].message, "            Plugin Manager| 100% plain");
  EXPECT_EQ(lines[0].level, kLogWarn);
  EXPECT_EQ(lines[0].categories, kLogDbg);
  EXPECT_EQ(PluginLines(log),
            (Lines{"WARN 100% plain", "ERROR Plugin kpf-be-a has 2 of x", "ALWAYS cut"}));
}

}  // namespace
}  // namespace Kest::Client

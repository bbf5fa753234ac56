/*
 * Checks the descriptions that RegisterBuiltins puts into a registry and the two forms made from
 * descriptions: full records and Epytext. The fixture fills a new registry before each test, and
 * most tests add their own functions, types or events to it. The result is then read either
 * through Describe, which hands the registry's whole tables to DescribeApi, or through the
 * functions that take a single description. Expected texts are compared byte for byte, so a change
 * of order, escaping or line ends shows up here.
 */
#include "remoting/binding/BuiltinTypes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/tests/ValueCheck.h"

namespace Kest {

namespace {
struct Shape {
  int32_t sides = 0;
};
enum class Level : int32_t {};
}  // namespace

// An explicit specialization has to stand in a namespace that encloses the template, so the
// unnamed namespace is closed before it and reopened after. It also has to precede the first use
// of the type's id.
template <>
struct StaticTypeId<Shape> {
  static constexpr uint32_t kId = 0x7E573001;
};
template <>
struct StaticTypeId<Level> {
  static constexpr uint32_t kId = 0x7E573002;
};

namespace {

// Names come out in the order the member table is iterated, so comparing the result with a vector
// pins that order as well as the set. A value without a member table gives an empty vector.
std::vector<std::string> MemberNames(const BindingProperty& value) {
  std::vector<std::string> names;
  if (const BindingMembers* members = value.Members()) {
    for (const auto& [name, member] : *members) names.push_back(name->text);
  }
  return names;
}

class BuiltinTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_.RegisterBuiltins(); }

  // Gathers pointers to descriptions the registry owns, in the iteration order of its tables, and
  // passes them on in one call. Whatever a test registered beforehand appears beside the
  // built-ins.
  BindingProperty Describe(BindingHelpFormat format) {
    std::vector<const FunctionDescription*> functions;
    for (const auto& [name, function] : registry_.GetFunctions()) functions.push_back(function);
    std::vector<const TypeDescription*> types;
    for (const auto& [name, type] : registry_.GetTypes()) types.push_back(type);
    std::vector<const EventDescription*> events;
    for (const auto& [name, event] : registry_.GetEvents()) events.push_back(event);
    BindingProperty out;
    DescribeApi(out, functions, types, events, format);
    return out;
  }

  BindingRegistry registry_;
};

TEST_F(BuiltinTypesTest, RegistersTheFixedSet) {
  const char* const names[] = {
      "BindingHelpFormat",     "BindingFullTypeIdentifier", "BindingFullArgumentHelp",
      "BindingFullFunctionHelp", "BindingFullEnumValueHelp", "BindingFullFieldHelp",
      "BindingFullTypeHelp",   "BindingFullEventHelp",      "BindingFullApiHelp",
      "BindingAsyncState",     "BindingGenericEvent",       "BindingCallbackEvent",
      "BindingGenericAsyncEvent", "BindingAsyncFailureEvent", "BindingAsyncCancelEvent"};
  for (const char* name : names) EXPECT_TRUE(registry_.HasType(name)) << name;
  // The 15 names above are distinct and each was found, so an equal count proves that nothing else
  // is registered. A new built-in type needs its name in the list, and the count of 15 in the next
  // test changes too.
  EXPECT_EQ(registry_.GetTypes().size(), std::size(names));

  const TypeDescription* help = registry_.FindType(StaticType::Get<BindingFullTypeHelp>());
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->size, static_cast<int32_t>(sizeof(BindingFullTypeHelp)));
  // Stops the test when the count differs, because fields[5] is read next. A field inserted before
  // "fields" moves that index.
  ASSERT_EQ(help->fields.size(), 7u);
  EXPECT_EQ(help->fields[5].name, "fields");
  // Compares the recorded offset with the compiler's own, which ties the description to the real
  // layout of the structure.
  EXPECT_EQ(help->fields[5].offset, offsetof(BindingFullTypeHelp, fields));
  EXPECT_EQ(help->fields[5].type.kind, BindingTypeKind::Vector);
  // For a vector, type.type points to the description of the element, and it is the very object
  // the registry finds by name.
  EXPECT_EQ(help->fields[5].type.type, registry_.FindTypeByName("BindingFullFieldHelp"));
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma in the list would split the macro's arguments.
  EXPECT_EQ(help->tags, (std::vector<std::string>{"$builtin", "help"}));

  const EventDescription* callback = registry_.FindEvent("OnCallback");
  ASSERT_NE(callback, nullptr);
  EXPECT_EQ(callback->type, registry_.FindTypeByName("BindingCallbackEvent"));
  EXPECT_EQ(callback->description, "Fired when a callback is invoked.");
  EXPECT_EQ(callback->tags, std::vector<std::string>{"$builtin"});

  const TypeDescription* state = registry_.FindTypeByName("BindingAsyncState");
  EXPECT_TRUE(state->isEnum);
  EXPECT_EQ(state->values.at("Cancelling").description,
            "A request to cancel the operation has been made");
}

TEST_F(BuiltinTypesTest, RepopulatingGivesTheSameDescriptions) {
  const BindingProperty first = Describe(BindingHelpFormat::Full);
  EXPECT_EQ(first.GetMember("types").Size(), 15u);
  RegisterBuiltinTypes(registry_);  // while they exist: nothing changes
  EXPECT_TRUE(test::DeepEqual(Describe(BindingHelpFormat::Full), first));
  // The value in first is still read after this, so a described value has to stay intact once the
  // registry has dropped its descriptions.
  registry_.Clear();
  EXPECT_TRUE(registry_.GetTypes().empty());
  registry_.RegisterBuiltins();
  EXPECT_TRUE(test::DeepEqual(Describe(BindingHelpFormat::Full), first));
}

TEST_F(BuiltinTypesTest, FullRecords) {
  // AddArgument calls name the parameters from left to right: "name" belongs to the string and
  // "limit" to the optional number. The literal 0u makes the return type uint32.
  registry_
      .AddNativeFunction("Shapes.Count", [](std::string, std::optional<uint32_t>) { return 0u; })
      .SetDescription("Counts.")
      .SetUsage("usage")
      .AddArgument("name", "the name")
      .AddArgument("limit")
      .AddTag("t")
      .SetThreadSafe();
  const BindingProperty out = Describe(BindingHelpFormat::Full);
  EXPECT_EQ(MemberNames(out), (std::vector<std::string>{"events", "functions", "types"}));
  ASSERT_EQ(out.GetMember("functions").Size(), 1u);
  const BindingProperty& function = out.GetMember("functions").GetElement(0);
  EXPECT_EQ(function.GetMember("name").AsString(), "Shapes.Count");
  // The text given to SetUsage is found under "help".
  EXPECT_EQ(function.GetMember("help").AsString(), "usage");
  EXPECT_TRUE(function.GetMember("threadSafe").AsBool());
  EXPECT_EQ(function.GetMember("returns").GetMember("type").AsString(), "uint32");
  const BindingProperty& limit = function.GetMember("arguments").GetElement(1);
  EXPECT_EQ(limit.GetMember("name").AsString(), "limit");
  // An optional parameter is described by the type it wraps. That it may be left out is told by
  // the separate "optional" flag, not by a container type with an element.
  EXPECT_EQ(limit.GetMember("type").GetMember("type").AsString(), "uint32");
  EXPECT_EQ(limit.GetMember("type").GetMember("elementType").AsString(), "");
  EXPECT_TRUE(limit.GetMember("optional").AsBool());
  EXPECT_EQ(function.GetMember("tags").GetElement(0).AsString(), "t");

  // Types and events are sorted by name; the event names its payload type.
  const BindingProperty& types = out.GetMember("types");
  EXPECT_EQ(types.GetElement(0).GetMember("name").AsString(), "BindingAsyncCancelEvent");
  const BindingProperty& event = out.GetMember("events").GetElement(0);
  EXPECT_EQ(event.GetMember("name").AsString(), "OnCallback");
  EXPECT_EQ(event.GetMember("type").GetMember("type").AsString(), "BindingCallbackEvent");
  EXPECT_EQ(test::CheckInterning(out), "");
}

TEST_F(BuiltinTypesTest, EmptyListsAndOtherFormats) {
  BindingProperty full;
  DescribeApi(full, {}, {}, {}, BindingHelpFormat::Full);
  // The three members exist even when nothing was passed in, so a reader of the records can look
  // them up without asking first.
  EXPECT_EQ(MemberNames(full), (std::vector<std::string>{"events", "functions", "types"}));
  EXPECT_TRUE(full.GetMember("functions").IsEmpty());

  BindingProperty other;
  std::vector<const TypeDescription*> types{registry_.FindTypeByName("BindingAsyncState")};
  // One type is passed in, yet with this format value nothing is listed under "types".
  DescribeApi(other, {}, types, {}, static_cast<BindingHelpFormat>(3));
  EXPECT_TRUE(other.GetMember("types").IsEmpty());
}

TEST_F(BuiltinTypesTest, EpytextOfFunctions) {
  // Registered as b, then a, while the members below are expected as a, then b: the order follows
  // the names, not the registration.
  registry_.AddNativeFunction("b", [](std::optional<std::string>) {}).AddArgument("x", "a {b}");
  registry_.AddNativeFunction("a", [] { return BindingProperty(); })
      .SetDescription("-x {y}")
      .SetUsage("use")
      .AddTags("t1", "t2")
      .SetThreadSafe();
  const BindingProperty out = Describe(BindingHelpFormat::Epytext);
  // In this format "functions" is a structure with one text for each function name, where the full
  // format gives a collection of records.
  const BindingProperty& functions = out.GetMember("functions");
  EXPECT_EQ(MemberNames(functions), (std::vector<std::string>{"a", "b"}));
  // The leading dash and the braces of the description are escaped as E{-}, E{lb} and E{rb}. A
  // function returning BindingProperty has the type "object".
  EXPECT_EQ(functions.GetMember("a").AsString(),
            "E{-}x E{lb}yE{rb}\r\n\r\nuse\r\n\r\n@rtype: object\r\n@tags: t1,t2\r\n"
            "@threadsafe: true\r\n");
  // With neither description nor usage the text starts at the first tag, without blank lines. The
  // callable returns nothing, so there is no @rtype, and an optional parameter is marked in its
  // description while @type names the wrapped type.
  EXPECT_EQ(functions.GetMember("b").AsString(),
            "@param x: (optional) a E{lb}bE{rb}\r\n@type x: string\r\n");
}

TEST_F(BuiltinTypesTest, EpytextAndRecordsOfTypes) {
  TypeBuilder level = registry_.AddType(4, "Level", StaticType::Get<Level>(), true);
  level.SetDescription("Levels.").AddEnumValue("B", 2, "second").AddEnumValue("A", 1);
  registry_.AddType(sizeof(Shape), "Shape", StaticType::Get<Shape>(), false)
      .AddMember("sides", "count {of}", &Shape::sides)
      .AddTag("geo");
  const TypeDescription* shape = registry_.FindTypeByName("Shape");
  EXPECT_EQ(EpytextOfType(*level.Description()),
            "Levels.\r\n\r\n@cvar A: (1)\r\n@cvar B: (2) second\r\n@size: 4\r\n");
  // Braces in a member's description pass through unescaped here, unlike those in function texts.
  // The enumeration above ends with its size; the structure has no such line.
  EXPECT_EQ(EpytextOfType(*shape),
            "@ivar sides: count {of}\r\n@type sides: int32\r\n@tags: geo\r\n");

  const BindingFullTypeHelp record = DescribeType(*level.Description());
  ASSERT_EQ(record.values.size(), 2u);
  EXPECT_EQ(record.values[0].name, "A");
  EXPECT_EQ(record.values[1].name, "B");
  EXPECT_TRUE(record.fields.empty());

  // Shows which key sorts the @cvar lines. By name Five would precede Three, but the text lists 3
  // before 5, so the number decides. Level cannot show this, since A=1 and B=2 sort alike both
  // ways.
  TypeBuilder byValue = registry_.AddType(4, "ByValue", StaticType::Get<void>(), true);
  byValue.AddEnumValue("Five", 5).AddEnumValue("Three", 3);
  EXPECT_EQ(EpytextOfType(*byValue.Description()),
            "@cvar Three: (3)\r\n@cvar Five: (5)\r\n@size: 4\r\n");
}

TEST_F(BuiltinTypesTest, TypeNames) {
  registry_.AddType(sizeof(Shape), "S", StaticType::Get<Shape>(), false);
  const TypeDescription* s = registry_.FindTypeByName("S");
  struct Case {
    const char* name;
    TypeIdentifier type;
    const char* help;
    const char* helpElement;
    const char* epytext;
  };
  using K = BindingTypeKind;
  // Each identifier is a container or plain kind, an element kind and a description. The records
  // keep container and element apart ("vector" and "S"), while Epytext joins them into
  // "list[L{S}]". A map names just its value type, and an enum or struct without a description
  // becomes an empty link.
  const Case cases[] = {
      {"vector of structures", {K::Vector, K::Struct, s}, "vector", "S", "list[L{S}]"},
      {"map of texts", {K::Map, K::String, nullptr}, "map", "string", "dict[string]"},
      {"blob", {K::Blob, K::None, nullptr}, "blob", "", "bytearray"},
      {"unnamed enum", {K::Enum, K::None, nullptr}, "enum", "", "L{}"},
      {"unnamed struct", {K::Struct, K::None, nullptr}, "struct", "", "L{}"},
      {"object", {K::Object, K::None, nullptr}, "object", "", "object"},
      {"no kind", {K::None, K::None, nullptr}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BindingFullTypeIdentifier help = HelpTypeIdentifier(c.type);
    EXPECT_EQ(help.type, c.help);
    EXPECT_EQ(help.elementType, c.helpElement);
    EXPECT_EQ(EpytextTypeName(c.type), c.epytext);
  }
  // S was registered with the enum flag false, which is why its kind is Struct. As a type of its
  // own it has no element kind.
  EXPECT_EQ(TypeIdentifier::ForTypeDescription(*s),
            (TypeIdentifier{K::Struct, K::None, s}));
}

TEST_F(BuiltinTypesTest, EpytextOfEvents) {
  const EventDescription* plain = registry_.AddEvent("Plain", nullptr).Description();
  // An event text keeps its two line breaks even with no description before them, whereas a
  // function text without a description drops them.
  EXPECT_EQ(EpytextOfEvent(*plain), "\r\n\r\n");
  EXPECT_EQ(EpytextOfEvent(*registry_.FindEvent("OnCallback")),
            "Fired when a callback is invoked.\r\n\r\n@tags: $builtin\r\n");
  // A null payload type is allowed: the event still gets a record, whose type identifier is blank.
  const BindingFullEventHelp record = DescribeEvent(*plain);
  EXPECT_EQ(record.type.type, "");
}

}  // namespace
}  // namespace Kest

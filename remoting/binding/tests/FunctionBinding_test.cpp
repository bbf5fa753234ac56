/*
 * Checks how C++ callables become registered functions: the argument types deduced from their
 * signatures, the conversion of values into a tuple of parameters, the call itself and the records
 * that builders fill in. Most calls go through CallWith, which converts, calls and destroys in
 * that order, as a user of a binding has to. The last tests cover detached functions and the event
 * names derived from a function name.
 */
#include "remoting/binding/FunctionBinding.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/Registry.h"

namespace Kest {

namespace {
enum class Format2 : int32_t { Json = 1, Yaml = 2 };
struct Point {
  int32_t x = 0;
  int32_t y = 0;
};
}  // namespace

template <>
struct StaticTypeId<Format2> {
  static constexpr uint32_t kId = 0x7E572001;
};
template <>
struct StaticTypeId<Point> {
  static constexpr uint32_t kId = 0x7E572002;
};

namespace {

class FunctionBindingTest : public ::testing::Test {
 protected:
  // Registers the enumeration and the structure that the signatures below use, so their arguments
  // can be checked against these descriptions and enumerators can be given by name. The size 4 is
  // that of the int32_t beneath Format2.
  void SetUp() override {
    registry_.AddType(4, "Format2", StaticType::Get<Format2>(), true)
        .AddEnumValue("Json", 1)
        .AddEnumValue("Yaml", 2);
    registry_.AddType(sizeof(Point), "Point", StaticType::Get<Point>(), false)
        .AddMember("x", "", &Point::x)
        .AddMember("y", "", &Point::y);
  }

  // Converts values for name's binding, then calls it.
  BindingResult CallWith(const std::string& name, const std::vector<BindingProperty>& values) {
    // The name has to be registered, because the description is dereferenced below. ASSERT_NE is
    // no option in a method that returns a value.
    const FunctionDescription* function = registry_.FindFunction(name);
    EXPECT_NE(function, nullptr);
    std::vector<const BindingProperty*> pointers;
    for (const BindingProperty& value : values) pointers.push_back(&value);
    BindingResult status;
    // Gives back a tuple even when a conversion failed, with the error left in status. It is
    // therefore destroyed on both paths, and only after the call that reads it.
    void* tuple = function->binding->ConvertArguments(status, pointers, 0);
    // Starting from status lets a conversion error reach the test unchanged; the function is
    // called only when the conversion succeeded.
    BindingResult result = status;
    if (status.Succeeded()) result = registry_.Call(*function, tuple, nullptr);
    function->binding->DestroyArguments(tuple);
    return result;
  }

  static BindingProperty Text(const char* text) {
    BindingProperty value;
    value = text;
    return value;
  }
  static BindingProperty Number(int64_t number) {
    BindingProperty value;
    value = number;
    return value;
  }

  BindingRegistry registry_;
};

TEST_F(FunctionBindingTest, SignaturesOfZeroToSixParameters) {
  registry_.AddNativeFunction("none", [] { return BindingProperty(); });
  registry_.AddNativeFunction("text", [](const std::string& s) { return s + "!"; });
  // The unary plus turns the lambda into a plain function pointer, so this test covers lambdas, a
  // function pointer and a std::function.
  registry_.AddNativeFunction("count", +[](uint32_t n) { return n * 2; });
  registry_.AddNativeFunction(
      "mixed", std::function<BindingResult(std::string, std::optional<Format2>, bool,
                                           std::optional<int64_t>, Point, std::vector<std::string>)>(
                   [](std::string s, std::optional<Format2> f, bool b, std::optional<int64_t> n,
                      Point p, std::vector<std::string> list) {
                     BindingResult r;
                     r.value["s"] = s;
                     // Here and for "n", -1 stands for an unset optional, which lets the caller
                     // see from the result what arrived.
                     r.value["f"] = f ? static_cast<int64_t>(*f) : -1;
                     r.value["b"] = b;
                     r.value["n"] = n.value_or(-1);
                     r.value["p"] = p.x + p.y;
                     r.value["list"] = static_cast<uint64_t>(list.size());
                     return r;
                   }));
  registry_.AddNativeFunction("nothing", [](std::optional<std::string>) {});

  const FunctionDescription* mixed = registry_.FindFunction("mixed");
  ASSERT_EQ(mixed->arguments.size(), 6u);
  EXPECT_EQ(mixed->arguments[1].type.kind, BindingTypeKind::Enum);
  EXPECT_EQ(mixed->arguments[1].type.type, registry_.FindTypeByName("Format2"));
  EXPECT_TRUE(mixed->arguments[1].optional);
  EXPECT_FALSE(mixed->arguments[2].optional);
  EXPECT_EQ(mixed->arguments[4].type.type, registry_.FindTypeByName("Point"));
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(mixed->arguments[5].type,
            (TypeIdentifier{BindingTypeKind::Vector, BindingTypeKind::String, nullptr}));
  EXPECT_EQ(mixed->returnType.kind, BindingTypeKind::Object);
  EXPECT_EQ(registry_.FindFunction("count")->arguments[0].type.kind, BindingTypeKind::UInt32);

  EXPECT_TRUE(CallWith("none", {}).value.IsEmpty());
  EXPECT_EQ(CallWith("text", {Text("hi")}).value.AsString(), "hi!");
  // The text "21" is converted to the number 21 for the uint32_t parameter, and the function
  // doubles it to 42.
  EXPECT_EQ(CallWith("count", {Text("21")}).value.AsUInt64(), 42u);
  EXPECT_TRUE(CallWith("nothing", {}).Succeeded());

  BindingProperty point;
  point["x"] = 2;
  point["y"] = 3;
  BindingProperty list;
  // Assigning index 1 of an empty value makes a collection of two, with element 0 left empty. The
  // vector parameter receives both, hence the size of 2 expected below.
  list[1] = "b";
  BindingProperty truth;
  truth = true;
  const BindingResult all =
      CallWith("mixed", {Text("s"), Text("Yaml"), truth, Number(9), point, list});
  ASSERT_TRUE(all.Succeeded()) << all.GetErrorMessage();
  // The text "Yaml" was looked up among the registered enumerators and arrived as 2.
  EXPECT_EQ(all.value.GetMember("f").AsInt64(), 2);
  EXPECT_EQ(all.value.GetMember("n").AsInt64(), 9);
  EXPECT_EQ(all.value.GetMember("p").AsInt64(), 5);
  EXPECT_EQ(all.value.GetMember("list").AsUInt64(), 2u);

  // An empty value in the place of an optional parameter counts as absent, so both optionals
  // arrive unset while the parameters after them still get their own values.
  const BindingResult someAbsent =
      CallWith("mixed", {Text("s"), BindingProperty(), truth, BindingProperty(), point, list});
  ASSERT_TRUE(someAbsent.Succeeded()) << someAbsent.GetErrorMessage();
  EXPECT_EQ(someAbsent.value.GetMember("f").AsInt64(), -1);
  EXPECT_EQ(someAbsent.value.GetMember("n").AsInt64(), -1);
}

TEST_F(FunctionBindingTest, OptionalParametersStayUnset) {
  // The function holds a reference to this vector, so it may be called only while the vector
  // lives.
  std::vector<std::string> seen;
  registry_
      .AddNativeFunction("f",
                         [&seen](std::string s, std::optional<Format2> format) {
                           seen.push_back(s + ":" +
                                          (format ? std::to_string(static_cast<int>(*format)) : "unset"));
                           return BindingResult();
                         })
      .AddArgument("text")
      .AddArgument("format");
  // The three ways to treat the optional parameter: left out, given as an empty value, and given
  // by enumerator name, which arrives as 1.
  CallWith("f", {Text("a")});
  CallWith("f", {Text("b"), BindingProperty()});
  CallWith("f", {Text("c"), Text("Json")});
  EXPECT_EQ(seen, (std::vector<std::string>{"a:unset", "b:unset", "c:1"}));

  // A failing first parameter stops the conversion before the optional one.
  const FunctionDescription* function = registry_.FindFunction("f");
  BindingProperty bad;
  bad = 5;
  BindingProperty json = Text("Json");
  // The second value is valid, so if the optional is still unset afterwards, the conversion cannot
  // have gone on past the first.
  const BindingProperty* values[] = {&bad, &json};
  BindingResult status;
  void* tuple = function->binding->ConvertArguments(status, values, 0);
  EXPECT_EQ(status.GetErrorMessage(),
            "Couldn't assign value to 'text' because the input is not a string.");
  using Tuple = std::tuple<std::string, std::optional<Format2>>;
  // The cast relies on the binding keeping its arguments in exactly this std::tuple of parameter
  // types. If that storage changes, the alias above has to change with it.
  EXPECT_FALSE(std::get<1>(*static_cast<Tuple*>(tuple)).has_value());
  function->binding->DestroyArguments(tuple);

  EXPECT_EQ(CallWith("f", {Text("x"), Text("Xml")}).GetErrorMessage(),
            "Xml is not a valid Format2 enumeration value for 'format'.");
  // A missing value is an error for a parameter that is not optional, and the message uses the
  // name given by AddArgument.
  EXPECT_EQ(CallWith("f", {}).GetErrorMessage(), "A value for 'text' is required.");
}

TEST_F(FunctionBindingTest, FailedCallCarriesItsMessage) {
  registry_.AddNativeFunction("fails", [] { return MakeBindingError("it broke"); });
  const BindingResult result = CallWith("fails", {});
  EXPECT_FALSE(result.Succeeded());
  // The message of a failed result is also placed in its value, under "error".
  EXPECT_EQ(result.value.GetMember("error").AsString(), "it broke");
}

TEST_F(FunctionBindingTest, EmptyCallableRaisesBadFunctionCall) {
  registry_.AddNativeFunction("empty", std::function<BindingResult()>());
  // Registering an empty std::function is accepted. The exception comes from invoking it, and Call
  // lets it through to the caller instead of turning it into a failed result.
  EXPECT_THROW(CallWith("empty", {}), std::bad_function_call);
}

TEST_F(FunctionBindingTest, FirstRegistrationWins) {
  FunctionBuilder first = registry_.AddNativeFunction("f", [] { return std::string("first"); });
  first.SetDescription("one").AddArgument("ignored");
  const uint32_t version = registry_.Version();
  // The same name with another signature: the builder returned refers to the existing description,
  // and the new callable is not used.
  FunctionBuilder second = registry_.AddNativeFunction(
      "f", [](uint32_t) { return std::string("second"); }, "marker", 3);
  EXPECT_TRUE(second.AlreadyRegistered());
  EXPECT_EQ(second.Description(), first.Description());
  second.SetDescription("two").AddTag("t").SetThreadSafe().AddArgument("a").AddArgument("b");
  // The second builder still counts its own AddArgument calls, though they add nothing to the
  // description, which keeps the single record made through the first builder.
  EXPECT_EQ(second.NextArgument(), 2u);
  const FunctionDescription* function = registry_.FindFunction("f");
  EXPECT_EQ(function->description, "one");
  EXPECT_TRUE(function->tags.empty());
  EXPECT_FALSE(function->threadSafe);
  EXPECT_EQ(function->arguments.size(), 1u);
  // The marker is the one thing the repeated registration leaves behind, and as the next check
  // shows, it does not raise the version.
  EXPECT_EQ(function->markers.at("marker"), 3);
  EXPECT_EQ(registry_.Version(), version);
  EXPECT_EQ(CallWith("f", {}).value.AsString(), "first");
}

TEST_F(FunctionBindingTest, ExtraArgumentRecordsHaveNoType) {
  const BindingAnnotations annotations{{"k", BindingProperty()}};
  // Deliberately differs from the real parameter, a string, to show that a declared type is stored
  // beside the deduced one and does not replace it.
  const TypeIdentifier declared{BindingTypeKind::Int32, BindingTypeKind::None, nullptr};
  FunctionBuilder builder = registry_.AddNativeFunction("f", [](std::string) {});
  builder.AddArgument("a", "first", &declared, &annotations)
      .AddArgument("b", "second")
      .AddArgument("c")
      .AddTags("x", "", "y");
  const FunctionDescription* function = builder.Description();
  // The function has one parameter, so "b" and "c" become records beyond the signature. They have
  // a name and an owner but the kind None.
  ASSERT_EQ(function->arguments.size(), 3u);
  EXPECT_EQ(function->arguments[0].type.kind, BindingTypeKind::String);
  EXPECT_EQ(function->arguments[0].declaredType, declared);
  EXPECT_EQ(function->arguments[0].annotations.size(), 1u);
  EXPECT_EQ(function->arguments[0].nameHash, BindingTextHash("a"));
  EXPECT_EQ(function->arguments[2].name, "c");
  EXPECT_EQ(function->arguments[2].type.kind, BindingTypeKind::None);
  EXPECT_EQ(function->arguments[2].owner, function);
  // The empty tag was dropped.
  EXPECT_EQ(function->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_STREQ(function->binding->GetArgumentName(1), "b");
  // An index past the last record gives an empty text, not a null pointer, which EXPECT_STREQ
  // would tell apart.
  EXPECT_STREQ(function->binding->GetArgumentName(7), "");
}

TEST_F(FunctionBindingTest, DetachedFunctionsStayOutOfTheTable) {
  const uint32_t version = registry_.Version();
  // The flag true keeps the function out of the table: it cannot be found by name and the version
  // stays the same. Its two argument records exist at once. The caller holds the sole pointer used
  // to reach it and hands it back through RemoveFunction.
  FunctionDescription* detached = registry_.AddFunction("d", 2, true);
  EXPECT_FALSE(registry_.HasFunction("d"));
  EXPECT_EQ(registry_.Version(), version);
  EXPECT_EQ(detached->arguments.size(), 2u);
  registry_.RemoveFunction(detached);
}

TEST(DescribeAsyncEventsTest, EventNames) {
  struct Case {
    const char* name;
    const char* success;
  };
  // The name loses its dots and one trailing "Async" in either case, then gets "On" before and the
  // outcome after it. "Patcher.InstallAsync" becomes PatcherInstall, then OnPatcherInstallSuccess.
  // "sync" is not the whole suffix and stays, while "Async" alone leaves nothing between the two
  // parts.
  const Case cases[] = {
      {"QueryAsync", "OnQuerySuccess"},
      {"queryASYNC", "OnquerySuccess"},
      {"Query", "OnQuerySuccess"},
      {"a.b.c", "OnabcSuccess"},
      {"Async", "OnSuccess"},
      {"sync", "OnsyncSuccess"},
      {"Patcher.InstallAsync", "OnPatcherInstallSuccess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeAsyncEvents(c.name).success, c.success);
  }
  const AsyncEventNames names = DescribeAsyncEvents("Patcher.InstallAsync");
  EXPECT_EQ(names.failure, "OnPatcherInstallFailure");
  EXPECT_EQ(names.cancel, "OnPatcherInstallCancel");
}

}  // namespace
}  // namespace Kest

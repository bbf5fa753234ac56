/*
 * Checks the conversions between BindingProperty values and native C++ types in both directions,
 * including the exact failure messages. Most tests fill a table of cases; RunCases passes each
 * value through Convert, which calls ValueToNative and turns the native result or the error into
 * comparable text. Tests that need enum names or structure members use RegisteredTypesTest, whose
 * registry is filled before each test. The rest cover structures, vectors, copied values, zero
 * detection and the kinds derived from C++ types.
 */
#include "remoting/binding/ValueConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "foundation/TextCodec.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/tests/ValueCheck.h"

namespace Kest {

namespace {
enum class Letters : int32_t { A = 1, B = 2 };
// Has a type id but is not added to a registry, so its values have no names to look up.
enum class Unregistered : int32_t { X = 7 };

struct Inner {
  int32_t level = 0;
};

// Mixes plain, text, list, nested and enum members so that one structure exercises each conversion
// path and field flag used below.
struct Sample {
  int32_t count = 0;
  std::string label;
  uint32_t flagged = 0;
  std::vector<std::string> names;
  Inner inner;
  Letters letter = Letters::A;
};
}  // namespace

// These specializations stand outside the unnamed namespace because they must be in a namespace
// that encloses the StaticTypeId template. Each kId has to be unique in the source tree.
template <>
struct StaticTypeId<Letters> {
  static constexpr uint32_t kId = 0x7E570001;
};
template <>
struct StaticTypeId<Unregistered> {
  static constexpr uint32_t kId = 0x7E570002;
};
template <>
struct StaticTypeId<Inner> {
  static constexpr uint32_t kId = 0x7E570003;
};
template <>
struct StaticTypeId<Sample> {
  static constexpr uint32_t kId = 0x7E570004;
};

namespace {

template <typename T>
BindingProperty Val(const T& x) {
  BindingProperty value;
  value = x;
  return value;
}

// Takes any number, not just the declared 1 and 2: tests pass 7 and 9 to see how a value without
// an enumerator is handled.
BindingProperty Enum(int32_t v) {
  BindingProperty value;
  value.SetEnum(v, StaticType::Get<Letters>());
  return value;
}

BindingProperty Structure() {
  BindingProperty value;
  value.MakeStructure();
  return value;
}

// The outcome of one conversion: the native value or the failure's message.
struct Outcome {
  bool ok;
  std::string text;
};

struct Case {
  const char* name;
  BindingProperty value;
  Outcome expected;
};

Outcome Ok(const std::string& text) { return {true, text}; }
Outcome Fails(const std::string& message) { return {false, message}; }

// Runs one conversion under the name 'x', which is why the messages below quote it. T must be
// value-initializable and comparable, as a failure has to leave T{} behind.
template <typename T>
Outcome Convert(const BindingProperty& value, const BindingRegistry* registry = nullptr) {
  BindingResult status;
  T native{};
  ValueToNative(status, native, value, "x", nullptr, registry, 0);
  if (!status.Succeeded()) {
    EXPECT_EQ(native, T{}) << "a failed conversion leaves the zero value";
    return Fails(status.GetErrorMessage());
  }
  // The branches must be if constexpr: std::to_string accepts neither a string nor a scoped enum,
  // so a plain if would not compile for those types.
  if constexpr (std::is_same_v<T, std::string>) {
    return Ok(native);
  } else if constexpr (std::is_enum_v<T>) {
    return Ok(std::to_string(static_cast<int32_t>(native)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Ok(native ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    char buffer[64];
    // %g keeps six significant digits, so 2^64 - 1 converted to double is expected as 1.84467e+19.
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(native));
    return Ok(buffer);
  } else {
    return Ok(std::to_string(native));
  }
}

template <typename T>
void RunCases(const std::vector<Case>& cases, const BindingRegistry* registry = nullptr) {
  // The trace adds the case name to failures, including the zero-value check inside Convert.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Convert<T>(c.value, registry);
    EXPECT_EQ(outcome.ok, c.expected.ok);
    EXPECT_EQ(outcome.text, c.expected.text);
  }
}

// Ends with a space because the cases append the name of the input's kind and a full stop.
const char* const kInvalidInt32 =
    "Couldn't assign value to 'x' of type int32 because the input is of an invalid type ";

TEST(ValueConversionTest, SignedInt32) {
  std::vector<Case> cases;
  // The prefix of a text selects its base as in C source: 0x1F is 31 and 010 is octal 8, not ten.
  cases.push_back({"hex text", Val("0x1F"), Ok("31")});
  cases.push_back({"octal text", Val("010"), Ok("8")});
  cases.push_back({"negative text", Val("-12"), Ok("-12")});
  // Empty text converts to zero, unlike an empty value, which is refused at the end of this table.
  cases.push_back({"empty text", Val(""), Ok("0")});
  cases.push_back({"trailing garbage",
                   Val("12abc"),
                   Fails("Value 12abc for 'x' of type int32 is in an incorrect format")});
  // Well-formed text that is too large gets its own message, distinct from the one for a wrong
  // format.
  cases.push_back({"text beyond int32",
                   Val("99999999999"),
                   Fails("Value 99999999999 for 'x' of type int32 is out of range")});
  // The bounds of int32 are accepted at both ends; one above the maximum, 2147483648, is already
  // refused.
  cases.push_back({"signed max", Val(int64_t{2147483647}), Ok("2147483647")});
  cases.push_back({"signed min", Val(int64_t{-2147483648LL}), Ok("-2147483648")});
  cases.push_back({"signed above",
                   Val(int64_t{2147483648LL}),
                   Fails("Value 2147483648 for 'x' of type int32 is out of range")});
  cases.push_back({"unsigned", Val(uint64_t{5}), Ok("5")});
  cases.push_back({"unsigned huge",
                   Val(~uint64_t{0}),
                   Fails("Value 18446744073709551615 for 'x' of type int32 is out of range")});
  // Fractions are cut toward zero, not rounded: 2.9 gives 2 and -2.9 gives -2.
  cases.push_back({"float truncates", Val(2.9), Ok("2")});
  cases.push_back({"negative float truncates", Val(-2.9), Ok("-2")});
  // A numeric target takes the enum's number as it is; 7 passes although Letters declares no such
  // value.
  cases.push_back({"enum", Enum(7), Ok("7")});
  cases.push_back({"bool", Val(true), Fails(std::string(kInvalidInt32) + "bool.")});
  cases.push_back({"structure", Structure(), Fails(std::string(kInvalidInt32) + "structure.")});
  cases.push_back({"empty", BindingProperty(), Fails("A value for 'x' is required.")});
  RunCases<int32_t>(cases);
}

// Bounds of 64-bit targets that do not survive the trip to double: 2^63 and
// 2^64 pass a "x <= max" test and would make the truncation undefined.
TEST(ValueConversionTest, SixtyFourBitBounds) {
  const double twoPow63 = std::ldexp(1.0, 63);
  const double twoPow64 = std::ldexp(1.0, 64);
  {
    SCOPED_TRACE("int64");
    std::vector<Case> cases;
    cases.push_back({"twenty nines",
                     Val("99999999999999999999"),
                     Fails("Value 99999999999999999999 for 'x' of type int64 is out of range")});
    // -2^63 is the lowest int64 and exact as a double, so it must pass, while +2^63 must not.
    cases.push_back({"-2^63 as float", Val(-twoPow63), Ok("-9223372036854775808")});
    // Doubles just below 2^63 are 1024 apart, so the largest one that fits is 2^63 - 1024 =
    // 9223372036854774784.
    cases.push_back({"below 2^63 as float", Val(std::nextafter(twoPow63, 0.0)),
                     Ok("9223372036854774784")});
    cases.push_back({"unsigned beyond",
                     Val(uint64_t{1} << 63),
                     Fails("Value 9223372036854775808 for 'x' of type int64 is out of range")});
    RunCases<int64_t>(cases);
    // Kept out of the table because only the end of the message is compared; how the double is
    // printed in it is left open.
    const Outcome outcome = Convert<int64_t>(Val(twoPow63));
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.text.ends_with("for 'x' of type int64 is out of range")) << outcome.text;
  }
  {
    SCOPED_TRACE("uint64");
    std::vector<Case> cases;
    cases.push_back({"max text", Val("18446744073709551615"), Ok("18446744073709551615")});
    cases.push_back({"overflowing text",
                     Val("18446744073709551616"),
                     Fails("Value 18446744073709551616 for 'x' of type uint64 is out of range")});
    // C parsing functions such as strtoull accept a minus sign and wrap -1 to
    // 18446744073709551615, so the sign needs its own check.
    cases.push_back({"minus one text", Val("-1"),
                     Fails("Value -1 for 'x' of type uint64 is out of range")});
    // A leading space must not hide the minus sign. The message quotes the text with its space,
    // hence the two spaces after "Value".
    cases.push_back({"spaced minus one text", Val(" -1"),
                     Fails("Value  -1 for 'x' of type uint64 is out of range")});
    // Just below 2^64 doubles are 2048 apart, which gives 2^64 - 2048 = 18446744073709549568.
    cases.push_back({"below 2^64 as float", Val(std::nextafter(twoPow64, 0.0)),
                     Ok("18446744073709549568")});
    // Negative zero equals zero and passes, but -0.5 below is refused even though truncation would
    // make it 0.
    cases.push_back({"negative zero", Val(-0.0), Ok("0")});
    cases.push_back({"negative signed", Val(int64_t{-1}),
                     Fails("Value -1 for 'x' of type uint64 is out of range")});
    RunCases<uint64_t>(cases);
    for (double x : {twoPow64, -0.5}) {
      const Outcome outcome = Convert<uint64_t>(Val(x));
      EXPECT_FALSE(outcome.ok) << x;
      EXPECT_TRUE(outcome.text.ends_with("for 'x' of type uint64 is out of range")) << outcome.text;
    }
  }
}

TEST(ValueConversionTest, UnsignedInt32) {
  std::vector<Case> cases;
  cases.push_back({"max", Val(uint64_t{4294967295u}), Ok("4294967295")});
  // 4294967296 is 2^32, one above the largest uint32; cut to 32 bits it would silently become 0.
  cases.push_back({"above", Val(uint64_t{4294967296u}),
                   Fails("Value 4294967296 for 'x' of type uint32 is out of range")});
  cases.push_back({"text", Val("0x10"), Ok("16")});
  cases.push_back({"bool", Val(false),
                   Fails("Couldn't assign value to 'x' of type uint32 because the input is of an "
                         "invalid type bool.")});
  RunCases<uint32_t>(cases);
}

TEST(ValueConversionTest, FloatingPoint) {
  std::vector<Case> cases;
  cases.push_back({"text", Val("1.5"), Ok("1.5")});
  cases.push_back({"empty text", Val(""), Ok("0")});
  // The whole text must be used up: 1.5 is readable at the start, but the x left over makes it a
  // format error.
  cases.push_back({"partial text", Val("1.5x"),
                   Fails("Value 1.5x for 'x' of type double is in an incorrect format")});
  // Finite doubles end near 1.8e308, so 1e400 is well formed but out of range.
  cases.push_back({"overflowing text", Val("1e400"),
                   Fails("Value 1e400 for 'x' of type double is out of range")});
  cases.push_back({"signed", Val(int64_t{-3}), Ok("-3")});
  cases.push_back({"unsigned", Val(~uint64_t{0}), Ok("1.84467e+19")});
  cases.push_back({"enum", Enum(2), Ok("2")});
  cases.push_back({"bool", Val(true),
                   Fails("Couldn't assign value to 'x' of type double because the input is of an "
                         "invalid type bool.")});
  RunCases<double>(cases);

  // 1e300 fits a double but not a float, whose largest finite value is about 3.4e38.
  const Outcome tooBig = Convert<float>(Val(1e300));
  EXPECT_FALSE(tooBig.ok);
  EXPECT_TRUE(tooBig.text.ends_with("for 'x' of type float is out of range")) << tooBig.text;
  // NaN is refused even though the target type could hold it.
  EXPECT_FALSE(Convert<double>(Val(std::nan(""))).ok);
}

// Text must be one of four exact spellings, so TRUE fails. The text "1" is accepted but the number
// 1 is not, as the kind of the input matters and not just its content.
TEST(ValueConversionTest, Bool) {
  std::vector<Case> cases;
  cases.push_back({"bool", Val(true), Ok("true")});
  cases.push_back({"true", Val("true"), Ok("true")});
  cases.push_back({"one", Val("1"), Ok("true")});
  cases.push_back({"zero", Val("0"), Ok("false")});
  cases.push_back({"false", Val("false"), Ok("false")});
  cases.push_back({"upper case", Val("TRUE"),
                   Fails("Value TRUE for 'x' of type bool is in an incorrect format. Options are "
                         "\"true\", \"false\", \"1\", \"0\".")});
  cases.push_back({"number", Val(int64_t{1}),
                   Fails("Couldn't assign value to 'x' of type bool because the input is of an "
                         "invalid type signed.")});
  cases.push_back({"empty", BindingProperty(), Fails("A value for 'x' is required.")});
  RunCases<bool>(cases);
}

// A registry with Letters {A = 1, B = 2} and the structures Inner and Sample.
class RegisteredTypesTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets a freshly filled registry. The member flags drive
  // the tests below: label must be present when filling a Sample, as must level in Inner, and
  // flagged and names are left out of the output when zero.
  void SetUp() override {
    auto letters = registry_.AddType(4, "Letters", StaticType::Get<Letters>(), true);
    letters.AddEnumValue("A", 1).AddEnumValue("B", 2);
    registry_.AddType(sizeof(Inner), "Inner", StaticType::Get<Inner>(), false)
        .AddMember("level", "", &Inner::level, kFieldRequired);
    registry_.AddType(sizeof(Sample), "Sample", StaticType::Get<Sample>(), false)
        .AddMember("count", "", &Sample::count)
        .AddMember("label", "", &Sample::label, kFieldRequired)
        .AddMember("flagged", "", &Sample::flagged, kFieldOmitZero)
        .AddMember("names", "", &Sample::names, kFieldOmitZero)
        .AddMember("inner", "", &Sample::inner)
        .AddMember("letter", "", &Sample::letter);
  }

  BindingResult ToValue(const Sample& sample) {
    BindingResult out;
    NativeToValue(out, sample, nullptr, &registry_);
    return out;
  }

  // The outermost value is called 'x'; failures inside a member use that member's name instead.
  BindingResult ToNative(const BindingProperty& value, Sample& sample) {
    BindingResult status;
    ValueToNative(status, sample, value, "x", nullptr, &registry_, 0);
    return status;
  }

  BindingRegistry registry_;
};

TEST_F(RegisteredTypesTest, Enumeration) {
  // Built by hand to get an unsigned value, a separate kind from the signed number above it in the
  // table.
  BindingProperty unsignedThree;
  unsignedThree = uint64_t{3};
  std::vector<Case> cases;
  cases.push_back({"name", Val("B"), Ok("2")});
  // Text may hold either the enumerator's name or its number, but the number must belong to a
  // declared enumerator: "2" passes and "3" does not.
  cases.push_back({"number text", Val("2"), Ok("2")});
  cases.push_back({"unknown number text", Val("3"),
                   Fails("3 is not a valid Letters enumeration value for 'x'.")});
  cases.push_back({"unknown name", Val("C"),
                   Fails("C is not a valid Letters enumeration value for 'x'.")});
  cases.push_back({"names are case-sensitive", Val("b"),
                   Fails("b is not a valid Letters enumeration value for 'x'.")});
  cases.push_back({"signed", Val(int64_t{2}), Ok("2")});
  cases.push_back({"unsigned", unsignedThree,
                   Fails("3 is not a valid Letters enumeration value for 'x'.")});
  // An enum value passes by its number; 1 is declared as A.
  cases.push_back({"enum", Enum(1), Ok("1")});
  cases.push_back({"bool", Val(true),
                   Fails("Couldn't assign value to 'x' of enum type because the input is of an "
                         "invalid type bool.")});
  RunCases<Letters>(cases, &registry_);
}

// Texts a failure quotes come from requests: bytes that are not UTF-8 show
// as %XX and a long text is cut at the quote's bound.
TEST_F(RegisteredTypesTest, FailuresQuoteTextsShortAndAsUtf8) {
  // 400 digits must exceed kMaxQuotedInputBytes for the cut to show. The expected text is built
  // from that constant, so it follows a change of the bound.
  const std::string digits(400, '9');
  const std::string shown = std::string(kMaxQuotedInputBytes, '9') + "...";
  RunCases<int32_t>({
      {"byte that is not UTF-8", Val("\xFF"),
       Fails("Value %FF for 'x' of type int32 is in an incorrect format")},
      {"long text out of range", Val(digits),
       Fails("Value " + shown + " for 'x' of type int32 is out of range")},
  });
  RunCases<uint32_t>({
      {"byte that is not UTF-8", Val("1\xFF"),
       Fails("Value 1%FF for 'x' of type uint32 is in an incorrect format")},
      {"long text out of range", Val(digits),
       Fails("Value " + shown + " for 'x' of type uint32 is out of range")},
  });
  RunCases<double>({
      {"long text", Val(digits + "x"),
       Fails("Value " + shown + " for 'x' of type double is in an incorrect format")},
  });
  RunCases<bool>({
      {"byte that is not UTF-8", Val("\xC3"),
       Fails("Value %C3 for 'x' of type bool is in an incorrect format. Options are \"true\", "
             "\"false\", \"1\", \"0\".")},
  });
  RunCases<Letters>({{"byte that is not UTF-8", Val("\xFE"),
                      Fails("%FE is not a valid Letters enumeration value for 'x'.")}},
                    &registry_);
}

TEST_F(RegisteredTypesTest, Text) {
  // The number alone can't be turned into text: without a registered type there is no enumerator
  // name for 7.
  BindingProperty unregistered;
  unregistered.SetEnum(7, StaticType::Get<Unregistered>());
  std::vector<Case> cases;
  cases.push_back({"text", Val("abc"), Ok("abc")});
  // A string target gets the enumerator's name, so 2 becomes "B"; where no name exists the
  // conversion fails instead of writing the number.
  cases.push_back({"enum by name", Enum(2), Ok("B")});
  cases.push_back({"enum without enumerator", Enum(9),
                   Fails("9 is not a valid enumeration value for 'x'.")});
  cases.push_back({"unregistered enum", unregistered,
                   Fails("7 is not a valid enumeration value for 'x'.")});
  cases.push_back({"number", Val(int64_t{1}),
                   Fails("Couldn't assign value to 'x' because the input is not a string.")});
  RunCases<std::string>(cases, &registry_);
}

TEST_F(RegisteredTypesTest, ZeroFieldsWithOmitFlagAreLeftOut) {
  Sample sample;
  sample.label = "l";
  BindingResult out = ToValue(sample);
  ASSERT_TRUE(out.Succeeded()) << out.GetErrorMessage();
  EXPECT_FALSE(out.value.HasMember("flagged"));
  EXPECT_FALSE(out.value.HasMember("names"));
  // count is zero as well but has no omit flag, so it must still be written.
  EXPECT_TRUE(out.value.HasMember("count"));
  EXPECT_EQ(out.value.GetMember("count").AsInt64(-1), 0);
  EXPECT_EQ(out.value.GetMember("inner").GetMember("level").AsInt64(-1), 0);
  ASSERT_NE(out.value.GetMember("letter").AsEnum(), nullptr);
  EXPECT_EQ(out.value.GetMember("letter").AsEnum()->value, 1);

  // Once they are not zero, the two flagged members must appear in the output.
  sample.flagged = 5;
  sample.names = {"n"};
  out = ToValue(sample);
  EXPECT_EQ(out.value.GetMember("flagged").AsUInt64(), 5u);
  EXPECT_EQ(out.value.GetMember("names").GetElement(0).AsString(), "n");
  // Writing members and texts from native data must leave the string counts of the tree exact.
  EXPECT_EQ(test::CheckInterning(out.value), "");
}

TEST_F(RegisteredTypesTest, StructureRoundTrip) {
  // Each field gets a value other than its default, so a member skipped in either direction shows
  // up as a difference.
  Sample sample;
  sample.count = -4;
  sample.label = "label";
  sample.flagged = 3;
  // The empty name in the middle must keep its place in the list and not be dropped.
  sample.names = {"a", "", "c"};
  sample.inner.level = 9;
  sample.letter = Letters::B;
  const BindingResult out = ToValue(sample);
  ASSERT_TRUE(out.Succeeded());
  Sample back;
  const BindingResult status = ToNative(out.value, back);
  ASSERT_TRUE(status.Succeeded()) << status.GetErrorMessage();
  EXPECT_EQ(back.count, -4);
  EXPECT_EQ(back.label, "label");
  EXPECT_EQ(back.flagged, 3u);
  EXPECT_EQ(back.names, sample.names);
  EXPECT_EQ(back.inner.level, 9);
  EXPECT_EQ(back.letter, Letters::B);
}

// Each case names a shape, which make turns into a value. An empty error text means the conversion
// must succeed.
TEST_F(RegisteredTypesTest, FillingStructures) {
  struct FillCase {
    const char* name;
    const char* json;  // described by a small builder below
    std::string error;
  };
  // Looks for words inside the shape string, and the order of the steps matters: "emptylabel" also
  // contains "label", so the label is set first and then reset.
  auto make = [](const char* shape) {
    BindingProperty v;
    const std::string s = shape;
    if (s == "text") {
      v = "not a structure";
      return v;
    }
    // level is required in Inner, so each structure starts with a valid one that later steps spoil
    // or remove.
    v["inner"]["level"] = 1;
    if (s.find("label") != std::string::npos) v["label"] = "l";
    // Reset leaves the member in place with an empty value, which for a required field has to
    // count as missing.
    if (s.find("emptylabel") != std::string::npos) v["label"].Reset();
    if (s.find("badinner") != std::string::npos) v["inner"]["level"] = "zz";
    if (s.find("noinner") != std::string::npos) v["inner"].RemoveMember("level");
    // A member that the type doesn't know is ignored; the "complete" case has one and still
    // succeeds.
    if (s.find("extra") != std::string::npos) v["unknown"] = 1;
    return v;
  };
  const FillCase cases[] = {
      {"complete", "label extra", ""},
      {"missing required",
       "",
       "Couldn't assign value to 'x' of type Sample because the input structure doesn't have "
       "required field 'label'."},
      {"present but empty counts as missing",
       "label emptylabel",
       "Couldn't assign value to 'x' of type Sample because the input structure doesn't have "
       "required field 'label'."},
      {"nested failure", "label badinner",
       "Value zz for 'level' of type int32 is in an incorrect format"},
      {"nested required", "label noinner",
       "Couldn't assign value to 'inner' of type Inner because the input structure doesn't have "
       "required field 'level'."},
      {"not a structure", "text",
       "Couldn't assign value to 'x' of type Sample because the input not a structure."},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sample sample;
    // 77 differs from the default 0, so it shows whether a field absent from the input is
    // overwritten.
    sample.count = 77;
    const BindingResult status = ToNative(make(c.json), sample);
    // A nested failure names the member where it happened: 'level' for a bad number, 'inner' when
    // its required field is missing.
    EXPECT_EQ(status.GetErrorMessage(), c.error);
    EXPECT_EQ(status.Succeeded(), c.error.empty());
    // The untouched field is checked after success only; nothing is required here of a partly
    // filled sample after a failure.
    if (c.error.empty()) {
      EXPECT_EQ(sample.count, 77) << "a missing optional field is untouched";
    }
  }
}

TEST_F(RegisteredTypesTest, UnregisteredStructures) {
  // The type ids still exist, but this registry describes no types, so both directions must fail
  // with a message.
  BindingRegistry empty;
  BindingProperty value;
  value["label"] = "l";
  Sample sample;
  BindingResult status;
  ValueToNative(status, sample, value, "x", nullptr, &empty, 0);
  EXPECT_EQ(status.GetErrorMessage(),
            "Couldn't assign value to 'x' because the input is an unregistered structure or not a "
            "structure at all.");
  BindingResult out;
  NativeToValue(out, sample, nullptr, &empty);
  EXPECT_EQ(out.GetErrorMessage(),
            "Couldn't convert native value because it's an unregistered structure.");
}

TEST_F(RegisteredTypesTest, Vectors) {
  BindingProperty value;
  value[0]["label"] = "a";
  // Indexing alone creates the element and leaves it empty. It converts to a default Sample,
  // although label is required when a structure is given.
  value[1];
  value[2]["label"] = "c";
  std::vector<Sample> natives;
  BindingResult status;
  ValueToNative(status, natives, value, "x", nullptr, &registry_, 0);
  ASSERT_TRUE(status.Succeeded()) << status.GetErrorMessage();
  ASSERT_EQ(natives.size(), 3u);
  EXPECT_EQ(natives[0].label, "a");
  EXPECT_EQ(natives[1].label, "");
  EXPECT_EQ(natives[2].label, "c");

  // Starts with one element to show that a failed conversion empties the target instead of keeping
  // old content.
  std::vector<std::string> texts{"x"};
  ValueToNative(status, texts, Val("single"), "list", nullptr, &registry_, 0);
  EXPECT_EQ(status.GetErrorMessage(),
            "Couldn't assign value to 'list' of type vector because the input not a collection.");
  EXPECT_TRUE(texts.empty());

  BindingResult out;
  NativeToValue(out, natives, nullptr, &registry_);
  ASSERT_TRUE(out.Succeeded());
  EXPECT_EQ(out.value.Size(), 3u);
  EXPECT_EQ(out.value.GetElement(2).GetMember("label").AsString(), "c");
  EXPECT_EQ(test::CheckInterning(out.value), "");

  // A failing element drops the elements made so far.
  BindingRegistry empty;
  // out still holds the three elements of the run above. With the empty registry the first element
  // already fails, and one element is left in the collection, neither the old three nor none.
  NativeToValue(out, natives, nullptr, &empty);
  EXPECT_FALSE(out.Succeeded());
  EXPECT_EQ(out.GetErrorMessage(),
            "Couldn't convert native value because it's an unregistered structure.");
  EXPECT_EQ(out.value.Size(), 1u);
}

TEST(ValueConversionTest, ValuesAreCopied) {
  BindingProperty source;
  source["k"] = "v";
  BindingProperty native;
  // Gives the target an earlier value of another kind, which the copy has to replace completely.
  native = 5;
  BindingResult status;
  ValueToNative(status, native, source, "x", nullptr, nullptr, 0);
  EXPECT_TRUE(status.Succeeded());
  EXPECT_TRUE(test::DeepEqual(native, source));
  // A BindingProperty target takes an empty value, where the other targets report that a value is
  // required. No registry is needed.
  ValueToNative(status, native, BindingProperty(), "x", nullptr, nullptr, 0);
  EXPECT_TRUE(status.Succeeded()) << "an empty value is accepted as a value";
  EXPECT_TRUE(native.IsEmpty());

  BindingResult out;
  // A leftover error must be cleared by a successful conversion, or a reused result would still
  // count as failed.
  out.SetError("old");
  NativeToValue(out, source, nullptr, nullptr);
  EXPECT_TRUE(out.Succeeded());
  EXPECT_TRUE(test::DeepEqual(out.value, source));
}

TEST(ValueConversionTest, ZeroLike) {
  BindingProperty blob;
  blob.SetBlob(std::vector<uint8_t>{});
  BindingProperty enumZero;
  // The enum's type plays no part here, so int32_t stands in for one; zero-likeness depends on the
  // number.
  enumZero.SetEnum(0, StaticType::Get<int32_t>());
  BindingProperty nested;
  // Creates one empty element. The collection then has a size of 1 and is not zero-like, although
  // its content is empty.
  nested[0];
  EXPECT_TRUE(IsZeroLike(BindingProperty::EmptyValue()));
  EXPECT_TRUE(IsZeroLike(blob));
  EXPECT_TRUE(IsZeroLike(enumZero));
  EXPECT_TRUE(IsZeroLike(Val(false)));
  EXPECT_TRUE(IsZeroLike(Val(0.0)));
  EXPECT_TRUE(IsZeroLike(Val("")));
  EXPECT_TRUE(IsZeroLike(Structure()));
  EXPECT_FALSE(IsZeroLike(Val(int64_t{-1})));
  // This is text of length one, not a number, so it isn't zero-like; among strings the empty one
  // is.
  EXPECT_FALSE(IsZeroLike(Val("0")));
  EXPECT_FALSE(IsZeroLike(nested));
}

TEST(ValueConversionTest, DeclaredKinds) {
  EXPECT_EQ(BindingTypeKindOf<int8_t>(), BindingTypeKind::Int8);
  EXPECT_EQ(BindingTypeKindOf<uint16_t>(), BindingTypeKind::UInt16);
  // On platforms where int64_t is long, long long is a distinct type of the same size and must get
  // the same kind.
  EXPECT_EQ(BindingTypeKindOf<long long>(), BindingTypeKind::Int64);
  EXPECT_EQ(BindingTypeKindOf<float>(), BindingTypeKind::Float);
  EXPECT_EQ(BindingTypeKindOf<std::string>(), BindingTypeKind::String);
  EXPECT_EQ(BindingTypeKindOf<BindingProperty>(), BindingTypeKind::Object);
  // A vector of bytes is a blob, not a vector whose elements are UInt8.
  EXPECT_EQ(BindingTypeKindOf<std::vector<uint8_t>>(), BindingTypeKind::Blob);
  EXPECT_EQ(BindingTypeKindOf<Letters>(), BindingTypeKind::Enum);
  EXPECT_EQ(BindingTypeKindOf<Sample>(), BindingTypeKind::Struct);
  // Text elements have no structure to describe, so the description stays null and a null argument
  // is enough.
  const TypeIdentifier vectorOfText = TypeIdentifierOf<std::vector<std::string>>(nullptr);
  EXPECT_EQ(vectorOfText,
            (TypeIdentifier{BindingTypeKind::Vector, BindingTypeKind::String, nullptr}));
}

}  // namespace
}  // namespace Kest

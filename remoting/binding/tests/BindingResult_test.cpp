/*
 * Checks the result object that pairs a value tree with a success flag, and the converting reads
 * of the values it carries. An error is kept inside the value, under the member "error", while the
 * flag is held separately, so the tests follow both through setting, copying, moving and
 * resetting. The last test is a table with one row per kind or notable text.
 */
#include "remoting/binding/BindingResult.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Kest {
namespace {

TEST(BindingResultTest, SuccessAndFailure) {
  BindingResult result;
  EXPECT_TRUE(result.Succeeded());
  EXPECT_TRUE(result.value.IsEmpty());
  EXPECT_EQ(result.GetErrorMessage(), "");

  result.value = 5;
  // The error replaces the 5: the value becomes a structure with the single member "error".
  result.SetError("broken");
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.GetErrorMessage(), "broken");
  EXPECT_EQ(result.value.Size(), 1u);

  // The message may be the result's own text.
  result.SetError(result.GetErrorMessage());
  EXPECT_EQ(result.GetErrorMessage(), "broken");

  result.Reset();
  EXPECT_TRUE(result.Succeeded());
  EXPECT_TRUE(result.value.IsEmpty());

  const BindingResult made = MakeBindingError("made");
  EXPECT_FALSE(made.Succeeded());
  EXPECT_EQ(made.GetErrorMessage(), "made");
}

TEST(BindingResultTest, ErrorValues) {
  BindingResult result;
  BindingProperty number;
  number = 42;
  result.SetErrorValue(number);
  EXPECT_FALSE(result.Succeeded());
  // An error that is not text gives an empty message, so failure has to be read from Succeeded().
  EXPECT_EQ(result.GetErrorMessage(), "");
  EXPECT_EQ(result.value.GetMember("error").AsInt64(), 42);

  BindingProperty detail;
  detail["code"] = "E1";
  result.SetErrorValue(detail);
  // The argument lies inside the value being replaced, so it must be copied before the old
  // contents go. The result is not nested twice: "code" stays directly under "error".
  result.SetErrorValue(result.value.GetMember("error"));
  EXPECT_EQ(result.value.GetMember("error").GetMember("code").AsString(), "E1");
}

TEST(BindingResultTest, CopyAndMoveCarryTheFlag) {
  BindingResult failed = MakeBindingError("x");
  BindingResult copy(failed);
  EXPECT_FALSE(copy.Succeeded());
  EXPECT_EQ(copy.GetErrorMessage(), "x");
  EXPECT_NE(copy.value.PeekContext(), failed.value.PeekContext());

  BindingResult moved(std::move(failed));
  EXPECT_FALSE(moved.Succeeded());
  EXPECT_EQ(moved.GetErrorMessage(), "x");

  BindingResult target;
  target = moved;
  EXPECT_FALSE(target.Succeeded());
  // A result built from a value alone counts as a success, even though that value still has an
  // "error" member.
  target = BindingResult(moved.value);
  EXPECT_TRUE(target.Succeeded());
  EXPECT_EQ(target.value.GetMember("error").AsString(), "x");
}

// Converting reads of every kind.
TEST(BindingResultTest, ConvertingReads) {
  struct Case {
    const char* name;
    BindingProperty value;
    bool toBool;
    int64_t toInt64;
    double toDouble;
    std::string toString;
    int64_t numberToInt64;
  };
  // Builds a value from a setter, so that each row fits in one expression.
  auto make = [](auto setter) {
    BindingProperty v;
    setter(v);
    return v;
  };
  const int64_t d = -99;  // the default passed to the reads
  std::vector<Case> cases;
  cases.push_back({"empty", BindingProperty(), false, d, -99.0, "", d});
  cases.push_back({"true", make([](auto& v) { v = true; }), true, 1, 1.0, "true", d});
  cases.push_back({"false", make([](auto& v) { v = false; }), false, 0, 0.0, "false", d});
  cases.push_back({"signed", make([](auto& v) { v = int64_t{-42}; }), true, -42, -42.0, "-42", -42});
  cases.push_back({"unsigned", make([](auto& v) { v = uint64_t{7}; }), true, 7, 7.0, "7", 7});
  cases.push_back({"float", make([](auto& v) { v = 1.5; }), true, 1, 1.5, "1.500000", 1});
  cases.push_back({"negative float", make([](auto& v) { v = -2.7; }), true, -2, -2.7, "-2.700000", -2});
  // NaN is not zero, so it reads as true, but its integer is 0 and not the default.
  cases.push_back({"NaN", make([](auto& v) { v = std::nan(""); }), true, 0, NAN, "nan", 0});
  cases.push_back({"yes", make([](auto& v) { v = "yes"; }), false, 0, 0.0, "yes", d});
  cases.push_back({"one", make([](auto& v) { v = "1"; }), true, 1, 1.0, "1", d});
  // Number parsing stops at the "z" and gives 16, yet the text is false as a bool; among these
  // texts only "1" is true.
  cases.push_back({"hex", make([](auto& v) { v = "0x10z"; }), false, 16, 16.0, "0x10z", d});
  // The integer read stops at the point and gives 2, while the double read takes the exponent and
  // gives 25.
  cases.push_back({"decimal", make([](auto& v) { v = "2.5e1"; }), false, 2, 25.0, "2.5e1", d});
  cases.push_back({"blob", make([](auto& v) { v.SetBlob(std::vector<uint8_t>{'a', 'b'}); }), true, d,
                   -99.0, "YWI=", d});
  // An enum converts through its number, but NumberToInt64 does not take it for a number and
  // returns the default.
  cases.push_back({"enum", make([](auto& v) { v.SetEnum(-3, StaticType::Get<int32_t>()); }), true,
                   -3, -3.0, "-3", d});
  cases.push_back({"collection", make([](auto& v) { v[0] = 1; }), true, d, -99.0, "", d});
  cases.push_back({"empty structure", make([](auto& v) { v.MakeStructure(); }), false, d, -99.0, "", d});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.ToBool(), c.toBool);
    EXPECT_EQ(c.value.ToInt64(d), c.toInt64);
    // NaN never equals itself, so EXPECT_EQ would fail even on the right answer.
    if (std::isnan(c.toDouble)) {
      EXPECT_TRUE(std::isnan(c.value.ToDouble(-99.0)));
    } else {
      EXPECT_EQ(c.value.ToDouble(-99.0), c.toDouble);
    }
    EXPECT_EQ(c.value.ToString(), c.toString);
    EXPECT_EQ(c.value.NumberToInt64(d), c.numberToInt64);
  }
}

}  // namespace
}  // namespace Kest

/*
 * Checks Failure, which joins a message, a numeric code and a map of typed properties, and
 * MaybeType, which holds either a failure or a value. A message is a borrowed literal, a filled-in
 * template whose named arguments are also filed as properties, or the system's text for an error
 * number. Context goes in front of the message as a failure travels outwards, while its code and
 * properties stay. A code other than 0 is mirrored in the map as "failureCode_int", so it counts
 * wherever a test checks the map's size.
 */
#include "foundation/Failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Win32Error.h"

namespace Kest {
namespace {

using StructuredLogging::Field;

// Uses find, so that asking for an absent name gives null and adds nothing to the map. The result
// points into the failure's own map and is valid only as long as that entry is.
const Field* Property(const Failure& failure, const std::string& name) {
  auto it = failure.properties.find(name);
  return it == failure.properties.end() ? nullptr : &it->second;
}

TEST(Failure, DefaultMeansNoFailure) {
  Failure none;
  EXPECT_FALSE(none.HasMessage());
  // A null message, not an empty one, is what marks the absence of a failure.
  EXPECT_EQ(none.GetMessage(), nullptr);
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.properties.empty());
  // The buckets are reserved before any property exists; the map may round the number up, hence
  // the comparison with at least.
  EXPECT_GE(none.properties.bucket_count(), StructuredLogging::kPropertyMapBuckets);
}

TEST(Failure, LiteralIsBorrowedAndSharedByCopies) {
  static const char kCancelled[] = "Cancelled";
  Failure failure(kCancelled);
  EXPECT_TRUE(failure.HasMessage());
  EXPECT_TRUE(failure.message.IsLiteral());
  // Comparing two character pointers here compares addresses, so this shows that the literal is
  // borrowed and not copied.
  EXPECT_EQ(failure.GetMessage(), kCancelled);
  Failure copy(failure);
  EXPECT_EQ(copy.GetMessage(), kCancelled);

  Failure coded(7, kCancelled);
  EXPECT_EQ(coded.GetMessage(), kCancelled);
  EXPECT_EQ(coded.code, 7);
  ASSERT_NE(Property(coded, "failureCode_int"), nullptr);
  EXPECT_EQ(Property(coded, "failureCode_int")->AsSigned(), 7);

  // Prepending turns the message into owned text and leaves the literal.
  failure.PrependContext("download");
  EXPECT_FALSE(failure.message.IsLiteral());
  EXPECT_STREQ(failure.GetMessage(), "download: Cancelled");
  EXPECT_STREQ(kCancelled, "Cancelled");
  // The copy was made before the context was added and still points at the literal itself.
  EXPECT_EQ(copy.GetMessage(), kCancelled);
}

TEST(Failure, EmptyOwnedMessageIsStillAFailure) {
  // The template is just "{x}" and its argument is empty, so the message has no characters but is
  // still there, unlike that of a default failure.
  Failure failure("{x}", std::string());
  EXPECT_TRUE(failure.HasMessage());
  EXPECT_STREQ(failure.GetMessage(), "");
}

TEST(Failure, TemplateConstructorFilesTypedArguments) {
  Failure failure("No published release information found in {url}",
                  std::string("https://example.invalid/r"));
  EXPECT_STREQ(failure.GetMessage(),
               "No published release information found in https://example.invalid/r");
  EXPECT_EQ(failure.code, 0);
  // A field written without "#" is filed under its plain name; with "#" the name gets a suffix for
  // its type, such as "_int", "_str" or "_float".
  ASSERT_NE(Property(failure, "url"), nullptr);
  EXPECT_EQ(Property(failure, "url")->kind, StructuredLogging::kFieldText);
  EXPECT_EQ(Property(failure, "url")->text, "https://example.invalid/r");

  const char* nothing = nullptr;
  const std::u16string wide = u"caf\u00E9";
  // One argument for each accepted type. The ":.2f" shapes only the message, so the property keeps
  // 2.5. With "@hex" the number turns into 16-digit text, and so 255 is filed as "m_str" and not
  // as an integer.
  Failure many("{#a} {#b} {#c} {#d} {#e} {#f} {#g:.2f} {#h} {#i} {#j} {#k} {#l} {#m@hex}",
               int32_t{-1}, uint8_t{200}, uint16_t{60000}, uint32_t{4000000000u},
               uint64_t{1} << 40, std::string("s"), 2.5, "lit", nothing, wide,
               u"w", int32_t{3}, uint64_t{255});
  // A null C string is written as "(null)", and UTF-16 text becomes UTF-8, where the accented
  // letter takes the two bytes C3 A9.
  EXPECT_STREQ(many.GetMessage(),
               "-1 200 60000 4000000000 1099511627776 s 2.50 lit (null) caf\xC3\xA9 w 3 "
               "00000000000000FF");
  // Signed numbers are kept sign-extended in the unsigned scalar, so -1 is compared as its 64-bit
  // cast. The double's scalar comes from Field::Double, so the table does not depend on how it is
  // stored. Text fields leave the scalar at 0.
  struct Expected {
    const char* name;
    int32_t kind;
    std::string text;
    uint64_t scalar;
  } expected[] = {
      {"a_int", StructuredLogging::kFieldSigned, "", static_cast<uint64_t>(-1)},
      {"b_int", StructuredLogging::kFieldUnsigned, "", 200},
      {"c_int", StructuredLogging::kFieldUnsigned, "", 60000},
      {"d_int", StructuredLogging::kFieldUnsigned, "", 4000000000u},
      {"e_int", StructuredLogging::kFieldUnsigned, "", uint64_t{1} << 40},
      {"f_str", StructuredLogging::kFieldText, "s", 0},
      {"g_float", StructuredLogging::kFieldDouble, "", Field::Double(2.5).scalar},
      {"h_str", StructuredLogging::kFieldText, "lit", 0},
      {"i_str", StructuredLogging::kFieldText, "(null)", 0},
      {"j_str", StructuredLogging::kFieldText, "caf\xC3\xA9", 0},
      {"k_str", StructuredLogging::kFieldText, "w", 0},
      {"l_int", StructuredLogging::kFieldSigned, "", 3},
      {"m_str", StructuredLogging::kFieldText, "00000000000000FF", 0},
  };
  // The equal count rules out extra entries; in particular, a failure with code 0 adds no
  // "failureCode_int".
  EXPECT_EQ(many.properties.size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const Field* field = Property(many, e.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->kind, e.kind);
    EXPECT_EQ(field->text, e.text);
    EXPECT_EQ(field->scalar, e.scalar);
  }
}

TEST(Failure, FailureCodeIsMirroredAsAProperty) {
  Failure failure("bad");
  // An unrelated property, there to show that clearing the code removes only the code's own entry.
  failure.SetProperty("other", 5);
  failure.SetFailureCode(-3);
  EXPECT_EQ(failure.code, -3);
  ASSERT_NE(Property(failure, "failureCode_int"), nullptr);
  EXPECT_EQ(Property(failure, "failureCode_int")->kind, StructuredLogging::kFieldSigned);
  EXPECT_EQ(Property(failure, "failureCode_int")->AsSigned(), -3);
  // WithFailureCode changes this failure in place, as the lookup on the next line shows, and gives
  // it back for chaining.
  EXPECT_EQ(failure.WithFailureCode(4).code, 4);
  EXPECT_EQ(Property(failure, "failureCode_int")->AsSigned(), 4);
  // Code 0 means no code, so the mirrored property is removed and not set to 0.
  failure.SetFailureCode(0);
  EXPECT_EQ(failure.code, 0);
  EXPECT_EQ(Property(failure, "failureCode_int"), nullptr);
  ASSERT_NE(Property(failure, "other"), nullptr);
  EXPECT_EQ(Property(failure, "other")->AsSigned(), 5);
}

TEST(Failure, ContextIsPrependedLastFirstAndCut) {
  Failure failure("m");
  // Each call puts its text in front of what is already there, so the last context added is read
  // first.
  failure.PrependContext("a").PrependContext("b").PrependContext("c");
  EXPECT_STREQ(failure.GetMessage(), "c: b: a: m");

  Failure longOne("m");
  // The full text would be 5000 + 3 = 5003 characters. It is cut at the end to 4095, so the
  // original "m" is what gets lost.
  longOne.PrependContext(std::string(5000, 'x'));
  EXPECT_EQ(std::strlen(longOne.GetMessage()), 4095u);

  Failure added("Unpack failed");
  added.SetFailureCode(9);
  // AddContext fills its template, puts the result in front of the message and files the arguments
  // beside the properties already present.
  added.AddContext("Reading {#file}", std::string("a.bin"));
  added.AddContext("chunk {id@hex} of {count}", uint64_t{0xAB}, int32_t{2});
  EXPECT_STREQ(added.GetMessage(), "chunk 00000000000000AB of 2: Reading a.bin: Unpack failed");
  EXPECT_EQ(added.code, 9);
  EXPECT_EQ(Property(added, "file_str")->text, "a.bin");
  // "{id@hex}" has no "#", so the name stays "id", but the value is still filed as the 16-digit
  // text.
  EXPECT_EQ(Property(added, "id")->text, "00000000000000AB");
  EXPECT_EQ(Property(added, "count")->AsSigned(), 2);
  // Filing a name a second time replaces the earlier value.
  added.AddContext("again {count}", int32_t{3});
  EXPECT_EQ(Property(added, "count")->AsSigned(), 3);
}

TEST(Failure, CopyAndMoveKeepAllThreeMembers) {
  Failure original("Reading {#file}", std::string("a.bin"));
  original.SetFailureCode(2);

  Failure copy(original);
  EXPECT_EQ(copy.code, 2);
  EXPECT_STREQ(copy.GetMessage(), "Reading a.bin");
  EXPECT_NE(copy.GetMessage(), original.GetMessage());  // owned text is copied
  // The two entries are "file_str" from the template and "failureCode_int" from the code.
  EXPECT_EQ(copy.properties.size(), 2u);

  Failure moved(std::move(copy));
  EXPECT_EQ(moved.code, 2);
  EXPECT_STREQ(moved.GetMessage(), "Reading a.bin");
  EXPECT_EQ(moved.properties.size(), 2u);
  // A moved-from failure reads as an empty text and not as null, so its message can still be
  // passed to string functions.
  EXPECT_STREQ(copy.GetMessage(), "");  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(copy.properties.empty());
  copy.SetProperty("reused", 1);  // the moved-from map is usable
  EXPECT_EQ(copy.properties.size(), 1u);

  Failure assigned;
  // Assignment is checked apart from construction, as it has to replace the members of an existing
  // object.
  assigned = moved;
  EXPECT_EQ(assigned.code, 2);
  EXPECT_EQ(assigned.properties.size(), 2u);
  Failure moveAssigned;
  moveAssigned = std::move(assigned);
  EXPECT_STREQ(moveAssigned.GetMessage(), "Reading a.bin");
  EXPECT_EQ(moveAssigned.properties.size(), 2u);
}

TEST(Failure, MergeTakesIncomingValues) {
  Failure target("t");
  target.SetProperty("shared", 1);
  target.SetProperty("mine", 1);
  target.SetFailureCode(5);
  Failure source("s");
  source.SetProperty("shared", 2);
  // Written straight to the map, with a text field, so the merge meets more than one kind of
  // value.
  source.properties.insert_or_assign("theirs", Field::Text("x"));
  target.MergeProperties(source);
  EXPECT_STREQ(target.GetMessage(), "t");
  EXPECT_EQ(target.code, 5);
  // The four are "shared", "mine", "theirs" and the target's own "failureCode_int". Only
  // properties are merged; message and code stay the target's.
  EXPECT_EQ(target.properties.size(), 4u);
  EXPECT_EQ(Property(target, "shared")->AsSigned(), 2);
  EXPECT_EQ(Property(target, "theirs")->text, "x");
  // Merging a failure into itself reads and writes one map, which must come out unchanged.
  target.MergeProperties(target);
  EXPECT_EQ(target.properties.size(), 4u);
}

TEST(Failure, FromSystemErrorCarriesTheSystemText) {
  // An empty context adds no ": " in front of the system's text.
  Failure bare = Failure::FromSystemError(2, "");
  EXPECT_EQ(bare.code, 2);
  ASSERT_NE(Property(bare, "failureCode_int"), nullptr);
  EXPECT_EQ(Property(bare, "failureCode_int")->AsSigned(), 2);
  // Kept as the reference for the next case, so the test does not spell out the system's wording
  // here.
  const std::string text = bare.GetMessage();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  Failure withContext = Failure::FromSystemError(2, "Opening a.bin");
  EXPECT_EQ(std::string(withContext.GetMessage()), "Opening a.bin: " + text);

  // A number the system has no text for gives a fixed sentence, without the newline that ends the
  // system's own texts.
  Failure unknown = Failure::FromSystemError(0x7FFF0000, "");
  EXPECT_STREQ(unknown.GetMessage(), "Failed to get error text");

  Platform::SetLastError(Platform::kErrorAccessDenied);
  Failure last = Failure::FromLastError("x");
  EXPECT_EQ(last.code, 5);

  // The last error's text is that of the errno which set it.
  Platform::SetLastErrorFromErrno(EDQUOT);
  Failure quota = Failure::FromLastError("Writing");
  EXPECT_EQ(quota.code, 112);
  EXPECT_STREQ(quota.GetMessage(), "Writing: Disk quota exceeded\n");
  // EDQUOT is reported as 112 as well, but a bare 112 has no errno behind it and so gets the text
  // for a full disk.
  EXPECT_STREQ(Failure::FromSystemError(112, "").GetMessage(), "No space left on device\n");
}

TEST(MaybeType, HoldsEitherSide) {
  using Result = MaybeType<Failure, std::vector<std::string>>;
  // The type of the argument picks the side: a vector makes a value, a Failure makes a failure.
  Result value(std::vector<std::string>{"a", "b"});
  EXPECT_FALSE(value.IsFailure());
  EXPECT_EQ(value.GetValue().size(), 2u);

  Result failed(Failure(3, "broken"));
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "broken");
  EXPECT_EQ(failed.GetFailure().code, 3);

  Result copy(failed);
  EXPECT_TRUE(copy.IsFailure());
  Result moved(std::move(value));
  // Moving keeps the side as well as the contents.
  EXPECT_FALSE(moved.IsFailure());
  EXPECT_EQ(moved.GetValue(), (std::vector<std::string>{"a", "b"}));

  // Assignment switches sides and destroys the old one.
  moved = copy;
  EXPECT_TRUE(moved.IsFailure());
  EXPECT_EQ(moved.GetFailure().code, 3);
  // The opposite switch, from a failure to a value, by way of a temporary.
  copy = Result(std::vector<std::string>{"c"});
  EXPECT_FALSE(copy.IsFailure());
  EXPECT_EQ(copy.GetValue().front(), "c");

  // With an int as the value type, the number must become the value and not be taken for a failure
  // code.
  MaybeType<Failure, int> number(42);
  EXPECT_FALSE(number.IsFailure());
  EXPECT_EQ(number.GetValue(), 42);
}

TEST(Failure, CodedTemplateWithAnIntegerAndATextField) {
  // The first 404 is the failure's code and the later one fills "{#responseCode}", so the number
  // ends up under two property names.
  const Failure failure(404, "HTTP request failed with response code {#responseCode}: {response}",
                        int32_t{404}, std::string("not found"));
  EXPECT_EQ(failure.code, 404);
  EXPECT_STREQ(failure.GetMessage(), "HTTP request failed with response code 404: not found");
  ASSERT_NE(Property(failure, "responseCode_int"), nullptr);
  EXPECT_EQ(Property(failure, "responseCode_int")->kind, StructuredLogging::kFieldSigned);
  EXPECT_EQ(Property(failure, "responseCode_int")->AsSigned(), 404);
  ASSERT_NE(Property(failure, "response"), nullptr);
  EXPECT_EQ(Property(failure, "response")->kind, StructuredLogging::kFieldText);
  EXPECT_EQ(Property(failure, "response")->text, "not found");
  EXPECT_EQ(Property(failure, "failureCode_int")->AsSigned(), 404);

  // Code 0 leaves no code property; a literal 0 and a C string still choose
  // this constructor.
  const Failure zero(0, "Error code {errorCode}: {message}", 0, "none");
  EXPECT_EQ(zero.code, 0);
  EXPECT_STREQ(zero.GetMessage(), "Error code 0: none");
  EXPECT_EQ(Property(zero, "failureCode_int"), nullptr);
  // The literal 0 is an int and so is filed as signed, under the plain name because the field has
  // no "#".
  EXPECT_EQ(Property(zero, "errorCode")->kind, StructuredLogging::kFieldSigned);
}

}  // namespace
}  // namespace Kest

/*
 * Checks the translation of patterns with named placeholders into positional templates, together
 * with the map of named fields filled on the way. A table drives most of it: each row gives a
 * pattern and its arguments, then the template and the full map expected from them. The other
 * tests feed a template to Format with the same arguments and check that existing text and map
 * entries survive a call.
 */
#include "foundation/NamedFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Format.h"

namespace Kest {
namespace {

using StructuredLogging::Field;
using StructuredLogging::PropertyMap;

// One expected map entry: the key after any type suffix was added, and the value after any
// rendering.
struct Filed {
  std::string name;
  Field field;
};

struct Case {
  const char* name;
  const char* pattern;
  // Arguments in order of use; there may be fewer than the pattern has placeholders.
  std::vector<Field> values;
  // The expected template, still holding its % placeholders, not the finished text.
  const char* positional;
  std::vector<Filed> filed;  // the whole map afterwards
};

// Compares all three members whatever the kind, so a member the kind does not use has to match as
// well.
void ExpectFieldEq(const Field& actual, const Field& expected) {
  EXPECT_EQ(actual.kind, expected.kind);
  EXPECT_EQ(actual.text, expected.text);
  EXPECT_EQ(actual.scalar, expected.scalar);
}

TEST(NamedFormat, TranslatesPlaceholdersAndFilesFields) {
  // With 1.25, "{#duration:.1f}" prints as %1$.1f and is filed as duration_float: the # adds a
  // suffix for the kind of value, unless the name already ends in a known one such as count_long.
  // Rendering comes before the suffix, so {#chunkId@hex} files text under chunkId_str. A value of
  // 0, false or empty text takes the alternative after ?, which goes into the template as plain
  // text while nothing is filed. A trailing ! does the opposite: it files the value and prints
  // nothing.
  const Case cases[] = {
      {"plain names", "Processing {size}-byte file {path}",
       {Field::Unsigned(42), Field::Text("/tmp/a")},
       "Processing %1-byte file %2",
       {{"size", Field::Unsigned(42)}, {"path", Field::Text("/tmp/a")}}},
      {"typed double with spec", "Update completed in {#duration:.1f} secs",
       {Field::Double(1.25)},
       "Update completed in %1$.1f secs",
       {{"duration_float", Field::Double(1.25)}}},
      {"typed suffix per kind", "{#a}{#b}{#c}{#d}{#e}",
       {Field::Bool(true), Field::Signed(-1), Field::Unsigned(1), Field::Double(2), Field::Text("t")},
       "%1%2%3%4%5",
       {{"a_bool", Field::Bool(true)}, {"b_int", Field::Signed(-1)}, {"c_int", Field::Unsigned(1)},
        {"d_float", Field::Double(2)}, {"e_str", Field::Text("t")}}},
      {"known suffix kept", "{#count_long} {#when_time} {#peer_ip} {#x_y}",
       {Field::Signed(3), Field::Signed(4), Field::Text("1.2.3.4"), Field::Signed(5)},
       "%1 %2 %3 %4",
       {{"count_long", Field::Signed(3)}, {"when_time", Field::Signed(4)},
        {"peer_ip", Field::Text("1.2.3.4")}, {"x_y_int", Field::Signed(5)}}},
      {"hex rendering", "Error decompressing chunk {#chunkId@hex}: {#error}",
       {Field::Unsigned(0xABCDEFull), Field::Text("bad")},
       "Error decompressing chunk %1$016llX: %2",
       {{"chunkId_str", Field::Text("0000000000ABCDEF")}, {"error_str", Field::Text("bad")}}},
      {"hex of a negative value", "{v@hex}", {Field::Signed(-2)}, "%1$016llX",
       {{"v", Field::Text("FFFFFFFFFFFFFFFE")}}},
      {"same name twice keeps the later", "Invalid chunk ID {id@hex} for chunk {id@hex}",
       {Field::Unsigned(1), Field::Unsigned(0x20)},
       "Invalid chunk ID %1$016llX for chunk %2$016llX",
       {{"id", Field::Text("0000000000000020")}}},
      {"str rendering", "{ok@str} {n@str} {u@str} {d@str} {t@str}",
       {Field::Bool(false), Field::Signed(-7), Field::Unsigned(7), Field::Double(0.5),
        Field::Text("x")},
       "%1 %2 %3 %4 %5",
       {{"ok", Field::Text("false")}, {"n", Field::Text("-7")}, {"u", Field::Text("7")},
        {"d", Field::Text("0.500000")}, {"t", Field::Text("x")}}},
      {"alternative for an empty value", "limit {maxDownloadSpeed?unlimited}", {Field::Unsigned(0)},
       "limit unlimited", {}},
      {"alternative unused", "limit {maxDownloadSpeed?unlimited}", {Field::Unsigned(5)},
       "limit %1", {{"maxDownloadSpeed", Field::Unsigned(5)}}},
      {"alternative for empty text and false", "{a?none}/{b?no}/{c?zero}",
       {Field::Text(""), Field::Bool(false), Field::Double(0.0)}, "none/no/zero", {}},
      {"hidden trims the blank before it", "Processing {size}-byte file {path} {stage!}",
       {Field::Unsigned(1), Field::Text("p"), Field::Text("unpack")},
       "Processing %1-byte file %2",
       {{"size", Field::Unsigned(1)}, {"path", Field::Text("p")}, {"stage", Field::Text("unpack")}}},
      {"braces escaped", "{{literal}} {x}}}", {Field::Signed(1)}, "{literal} %1}", {{"x", Field::Signed(1)}}},
      {"single closing brace", "a}b", {}, "a}b", {}},
      {"percent kept doubled", "100%% of {n}", {Field::Signed(1)}, "100%% of %1", {{"n", Field::Signed(1)}}},
      {"spec drops percent", "{v:%08.3f}", {Field::Double(1)}, "%1$08.3f", {{"v", Field::Double(1)}}},
      {"backslash escapes", "{a\\:b\\}c}", {Field::Signed(1)}, "%1", {{"a:b}c", Field::Signed(1)}}},
      {"nested brace ignored", "{a{b}", {Field::Signed(1)}, "%1", {{"ab", Field::Signed(1)}}},
      {"unnamed placeholder prints only", "<{}>", {Field::Signed(1)}, "<%1>", {}},
      {"more placeholders than arguments", "{a} {b} {c}", {Field::Signed(1), Field::Signed(2)},
       "%1 %2 ", {{"a", Field::Signed(1)}, {"b", Field::Signed(2)}}},
      {"unclosed placeholder dropped", "x {a", {Field::Signed(1)}, "x ", {}},
      {"backslash at the end ends the walk", "x {a\\", {Field::Signed(1)}, "x ", {}},
      {"printf placeholder kept as written", "%s and {n}", {Field::Text("t"), Field::Signed(2)},
       "%s and %2", {{"n", Field::Signed(2)}}},
      {"positional printf placeholder", "%2$d then {b}", {Field::Signed(1), Field::Signed(2), Field::Signed(3)},
       "%2$d then %3", {{"b", Field::Signed(3)}}},
  };
  // Numbering is shared with printf placeholders already in the pattern. "%s and {n}" gives n
  // argument 2, and after "%2$d" the next named placeholder takes argument 3. A repeated name also
  // takes a new number, while the map keeps its later value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string positional;
    PropertyMap properties;
    // Both outputs are created anew for each row because the call adds to what they hold.
    FormatNamedFields(c.pattern, c.values.data(), c.values.size(), positional, properties);
    EXPECT_EQ(positional, c.positional);
    // The size check together with the lookups below proves that the map holds these names and no
    // others.
    EXPECT_EQ(properties.size(), c.filed.size());
    for (const auto& f : c.filed) {
      SCOPED_TRACE(f.name);
      auto it = properties.find(f.name);
      // Must be fatal, since the next line dereferences the iterator. A missing name therefore
      // ends the whole test, not just its row.
      ASSERT_NE(it, properties.end());
      ExpectFieldEq(it->second, f.field);
    }
  }
}

TEST(NamedFormat, PositionalTemplateFormatsWithTheSameArguments) {
  const Field values[] = {Field::Unsigned(0x1F), Field::Double(2.5), Field::Signed(0)};
  std::string positional;
  PropertyMap properties;
  FormatNamedFields("chunk {#id@hex} took {secs:.2f} s, limit {max?none}", values, 3, positional,
                    properties);
  // The template is "chunk %1$016llX took %2$.2f s, limit none". The third value was 0, so its
  // alternative is already plain text and Format gets an argument that no placeholder uses.
  EXPECT_EQ(Format(positional, uint64_t{0x1F}, 2.5, int32_t{0}),
            "chunk 000000000000001F took 2.50 s, limit none");
}

TEST(NamedFormat, AddsToAnExistingMapAndText) {
  PropertyMap properties;
  properties.emplace("keep", Field::Signed(1));
  properties.emplace("x", Field::Signed(1));
  std::string positional = "prefix ";
  const Field value = Field::Signed(9);
  FormatNamedFields("{x}", &value, 1, positional, properties);
  // The template is appended after "prefix ", and numbering still starts at 1 whatever the text
  // held before.
  EXPECT_EQ(positional, "prefix %1");
  // The entry for x is overwritten and not added twice, so with "keep" the map stays at two.
  EXPECT_EQ(properties.size(), 2u);
  EXPECT_EQ(properties.at("x").AsSigned(), 9);
  // A null pattern leaves both the text and the map as they were.
  FormatNamedFields(nullptr, &value, 1, positional, properties);
  EXPECT_EQ(positional, "prefix %1");
}

}  // namespace
}  // namespace Kest

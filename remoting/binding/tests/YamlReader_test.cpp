/*
 * Checks what ParseYaml makes of YAML text: the type picked for a scalar, the shape of
 * collections, the copies made for aliases, the wording and position of errors, and the bounds on
 * nesting and copying. Table tests pass their rows through Check to the shared CheckParse, which
 * is handed ParseYaml as the parser. The bounds test builds its large inputs in code and inspects
 * the BindingResult directly. ParseYamlFile is run here only on paths that fail. The tests share
 * no state, so their order does not matter.
 */
#include "remoting/binding/YamlReader.h"

#include <gtest/gtest.h>

#include <string>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/tests/CodecCheck.h"

namespace Kest {
namespace {


using Case = test::ParseCase;

// A row holds a name, the input, whether parsing succeeds, and then the value or, for a failure,
// the message. Values are spelled with their type: u12 is unsigned, s-12 signed, f1.5 a double, ~
// empty, and text stands in quotes.
void Check(const Case& c) {
  test::CheckParse(c, [](const std::string& text) { return ParseYaml(text); });
}

TEST(YamlReader, ConvertsPlainScalars) {
  // A number without a fraction becomes an integer if 64 bits can hold it, however it is spelled:
  // 1e3 gives u1000 and -0 gives u0. One past the largest unsigned value falls back to a double.
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so whole numbers must not pass
  // through one.
  const Case cases[] = {
      {"empty text", "", true, "~"},
      {"leading zero", "0123", true, "u123"},
      {"exponent", "1e3", true, "u1000"},
      {"fraction", "1.5", true, "f1.5"},
      {"negative whole", "-42", true, "s-42"},
      {"whole double", "2.0", true, "u2"},
      {"hexadecimal", "0x10", true, "u16"},
      {"beyond 64 bits", "1e30", true, "f1e+30"},
      {"every digit of a large whole", "6666666666666666666", true, "u6666666666666666666"},
      {"largest unsigned", "18446744073709551615", true, "u18446744073709551615"},
      {"smallest signed", "-9223372036854775808", true, "s-9223372036854775808"},
      {"large negative whole", "-9007199254740993", true, "s-9007199254740993"},
      {"minus zero", "-0", true, "u0"},
      {"whole past 64 bits", "18446744073709551616", true, "f1.8446744073709552e+19"},
      {"minus infinity", "-inf", true, "f-inf"},
      {"infinity is text", "inf", true, "\"inf\""},
      {"yes", "yes", true, "true"},
      {"Off", "Off", true, "false"},
      {"y", "y", true, "true"},
      {"quoted yes", "\"yes\"", true, "\"yes\""},
      {"single-quoted number", "'12'", true, "\"12\""},
      {"literal block", "|\n  12\n", true, "\"12\\x0A\""},
      {"tilde", "~", true, "~"},
      {"null words", "[null, Null, NULL, '']", true, "[~,~,~,\"\"]"},
      {"word", "hello world", true, "\"hello world\""},
  };
  for (const Case& c : cases) Check(c);
}

TEST(YamlReader, ConvertsTaggedScalars) {
  // A tag overrides the choice made for plain scalars: !!float 2 stays f2, while plain 2.0 becomes
  // u2. A bad !!int is an error, but a bad !!bool succeeds with an empty value. The long tag is
  // cut to 256 characters, "!" and 255 letters, before the dots.
  const Case cases[] = {
      {"str", "!!str 12", true, "\"12\""},
      {"int", "!!int 12", true, "u12"},
      {"negative int", "!!int -12", true, "s-12"},
      {"bad int", "!!int 1x", false, "Value 1x for 'yaml' of type uint64_t is in an incorrect format"},
      {"float", "!!float 2", true, "f2"},
      {"bool", "!!bool yes", true, "true"},
      {"bool that is no word", "!!bool maybe", true, "~"},
      {"other tag", "!!binary aGk=", false, "Unsupported YAML tag 'tag:yaml.org,2002:binary'."},
      {"local tag", "!thing x", false, "Unsupported YAML tag '!thing'."},
      {"long tag is cut", std::string("!").append(600, 't').append(" x"), false,
       std::string("Unsupported YAML tag '!").append(255, 't').append("...'.")},
  };
  for (const Case& c : cases) Check(c);
}

TEST(YamlReader, BuildsCollectionsAndStructures) {
  // The first row shows that members need not come out in input order: b is read first but a is
  // listed first. An empty first document is passed over, whereas two documents with content fail
  // in ReportsErrors.
  const Case cases[] = {
      {"mapping", "b: 1\na: [x, 2]\n", true, "{\"a\":[\"x\",u2],\"b\":u1}"},
      {"flow", "{a: {b: c}, d: []}", true, "{\"a\":{\"b\":\"c\"},\"d\":[]}"},
      {"sequence of mappings", "- a: 1\n- {}\n", true, "[{\"a\":u1},{}]"},
      {"empty value", "a:\nb: ~\n", true, "{\"a\":~,\"b\":~}"},
      {"repeated scalar key keeps the last", "a: 1\na: 2\n", true, "{\"a\":u2}"},
      {"empty key", "'': 1\nb: 2\n", true, "{\"\":u1,\"b\":u2}"},
      {"one empty document then content", "--- ~\n--- 5\n", true, "u5"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(YamlReader, CopiesAliases) {
  // An alias yields a full copy of the anchored value, nested members included. In the last row
  // the alias names the very member it is assigned to, and the value 1 must survive that.
  const Case cases[] = {
      {"alias of a mapping", "a: &x {k: 1, l: [2]}\nb: *x\n", true,
       "{\"a\":{\"k\":u1,\"l\":[u2]},\"b\":{\"k\":u1,\"l\":[u2]}}"},
      {"alias of a scalar", "- &s hello\n- *s\n", true, "[\"hello\",\"hello\"]"},
      {"alias of an element path", "a: [0, &e [1]]\nb: *e\n", true, "{\"a\":[u0,[u1]],\"b\":[u1]}"},
      {"alias of a key", "m: {&k name: 1}\nother: *k\n", true,
       "{\"m\":{\"name\":u1},\"other\":\"name\"}"},
      {"alias used as a key", "m: {&k name: 1}\nn: {*k : 2}\n", true,
       "{\"m\":{\"name\":u1},\"n\":{\"name\":u2}}"},
      {"alias of itself through a repeated key", "a: &x 1\na: *x\n", true, "{\"a\":u1}"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(YamlReader, ReportsErrors) {
  // An alias is cyclic while the node its anchor marks is still open. That covers a key's anchor
  // used inside the same mapping; once the mapping has closed, as in CopiesAliases, the alias
  // gives the key's text. Alias errors count from one: in "  b: *x" the star is at column 6.
  const Case cases[] = {
      {"two documents", "a: 1\n---\nb: 2\n", false, "Multi-document YAML is not supported."},
      {"cyclic alias", "a: &x\n  b: *x\n", false,
       "Cannot deserialize cyclic aliases. Alias \"x\". At line: 2 col: 6"},
      {"alias of an open node through a repeated key", "a: &x 1\na:\n  b: *x\n", false,
       "Cannot deserialize cyclic aliases. Alias \"x\". At line: 3 col: 6"},
      {"undefined alias", "a: 1\nb: *nope\n", false,
       "Undefined alias encountered: \"nope\". At line: 2 col: 4"},
      {"long undefined alias is cut", std::string("a: *").append(600, 'n').append("\n"), false,
       std::string("Undefined alias encountered: \"").append(256, 'n').append(
           "...\". At line: 1 col: 4")},
      {"key anchor marks its mapping", "&k name: 1\nother: *k\n", false,
       "Cannot deserialize cyclic aliases. Alias \"k\". At line: 2 col: 8"},
      {"alias of a number as a key", "a: &n 1\nm: {*n : 2}\n", false,
       "Invalid mapping key. Only string scalar keys are allowed. At line: 2 col: 5"},
      {"duplicate anchor", "a: &x 1\nb: &x 2\n", false,
       "Duplicate occurrence of anchor \"x\". At line: 2 col: 4"},
      {"sequence as a key", "? [a]\n: 1\n", false, "Unexpected start of sequence. At line: 1 col: 3"},
      {"mapping as a key", "? {a: 1}\n: 1\n", false, "Unexpected start of mapping. At line: 1 col: 3"},
      {"repeated key with a mapping", "a: {x: 1}\na: {y: 2}\n", false,
       "Unexpected start of mapping. At line: 2 col: 4"},
      {"tagged key", "!!int 1: a\n", false,
       "Invalid mapping key. Only string scalar keys are allowed. At line: 1 col: 1"},
      {"parser error", "a: [1\n", false,
       "YAML parser error: did not find expected ',' or ']'. At line: 1 col: 0"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(YamlReader, BoundsNestingAndAliasExpansion) {
  std::string deep(5000, '[');
  BindingResult r = ParseYaml(deep);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.GetErrorMessage(), "Nesting is deeper than 1000 levels. At line: 1 col: 1001");

  // Exactly 1000 levels are still accepted; the bracket at column 1001 above is the first one
  // refused.
  std::string limit = std::string(1000, '[') + "1" + std::string(1000, ']');
  EXPECT_TRUE(ParseYaml(limit).Succeeded());

  // Each level holds ten aliases of the one before: 10^9 nodes unbounded.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    std::string prev(1, static_cast<char>(level - 1));
    laughs += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  BindingResult bomb = ParseYaml(laughs);
  EXPECT_FALSE(bomb.Succeeded());
  // rfind with position 0 tests for a prefix, so the test does not depend on which bound stops the
  // expansion or at which alias.
  EXPECT_EQ(bomb.GetErrorMessage().rfind("Alias \"", 0), 0u) << bomb.GetErrorMessage();

  // Few aliases of one long text: the bytes they copy count, as do member
  // names and keys.
  const std::string text(30000, 'x');
  std::string longText = "[&a " + text;
  // 200 copies of 30,000 bytes make 6,000,000, past the bound of 4,194,304, although the node
  // count stays small.
  for (int i = 0; i < 200; ++i) longText += ", *a";
  BindingResult copies = ParseYaml(longText + "]");
  EXPECT_FALSE(copies.Succeeded());
  EXPECT_EQ(copies.GetErrorMessage().rfind("Alias \"a\" expands beyond 4194304 bytes.", 0), 0u)
      << copies.GetErrorMessage();
  std::string names = "a: &m {" + text + ": 1}\nb: [";
  for (int i = 0; i < 200; ++i) names += (i ? ", *m" : "*m");
  EXPECT_FALSE(ParseYaml(names + "]").Succeeded());
  std::string keys = "m: {&k " + text + ": 1}\nb: [";
  for (int i = 0; i < 200; ++i) keys += (i ? ", *k" : "*k");
  EXPECT_FALSE(ParseYaml(keys + "]").Succeeded());
  // Two copies add only 60,000 bytes, which shows that the total is what fails above and not the
  // length of the text.
  std::string few = "[&a " + text + ", *a, *a]";
  EXPECT_TRUE(ParseYaml(few).Succeeded());

  // Aliases may not nest a copy deeper than the limit either.
  std::string tall = "a: &t " + std::string(600, '[') + std::string(600, ']') + "\nb: " +
                     std::string(600, '[') + "*t" + std::string(600, ']') + "\n";
  // Either line alone nests about 600 levels, but the copy lands inside 600 open sequences and
  // would reach about 1200. Depth therefore has to be counted from where the alias stands.
  BindingResult tallResult = ParseYaml(tall);
  EXPECT_FALSE(tallResult.Succeeded());
  EXPECT_EQ(tallResult.GetErrorMessage().rfind("Nesting is deeper than 1000 levels.", 0), 0u)
      << tallResult.GetErrorMessage();
}

TEST(YamlReader, ReportsFilesThatCannotBeRead) {
  std::string path = "/nonexistent/dir/settings.yaml";
  EXPECT_EQ(ParseYamlFile(path).GetErrorMessage(), "Couldn't open file: " + path);
  // On Linux a directory can be opened for reading but not read, which leads to the second
  // message.
  EXPECT_EQ(ParseYamlFile("/").GetErrorMessage(), "Couldn't read file: /");
}

}  // namespace
}  // namespace Kest

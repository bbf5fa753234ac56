/*
 * Checks the console command language from text to bound arguments. Most tests go through Run,
 * which hands a command to ConsoleProtocol::RunCommand with the fixture's small set of functions
 * and returns the error text, or an empty string on success. The tokenizer and the conversion of
 * tuples and structures to a described type are also called directly. Show turns value trees into
 * text so that whole trees can be compared at once.
 */
#include "remoting/server/Console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/TextCodec.h"
#include "remoting/binding/Registry.h"

namespace Kest {
namespace {

// Compact JSON-like text of the values the console makes (texts, bools,
// collections, structures), enough to compare trees.
std::string Show(const BindingProperty& value) {
  switch (value.GetKind()) {
    case BindingPropertyKind::Empty:
      return "null";
    case BindingPropertyKind::Bool:
      return value.AsBool() ? "true" : "false";
    case BindingPropertyKind::String: {
      std::string text = "\"";
      for (char c : value.AsString()) {
        // Escaping keeps quotes that belong to a text apart from those around it: the key "q" with
        // its quotes shows as "\"q\"".
        if (c == '"' || c == '\\') text += '\\';
        text += c;
      }
      return text + "\"";
    }
    case BindingPropertyKind::Collection: {
      std::string text = "[";
      for (const BindingProperty& element : value.Elements()) {
        // The opening bracket is already there, so a size above 1 means an element came before.
        if (text.size() > 1) text += ",";
        text += Show(element);
      }
      return text + "]";
    }
    case BindingPropertyKind::Structure: {
      std::string text = "{";
      for (const auto& [key, member] : *value.Members()) {
        if (text.size() > 1) text += ",";
        // The key is wrapped as a value to get the same quoting as other texts.
        BindingProperty name;
        name = key->text;
        text += Show(name) + ":" + Show(member);
      }
      return text + "}";
    }
    default:
      // Numbers end up here too, so a test that expects text fails if the console has made a
      // number.
      return "?";
  }
}

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    // Help and HelpEx share a beginning on purpose for the suggestion cases: "hel" has to offer
    // both.
    registry_.AddNativeFunction("Help", [](std::optional<std::string>) { return int64_t{0}; })
        .AddArgument("target");
    registry_.AddNativeFunction("HelpEx", [] { return int64_t{0}; });
    registry_.AddNativeFunction("Show", [](bool, std::string name) { return name; })
        .AddArgument("verbose")
        .AddArgument("name");
    registry_.AddNativeFunction("Text", [](std::string text) { return text; }).AddArgument("text");
    // An argument of type BindingProperty takes lists and structures as well as scalars, so syntax
    // cases can use it freely.
    registry_.AddNativeFunction("Take", [](BindingProperty value) { return value; })
        .AddArgument("value");
    registry_.AddNativeFunction("Opt",
                                [](std::optional<std::string> a, std::optional<std::string> b) {
                                  return a.value_or("-") + b.value_or("-");
                                })
        .AddArgument("a")
        .AddArgument("b");
    // The registry owns these functions. It is declared before functions_, so it outlives the
    // pointers.
    for (const auto& [name, function] : registry_.GetFunctions()) functions_.push_back(function);
    // Registration order, so suggestions come in a known order.
    std::sort(functions_.begin(), functions_.end(),
              [](auto* a, auto* b) { return a->name < b->name; });
  }

  // Runs text; the error text or value as JSON ("" on success), the bound
  // values in args.
  std::string Run(const std::string& text, std::string* args = nullptr) {
    FunctionDescription* function = nullptr;
    void* prepared = nullptr;
    std::vector<BindingProperty> values;
    BindingResult status;
    ConsoleProtocol::RunCommand(status, function, prepared, values, text, functions_, 1);
    // A command that fails early leaves prepared null, and function may then be null too.
    if (prepared != nullptr) function->binding->DestroyArguments(prepared);
    // The values are shown even after a failure, so tests can see how far binding came.
    if (args != nullptr) {
      BindingProperty list;
      list.MakeCollection();
      for (const BindingProperty& value : values) list.Append().Assign(value);
      *args = Show(list);
    }
    if (status.Succeeded()) return "";
    const BindingProperty& error = status.value.GetMember("error");
    // An unknown command with suggestions has a structure as its error; other failures here have
    // plain text.
    return error.IsString() ? error.AsString() : Show(error);
  }

  BindingRegistry registry_;
  std::vector<FunctionDescription*> functions_;
};

TEST_F(ConsoleTest, SyntaxAndValueChecks) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // "Expected" errors quote from the token where parsing stopped, so "Take [1 2]" gives "2]", and
  // nothing at the end of the text. "Missing value" quotes from the start of the enclosing command
  // or list. Numbers are checked for form even when the argument is a string: 08 fails because a
  // leading 0 means octal, and twenty nines exceed 64 bits. Suggestions need more than two
  // letters: "he" gets none, "hel" gets two.
  const Case cases[] = {
      {"empty message", "", "Expected identifier near: "},
      {"starts with a digit", "1 Help", "Expected identifier near: 1 Help"},
      {"lone closing bracket", "Help )", "Missing value near: Help )"},
      {"unterminated list", "Take [1, 2", "Expected ] near: "},
      {"missing comma", "Take [1 2]", "Expected , near: 2]"},
      {"comma before closing", "Take [1,]", "Missing value near: [1,]"},
      {"hex integer", "Text 0x1F", ""},
      {"float with exponent", "Text 1e5", ""},
      {"negative hex", "Text -0x10", ""},
      {"letters after digits", "Text 12ab", "Invalid integer value: 12ab"},
      {"octal stops at 8", "Help 08", "Invalid integer value: 08"},
      {"integer overflow", "Text 99999999999999999999", "Invalid integer value: 99999999999999999999"},
      {"float with junk", "Text 1.5x", "Invalid float value: 1.5x"},
      {"blob", "Text '3q2+7w=='", ""},
      {"blob with dollar", "Text 'ab$'", "Invalid blob value: 'ab$'"},
      {"unterminated blob", "Text 'ab", "Invalid blob value: 'ab"},
      {"unterminated string", "Text \"ab", "Invalid string value: \"ab"},
      {"escaped quote at the end passes", "Text \"ab\\\"", ""},
      {"tab is an error character", "Help\tx", "Syntax error near: \tx"},
      {"structure", "Take {a: 1, \"b\": [x, y]}", ""},
      {"structure without colon", "Take {a 1}", "Expected : near: 1}"},
      {"structure without closing", "Take {a: 1", "Expected } near: "},
      {"structure key is a number", "Take {1: 2}", "Expected string near: 1: 2}"},
      {"empty member", "Take {a: 1,, b: 2}", "Expected identifier near: , b: 2}"},
      {"tuple without type", "Take (1, 2)", "Tuple value passed to an argument that is not of a user-defined type."},
      {"unknown command", "hel", R"({"message":"Unknown command 'hel'.","suggestions":["Help","HelpEx"]})"},
      {"short unknown command", "he", "Unknown command 'he'."},
      {"no suggestions", "nothing", "Unknown command 'nothing'."},
      {"case-insensitive name", "hElP", ""},
      {"too many", "Text 1 2", "Too many parameters specified for 'Text'."},
      {"required", "Take", "Argument 'value' for 'Take' is required."},
      {"scalar to a vector", "Show x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.text), c.error);
  }
}

// What a failure quotes of the command comes back short and as UTF-8.
TEST_F(ConsoleTest, FailuresQuoteTheCommandShortAndAsUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The longest quote: kMaxQuotedInputBytes letters, then dots for what was dropped.
  const std::string cut = std::string(kMaxQuotedInputBytes, 'a') + "...";
  // A quote that begins with 1 has room for one letter less, hence cut.substr(1). The byte FF
  // can't stand in UTF-8 and comes back as the text %FF.
  const Case cases[] = {
      {"command name", std::string(60000, 'a'), "Unknown command '" + cut + "'."},
      {"byte that is not UTF-8", "Text \xFF", "Missing value near: Text %FF"},
      {"long value", "Text 1" + std::string(60000, 'a'),
       "Invalid integer value: 1" + cut.substr(1)},
      {"long rest of the command", "Take [1 " + std::string(60000, 'a'), "Expected , near: " + cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.text), c.error);
  }
}

TEST_F(ConsoleTest, FlagsAndPositionalValues) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
    // What was bound, also when the command fails.
    const char* args;
  };
  // A word equal to a bool argument's name sets it and takes no position: in "Show verbose x" it
  // gives true, and x goes to name. Once x has been bound, verbose is one value too many. An
  // underscore skips an argument, leaving it empty. Inside a structure for an untyped argument, a
  // quoted key keeps its quotes and true stays text.
  const Case cases[] = {
      {"flag then name", "Show verbose x", "", R"([true,"x"])"},
      {"flag in any case", "Show Verbose x", "", R"([true,"x"])"},
      {"absent required flag is false", "Show x", "", R"([false,"x"])"},
      {"flag after the positional", "Show x verbose", "Too many parameters specified for 'Show'.",
       R"([false,"x"])"},
      {"placeholder leaves it empty", "Opt _ y", "", R"([null,"y"])"},
      {"quoted text loses its quotes", "Opt \"a b\" 'AA=='", "", R"(["a b","AA=="])"},
      {"numbers stay text", "Opt 0x10 -1.5", "", R"(["0x10","-1.5"])"},
      {"list and structure", "Take {k: [1, \"two\"], \"q\": true}", "",
       R"([{"\"q\"":"true","k":["1","two"]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args;
    EXPECT_EQ(Run(c.text, &args), c.error);
    EXPECT_EQ(args, c.args);
  }
}

TEST_F(ConsoleTest, TokenKinds) {
  std::vector<ConsoleToken> tokens;
  // TRUE is a boolean in any case, but trueish is one identifier, so keywords match whole words.
  // An End token closes the list.
  ConsoleProtocol::Tokenize("TRUE trueish _ ( ) [ ] { } : , \"s\" 'b' 1 2.5 false", tokens);
  std::vector<ConsoleTokenKind> kinds;
  for (const ConsoleToken& token : tokens) kinds.push_back(token.kind);
  using K = ConsoleTokenKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Boolean, K::Identifier, K::Placeholder, K::OpenParen,
                                    K::CloseParen, K::OpenBracket, K::CloseBracket, K::OpenBrace,
                                    K::CloseBrace, K::Colon, K::Comma, K::String, K::Blob,
                                    K::Integer, K::Float, K::Boolean, K::End}));
  // Unknown characters in a row give one empty error token.
  ConsoleProtocol::Tokenize("a @#% b", tokens);
  // The four are a, the error, b and End; Tokenize has replaced the earlier tokens rather than
  // added to them.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[1].kind, K::Error);
  EXPECT_EQ(tokens[1].start, tokens[1].end);
}

TEST_F(ConsoleTest, TuplesAndStructuresOfARegisteredType) {
  // Built by hand and passed by pointer, so no registry is involved.
  TypeDescription point;
  point.name = "Point";
  for (const char* field : {"x", "y", "label"}) {
    FieldDescription description;
    description.name = field;
    description.type.kind =
        std::string(field) == "label" ? BindingTypeKind::String : BindingTypeKind::Int32;
    point.fields.push_back(std::move(description));
  }
  auto convert = [&](const std::string& text, std::string& error) {
    BindingResult status;
    // Parse gets no function list, so F is just a placeholder name and its first child is the
    // value under test. The text has to parse, because the tree is used before status is looked
    // at.
    std::unique_ptr<ConsoleTree> tree = ConsoleProtocol::Parse("F " + text, status);
    BindingProperty target;
    ConsoleProtocol::ConvertNode(status, target, *tree, *tree->root.children.at(0),
                                 BindingTypeKind::Struct, &point);
    error = status.GetErrorMessage();
    return Show(target);
  };
  std::string error;
  // Tuple elements fill the fields in order: 1 goes to x, 2 to y, and label may be missing. The
  // values stay text although x and y are integers.
  EXPECT_EQ(convert("(1, 2)", error), R"({"x":"1","y":"2"})");
  EXPECT_EQ(error, "");
  convert("(1, 2, a, 4)", error);
  EXPECT_EQ(error, "Too many tuple elements specified for type 'Point'.");
  // Field names match in any case, but the result keeps the spelling of the command.
  EXPECT_EQ(convert("{X: 3, Label: \"p\"}", error), R"({"Label":"p","X":"3"})");
  EXPECT_EQ(error, "");
  convert("{z: 1}", error);
  EXPECT_EQ(error, "Type 'Point' doesn't have a field named 'z'.");
  // The kind of a field's value isn't checked at this step, so a list for a text field passes.
  convert("{label: [1]}", error);
  EXPECT_EQ(error, "");
  convert("7", error);
  EXPECT_EQ(error, "Scalar value passed to an argument that is of a complex type.");
}

TEST_F(ConsoleTest, HostileInputStaysBounded) {
  // Deep nesting fails instead of exhausting the stack.
  EXPECT_EQ(Run("Take " + std::string(100000, '[')).rfind("Nesting too deep near: ", 0), 0u);
  // 500 closed levels are still accepted, so the depth limit lies above that.
  EXPECT_EQ(Run("Take " + std::string(500, '[') + std::string(500, ']')), "");
  // A 1 MB token and a 1 MB run of signs are read in linear time.
  EXPECT_EQ(Run("Text " + std::string(1 << 20, 'a')), "");
  EXPECT_EQ(Run("Take " + std::string(1 << 20, '+')).rfind("Missing value near: Take ++", 0), 0u);
  // The opening quote counts towards the limit, which leaves room for one x less.
  EXPECT_EQ(Run("Text \"" + std::string(1 << 20, 'x')),
            "Invalid string value: \"" + std::string(kMaxQuotedInputBytes - 1, 'x') + "...");
  // Mismatched brackets just have to fail; the wording doesn't matter.
  EXPECT_EQ(Run("Take {{{{ ]]]] ))))").empty(), false);
}

}  // namespace
}  // namespace Kest

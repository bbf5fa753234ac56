/*
 * Turns one line of console text into a function and its argument values. The text is split into
 * tokens and parsed into a tree, and the checker then walks that tree; only a tree without errors
 * is matched to a function and bound. Tokenizer and parser are tolerant: a token that is absent is
 * put in as a zero-width synthesized one, an absent value becomes a Missing node, and unexpected
 * tokens are kept as skipped, so the checker can word the errors. All steps share one
 * BindingResult, and each later step runs only while it has succeeded. Nodes refer to the text by
 * offset, so the tree must outlive the binding.
 */
#include "remoting/server/Console.h"

#include <cerrno>
#include <cstdlib>

#include "foundation/StringUtil.h"
#include "foundation/TextCodec.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/ArgumentBinding.h"

namespace Kest {

namespace {

using Kind = ConsoleTokenKind;

// Deepest nesting of brackets a command may use; deeper ones fail, so a
// line of brackets cannot exhaust the stack of the checker and binders.
constexpr uint32_t kMaxConsoleNesting = 1000;

// These characters end a number token and decide whether a word such as "true" stands alone.
// Quotes are not among them, so 12"a" is read as one integer token, which the checker then
// refuses.
bool IsDelimiter(char c) {
  switch (c) {
    case ' ':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case ':':
      return true;
    default:
      return false;
  }
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '-'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Returns text.size() when no delimiter follows, so the result can serve directly as an end
// offset.
size_t NextDelimiter(std::string_view text, size_t from) {
  while (from < text.size() && !IsDelimiter(text[from])) ++from;
  return from;
}

// Characters a C conversion reads from begin (inside a NUL-terminated text;
// numbers hold no delimiter, so the conversion stops inside the token); a sign
// or blank right after the optional sign reads nothing.
size_t ReadNumber(const char* begin, bool floating) {
  // strtod and strtoull would themselves skip blanks and take a sign, so without this test "+-5"
  // would pass as a number once the caller has stepped over the "+".
  if (*begin == '\0' || *begin == '+' || *begin == '-' || *begin == ' ' ||
      (*begin >= '\t' && *begin <= '\r')) {
    return 0;
  }
  char* stop = nullptr;
  if (floating) {
    static_cast<void>(std::strtod(begin, &stop));
  } else {
    // Base 0 lets the prefix choose: "0x1F" is hexadecimal and "017" octal. An overflowing number
    // still has all its digits consumed, so the length is right; the range is tested later by
    // CheckValue.
    static_cast<void>(std::strtoull(begin, &stop, 0));
  }
  return static_cast<size_t>(stop - begin);
}

// Start and end are equal, so the token's text is empty and its offset only serves to place the
// error message.
ConsoleToken Synthesized(Kind kind, size_t at) { return {kind, at, at, true}; }

bool IsBase64(char c) {
  return IsLetter(c) || IsDigit(c) || c == '+' || c == '/' || c == '=';
}

// Recursive descent with one token of lookahead. The only error it reports itself is too deep
// nesting; everything else is recorded in the tree for ConsoleSyntaxChecker. End is not consumed
// by any method, so pos_ stays inside the token list as long as that list finishes with End.
class Parser {
 public:
  Parser(ConsoleTree& tree, BindingResult& status) : tree_(tree), status_(status) {}

  void ParseCommand() {
    ConsoleNode& root = tree_.root;
    root.kind = ConsoleNodeKind::Command;
    const ConsoleToken& first = Peek();
    if (first.kind == Kind::Identifier) {
      root.token = first;
      ++pos_;
    } else {
      // The offending token is not consumed; it is parsed as a value next, but the checker visits
      // this root token first and reports "Expected identifier".
      root.token = Synthesized(Kind::Identifier, first.start);
    }
    // Ends because ParseValue consumes at least one token whenever the next one is not End. No
    // stops are passed, so a stray ")" is skipped and attached to the following node.
    while (Peek().kind != Kind::End && status_.Succeeded()) {
      root.children.push_back(ParseValue(&root, {}));
    }
    // Only the nesting limit leads here. The partial tree is dropped, and that same limit bounds
    // the recursion of its destructors.
    if (!status_.Succeeded()) {
      root.children.clear();
      return;
    }
    // The loop above stopped at End, so this group holds just that token, the one form VisitGroup
    // accepts as no error.
    root.endGroup.assign(tree_.tokens.begin() + static_cast<ptrdiff_t>(pos_), tree_.tokens.end());
  }

 private:
  const ConsoleToken& Peek() const { return tree_.tokens[pos_]; }

  // The parent pointer does not own. It stays valid while the tree grows because nodes live on the
  // heap and the child lists move only the pointers to them.
  std::unique_ptr<ConsoleNode> NewNode(ConsoleNodeKind kind, ConsoleNode* parent) {
    auto node = std::make_unique<ConsoleNode>();
    node->kind = kind;
    node->parent = parent;
    return node;
  }

  // Returns a node in every case. A stop token is left for the caller and gives a Missing node;
  // tokens that cannot begin a value are collected until something usable comes. In "[: 5]" the
  // colon ends up in skipped of the node for 5, and the checker reports it from there.
  std::unique_ptr<ConsoleNode> ParseValue(ConsoleNode* parent, std::initializer_list<Kind> stops) {
    std::vector<ConsoleToken> skipped;
    for (;;) {
      const ConsoleToken& token = Peek();
      bool stop = token.kind == Kind::End;
      for (Kind kind : stops) stop = stop || token.kind == kind;
      std::unique_ptr<ConsoleNode> node;
      if (stop) {
        // Relies on the order of the token kinds: those from Identifier to Placeholder must be
        // exactly the ones that form a value by themselves.
        node = NewNode(ConsoleNodeKind::Missing, parent);
      } else if (token.kind >= Kind::Identifier && token.kind <= Kind::Placeholder) {
        node = NewNode(ConsoleNodeKind::Value, parent);
        node->token = token;
        ++pos_;
      } else if (token.kind == Kind::OpenParen || token.kind == Kind::OpenBracket) {
        node = ParseSequence(parent);
      } else if (token.kind == Kind::OpenBrace) {
        node = ParseStructure(parent);
      } else {
        skipped.push_back(token);
        ++pos_;
        continue;
      }
      node->skipped = std::move(skipped);
      return node;
    }
  }

  // Tuples, lists and structures count together: the 1000th open bracket is accepted, the 1001st
  // sets the error that ends all enclosing loops.
  bool Deeper() {
    if (++depth_ <= kMaxConsoleNesting) return true;
    status_.SetError("Nesting too deep near: " + QuoteInputText(tree_.text.substr(Peek().start)));
    return false;
  }

  static size_t EndOf(const ConsoleNode& node) {
    switch (node.kind) {
      case ConsoleNodeKind::Value:
        return node.token.end;
      case ConsoleNodeKind::Tuple:
      case ConsoleNodeKind::List:
      case ConsoleNodeKind::Structure:
        return node.close.end;
      case ConsoleNodeKind::Member:
        if (!node.children.empty() && node.children[0]->kind != ConsoleNodeKind::Missing) {
          return EndOf(*node.children[0]);
        }
        return node.close.end;
      default:
        // A Missing node has no extent of its own; the 0 loses against the opening token's end in
        // EndOfLast.
        return node.skipped.empty() ? 0 : node.skipped.back().end;
    }
  }

  // The end of the last element, or of the opening token.
  static size_t EndOfLast(const ConsoleNode& node) {
    size_t end = node.token.end;
    if (!node.children.empty()) end = std::max(end, EndOf(*node.children.back()));
    if (!node.separators.empty() && node.separators.back()) {
      end = std::max(end, node.separators.back()->end);
    }
    return end;
  }

  // Keeps one separator entry per child, empty until a comma is seen or synthesized. "[1,,2]"
  // gives the children 1, Missing, 2 with two commas and an empty last entry; "[1,]" gives 1 and
  // Missing, while "[]" has no children because sawComma is still false.
  std::unique_ptr<ConsoleNode> ParseSequence(ConsoleNode* parent) {
    const bool tuple = Peek().kind == Kind::OpenParen;
    const Kind closeKind = tuple ? Kind::CloseParen : Kind::CloseBracket;
    auto node = NewNode(tuple ? ConsoleNodeKind::Tuple : ConsoleNodeKind::List, parent);
    node->token = Peek();
    ++pos_;
    // Leaves close unset and depth_ raised, which has no effect later because ParseCommand
    // discards the children after this error.
    if (!Deeper()) return node;
    bool afterComma = true;  // an element is expected
    bool sawComma = false;
    for (;;) {
      const ConsoleToken& token = Peek();
      if (token.kind == closeKind || token.kind == Kind::End) {
        if (sawComma && afterComma) {
          node->children.push_back(NewNode(ConsoleNodeKind::Missing, node.get()));
          node->separators.emplace_back();
        }
        if (token.kind == closeKind) {
          node->close = token;
          ++pos_;
        } else {
          // An unclosed bracket gets its closing token right after the last element: for "f (1, 2"
          // that is offset 7, the end of the 2.
          node->close = Synthesized(closeKind, EndOfLast(*node));
        }
        break;
      }
      if (token.kind == Kind::Comma) {
        if (afterComma) {
          node->children.push_back(NewNode(ConsoleNodeKind::Missing, node.get()));
          node->separators.emplace_back(token);
        } else {
          node->separators.back() = token;
        }
        ++pos_;
        afterComma = true;
        sawComma = true;
        continue;
      }
      // Two elements without a comma, as in "[1 2]": the comma is synthesized where the second one
      // starts, so the message reads "Expected , near" followed by the text from 2 on. afterComma
      // is false only after an element was added, so back() exists.
      if (!afterComma) node->separators.back() = Synthesized(Kind::Comma, token.start);
      // The token here is neither a stop nor End, so the call consumes something and the loop
      // advances. A closing bracket of another kind is not a stop and lands in skipped.
      node->children.push_back(ParseValue(node.get(), {Kind::Comma, closeKind}));
      node->separators.emplace_back();
      if (!status_.Succeeded()) break;
      afterComma = false;
    }
    --depth_;
    return node;
  }

  // Gives a structure a full Member even where nothing stands between two commas, so that its
  // children are all Members with one child each, as ConvertStructure expects.
  std::unique_ptr<ConsoleNode> EmptyMember(ConsoleNode* parent, size_t at) {
    auto member = NewNode(ConsoleNodeKind::Member, parent);
    member->token = Synthesized(Kind::Identifier, at);
    member->close = Synthesized(Kind::Colon, at);
    member->children.push_back(NewNode(ConsoleNodeKind::Missing, member.get()));
    return member;
  }

  // Same comma bookkeeping as ParseSequence, with Members as children. previousEnd follows the
  // last member or comma and places a member that is absent: in "{a:1,}" it is offset 5, just
  // after the comma.
  std::unique_ptr<ConsoleNode> ParseStructure(ConsoleNode* parent) {
    auto node = NewNode(ConsoleNodeKind::Structure, parent);
    node->token = Peek();
    ++pos_;
    if (!Deeper()) return node;
    bool afterComma = true;
    bool sawComma = false;
    size_t previousEnd = node->token.end;
    for (;;) {
      const ConsoleToken& token = Peek();
      if (token.kind == Kind::CloseBrace || token.kind == Kind::End) {
        if (sawComma && afterComma) {
          node->children.push_back(EmptyMember(node.get(), previousEnd));
          node->separators.emplace_back();
        }
        if (token.kind == Kind::CloseBrace) {
          node->close = token;
          ++pos_;
        } else {
          node->close = Synthesized(Kind::CloseBrace, EndOfLast(*node));
        }
        break;
      }
      if (token.kind == Kind::Comma) {
        if (afterComma) {
          node->children.push_back(EmptyMember(node.get(), previousEnd));
          node->separators.emplace_back(token);
        } else {
          node->separators.back() = token;
        }
        previousEnd = token.end;
        ++pos_;
        afterComma = true;
        sawComma = true;
        continue;
      }
      if (!afterComma) node->separators.back() = Synthesized(Kind::Comma, token.start);
      auto member = NewNode(ConsoleNodeKind::Member, node.get());
      if (token.kind == Kind::Identifier || token.kind == Kind::String) {
        member->token = token;
        ++pos_;
      } else {
        // A token that cannot be a key is left unread. For "{1: 2}" the key and the colon are both
        // synthesized and 1 becomes the value; the checker visits the key first and reports
        // "Expected string".
        member->token = Synthesized(Kind::String, token.start);
      }
      if (Peek().kind == Kind::Colon) {
        member->close = Peek();
        ++pos_;
      } else {
        member->close = Synthesized(Kind::Colon, Peek().start);
      }
      member->children.push_back(ParseValue(member.get(), {Kind::Comma, Kind::CloseBrace}));
      previousEnd = EndOf(*member);
      node->children.push_back(std::move(member));
      node->separators.emplace_back();
      if (!status_.Succeeded()) break;
      afterComma = false;
    }
    --depth_;
    return node;
  }

  ConsoleTree& tree_;
  BindingResult& status_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
};

// Destroys a tree without recursion, so deep trees cannot exhaust the stack.
void Flatten(ConsoleNode& root) {
  std::vector<std::unique_ptr<ConsoleNode>> pending;
  for (auto& child : root.children) pending.push_back(std::move(child));
  root.children.clear();
  while (!pending.empty()) {
    std::unique_ptr<ConsoleNode> node = std::move(pending.back());
    pending.pop_back();
    // The children must be moved out before node goes out of scope, so that each node is destroyed
    // with an empty child list.
    for (auto& child : node->children) pending.push_back(std::move(child));
  }
}

// The view points into tree.text and is valid only as long as that text. Quotes of strings and
// blobs are included; a synthesized token gives empty text.
std::string_view TokenText(const ConsoleTree& tree, const ConsoleToken& token) {
  return std::string_view(tree.text).substr(token.start, token.end - token.start);
}

bool IsComplex(BindingTypeKind kind) {
  return kind == BindingTypeKind::Object || kind == BindingTypeKind::Vector ||
         kind == BindingTypeKind::Struct || kind == BindingTypeKind::Map;
}

}  // namespace

const char* ConsoleTokenKindName(ConsoleTokenKind kind) {
  // Indexed by the enum value, so the order must follow ConsoleTokenKind. The names appear in
  // "Expected ..." messages; an index past the table falls back to "token".
  static const char* const kNames[] = {"token", "identifier", "string", "integer", "float",
                                       "boolean", "blob", "_", "(", ")", "[", "]", "{", "}",
                                       ":", ",", "token", "token"};
  const auto index = static_cast<size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : "token";
}

// Does not fail: what cannot be read becomes a zero-width Error token, and End is appended in
// every case, which the parser relies on. Only the space separates silently; a tab counts as an
// unreadable character.
void ConsoleProtocol::Tokenize(std::string_view text, std::vector<ConsoleToken>& tokens) {
  tokens.clear();
  // The numeric conversions need a terminated text.
  const std::string terminated(text);
  const size_t n = text.size();
  size_t i = 0;
  auto push = [&](Kind kind, size_t start, size_t end) { tokens.push_back({kind, start, end}); };
  while (i < n) {
    const char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += (text[j] == '\\' && j + 1 < n) ? 2 : 1;
      // Takes in the closing quote. Without one the token runs to the end of the text, and
      // CheckValue finds that it does not end as it began.
      if (j < n) ++j;
      push(Kind::String, i, j);
      i = j;
    } else if (c == '\'') {
      size_t j = i + 1;
      while (j < n && text[j] != '\'') ++j;
      if (j < n) ++j;
      push(Kind::Blob, i, j);
      i = j;
    } else if (c == '+' || c == '-' || IsDigit(c)) {
      const size_t digits = (c == '+' || c == '-') ? i + 1 : i;
      const char* number = terminated.c_str() + digits;
      // The integer reading is tried first and dropped when the next character could continue a
      // floating-point number: "1.5" reads 1, sees "." and becomes Float, while "0x1F" is read
      // whole and stays Integer.
      const size_t asInteger = ReadNumber(number, false);
      const char after = number[asInteger];
      if (asInteger > 0 && (after == '\0' || std::string_view(".EePp").find(after) ==
                                                   std::string_view::npos)) {
        // The token extends to the next delimiter even if the conversion stopped earlier, so
        // "12abc" is one Integer token that CheckValue refuses as a whole, not a 12 followed by a
        // word.
        const size_t end = NextDelimiter(text, i + 1);
        push(Kind::Integer, i, end);
        i = end;
      } else if (ReadNumber(number, true) > 0) {
        const size_t end = NextDelimiter(text, i + 1);
        push(Kind::Float, i, end);
        i = end;
      } else {
        // A run of unreadable characters yields a single Error token, placed at the first of them.
        if (tokens.empty() || tokens.back().kind != Kind::Error) push(Kind::Error, i, i);
        ++i;
      }
    } else if (IsLetter(c)) {
      size_t j = i + 1;
      while (j < n && IsIdentifierChar(text[j])) ++j;
      const std::string_view word = text.substr(i, j - i);
      // Without this test the start of "true#" would already count as a boolean; so it stays an
      // identifier.
      const bool delimited = j >= n || IsDelimiter(text[j]);
      const bool boolean =
          delimited && (EqualsIgnoringCase(word, "true") || EqualsIgnoringCase(word, "false"));
      push(boolean ? Kind::Boolean : Kind::Identifier, i, j);
      i = j;
    } else if (c == '_' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == ':' || c == ',') {
      static constexpr std::string_view kSingles = "_()[]{}:,";
      // Computes the kind from the position in kSingles, so the enum must list these kinds in the
      // same order from Placeholder on: "_" is at 0, "(" at 1, ":" at 7.
      push(static_cast<Kind>(static_cast<size_t>(Kind::Placeholder) + kSingles.find(c)), i, i + 1);
      ++i;
    } else if (c == '\x16') {
      size_t j = i + 1;
      if (j < n && IsLetter(text[j])) {
        while (j < n && IsIdentifierChar(text[j])) ++j;
      }
      // The word after this character is passed over as well, and the Error token stands behind
      // it, even when the token before is already an Error.
      push(Kind::Error, j, j);
      i = j;
    } else {
      if (tokens.empty() || tokens.back().kind != Kind::Error) push(Kind::Error, i, i);
      ++i;
    }
  }
  push(Kind::End, n, n);
}

// The tree is returned on failure too. The text must be stored before tokenizing, since all token
// offsets refer to tree->text. Success here does not mean valid syntax; run ConsoleSyntaxChecker
// before using the nodes.
std::unique_ptr<ConsoleTree> ConsoleProtocol::Parse(std::string_view text, BindingResult& status) {
  auto tree = std::make_unique<ConsoleTree>();
  tree->text = text;
  Tokenize(tree->text, tree->tokens);
  Parser(*tree, status).ParseCommand();
  return tree;
}

void ConsoleSyntaxChecker::Check() { VisitNode(tree_.root); }

std::string_view ConsoleSyntaxChecker::From(size_t offset) const {
  // Clamped because substr throws for an offset beyond the end.
  return std::string_view(tree_.text).substr(std::min(offset, tree_.text.size()));
}

// Keeps the first error; the visitors also return early once the status has failed, so later
// findings cannot replace it.
void ConsoleSyntaxChecker::Fail(std::string message) {
  if (status_.Succeeded()) status_.SetError(message);
}

void ConsoleSyntaxChecker::VisitToken(const ConsoleToken& token) {
  if (!status_.Succeeded() || !token.synthesized) return;
  Fail(std::string("Expected ") + ConsoleTokenKindName(token.kind) +
       " near: " + QuoteInputText(From(token.start)));
}

// Groups hold tokens the parser could not place, so any content is an error except a lone End, the
// normal rest of a command.
void ConsoleSyntaxChecker::VisitGroup(const std::vector<ConsoleToken>& group) {
  if (!status_.Succeeded()) return;
  if (!group.empty() && !(group.size() == 1 && group[0].kind == ConsoleTokenKind::End)) {
    Fail("Syntax error near: " + QuoteInputText(From(group[0].start)));
  }
  for (const ConsoleToken& token : group) VisitToken(token);
}

// The tokenizer picks a kind from the start of a token; here the whole text must fit that kind.
void ConsoleSyntaxChecker::CheckValue(const ConsoleToken& token) {
  if (!status_.Succeeded()) return;
  const std::string text(TokenText(tree_, token));
  switch (token.kind) {
    case ConsoleTokenKind::String:
      if (text.size() < 2 || text.back() != text.front()) {
        Fail("Invalid string value: " + QuoteInputText(text));
      }
      break;
    case ConsoleTokenKind::Integer: {
      char* stop = nullptr;
      // strtoll leaves errno alone on success, so an old ERANGE would otherwise refuse a good
      // number. Out of range is for example 9223372036854775808; "08" fails because octal reading
      // stops at the 8.
      errno = 0;
      static_cast<void>(std::strtoll(text.c_str(), &stop, 0));
      if (errno == ERANGE || stop != text.c_str() + text.size() ||
          (!text.empty() && text[0] != '+' && text[0] != '-' && !IsDigit(text[0]))) {
        Fail("Invalid integer value: " + QuoteInputText(text));
      }
      break;
    }
    case ConsoleTokenKind::Float: {
      char* stop = nullptr;
      static_cast<void>(std::strtod(text.c_str(), &stop));
      if (text.empty() || stop != text.c_str() + text.size()) {
        Fail("Invalid float value: " + QuoteInputText(text));
      }
      break;
    }
    case ConsoleTokenKind::Blob: {
      bool valid = text.size() >= 2 && text.front() == '\'' && text.back() == '\'';
      // Looks only at the characters between the quotes, so the empty blob '' passes; length and
      // padding are not tested.
      for (size_t i = 1; valid && i + 1 < text.size(); ++i) valid = IsBase64(text[i]);
      if (!valid) Fail("Invalid blob value: " + QuoteInputText(text));
      break;
    }
    default:
      break;
  }
}

// Recurses as deep as the tree, which the parser's nesting limit bounds. Children are visited in
// text order, so a missing comma is reported before errors in the element after it.
void ConsoleSyntaxChecker::VisitNode(const ConsoleNode& node) {
  if (!status_.Succeeded()) return;
  switch (node.kind) {
    case ConsoleNodeKind::Command:
      VisitToken(node.token);
      for (const auto& child : node.children) VisitNode(*child);
      VisitGroup(node.endGroup);
      break;
    case ConsoleNodeKind::Value:
      CheckValue(node.token);
      VisitGroup(node.skipped);
      VisitToken(node.token);
      break;
    case ConsoleNodeKind::Missing: {
      // A Missing node has no position, so the message quotes from where its parent starts: "f
      // [1,]" gives "Missing value near" with "[1,]".
      const ConsoleNode* parent = node.parent != nullptr ? node.parent : &tree_.root;
      size_t start = parent->token.start;
      if (!parent->skipped.empty()) start = parent->skipped.front().start;
      Fail("Missing value near: " + QuoteInputText(From(start)));
      VisitGroup(node.skipped);
      break;
    }
    case ConsoleNodeKind::Tuple:
    case ConsoleNodeKind::List:
    case ConsoleNodeKind::Structure:
      VisitGroup(node.skipped);
      VisitToken(node.token);
      for (size_t i = 0; i < node.children.size(); ++i) {
        VisitNode(*node.children[i]);
        if (i < node.separators.size() && node.separators[i]) VisitToken(*node.separators[i]);
      }
      VisitToken(node.close);
      break;
    case ConsoleNodeKind::Member:
      VisitGroup(node.skipped);
      VisitToken(node.token);
      VisitToken(node.close);
      for (const auto& child : node.children) VisitNode(*child);
      break;
  }
}

// Finds names that contain the command, ignoring case, in the order of the list and at most five:
// "stat" finds "AsyncStatus". Fewer than three characters would match too much and give no
// suggestions.
std::vector<std::string> FindCommandSuggestions(const std::vector<FunctionDescription*>& functions,
                                                std::string_view command) {
  std::vector<std::string> names;
  if (command.size() < 3) return names;
  const std::string needle = ToLowerCopy(command);
  for (const FunctionDescription* function : functions) {
    if (ToLowerCopy(function->name).find(needle) == std::string::npos) continue;
    names.push_back(function->name);
    if (names.size() == 5) break;
  }
  return names;
}

// After a syntax error function, prepared and values are as the caller passed them; for an unknown
// command function is null. If binding fails, function is set although status has failed, so
// callers must look at status first. When names differ only in case, the first in the list wins.
void ConsoleProtocol::RunCommand(BindingResult& status, FunctionDescription*& function, void*& prepared,
                                 std::vector<BindingProperty>& values, std::string_view text,
                                 const std::vector<FunctionDescription*>& functions,
                                 uint32_t connectionId) {
  std::unique_ptr<ConsoleTree> tree = Parse(text, status);
  if (status.Succeeded()) ConsoleSyntaxChecker(*tree, status).Check();
  if (status.Succeeded()) {
    const std::string_view name = TokenText(*tree, tree->root.token);
    function = nullptr;
    for (FunctionDescription* candidate : functions) {
      if (EqualsIgnoringCase(candidate->name, name)) {
        function = candidate;
        break;
      }
    }
    if (function == nullptr) {
      const std::string message = "Unknown command '" + QuoteInputText(name) + "'.";
      const std::vector<std::string> suggestions = FindCommandSuggestions(functions, name);
      if (suggestions.empty()) {
        status.SetError(message);
      } else {
        // With suggestions the error is a structure of message and list instead of plain text.
        BindingProperty error;
        error["message"] = message;
        BindingProperty& list = error["suggestions"];
        list.MakeCollection();
        for (const std::string& suggestion : suggestions) list.Append() = suggestion;
        status.SetErrorValue(error);
      }
    } else {
      BindArguments(status, prepared, values, *function, *tree, connectionId);
    }
  }
  // Every path above reaches this point, so the tree is always taken apart iteratively. It must
  // come last, since binding reads the nodes and their text.
  Flatten(tree->root);
}

// Bool arguments are flags, given by name ahead of the others; the rest are filled by position.
// With arguments path, force (Bool) and count, "copy force src 3" sets values[1] to true, then
// values[0] from src and values[2] from 3. In "copy src force" the word force is no longer a flag
// and goes to count.
void ConsoleProtocol::BindArguments(BindingResult& status, void*& prepared,
                                    std::vector<BindingProperty>& values,
                                    const FunctionDescription& function, const ConsoleTree& tree,
                                    uint32_t connectionId) {
  const std::vector<ArgumentDescription>& arguments = function.arguments;
  values.clear();
  values.resize(arguments.size());
  std::map<std::string, size_t> flags;
  std::vector<size_t> positional;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (ArgumentKind(arguments[i]) == BindingTypeKind::Bool) {
      flags.emplace(ToLowerCopy(arguments[i].name), i);
      // A required flag that is not named means false; an optional one stays empty.
      if (!arguments[i].optional) values[i] = false;
    } else {
      positional.push_back(i);
    }
  }
  const auto& nodes = tree.root.children;
  size_t k = 0;
  for (; k < nodes.size(); ++k) {
    if (nodes[k]->kind != ConsoleNodeKind::Value) break;
    // The text of a quoted string includes its quotes, so "force" in quotes does not match the
    // flag and can be passed as an ordinary value.
    auto flag = flags.find(ToLowerCopy(TokenText(tree, nodes[k]->token)));
    if (flag == flags.end()) break;
    values[flag->second] = true;
  }
  for (size_t next = 0; k < nodes.size() && status.Succeeded(); ++k, ++next) {
    if (next >= positional.size()) {
      status.SetError(TooManyParametersText(function.name));
      return;
    }
    const ArgumentDescription& argument = arguments[positional[next]];
    ConvertNode(status, values[positional[next]], tree, *nodes[k], ArgumentKind(argument),
                ArgumentTypeDescription(argument));
  }
  if (!status.Succeeded()) return;
  for (size_t index : positional) {
    // A placeholder "_" fills a position without setting a value: an optional argument then counts
    // as omitted, a required one fails here.
    if (values[index].IsEmpty() && !arguments[index].optional) {
      status.SetError(RequiredArgumentText(arguments[index].name, function.name));
      return;
    }
  }
  ConvertArgumentValues(status, prepared, values, function, connectionId);
}

void ConsoleProtocol::ConvertNode(BindingResult& status, BindingProperty& target,
                                  const ConsoleTree& tree, const ConsoleNode& node,
                                  BindingTypeKind kind, const TypeDescription* type) {
  switch (node.kind) {
    case ConsoleNodeKind::Value:
      ConvertScalar(status, target, tree, node, kind);
      break;
    case ConsoleNodeKind::List: {
      target.Reset();
      target.MakeCollection();
      for (const auto& element : node.children) {
        // Elements get kind None, so scalars pass the complex-type test in ConvertScalar; the type
        // is handed on so that structures and tuples inside the list are matched against its
        // fields.
        ConvertNode(status, target.Append(), tree, *element, BindingTypeKind::None, type);
        if (!status.Succeeded()) break;
      }
      break;
    }
    case ConsoleNodeKind::Structure:
      ConvertStructure(status, target, tree, node, type);
      break;
    case ConsoleNodeKind::Tuple:
      ConvertTuple(status, target, tree, node, type);
      break;
    default:
      break;
  }
}

// Stores the token's text, for numbers and booleans too, without converting it to the argument's
// kind. A placeholder leaves target untouched.
void ConsoleProtocol::ConvertScalar(BindingResult& status, BindingProperty& target,
                                    const ConsoleTree& tree, const ConsoleNode& node,
                                    BindingTypeKind kind) {
  const ConsoleToken& token = node.token;
  if (token.kind == ConsoleTokenKind::Placeholder) return;
  if (IsComplex(kind)) {
    status.SetError("Scalar value passed to an argument that is of a complex type.");
    return;
  }
  std::string_view text = TokenText(tree, token);
  if ((token.kind == ConsoleTokenKind::String || token.kind == ConsoleTokenKind::Blob) &&
      text.size() >= 2) {
    text = text.substr(1, text.size() - 2);
  }
  target = text;
}

// With a known type each key must name one of its fields, ignoring case, and the field's kind and
// type guide the nested value. Without a type any key is accepted and nested values are converted
// untyped. On an error target may be partly filled.
void ConsoleProtocol::ConvertStructure(BindingResult& status, BindingProperty& target,
                                       const ConsoleTree& tree, const ConsoleNode& node,
                                       const TypeDescription* type) {
  target.Reset();
  target.MakeStructure();
  for (const auto& member : node.children) {
    const ConsoleToken& key = member->token;
    const std::string name(TokenText(tree, key));
    if (key.synthesized ||
        (key.kind != ConsoleTokenKind::Identifier && key.kind != ConsoleTokenKind::String)) {
      status.SetError("Invalid structure key '" + QuoteInputText(name) +
                      "'. Structure keys must be strings.");
      return;
    }
    BindingTypeKind fieldKind = BindingTypeKind::None;
    const TypeDescription* fieldType = nullptr;
    if (type != nullptr) {
      const FieldDescription* field = nullptr;
      for (const FieldDescription& candidate : type->fields) {
        if (EqualsIgnoringCase(candidate.name, name)) {
          field = &candidate;
          break;
        }
      }
      if (field == nullptr) {
        status.SetError("Type '" + type->name + "' doesn't have a field named '" +
                        QuoteInputText(name) + "'.");
        return;
      }
      fieldKind = field->type.kind;
      fieldType = field->type.type;
    }
    if (member->children.empty()) continue;
    ConvertNode(status, target[name], tree, *member->children[0], fieldKind, fieldType);
    if (!status.Succeeded()) return;
  }
}

// Elements are matched to fields by position, which is why a type is required. For fields X, Y, Z
// the tuple (1, 2) sets X and Y and does not touch Z.
void ConsoleProtocol::ConvertTuple(BindingResult& status, BindingProperty& target,
                                   const ConsoleTree& tree, const ConsoleNode& node,
                                   const TypeDescription* type) {
  if (type == nullptr) {
    status.SetError("Tuple value passed to an argument that is not of a user-defined type.");
    return;
  }
  // Also keeps the index into type->fields in range in the loop below.
  if (node.children.size() > type->fields.size()) {
    status.SetError("Too many tuple elements specified for type '" + type->name + "'.");
    return;
  }
  target.Reset();
  target.MakeStructure();
  for (size_t i = 0; i < node.children.size(); ++i) {
    const FieldDescription& field = type->fields[i];
    ConvertNode(status, target[field.name], tree, *node.children[i], field.type.kind,
                field.type.type);
    if (!status.Succeeded()) return;
  }
}

}  // namespace Kest

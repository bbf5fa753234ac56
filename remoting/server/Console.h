// The console command language: a function name followed by its arguments
// (words, quoted texts, numbers, blobs, lists, tuples and structures), as a
// developer types it. Tokenize and Parse keep every token and record what is
// missing or out of place; ConsoleSyntaxChecker reports the first problem;
// RunCommand finds the function and binds the arguments.
//
// Server thread only; a tree lives for one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/BindingResult.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

struct FunctionDescription;
struct TypeDescription;
class RemotingServer;

enum class ConsoleTokenKind : uint8_t {
  Identifier = 1,
  String = 2,
  Integer = 3,
  Float = 4,
  Boolean = 5,
  Blob = 6,
  Placeholder = 7,
  OpenParen = 8,
  CloseParen = 9,
  OpenBracket = 10,
  CloseBracket = 11,
  OpenBrace = 12,
  CloseBrace = 13,
  Colon = 14,
  Comma = 15,
  Error = 16,
  End = 17,
};

// The kind's name in "Expected %1 near: %2".
const char* ConsoleTokenKindName(ConsoleTokenKind kind);

struct ConsoleToken {
  ConsoleTokenKind kind = ConsoleTokenKind::End;
  // Byte offsets into the message text.
  size_t start = 0;
  size_t end = 0;
  // Inserted by the parser in place of a missing token; no length.
  bool synthesized = false;
};

enum class ConsoleNodeKind : uint8_t {
  Command,
  Value,
  Tuple,
  List,
  Structure,
  Member,
  Missing,
};

struct ConsoleNode {
  ConsoleNodeKind kind = ConsoleNodeKind::Missing;
  ConsoleNode* parent = nullptr;
  // Tokens that stood before this node and have no place there.
  std::vector<ConsoleToken> skipped;
  // Command: the name. Value: its token. Tuple, list, structure: the opening
  // token. Member: the key.
  ConsoleToken token;
  // Tuple, list, structure: the closing token. Member: the colon.
  ConsoleToken close;
  // Command: arguments. Tuple, list: elements. Structure: members. Member:
  // its value alone.
  std::vector<std::unique_ptr<ConsoleNode>> children;
  // The separator after each child, when there is one (tuple, list,
  // structure).
  std::vector<std::optional<ConsoleToken>> separators;
  // Command: the tokens left after the last argument (the end token).
  std::vector<ConsoleToken> endGroup;
};

struct ConsoleTree {
  std::string text;
  std::vector<ConsoleToken> tokens;
  ConsoleNode root;
};

// The first problem of a tree, as an error text in status.
class ConsoleSyntaxChecker {
 public:
  ConsoleSyntaxChecker(const ConsoleTree& tree, BindingResult& status)
      : tree_(tree), status_(status) {}
  void Check();

 private:
  void VisitNode(const ConsoleNode& node);
  void VisitToken(const ConsoleToken& token);
  void VisitGroup(const std::vector<ConsoleToken>& group);
  void CheckValue(const ConsoleToken& token);
  void Fail(std::string message);
  std::string_view From(size_t offset) const;

  const ConsoleTree& tree_;
  BindingResult& status_;
};

struct ConsoleProtocol {
  // Splits text into tokens; the last is always the end token.
  static void Tokenize(std::string_view text, std::vector<ConsoleToken>& tokens);
  // The syntax tree of text; nesting deeper than 1000 brackets fails
  // status and gives a tree without arguments.
  static std::unique_ptr<ConsoleTree> Parse(std::string_view text, BindingResult& status);

  // Parses and checks text, finds its function (null when none has the name)
  // and binds the arguments.
  static void RunCommand(BindingResult& status, FunctionDescription*& function, void*& prepared,
                         std::vector<BindingProperty>& values, std::string_view text,
                         const std::vector<FunctionDescription*>& functions,
                         uint32_t connectionId);

  static void BindArguments(BindingResult& status, void*& prepared,
                            std::vector<BindingProperty>& values,
                            const FunctionDescription& function, const ConsoleTree& tree,
                            uint32_t connectionId);
  static void ConvertNode(BindingResult& status, BindingProperty& target,
                          const ConsoleTree& tree, const ConsoleNode& node,
                          BindingTypeKind kind, const TypeDescription* type);
  static void ConvertScalar(BindingResult& status, BindingProperty& target,
                            const ConsoleTree& tree, const ConsoleNode& node,
                            BindingTypeKind kind);
  static void ConvertStructure(BindingResult& status, BindingProperty& target,
                               const ConsoleTree& tree, const ConsoleNode& node,
                               const TypeDescription* type);
  static void ConvertTuple(BindingResult& status, BindingProperty& target,
                           const ConsoleTree& tree, const ConsoleNode& node,
                           const TypeDescription* type);

  RemotingServer* server = nullptr;
};

// Names of the functions whose lower-cased name contains the lower-cased
// command, in list order, at most five; none for commands under three
// characters.
std::vector<std::string> FindCommandSuggestions(const std::vector<FunctionDescription*>& functions,
                                                std::string_view command);

}  // namespace Kest

// Fuzzes the console tokenizer, parser and checker: tokens stay inside the
// text and in order, and checking any tree reports at most one problem.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remoting/binding/Registry.h"
#include "remoting/server/Console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest;
  // Built on the first input and never deleted, so the function pointers gathered below stay valid
  // for every later input.
  static BindingRegistry* registry = [] {
    auto* created = new BindingRegistry();
    created->AddNativeFunction("Take", [](BindingProperty value) { return value; })
        .AddArgument("value");
    created->AddNativeFunction("Show", [](bool, std::optional<std::string>) { return 0; })
        .AddArgument("verbose")
        .AddArgument("name");
    return created;
  }();
  static std::vector<FunctionDescription*> functions = [] {
    std::vector<FunctionDescription*> list;
    for (const auto& [name, function] : registry->GetFunctions()) list.push_back(function);
    return list;
  }();

  // The explicit size keeps zero bytes inside the input as part of the text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<ConsoleToken> tokens;
  ConsoleProtocol::Tokenize(text, tokens);
  // Even empty text must yield a closing End token; emptiness is tested first because back() needs
  // an element.
  if (tokens.empty() || tokens.back().kind != ConsoleTokenKind::End) __builtin_trap();
  size_t previous = 0;
  for (const ConsoleToken& token : tokens) {
    // Only starts are compared between tokens, so equal starts pass; in a text of 4 bytes, an
    // empty token at 4 to 4 is still in range.
    if (token.start < previous || token.end < token.start || token.end > text.size()) {
      __builtin_trap();
    }
    previous = token.start;
  }

  FunctionDescription* function = nullptr;
  void* prepared = nullptr;
  std::vector<BindingProperty> values;
  BindingResult status;
  ConsoleProtocol::RunCommand(status, function, prepared, values, text, functions, 1);
  // Arguments left in prepared are released through the binding of the function that RunCommand
  // set.
  if (prepared != nullptr) function->binding->DestroyArguments(prepared);
  if (!status.Succeeded() && status.value.GetMember("error").IsEmpty()) __builtin_trap();
  return 0;
}

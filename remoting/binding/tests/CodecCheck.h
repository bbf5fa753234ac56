// Test helpers of the readers and writers, linked into every test of this
// folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"

namespace Kest::test {

// A one-line text of a tree that shows every kind: ~ (empty), true, false,
// s-5 (signed), u5 (unsigned), f0.5 (float, "%.17g"), "text" (escaped),
// b'616263' (blob bytes in hex), e3 (enum value), [a,b] and {"name":value}.
std::string Describe(const BindingProperty& value);

// Bytes from a text of hexadecimal pairs; blanks are skipped ("91 C0").
std::vector<uint8_t> Hex(const std::string& text);
// Upper-case hexadecimal pairs separated by blanks.
std::string ToHex(const std::vector<uint8_t>& bytes);

// One reader input and what it must give.
struct ParseCase {
  const char* name;
  std::string input;
  bool ok;
  std::string expected;  // Describe of the value, or the error message
};

// Parses c.input and expects c's outcome (under SCOPED_TRACE of its name).
void CheckParse(const ParseCase& c, const std::function<BindingResult(const std::string&)>& parse);

}  // namespace Kest::test

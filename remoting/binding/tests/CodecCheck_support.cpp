/*
 * Turns value trees and byte vectors into short texts that tests can compare and read in a failure
 * message. Describe lets the value walk itself into a Describer, which appends a piece for each
 * writer call, and CheckParse compares that text, or the error message, with the expected one.
 */
#include "remoting/binding/tests/CodecCheck.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "remoting/binding/BindingWriter.h"

namespace Kest::test {
namespace {

// A line feed becomes \x0A. Bytes from 0x80 up are copied unchanged, so UTF-8 text stays as it is;
// the unsigned cast keeps them from counting as negative and thus below 0x20.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class Describer final : public BindingWriter {
public:
  std::string text;

  void WriteEmpty() override { text += "~"; }
  void WriteBool(bool v) override { text += v ? "true" : "false"; }
  void WriteSigned(int64_t v) override { text.append("s").append(std::to_string(v)); }
  void WriteUnsigned(uint64_t v) override { text.append("u").append(std::to_string(v)); }
  void WriteDouble(double v) override {
    char buf[40];
    std::snprintf(buf, sizeof buf, "f%.17g", v);
    text += buf;
  }
  void WriteString(std::string_view v) override { text += Quote(v); }
  void WriteBlob(const std::vector<uint8_t>& bytes) override {
    text += "b'";
    for (uint8_t b : bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", b);
      text += hex;
    }
    text += "'";
  }
  void WriteEnum(const BindingEnumValue& v) override {
    text.append("e").append(std::to_string(v.value));
  }
  void BeginCollection(uint32_t) override { text += "["; }
  void BeginElement(uint32_t index) override {
    if (index > 0) text += ",";
  }
  void EndCollection() override { text += "]"; }
  void BeginStructure(uint32_t) override {
    text += "{";
    first_.push_back(true);
  }
  // Needs an open structure, since it reads the innermost flag. A member's name carries no index,
  // so the flag decides whether a comma is due.
  void BeginMember(std::string_view name) override {
    if (!first_.back()) text += ",";
    first_.back() = false;
    text += Quote(name) + ":";
  }
  void EndStructure() override {
    first_.pop_back();
    text += "}";
  }

private:
  // One flag for each open structure, innermost last, true until its first member. Closing a
  // nested structure uncovers the outer flag, so the next outer member still gets its comma.
  std::vector<bool> first_;
};

}  // namespace

std::string Describe(const BindingProperty& value) {
  Describer describer;
  value.Write(describer);
  return describer.text;
}

void CheckParse(const ParseCase& c, const std::function<BindingResult(const std::string&)>& parse) {
  SCOPED_TRACE(c.name);
  BindingResult r = parse(c.input);
  EXPECT_EQ(r.Succeeded(), c.ok);
  // Chosen by the actual outcome, so an unexpected failure shows its message.
  EXPECT_EQ(r.Succeeded() ? Describe(r.value) : r.GetErrorMessage(), c.expected);
}

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs: "4A" gives 4 << 4 | 10 = 0x4A. An
  // unpaired last digit adds no byte.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", b);
    if (!out.empty()) out += ' ';
    out += hex;
  }
  return out;
}

}  // namespace Kest::test

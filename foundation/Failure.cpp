/*
 * Builds failures from system error numbers and keeps a failure's code, message and properties in
 * step. Both system-error factories fetch the text into a local buffer and pass it to
 * SystemFailure, which stores an owned copy and sets the code through SetFailureCode, so the code
 * also appears as a property.
 */
#include "foundation/Failure.h"

#include "foundation/FatalReport.h"
#include "foundation/TextCodec.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

constexpr char kFailureCodeProperty[] = "failureCode_int";
// Room for a system error text (at most 255 characters).
constexpr size_t kSystemTextBufferSize = 256;

}  // namespace

namespace FailureInternal {

std::string Utf8FromWide(std::u16string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size() > 0x7FFFFFFF ? 0x7FFFFFFF : text.size());
  // The first call has no buffer and only measures; the second fills a string of exactly that
  // size. Input beyond 0x7FFFFFFF units is cut, because the length is passed as an int.
  const int needed = ConvertUtf16ToUtf8(text.data(), length, nullptr, 0);
  std::string result(static_cast<size_t>(needed), '\0');
  ConvertUtf16ToUtf8(text.data(), length, result.data(), needed);
  return result;
}

}  // namespace FailureInternal

namespace {

Failure SystemFailure(int systemCode, const char* text, const std::string& context) {
  Failure failure;
  failure.message = FailureMessage(context.empty() ? std::string(text) : context + ": " + text);
  failure.SetFailureCode(systemCode);
  return failure;
}

}  // namespace

Failure Failure::FromSystemError(int systemCode, const std::string& context) {
  char text[kSystemTextBufferSize];
  GetSystemErrorText(static_cast<uint32_t>(systemCode), text, sizeof text);
  return SystemFailure(systemCode, text, context);
}

Failure Failure::FromLastError(const std::string& context) {
  char text[kSystemTextBufferSize];
  // The code is taken before the text is fetched, so no later call can change the number that gets
  // stored.
  const auto code = static_cast<int>(Platform::GetLastError());
  GetLastErrorText(text, sizeof text);
  return SystemFailure(code, text, context);
}

void Failure::SetFailureCode(int32_t failureCode) {
  code = failureCode;
  if (failureCode != 0) {
    properties.insert_or_assign(kFailureCodeProperty, StructuredLogging::Field::Signed(failureCode));
  } else {
    properties.erase(kFailureCodeProperty);
  }
}

Failure& Failure::PrependContext(const std::string& context) {
  // Format builds the new text completely before the assignment replaces the old message, into
  // which GetMessage may point.
  message = FailureMessage(Format("%1: %2", context, GetMessage()));
  return *this;
}

void Failure::SetProperty(const std::string& name, int value) {
  properties.insert_or_assign(name, StructuredLogging::Field::Signed(value));
}

void Failure::MergeProperties(StructuredLogging::PropertyMap& other) {
  // Merging a map into itself would move each field onto itself, so it is left alone.
  if (&other == &properties) return;
  for (auto& [name, field] : other) properties.insert_or_assign(name, std::move(field));
}

}  // namespace Kest

#include "remoting/binding/BindingResult.h"

#include <utility>

namespace Kest {

BindingResult& BindingResult::operator=(const BindingResult& other) {
  if (&other != this) {
    success = other.success;
    value = other.value;
  }
  return *this;
}

BindingResult& BindingResult::operator=(BindingResult&& other) noexcept {
  if (&other != this) {
    success = other.success;
    value = std::move(other.value);
  }
  return *this;
}

void BindingResult::Reset() {
  value.Discard();
  success = true;
}

void BindingResult::SetError(std::string_view message) {
  std::string text(message);  // the message may be a text of this value
  // Made in a fresh value: the former one's texts and arena go with it.
  value.Discard();
  success = false;
  value["error"] = std::move(text);
}

void BindingResult::SetErrorValue(const BindingProperty& error) {
  if (value.PeekContext() != nullptr && error.PeekContext() == value.PeekContext()) {
    // The error lies inside this result's own value.
    const BindingProperty copy(error);
    SetErrorValue(copy);
    return;
  }
  value.Discard();
  success = false;
  value["error"] = error;
}

const std::string& BindingResult::GetErrorMessage() const {
  if (success) return BindingProperty::EmptyText();
  return value.GetMember("error").AsString();
}

BindingResult MakeBindingError(std::string_view message) {
  BindingResult result;
  result.SetError(message);
  return result;
}

}  // namespace Kest

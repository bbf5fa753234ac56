// BindingResult: the outcome of every bound call and conversion. A successful
// result carries its payload in value; a failed one carries a structure whose
// member "error" holds the message (or any value set by SetErrorValue).
// Like BindingProperty, a result is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "remoting/binding/BindingProperty.h"

namespace Kest {

class BindingResult {
 public:
  BindingResult() = default;
  BindingResult(const BindingProperty& payload) : value(payload) {}  // NOLINT: implicit by design
  BindingResult(const BindingResult& other) = default;
  BindingResult(BindingResult&& other) noexcept
      : value(std::move(other.value)), success(other.success) {}
  BindingResult& operator=(const BindingResult& other);
  BindingResult& operator=(BindingResult&& other) noexcept;

  // Empty value, success; what the former value owned is freed whole.
  void Reset();
  bool Succeeded() const { return success; }
  // Failure whose value is {"error": message}, made in a fresh value.
  void SetError(std::string_view message);
  // Failure whose value is {"error": a copy of error}.
  void SetErrorValue(const BindingProperty& error);
  // The "error" text of a failed result; "" when successful or not a text.
  const std::string& GetErrorMessage() const;

  // Payload, or {"error": ...} when failed. Always a root.
  BindingProperty value;
  bool success = true;
};

// A failed result, as SetError makes it.
BindingResult MakeBindingError(std::string_view message);

}  // namespace Kest

// Failures as values. An operation that can fail returns a `Kest::Failure`
// (a code, a message and named, typed properties) or a
// `Kest::MaybeType<Kest::Failure, T>` holding either a failure or its result.
// Context is added by prefixing the message ("context: message"), never by
// chaining failures. A failure is a plain value: no sharing, no locks; it
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/Format.h"
#include "foundation/NamedFormat.h"
#include "foundation/StructuredField.h"

namespace Kest {

// A failure's message: owned text, or a borrowed static literal (never
// copied or freed; copies share the pointer). A default message is a
// borrowed null literal, which means "no failure".
class FailureMessage {
 public:
  FailureMessage() = default;
  explicit FailureMessage(const char* literal) : literal_(literal) {}
  explicit FailureMessage(std::string text) : owned_(std::move(text)), borrowed_(false) {}

  FailureMessage(const FailureMessage&) = default;
  FailureMessage& operator=(const FailureMessage&) = default;
  // Moving leaves the source's owned text empty.
  FailureMessage(FailureMessage&& other) noexcept
      : owned_(std::move(other.owned_)), literal_(other.literal_), borrowed_(other.borrowed_) {
    other.owned_.clear();
  }
  FailureMessage& operator=(FailureMessage&& other) noexcept {
    owned_ = std::move(other.owned_);
    other.owned_.clear();
    literal_ = other.literal_;
    borrowed_ = other.borrowed_;
    return *this;
  }

  // True while the message is a borrowed literal (null included).
  bool IsLiteral() const { return borrowed_; }
  // The literal, or the owned text's characters; null for a default message.
  const char* Get() const { return borrowed_ ? literal_ : owned_.c_str(); }
  bool IsPresent() const { return !borrowed_ || literal_ != nullptr; }

 private:
  std::string owned_;              // used while !borrowed_
  const char* literal_ = nullptr;  // used while borrowed_
  bool borrowed_ = true;
};

namespace FailureInternal {

// UTF-16 text, converted without validation so nothing is lost.
std::string Utf8FromWide(std::u16string_view text);

// The property value of one typed argument.
template <class T>
StructuredLogging::Field MakeField(const T& value) {
  using U = std::remove_cvref_t<T>;
  using StructuredLogging::Field;
  if constexpr (std::is_same_v<U, bool>) {
    return Field::Bool(value);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Field::Signed(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<U>) {
    return Field::Unsigned(static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Field::Double(static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return Field::Text(value != nullptr ? std::string(value) : std::string("(null)"));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Field::Text(std::string(std::string_view(value)));
  } else if constexpr (std::is_same_v<U, const char16_t*> || std::is_same_v<U, char16_t*>) {
    return Field::Text(value != nullptr ? Utf8FromWide(value) : std::string("(null)"));
  } else {
    static_assert(std::is_convertible_v<const U&, std::u16string_view>,
                  "no property kind for this argument type");
    return Field::Text(Utf8FromWide(std::u16string_view(value)));
  }
}

// The argument as `Format` takes it: UTF-16 text becomes UTF-8, character
// arrays decay, everything else passes as it is.
template <class T>
decltype(auto) FormatArgument(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, const char16_t*> || std::is_same_v<U, char16_t*>) {
    return value != nullptr ? Utf8FromWide(value) : std::string("(null)");
  } else if constexpr (std::is_convertible_v<const U&, std::u16string_view>) {
    return Utf8FromWide(std::u16string_view(value));
  } else if constexpr (std::is_array_v<U>) {
    return static_cast<const char*>(value);
  } else {
    return (value);
  }
}

// Templates take at most this many arguments.
inline constexpr size_t kMaxTemplateArguments = 13;

// Files the arguments under their field names in `properties` and returns
// the template's text formatted with them.
template <class... Args>
std::string FormatNamed(const char* pattern, StructuredLogging::PropertyMap& properties,
                        const Args&... args) {
  static_assert(sizeof...(Args) <= kMaxTemplateArguments, "a template takes at most 13 arguments");
  std::string positional;
  if constexpr (sizeof...(Args) == 0) {
    FormatNamedFields(pattern, nullptr, 0, positional, properties);
  } else {
    const StructuredLogging::Field fields[] = {MakeField(args)...};
    FormatNamedFields(pattern, fields, sizeof...(Args), positional, properties);
  }
  return Format(positional, FormatArgument(args)...);
}

}  // namespace FailureInternal

class Failure {
 public:
  // No failure: code 0, a null literal, no properties.
  Failure() : properties(StructuredLogging::kPropertyMapBuckets) {}

  // A fixed message, borrowed (it must outlive every copy: a literal).
  explicit Failure(const char* literal)
      : message(literal), properties(StructuredLogging::kPropertyMapBuckets) {}
  Failure(int32_t failureCode, const char* literal) : Failure(literal) {
    SetFailureCode(failureCode);
  }

  // A message from a named-field template and its typed arguments (integers,
  // doubles, bools, UTF-8 or UTF-16 text; a null C string prints "(null)").
  // Every named field is filed in the properties; the code stays 0.
  template <class First, class... Rest>
  Failure(const char* namedTemplate, const First& first, const Rest&... rest)
      : properties(StructuredLogging::kPropertyMapBuckets) {
    message = FailureMessage(
        FailureInternal::FormatNamed(namedTemplate, properties, first, rest...));
  }

  // The same with a code, set before the template's fields are filed. A
  // literal 0 code picks this form, not the one above.
  template <class First, class... Rest>
  Failure(int32_t failureCode, const char* namedTemplate, const First& first, const Rest&... rest)
      : properties(StructuredLogging::kPropertyMapBuckets) {
    SetFailureCode(failureCode);
    message = FailureMessage(
        FailureInternal::FormatNamed(namedTemplate, properties, first, rest...));
  }

  Failure(const Failure&) = default;
  Failure& operator=(const Failure&) = default;
  // Moving takes the code, the message (the source's owned text is left
  // empty) and the properties (the source's map is left empty and usable).
  Failure(Failure&& other) noexcept
      : code(other.code), message(std::move(other.message)), properties(std::move(other.properties)) {
    other.properties.clear();
  }
  Failure& operator=(Failure&& other) noexcept {
    code = other.code;
    message = std::move(other.message);
    properties = std::move(other.properties);
    other.properties.clear();
    return *this;
  }

  // The system's text for `systemCode` (a Win32 number), after "context: "
  // when the context is not empty; the code is set to `systemCode`.
  static Failure FromSystemError(int systemCode, const std::string& context);
  // FromSystemError with the calling thread's last error.
  static Failure FromLastError(const std::string& context);

  // True when a failure is recorded: an owned message (even empty) or a
  // non-null literal.
  bool HasMessage() const { return message.IsPresent(); }
  // The literal or the owned text; null for a default failure.
  const char* GetMessage() const { return message.Get(); }

  // Stores the code; a non-zero code is mirrored as the property
  // "failureCode_int", and 0 removes that property.
  void SetFailureCode(int32_t failureCode);
  Failure& WithFailureCode(int32_t failureCode) {
    SetFailureCode(failureCode);
    return *this;
  }

  // The message becomes "context: old message" (at most 4095 characters).
  Failure& PrependContext(const std::string& context);

  // Files the template's named fields and prepends its formatted text as by
  // PrependContext. Same arguments as the template constructor.
  template <class First, class... Rest>
  Failure& AddContext(const char* namedTemplate, const First& first, const Rest&... rest) {
    return PrependContext(FailureInternal::FormatNamed(namedTemplate, properties, first, rest...));
  }

  // Inserts or replaces a signed 64-bit property.
  void SetProperty(const std::string& name, int value);

  // Moves every property of the other side in, replacing those of the same
  // name; the other side's values are left moved-from. Code and message stay.
  void MergeProperties(Failure& other) { MergeProperties(other.properties); }
  void MergeProperties(StructuredLogging::PropertyMap& other);

  int32_t code = 0;  // 0: no particular code
  FailureMessage message;
  StructuredLogging::PropertyMap properties;
};

// Either a failure or a value of T, with a flag that says which. A
// default-constructed result holds an empty failure (no message) and counts
// as failed.
template <class E, class T>
class MaybeType {
 public:
  MaybeType() : isFailure_(true) { new (&failure_) E(); }
  MaybeType(E&& failure) : isFailure_(true) { new (&failure_) E(std::move(failure)); }
  MaybeType(const E& failure) : isFailure_(true) { new (&failure_) E(failure); }
  MaybeType(T&& value) : isFailure_(false) { new (&value_) T(std::move(value)); }
  MaybeType(const T& value) : isFailure_(false) { new (&value_) T(value); }

  MaybeType(const MaybeType& other) : isFailure_(other.isFailure_) {
    if (isFailure_) {
      new (&failure_) E(other.failure_);
    } else {
      new (&value_) T(other.value_);
    }
  }
  MaybeType(MaybeType&& other) noexcept(std::is_nothrow_move_constructible_v<E> &&
                                        std::is_nothrow_move_constructible_v<T>)
      : isFailure_(other.isFailure_) {
    if (isFailure_) {
      new (&failure_) E(std::move(other.failure_));
    } else {
      new (&value_) T(std::move(other.value_));
    }
  }
  MaybeType& operator=(const MaybeType& other) {
    if (this != &other) {
      Destroy();
      isFailure_ = other.isFailure_;
      if (isFailure_) {
        new (&failure_) E(other.failure_);
      } else {
        new (&value_) T(other.value_);
      }
    }
    return *this;
  }
  MaybeType& operator=(MaybeType&& other) noexcept(std::is_nothrow_move_constructible_v<E> &&
                                                   std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      Destroy();
      isFailure_ = other.isFailure_;
      if (isFailure_) {
        new (&failure_) E(std::move(other.failure_));
      } else {
        new (&value_) T(std::move(other.value_));
      }
    }
    return *this;
  }
  ~MaybeType() { Destroy(); }

  // True while the failure is held; test it before reading the value.
  bool IsFailure() const { return isFailure_; }

  E& GetFailure() & { return failure_; }
  const E& GetFailure() const& { return failure_; }
  T& GetValue() & { return value_; }
  const T& GetValue() const& { return value_; }

 private:
  void Destroy() {
    if (isFailure_) {
      failure_.~E();
    } else {
      value_.~T();
    }
  }

  union {
    E failure_;
    T value_;
  };
  bool isFailure_;
};

// The value of a successful result that has no value.
struct Success {};
inline constexpr Success kSuccess{};

// The result of an operation without a value: a failure, or kSuccess.
template <class E>
class MaybeType<E, void> {
 public:
  MaybeType() = default;
  MaybeType(E&& failure) : failure_(std::move(failure)), isFailure_(true) {}
  MaybeType(const E& failure) : failure_(failure), isFailure_(true) {}
  MaybeType(Success) : isFailure_(false) {}

  bool IsFailure() const { return isFailure_; }
  E& GetFailure() & { return failure_; }
  const E& GetFailure() const& { return failure_; }

 private:
  E failure_;  // empty while !isFailure_
  bool isFailure_ = true;
};

}  // namespace Kest

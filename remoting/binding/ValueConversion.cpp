/*
 * Converts dynamically typed binding values into native C++ objects under strict checks, turns
 * native structures back into values, and offers lenient reads that cannot report failure. The
 * strict converters for numbers, bools, texts, enumerations and blobs first clear the target, then
 * branch on the kind of the value, and either store a result or put a message into the status.
 * Structures go through a registry, which walks the described fields and calls the binder of each;
 * a binder may lead back here for nested types. The lenient reads at the end take no status and
 * answer unsuitable input with a default, a zero or an empty text.
 */
#include "remoting/binding/ValueConversion.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/Base64.h"
#include "foundation/Format.h"
#include "foundation/TextCodec.h"
#include "remoting/binding/Registry.h"

namespace Kest {

namespace {

// Lets callers pass a null name: the messages then show an empty text in its place.
const char* Name(const char* name) { return name != nullptr ? name : ""; }

// Serves the numeric arguments. A std::string argument picks the overload below instead, because a
// non-template function wins over an equally good template, and so input text does not reach a
// message unquoted.
void OutOfRange(BindingResult& status, const auto& number, const char* name,
                const char* typeName) {
  status.SetError(
      Format("Value %1 for '%2' of type %3 is out of range", number, Name(name), typeName));
}

// A text read as a number: quoted as request input.
void OutOfRange(BindingResult& status, const std::string& text, const char* name,
                const char* typeName) {
  status.SetError(Format("Value %1 for '%2' of type %3 is out of range", QuoteInputText(text),
                         Name(name), typeName));
}

// Used when a number parser stops before the end of the text, as opposed to a well-formed number
// that does not fit.
void IncorrectFormat(BindingResult& status, const std::string& text, const char* name,
                     const char* typeName) {
  status.SetError(Format("Value %1 for '%2' of type %3 is in an incorrect format",
                         QuoteInputText(text), Name(name), typeName));
}

void InvalidType(BindingResult& status, const BindingProperty& value, const char* name,
                 const char* typeName) {
  status.SetError(
      Format("Couldn't assign value to '%1' of type %2 because the input is of an invalid type %3.",
             Name(name), typeName, BindingPropertyKindName(value.GetKind())));
}

// 2^63 and 2^64 as doubles.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// Whether x lies within [min, max] for bounds that are integers. A bound that
// does not survive the trip to double (2^63 - 1 rounds up to 2^63) is compared
// strictly, so the truncation that follows is always defined.
bool SignedBoundsHold(double x, int64_t min, int64_t max) {
  const double low = static_cast<double>(min);
  const double high = static_cast<double>(max);
  // The comparison with 2^63 must come first, since casting 2^63 to int64_t is undefined. For max
  // = 127 the bound is exact and x <= 127 is tested, so 127.5 fails even though it would truncate
  // to 127. For max = 2^63 - 1, high becomes 2^63, highExact is false and x < 2^63 is tested. NaN
  // fails both comparisons and is refused.
  const bool highExact = high < kTwoPow63 && static_cast<int64_t>(high) == max;
  const bool lowExact = static_cast<int64_t>(low) == min;  // low >= -2^63 always
  const bool aboveLow = lowExact ? x >= low : x > low;
  const bool belowHigh = highExact ? x <= high : x < high;
  return aboveLow && belowHigh;
}

// The unsigned counterpart, with zero as the fixed lower bound. For max = 2^64 - 1, high rounds to
// 2^64 and is compared strictly, which keeps the later cast defined. A value such as -0.5 is
// refused although truncation would give 0; NaN is refused too.
bool UnsignedBoundHolds(double x, uint64_t max) {
  const double high = static_cast<double>(max);
  const bool highExact = high < kTwoPow64 && static_cast<uint64_t>(high) == max;
  return x >= 0.0 && (highExact ? x <= high : x < high);
}

bool StartsWithMinus(const std::string& text) {
  // Skips leading white space as strtoull does, so " -1" is recognised as well. Without this test
  // "-1" would parse as 2^64 - 1 with no ERANGE and pass for a 64-bit target. The cast to unsigned
  // char is needed because isspace is undefined for negative char values other than EOF.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i < text.size() && text[i] == '-';
}

}  // namespace

std::string RequiredValueMessage(const char* name) {
  return Format("A value for '%1' is required.", Name(name));
}

std::string NotACollectionMessage(const char* name) {
  return Format("Couldn't assign value to '%1' of type vector because the input not a collection.",
                Name(name));
}

std::string NotAStructureForMapMessage(const char* name) {
  return Format("Couldn't assign value to '%1' of type map because the input not a structure.",
                Name(name));
}

// Checks each input in its own type before casting it to int64_t, so a value cannot wrap into
// range. The template ValueToNative passes the limits of the target type as min and max, which
// makes its later narrowing cast lossless. A bool is not taken as a number and ends in the default
// case.
void ValueToNativeSigned(BindingResult& status, int64_t& native, const BindingProperty& value,
                         const char* name, int64_t min, int64_t max, const char* typeName) {
  native = 0;
  switch (value.GetKind()) {
    case BindingPropertyKind::Empty:
      status.SetError(RequiredValueMessage(name));
      return;
    case BindingPropertyKind::Signed: {
      const int64_t v = value.AsInt64();
      if (v < min || v > max) return OutOfRange(status, v, name, typeName);
      native = v;
      return;
    }
    case BindingPropertyKind::Unsigned: {
      const uint64_t v = value.AsUInt64();
      // A negative max has to be caught first: cast to uint64_t it would become a huge limit and
      // let every v through.
      if (max < 0 || v > static_cast<uint64_t>(max)) return OutOfRange(status, v, name, typeName);
      native = static_cast<int64_t>(v);
      return;
    }
    case BindingPropertyKind::Float: {
      const double x = value.AsDouble();
      if (!SignedBoundsHold(x, min, max)) return OutOfRange(status, x, name, typeName);
      // Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. The bounds check above is
      // what keeps this cast defined.
      native = static_cast<int64_t>(x);
      return;
    }
    case BindingPropertyKind::String: {
      const std::string& text = value.AsString();
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from an
      // earlier call would otherwise look like an overflow here.
      errno = 0;
      // Base 0 takes the radix from the prefix: "0x1F" gives 31 and "010" gives 8, not 10.
      const long long v = std::strtoll(text.c_str(), &end, 0);
      // The whole text must be consumed, so "12 " and "12x" fail while " 12" passes. Comparing
      // with size() also refuses a text with an embedded null character. An empty text satisfies
      // the test with v = 0, which then goes through the range check. Format is tested before
      // range, so an overlong number followed by letters is reported as a format error.
      if (end != text.c_str() + text.size()) return IncorrectFormat(status, text, name, typeName);
      if (errno == ERANGE || v < min || v > max) return OutOfRange(status, text, name, typeName);
      native = v;
      return;
    }
    case BindingPropertyKind::Enum: {
      const int64_t v = value.AsEnum()->value;
      if (v < min || v > max) return OutOfRange(status, v, name, typeName);
      native = v;
      return;
    }
    default:
      return InvalidType(status, value, name, typeName);
  }
}

// Mirrors ValueToNativeSigned for unsigned targets. The lower limit is always zero, so only max is
// passed, and negative input is refused rather than wrapped.
void ValueToNativeUnsigned(BindingResult& status, uint64_t& native, const BindingProperty& value,
                           const char* name, uint64_t max, const char* typeName) {
  native = 0;
  switch (value.GetKind()) {
    case BindingPropertyKind::Empty:
      status.SetError(RequiredValueMessage(name));
      return;
    case BindingPropertyKind::Signed: {
      const int64_t v = value.AsInt64();
      // The sign test guards the cast: -1 would become 2^64 - 1 and pass when max is that value.
      if (v < 0 || static_cast<uint64_t>(v) > max) return OutOfRange(status, v, name, typeName);
      native = static_cast<uint64_t>(v);
      return;
    }
    case BindingPropertyKind::Unsigned: {
      const uint64_t v = value.AsUInt64();
      if (v > max) return OutOfRange(status, v, name, typeName);
      native = v;
      return;
    }
    case BindingPropertyKind::Float: {
      const double x = value.AsDouble();
      if (!UnsignedBoundHolds(x, max)) return OutOfRange(status, x, name, typeName);
      native = static_cast<uint64_t>(x);
      return;
    }
    case BindingPropertyKind::String: {
      const std::string& text = value.AsString();
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
      if (end != text.c_str() + text.size()) return IncorrectFormat(status, text, name, typeName);
      // strtoull negates a leading "-" silently; such a text is out of range.
      if (errno == ERANGE || StartsWithMinus(text) || v > max) {
        return OutOfRange(status, text, name, typeName);
      }
      native = v;
      return;
    }
    case BindingPropertyKind::Enum: {
      const int64_t v = value.AsEnum()->value;
      if (v < 0 || static_cast<uint64_t>(v) > max) return OutOfRange(status, v, name, typeName);
      native = static_cast<uint64_t>(v);
      return;
    }
    default:
      return InvalidType(status, value, name, typeName);
  }
}

// Accepts integers, enum values, floats and texts for a floating-point target. The bounds are
// doubles, so integer input is compared as an integer wherever a bound fits the integer type; this
// avoids rounding the input before the check.
void ValueToNativeDouble(BindingResult& status, double& native, const BindingProperty& value,
                         const char* name, double min, double max, const char* typeName) {
  native = 0.0;
  // Integer inputs are checked against bounds that fit the integer type.
  const bool minApplies = min >= -kTwoPow63 && min < kTwoPow63;
  const bool maxApplies = max >= -kTwoPow63 && max < kTwoPow63;
  // A bound outside the int64_t range is skipped, since casting it would be undefined. With the
  // limits of float, about -3.4e38 and 3.4e38, neither bound applies and every int64_t fits.
  auto signedFits = [&](int64_t v) {
    return (!minApplies || v >= static_cast<int64_t>(min)) &&
           (!maxApplies || v <= static_cast<int64_t>(max));
  };
  switch (value.GetKind()) {
    case BindingPropertyKind::Empty:
      status.SetError(RequiredValueMessage(name));
      return;
    case BindingPropertyKind::Signed:
    case BindingPropertyKind::Enum: {
      const int64_t v = value.GetKind() == BindingPropertyKind::Signed ? value.AsInt64()
                                                                       : value.AsEnum()->value;
      if (!signedFits(v)) return OutOfRange(status, v, name, typeName);
      // A double holds integers exactly only up to 2^53, so larger magnitudes may be rounded here
      // without an error.
      native = static_cast<double>(v);
      return;
    }
    case BindingPropertyKind::Unsigned: {
      const uint64_t v = value.AsUInt64();
      // Unsigned input needs its own test because uint64_t reaches beyond the 2^63 limit used
      // above. With max at about 3.4e38 this is false, no cast of max takes place, and every
      // uint64_t is accepted.
      const bool applies = max >= 0.0 && max < kTwoPow64;
      if (applies && v > static_cast<uint64_t>(max)) return OutOfRange(status, v, name, typeName);
      native = static_cast<double>(v);
      return;
    }
    case BindingPropertyKind::Float: {
      const double x = value.AsDouble();
      // Written as a negated conjunction so that NaN, for which both comparisons are false, is
      // refused. With finite bounds the infinities are refused as well.
      if (!(x >= min && x <= max)) return OutOfRange(status, x, name, typeName);
      native = x;
      return;
    }
    case BindingPropertyKind::String: {
      const std::string& text = value.AsString();
      char* end = nullptr;
      errno = 0;
      const double x = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size()) return IncorrectFormat(status, text, name, typeName);
      // strtod reports overflow such as "1e999" through ERANGE and may do the same for results too
      // small to represent. It also parses "nan" and "inf"; with finite bounds the comparison
      // refuses those.
      if (errno == ERANGE || !(x >= min && x <= max)) {
        return OutOfRange(status, text, name, typeName);
      }
      native = x;
      return;
    }
    default:
      return InvalidType(status, value, name, typeName);
  }
}

// Strict: besides bool values only four exact, case-sensitive texts are accepted, and numbers are
// an invalid type. ToBool is the lenient counterpart, which reads an unknown text as false without
// an error.
void ConvertArgumentToBool(BindingResult& status, bool& native, const BindingProperty& value,
                           const char* name) {
  native = false;
  switch (value.GetKind()) {
    case BindingPropertyKind::Empty:
      status.SetError(RequiredValueMessage(name));
      return;
    case BindingPropertyKind::Bool:
      native = value.AsBool();
      return;
    case BindingPropertyKind::String: {
      const std::string& text = value.AsString();
      if (text == "1" || text == "true") {
        // For "0" and "false" nothing is stored, because native already holds false from the start
        // of the function.
        native = true;
      } else if (text != "0" && text != "false") {
        status.SetError(Format(
            "Value %1 for '%2' of type bool is in an incorrect format. Options are \"true\", "
            "\"false\", \"1\", \"0\".",
            QuoteInputText(text), Name(name)));
      }
      return;
    }
    default:
      return InvalidType(status, value, name, "bool");
  }
}

// Does not format numbers or bools as text; those kinds are errors. An enum value is turned into
// its enumerator's name, which needs a registry: a null registry gives the same error as a value
// without a name.
void ValueToNativeString(BindingResult& status, std::string& native, const BindingProperty& value,
                         const char* name, const BindingRegistry* registry) {
  native.clear();
  switch (value.GetKind()) {
    case BindingPropertyKind::Empty:
      status.SetError(RequiredValueMessage(name));
      return;
    case BindingPropertyKind::String:
      native = value.AsString();
      return;
    case BindingPropertyKind::Enum: {
      const BindingEnumValue* enumValue = value.AsEnum();
      const char* enumerator =
          registry != nullptr ? registry->EnumValueName(*enumValue->type, enumValue->value) : nullptr;
      if (enumerator == nullptr) {
        status.SetError(Format("%1 is not a valid enumeration value for '%2'.", enumValue->value,
                               Name(name)));
        return;
      }
      native = enumerator;
      return;
    }
    default:
      status.SetError(
          Format("Couldn't assign value to '%1' because the input is not a string.", Name(name)));
      return;
  }
}

// Tries a text as an enumerator name first and as a number second, so a matching name wins.
// Numbers, enum values and parsed texts all go through accept, which needs a type description;
// with a null type nothing is accepted and typeName appears as an empty text in the messages.
void ValueToNativeEnum(BindingResult& status, int32_t& native, const BindingProperty& value,
                       const char* name, const TypeDescription* type) {
  native = 0;
  const char* typeName = type != nullptr ? type->name.c_str() : "";
  // The parameter shown carries the input in the form the caller sent it: an unsigned value prints
  // as unsigned and a text prints quoted, although both are tested as number.
  auto accept = [&](int64_t number, const auto& shown) {
    const auto candidate = static_cast<int32_t>(number);
    if (type != nullptr && type->HasEnumValue(candidate)) {
      native = candidate;
      return;
    }
    status.SetError(Format("%1 is not a valid %2 enumeration value for '%3'.", shown, typeName,
                           Name(name)));
  };
  switch (value.GetKind()) {
    case BindingPropertyKind::Empty:
      status.SetError(RequiredValueMessage(name));
      return;
    case BindingPropertyKind::Signed:
      return accept(value.AsInt64(), value.AsInt64());
    case BindingPropertyKind::Unsigned:
      return accept(static_cast<int64_t>(value.AsUInt64()), value.AsUInt64());
    case BindingPropertyKind::Enum:
      return accept(value.AsEnum()->value, value.AsEnum()->value);
    case BindingPropertyKind::String: {
      const std::string& text = value.AsString();
      if (type != nullptr) {
        auto it = type->values.find(text);
        if (it != type->values.end()) {
          native = it->second.value;
          return;
        }
      }
      // Parses into a separate result so that a format or range message from ValueToNativeSigned
      // does not reach status; the enumeration message is reported instead. Since that parser uses
      // base 0, "0x2" stands for the enumerator with value 2.
      BindingResult parse;
      int64_t number = 0;
      ValueToNativeSigned(parse, number, value, name, INT64_MIN, INT64_MAX, typeName);
      if (parse.Succeeded()) return accept(number, QuoteInputText(text));
      status.SetError(Format("%1 is not a valid %2 enumeration value for '%3'.",
                             QuoteInputText(text), typeName, Name(name)));
      return;
    }
    default:
      status.SetError(Format(
          "Couldn't assign value to '%1' of enum type because the input is of an invalid type %2.",
          Name(name), BindingPropertyKindName(value.GetKind())));
      return;
  }
}

void ValueToNativeBlob(BindingResult& status, std::vector<uint8_t>& native,
                       const BindingProperty& value, const char* name) {
  native.clear();
  if (value.IsEmpty()) {
    status.SetError(RequiredValueMessage(name));
    return;
  }
  // A null pointer from AsBlob is treated as a value of the wrong kind. On success the bytes are
  // copied, so native does not depend on the lifetime of value.
  if (const std::vector<uint8_t>* bytes = value.AsBlob(nullptr)) {
    native = *bytes;
    return;
  }
  InvalidType(status, value, name, BindingTypeKindName(BindingTypeKind::Blob));
}

// Falls back to the registry recorded in the type description when the caller has none. Unlike the
// scalar converters it does not clear native on failure. A null type together with a registry is
// passed on, and ValueToStruct reports it.
void ValueToNativeStruct(BindingResult& status, void* native, const BindingProperty& value,
                         const char* name, const TypeDescription* type,
                         const BindingRegistry* registry, int passThrough) {
  if (value.IsEmpty()) {
    status.SetError(RequiredValueMessage(name));
    return;
  }
  if (registry == nullptr && type != nullptr) registry = type->registry;
  if (registry == nullptr) {
    status.SetError(Format(
        "Couldn't assign value to '%1' because the input is an unregistered structure or not a "
        "structure at all.",
        Name(name)));
    return;
  }
  registry->ValueToStruct(status, native, value, name, type, passThrough);
}

// Uses the same registry fallback as ValueToNativeStruct, then leaves the field walk to
// StructToValue.
void NativeStructToValue(BindingResult& out, const void* native, const TypeDescription* type,
                         const BindingRegistry* registry) {
  if (registry == nullptr && type != nullptr) registry = type->registry;
  if (registry == nullptr) {
    out.SetError("Couldn't convert native value because it's an unregistered structure.");
    return;
  }
  registry->StructToValue(out, native, type);
}

// StructToValue uses this to decide whether a field flagged kFieldOmitZero is left out. Negative
// zero counts as zero because it compares equal to 0.0, while NaN does not.
bool IsZeroLike(const BindingProperty& value) {
  switch (value.GetKind()) {
    case BindingPropertyKind::Empty:
      return true;
    case BindingPropertyKind::Bool:
      return !value.AsBool();
    case BindingPropertyKind::Signed:
      return value.AsInt64() == 0;
    case BindingPropertyKind::Unsigned:
      return value.AsUInt64() == 0;
    case BindingPropertyKind::Float:
      return value.AsDouble() == 0.0;
    case BindingPropertyKind::Enum:
      return value.AsEnum()->value == 0;
    default:
      return value.Size() == 0;
  }
}

// --- Structures -------------------------------------------------------------

void BindingRegistry::ValueToStruct(BindingResult& status, void* native,
                                    const BindingProperty& value, const char* name,
                                    const TypeDescription* type, int passThrough) const {
  // A null type is rejected before the kind of the value is looked at, because the next message
  // and the field loop both read from it.
  if (type == nullptr) {
    status.SetError(Format(
        "Couldn't assign value to '%1' because the input is an unregistered structure or not a "
        "structure at all.",
        Name(name)));
    return;
  }
  if (!value.IsStructure()) {
    status.SetError(
        Format("Couldn't assign value to '%1' of type %2 because the input not a structure.",
               Name(name), type->name));
    return;
  }
  // Driven by the described fields, so members of the input that match no field are ignored. The
  // status is tested before each field: the first failure ends the walk, fields converted before
  // it keep their new contents, and a status that has already failed on entry converts nothing.
  for (const FieldDescription& field : type->fields) {
    if (!status.Succeeded()) break;
    const BindingProperty& member = value.GetMember(field.name);
    if (!member.IsEmpty()) {
      // A field without a binder cannot be converted and is passed over, even when it is flagged
      // as required, as long as the member is present.
      if (field.binder == nullptr) continue;
      // The target is found by adding the byte offset of the field to the start of the structure,
      // so native must really be an object of the described type. The name of the field replaces
      // that of the structure in nested messages, and this registry is handed on for nested types.
      field.binder->ValueToNative(status, static_cast<char*>(native) + field.offset, member,
                                  field.name.c_str(), field.type.type, this, passThrough);
    } else if ((field.flags & kFieldRequired) != 0) {
      // An absent member and one that is present but empty are treated alike. An optional field in
      // that state is left as it was in native, so defaults set by the caller survive.
      status.SetError(
          Format("Couldn't assign value to '%1' of type %2 because the input structure doesn't "
                 "have required field '%3'.",
                 Name(name), type->name, field.name));
    }
  }
}

// Builds a structure value field by field through the binders, the reverse of ValueToStruct.
// Members are converted into a scratch result first, so a failure can be detected and omission
// decided before anything is stored under the field's name.
void BindingRegistry::StructToValue(BindingResult& out, const void* native,
                                    const TypeDescription* type) const {
  if (type == nullptr) {
    out.SetError("Couldn't convert native value because it's an unregistered structure.");
    return;
  }
  out.Reset();
  out.value.MakeStructure();
  BindingResult field;
  for (const FieldDescription& description : type->fields) {
    if (description.binder == nullptr) continue;
    // The scratch result is reused, and its value may have been moved away in the previous round,
    // so it must be reset before each conversion.
    field.Reset();
    description.binder->NativeToValue(field, static_cast<const char*>(native) + description.offset,
                                      description.type.type, this);
    if (!field.Succeeded()) {
      const std::string message = field.GetErrorMessage();
      out.SetError(message);
      return;
    }
    // Omission is decided on the converted value, not the native one, so a nested structure whose
    // own fields were all omitted has size 0 and is dropped too. An integer field holding 0
    // disappears under kFieldOmitZero but stays under kFieldOmitEmpty, which drops only empty
    // values.
    if ((description.flags & kFieldOmitZero) != 0 && IsZeroLike(field.value)) continue;
    if ((description.flags & kFieldOmitEmpty) != 0 && field.value.IsEmpty()) continue;
    out.value[description.name] = std::move(field.value);
  }
}

// --- Converting reads of values ---------------------------------------------

bool BindingProperty::ToBool() const {
  switch (kind_) {
    case BindingPropertyKind::Bool:
      return payload_.b;
    case BindingPropertyKind::Signed:
    case BindingPropertyKind::Unsigned:
      // One test serves both integer kinds: a signed value is nonzero exactly when its bits, read
      // as unsigned, are nonzero.
      return payload_.u != 0;
    case BindingPropertyKind::Float:
      return payload_.d != 0.0;
    case BindingPropertyKind::String:
      // Only these two spellings count as true, so "yes" and "2" read as false.
      return payload_.str->text == "true" || payload_.str->text == "1";
    case BindingPropertyKind::Enum:
      return payload_.enumValue->value != 0;
    case BindingPropertyKind::Blob:
    case BindingPropertyKind::Collection:
    case BindingPropertyKind::Structure:
      return Size() != 0;
    default:
      return false;
  }
}

namespace {

// Truncation toward zero that stays defined outside the range of int64:
// NaN gives 0 and the ends saturate.
int64_t TruncateToInt64(double x) {
  // NaN is the only value that differs from itself; it has to leave here because the comparisons
  // below would let it through to an undefined cast.
  if (x != x) return 0;
  // The upper test includes 2^63 itself, which int64_t cannot hold, while the lower one is strict
  // because -2^63 is a valid int64_t.
  if (x >= kTwoPow63) return INT64_MAX;
  if (x < -kTwoPow63) return INT64_MIN;
  return static_cast<int64_t>(x);
}

}  // namespace

// Lenient counterpart of ValueToNativeSigned. The default is returned only for empty, blob,
// collection and structure values; a text that is not a number gives 0 instead.
int64_t BindingProperty::ToInt64(int64_t def) const {
  switch (kind_) {
    case BindingPropertyKind::Bool:
      return payload_.b ? 1 : 0;
    case BindingPropertyKind::Signed:
    case BindingPropertyKind::Unsigned:
      // Unsigned values keep their bit pattern, so 2^64 - 1 reads as -1 and no range error is
      // raised.
      return payload_.i;
    case BindingPropertyKind::Float:
      return TruncateToInt64(payload_.d);
    case BindingPropertyKind::String:
      // Takes the leading number and ignores the rest: "12abc" gives 12 and "0x10" gives 16.
      // Values beyond the range saturate at the limits of long long.
      return std::strtoll(payload_.str->text.c_str(), nullptr, 0);
    case BindingPropertyKind::Enum:
      return payload_.enumValue->value;
    default:
      return def;
  }
}

double BindingProperty::ToDouble(double def) const {
  switch (kind_) {
    case BindingPropertyKind::Bool:
      return payload_.b ? 1.0 : 0.0;
    case BindingPropertyKind::Signed:
      return static_cast<double>(payload_.i);
    case BindingPropertyKind::Unsigned:
      // Unlike in ToInt64, the unsigned kind needs its own case: 2^64 - 1 must become about
      // 1.8e19, not -1.
      return static_cast<double>(payload_.u);
    case BindingPropertyKind::Float:
      return payload_.d;
    case BindingPropertyKind::String:
      return std::strtod(payload_.str->text.c_str(), nullptr);
    case BindingPropertyKind::Enum:
      return payload_.enumValue->value;
    default:
      return def;
  }
}

// Formats scalar kinds as text and blobs as Base64; empty, collection and structure values give an
// empty text. An enum yields its number, because no registry is at hand to look up the name as
// ValueToNativeString does.
std::string BindingProperty::ToString() const {
  switch (kind_) {
    case BindingPropertyKind::Bool:
      return payload_.b ? "true" : "false";
    case BindingPropertyKind::Signed:
      return std::to_string(payload_.i);
    case BindingPropertyKind::Unsigned:
      return std::to_string(payload_.u);
    case BindingPropertyKind::Float: {
      char buffer[512];
      // "%f" writes six decimals, so 0.5 becomes "0.500000" and 1e-7 becomes "0.000000". The
      // largest double takes 309 digits before the point, about 317 characters with sign and
      // decimals, so the buffer holds any result and length stays below its size.
      const int length = std::snprintf(buffer, sizeof buffer, "%f", payload_.d);
      return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    }
    case BindingPropertyKind::String:
      return payload_.str->text;
    case BindingPropertyKind::Blob:
      return Base64Encode(*payload_.blob);
    case BindingPropertyKind::Enum:
      return std::to_string(payload_.enumValue->value);
    default:
      return {};
  }
}

// Narrower than ToInt64: bools, texts and enum values are not treated as numbers here and give the
// default.
int64_t BindingProperty::NumberToInt64(int64_t def) const {
  switch (kind_) {
    case BindingPropertyKind::Signed:
    case BindingPropertyKind::Unsigned:
      return payload_.i;
    case BindingPropertyKind::Float:
      return TruncateToInt64(payload_.d);
    default:
      return def;
  }
}

}  // namespace Kest

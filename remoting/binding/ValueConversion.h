// Conversion between values and native types: the FieldBinder interface that
// registered structures and bound functions convert through, the converters
// of each family (integers, floating point, bool, text, enumerations,
// structures, values, vectors) and the mapping of native types to declared
// kinds. Converters never throw: failures are reported through the status
// result with fixed message texts that reach API callers unchanged. All of it
// is stateless and may run on any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

class BindingRegistry;
struct TypeDescription;

// The converter of one native type, used through its address.
class FieldBinder {
 public:
  // Converts value into the native object at native. name appears in
  // messages; type is the registered description of a structure or
  // enumeration (or null); passThrough is handed on to nested conversions.
  virtual void ValueToNative(BindingResult& status, void* native, const BindingProperty& value,
                             const char* name, const TypeDescription* type,
                             const BindingRegistry* registry, int passThrough) const = 0;
  // Converts the native object into out.value; the two integers are unused.
  virtual void NativeToValue(BindingResult& out, const void* native, const TypeDescription* type,
                             const BindingRegistry* registry, int unused1 = 0,
                             int unused2 = 0) const = 0;
  virtual ~FieldBinder() = default;
};

// Family converters. Each fails on an empty value with the required message,
// and on failure leaves zero, false or the empty text in native.
void ValueToNativeSigned(BindingResult& status, int64_t& native, const BindingProperty& value,
                         const char* name, int64_t min, int64_t max, const char* typeName);
void ValueToNativeUnsigned(BindingResult& status, uint64_t& native, const BindingProperty& value,
                           const char* name, uint64_t max, const char* typeName);
void ValueToNativeDouble(BindingResult& status, double& native, const BindingProperty& value,
                         const char* name, double min, double max, const char* typeName);
void ConvertArgumentToBool(BindingResult& status, bool& native, const BindingProperty& value,
                           const char* name);
// Texts; an enum value becomes its enumerator's name through the registry.
void ValueToNativeString(BindingResult& status, std::string& native, const BindingProperty& value,
                         const char* name, const BindingRegistry* registry);
// Enumerations, by enumerator name or value, checked against type.
void ValueToNativeEnum(BindingResult& status, int32_t& native, const BindingProperty& value,
                       const char* name, const TypeDescription* type);
// Byte vectors from blob values.
void ValueToNativeBlob(BindingResult& status, std::vector<uint8_t>& native,
                       const BindingProperty& value, const char* name);
// Registered structures, through BindingRegistry::ValueToStruct.
void ValueToNativeStruct(BindingResult& status, void* native, const BindingProperty& value,
                         const char* name, const TypeDescription* type,
                         const BindingRegistry* registry, int passThrough);
// Registered structures, through BindingRegistry::StructToValue.
void NativeStructToValue(BindingResult& out, const void* native, const TypeDescription* type,
                         const BindingRegistry* registry);

// Empty, false, 0, 0.0, an enum of value 0, or a text, blob, collection or
// structure of size 0: what a field with flag 1 leaves out.
bool IsZeroLike(const BindingProperty& value);

// The registered description of type, or null (also when registry is null).
const TypeDescription* LookupTypeDescription(const StaticType& type,
                                             const BindingRegistry* registry);

// The message of a missing value: "A value for '<name>' is required."
std::string RequiredValueMessage(const char* name);
// The message of a vector target given something else than a collection.
std::string NotACollectionMessage(const char* name);
// The message of a map target given something else than a structure.
std::string NotAStructureForMapMessage(const char* name);

namespace internal {

template <typename T>
struct IsStdVector : std::false_type {};
template <typename T, typename A>
struct IsStdVector<std::vector<T, A>> : std::true_type {
  using Element = T;
};

template <typename T>
struct IsTextMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {
  using Element = V;
};

template <typename T>
concept HasStaticTypeId = requires { StaticTypeId<T>::kId; };

template <typename T>
const TypeDescription* DescriptionOf(const TypeDescription* given,
                                     const BindingRegistry* registry) {
  if (given != nullptr) return given;
  if constexpr (HasStaticTypeId<T>) {
    return LookupTypeDescription(StaticType::Get<T>(), registry);
  } else {
    return nullptr;
  }
}

}  // namespace internal

// The declared kind of a native type.
template <typename T>
constexpr BindingTypeKind BindingTypeKindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return BindingTypeKind::Bool;
  } else if constexpr (std::is_same_v<U, std::optional<std::string>>) {
    return BindingTypeKind::String;
  } else if constexpr (std::is_integral_v<U>) {
    constexpr bool s = std::is_signed_v<U>;
    if constexpr (sizeof(U) == 1) return s ? BindingTypeKind::Int8 : BindingTypeKind::UInt8;
    else if constexpr (sizeof(U) == 2) return s ? BindingTypeKind::Int16 : BindingTypeKind::UInt16;
    else if constexpr (sizeof(U) == 4) return s ? BindingTypeKind::Int32 : BindingTypeKind::UInt32;
    else return s ? BindingTypeKind::Int64 : BindingTypeKind::UInt64;
  } else if constexpr (std::is_same_v<U, float>) {
    return BindingTypeKind::Float;
  } else if constexpr (std::is_floating_point_v<U>) {
    return BindingTypeKind::Double;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return BindingTypeKind::String;
  } else if constexpr (std::is_same_v<U, BindingProperty> || std::is_same_v<U, BindingResult>) {
    return BindingTypeKind::Object;
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    return BindingTypeKind::Blob;
  } else if constexpr (internal::IsStdVector<U>::value) {
    return BindingTypeKind::Vector;
  } else if constexpr (internal::IsTextMap<U>::value) {
    return BindingTypeKind::Map;
  } else if constexpr (std::is_enum_v<U>) {
    return BindingTypeKind::Enum;
  } else if constexpr (std::is_class_v<U>) {
    return BindingTypeKind::Struct;
  } else {
    return BindingTypeKind::None;
  }
}

// The declared type of a native type: its kind, the kind of its elements and
// the registered description of the enumeration or structure it names.
template <typename T>
TypeIdentifier TypeIdentifierOf(const BindingRegistry* registry) {
  using U = std::remove_cvref_t<T>;
  constexpr BindingTypeKind kind = BindingTypeKindOf<U>();
  if constexpr (kind == BindingTypeKind::Vector) {
    using E = typename internal::IsStdVector<U>::Element;
    const TypeIdentifier element = TypeIdentifierOf<E>(registry);
    return {kind, element.kind, element.type};
  } else if constexpr (kind == BindingTypeKind::Map) {
    using E = typename internal::IsTextMap<U>::Element;
    const TypeIdentifier element = TypeIdentifierOf<E>(registry);
    return {kind, element.kind, element.type};
  } else if constexpr (kind == BindingTypeKind::Enum || kind == BindingTypeKind::Struct) {
    return {kind, BindingTypeKind::None, internal::DescriptionOf<U>(nullptr, registry)};
  } else {
    return {kind, BindingTypeKind::None, nullptr};
  }
}

template <typename T>
void NativeToValue(BindingResult& out, const T& native, const TypeDescription* type,
                   const BindingRegistry* registry);

// Converts value into native with the converter of T.
template <typename T>
void ValueToNative(BindingResult& status, T& native, const BindingProperty& value,
                   const char* name, const TypeDescription* type, const BindingRegistry* registry,
                   int passThrough) {
  constexpr BindingTypeKind kind = BindingTypeKindOf<T>();
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // An empty value leaves the text absent.
    native.reset();
    if (value.IsEmpty()) return;
    std::string text;
    ValueToNativeString(status, text, value, name, registry);
    if (status.Succeeded()) native = std::move(text);
  } else if constexpr (kind == BindingTypeKind::Bool) {
    ConvertArgumentToBool(status, native, value, name);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t number = 0;
    ValueToNativeSigned(status, number, value, name, std::numeric_limits<T>::min(),
                        std::numeric_limits<T>::max(), BindingTypeKindName(kind));
    native = static_cast<T>(number);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t number = 0;
    ValueToNativeUnsigned(status, number, value, name, std::numeric_limits<T>::max(),
                          BindingTypeKindName(kind));
    native = static_cast<T>(number);
  } else if constexpr (std::is_floating_point_v<T>) {
    double number = 0;
    ValueToNativeDouble(status, number, value, name,
                        -static_cast<double>(std::numeric_limits<T>::max()),
                        static_cast<double>(std::numeric_limits<T>::max()),
                        BindingTypeKindName(kind));
    native = static_cast<T>(number);
  } else if constexpr (kind == BindingTypeKind::String) {
    ValueToNativeString(status, native, value, name, registry);
  } else if constexpr (std::is_same_v<T, BindingProperty>) {
    native.Reset();
    if (status.Succeeded()) native.Assign(value);
  } else if constexpr (kind == BindingTypeKind::Blob) {
    ValueToNativeBlob(status, native, value, name);
  } else if constexpr (kind == BindingTypeKind::Vector) {
    native.clear();
    if (value.IsEmpty()) {
      status.SetError(RequiredValueMessage(name));
      return;
    }
    if (!value.IsCollection()) {
      status.SetError(NotACollectionMessage(name));
      return;
    }
    const auto elements = value.Elements();
    native.resize(elements.size());
    for (size_t i = 0; i < elements.size() && status.Succeeded(); ++i) {
      if (elements[i].IsEmpty()) continue;
      ValueToNative(status, native[i], elements[i], name, type, registry, passThrough);
    }
  } else if constexpr (kind == BindingTypeKind::Map) {
    // Members in the structure's order; null members are skipped, the first
    // failure stops and the map keeps what was converted before it.
    native.clear();
    if (!status.Succeeded()) return;
    if (!value.IsStructure()) {
      status.SetError(NotAStructureForMapMessage(name));
      return;
    }
    for (const auto& [key, member] : *value.Members()) {
      if (member.IsEmpty()) continue;
      ValueToNative(status, native[key->text], member, name, type, registry, passThrough);
      if (!status.Succeeded()) return;
    }
  } else if constexpr (kind == BindingTypeKind::Enum) {
    int32_t number = 0;
    ValueToNativeEnum(status, number, value, name, internal::DescriptionOf<T>(type, registry));
    native = static_cast<T>(number);
  } else if constexpr (kind == BindingTypeKind::Struct) {
    ValueToNativeStruct(status, &native, value, name, internal::DescriptionOf<T>(type, registry),
                        registry, passThrough);
  } else {
    static_assert(!sizeof(T), "no converter for this native type");
  }
}

// Converts native into out.value with the converter of T; out is made
// successful first (except where a nested conversion fails).
template <typename T>
void NativeToValue(BindingResult& out, const T& native, const TypeDescription* type,
                   const BindingRegistry* registry) {
  constexpr BindingTypeKind kind = BindingTypeKindOf<T>();
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    out.Reset();  // absent: an empty value
    if (native) out.value = native->c_str();
  } else if constexpr (kind == BindingTypeKind::Bool || std::is_arithmetic_v<T>) {
    out.Reset();
    out.value = native;
  } else if constexpr (kind == BindingTypeKind::String) {
    out.Reset();
    out.value = native.c_str();
  } else if constexpr (std::is_same_v<T, BindingProperty>) {
    out.Reset();
    out.value.Assign(native);
  } else if constexpr (std::is_same_v<T, BindingResult>) {
    out = native;
  } else if constexpr (kind == BindingTypeKind::Blob) {
    out.Reset();
    out.value.SetBlob(native);
  } else if constexpr (kind == BindingTypeKind::Vector) {
    out.Reset();
    out.value.MakeCollection();
    out.value.Reserve(native.size());
    BindingResult element;
    for (size_t i = 0; i < native.size(); ++i) {
      element.Reset();
      NativeToValue(element, native[i], type, registry);
      if (!element.Succeeded()) {
        const std::string message = element.GetErrorMessage();
        out.Reset();
        out.SetError(message);
        return;
      }
      out.value[i] = std::move(element.value);
    }
  } else if constexpr (kind == BindingTypeKind::Map) {
    out.Reset();
    out.value.MakeStructure();
    BindingResult element;
    for (const auto& [key, item] : native) {
      element.Reset();
      NativeToValue(element, item, type, registry);
      if (!element.Succeeded()) {
        const std::string message = element.GetErrorMessage();
        out.Reset();
        out.SetError(message);
        return;
      }
      out.value[key] = std::move(element.value);
    }
  } else if constexpr (kind == BindingTypeKind::Enum) {
    out.Reset();
    if constexpr (internal::HasStaticTypeId<T>) {
      out.value.SetEnum(static_cast<int32_t>(native), StaticType::Get<T>());
    } else {
      out.value = static_cast<int64_t>(native);
    }
  } else if constexpr (kind == BindingTypeKind::Struct) {
    NativeStructToValue(out, &native, internal::DescriptionOf<T>(type, registry), registry);
  } else {
    static_assert(!sizeof(T), "no converter for this native type");
  }
}

// The FieldBinder of native type T.
template <typename T>
class TypedFieldBinder final : public FieldBinder {
 public:
  void ValueToNative(BindingResult& status, void* native, const BindingProperty& value,
                     const char* name, const TypeDescription* type,
                     const BindingRegistry* registry, int passThrough) const override {
    Kest::ValueToNative(status, *static_cast<T*>(native), value, name, type, registry,
                        passThrough);
  }
  void NativeToValue(BindingResult& out, const void* native, const TypeDescription* type,
                     const BindingRegistry* registry, int, int) const override {
    Kest::NativeToValue(out, *static_cast<const T*>(native), type, registry);
  }
};

}  // namespace Kest

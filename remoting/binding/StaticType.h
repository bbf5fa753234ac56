// Run-time identities of native types (StaticType), the kinds of declared
// types (BindingTypeKind) and the declared type of a field, argument or return
// value (TypeIdentifier).
//
// Every native type that the binding layer must recognise has one fixed
// 32-bit id. The ids of this subsystem and of the remoting server are all
// listed in this header; the lists feed both the StaticTypeId specialisations
// and the table kBindingStaticTypeIds, whose uniqueness a unit test checks.
// StaticType::Get may be called from any thread; the objects are immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Kest {

class BindingProperty;
class BindingResult;
struct TypeDescription;
struct BindingCallbackEvent;
struct BindingFullTypeIdentifier;
struct BindingFullArgumentHelp;
struct BindingFullFunctionHelp;
struct BindingFullEnumValueHelp;
struct BindingFullFieldHelp;
struct BindingFullTypeHelp;
struct BindingFullEventHelp;
struct BindingFullApiHelp;
struct BindingGenericEvent;
struct BindingGenericAsyncEvent;
struct BindingAsyncFailureEvent;
struct BindingAsyncCancelEvent;
enum class BindingHelpFormat : int32_t;
enum class BindingAsyncState : int32_t;

// Text-keyed maps of texts and of values (the binding converts them from and
// to structures).
using BindingTextMap = std::map<std::string, std::string>;
using BindingValueMap = std::map<std::string, BindingProperty>;

// Identity of one native type: a fixed id, a name and the id as "#%08X".
// Two StaticTypes denote the same type exactly when their ids are equal.
struct StaticType {
  uint32_t id;
  // Points at idText, or at a fixed name text given with the type's id.
  const char* name;
  // "#" + eight upper-case hex digits + NUL; all zero with a fixed name.
  char idText[10];

  StaticType(uint32_t typeId, const char* fixedName);
  StaticType(const StaticType&) = delete;
  StaticType& operator=(const StaticType&) = delete;

  // The single StaticType of T, made on first use (thread-safe).
  template <typename T>
  static const StaticType& Get();

  // The compiler's signature text of this function instantiated for T; some
  // types use it as their fixed name.
  template <typename T>
  static const char* Name() {
    return __PRETTY_FUNCTION__;
  }
};

// Specialised once per native type with its id (and optionally a fixed name):
//   template <> struct StaticTypeId<T> { static constexpr uint32_t kId = ...; };
// A type without a specialisation has no StaticType: using one is a compile
// error, so every id stays explicit.
template <typename T>
struct StaticTypeId;

namespace internal {
template <typename T>
concept HasFixedTypeName = requires { StaticTypeId<T>::kName; };
}  // namespace internal

template <typename T>
const StaticType& StaticType::Get() {
  if constexpr (internal::HasFixedTypeName<T>) {
    static const StaticType instance(StaticTypeId<T>::kId, StaticTypeId<T>::kName);
    return instance;
  } else {
    static const StaticType instance(StaticTypeId<T>::kId, nullptr);
    return instance;
  }
}

// The identity of "no type". Types registered under it are not indexed by id,
// and plugin-declared types all share it.
inline constexpr uint32_t kVoidStaticTypeId = 0x1BE7EF8E;

// Native types known here, with their ids: X(type, constant name, id).
#define KEST_BINDING_TYPED_STATIC_TYPES(X)                                              \
  X(int32_t, kInt32, 0x1C4DE261)                                                        \
  X(uint32_t, kUInt32, 0x3494B562)                                                      \
  X(uint64_t, kUInt64, 0xC647E802)                                                      \
  X(bool, kBool, 0x6AB1187C)                                                            \
  X(std::string, kString, 0x2757680B)                                                   \
  X(std::vector<std::string>, kStringVector, 0xBFDBCD22)                                \
  X(std::optional<std::string>, kOptionalString, 0xCCA74F06)                            \
  X(BindingTextMap, kTextMap, 0x4A82BC57)                                               \
  X(BindingValueMap, kValueMap, 0xFB403709)                                             \
  X(BindingProperty, kBindingProperty, 0xAF98C378)                                      \
  X(BindingCallbackEvent, kBindingCallbackEvent, 0x4B3E42BB)                            \
  X(BindingFullTypeIdentifier, kBindingFullTypeIdentifier, 0x88B6D4CA)                  \
  X(BindingFullArgumentHelp, kBindingFullArgumentHelp, 0x65FF9F6F)                      \
  X(BindingFullFunctionHelp, kBindingFullFunctionHelp, 0x835D167A)                      \
  X(BindingFullEnumValueHelp, kBindingFullEnumValueHelp, 0xD0706E0C)                    \
  X(BindingFullFieldHelp, kBindingFullFieldHelp, 0x5E9DFDF6)                            \
  X(BindingFullTypeHelp, kBindingFullTypeHelp, 0x7534AFEA)                              \
  X(BindingFullEventHelp, kBindingFullEventHelp, 0x6178093A)                            \
  X(BindingFullApiHelp, kBindingFullApiHelp, 0x7DFB1102)                                \
  X(BindingHelpFormat, kBindingHelpFormat, 0x2698AA94)                                  \
  X(void, kVoid, kVoidStaticTypeId)                                                     \
  /* Further native types of this subsystem. */                                         \
  X(int8_t, kInt8, 0x40FFA2F9)                                                          \
  X(uint8_t, kUInt8, 0x306340A8)                                                        \
  X(int16_t, kInt16, 0x0DFE5EDA)                                                        \
  X(uint16_t, kUInt16, 0x96C45519)                                                      \
  X(int64_t, kInt64, 0x7270198F)                                                        \
  X(float, kFloat, 0xA6C45D85)                                                          \
  X(double, kDouble, 0xA0EB0F08)                                                        \
  X(std::vector<uint8_t>, kByteVector, 0x6CC212E4)                                      \
  X(std::vector<int32_t>, kInt32Vector, 0xF1A3E328)                                     \
  X(std::vector<uint32_t>, kUInt32Vector, 0x088B70E1)                                   \
  X(std::vector<int64_t>, kInt64Vector, 0x85922DF1)                                     \
  X(std::vector<uint64_t>, kUInt64Vector, 0xACD891A4)                                   \
  X(std::vector<double>, kDoubleVector, 0x88B68AD0)                                     \
  X(std::vector<BindingProperty>, kBindingPropertyVector, 0xEA7D822A)                   \
  X(BindingResult, kBindingResult, 0x29B39B1A)                                          \
  X(BindingAsyncState, kBindingAsyncState, 0x95B47366)                                  \
  X(BindingGenericEvent, kBindingGenericEvent, 0xA82AE394)                              \
  X(BindingGenericAsyncEvent, kBindingGenericAsyncEvent, 0xD6758848)                    \
  X(BindingAsyncFailureEvent, kBindingAsyncFailureEvent, 0x0E1CF5BB)                    \
  X(BindingAsyncCancelEvent, kBindingAsyncCancelEvent, 0x766566D9)                      \
  X(std::vector<BindingFullArgumentHelp>, kArgumentHelpVector, 0xC871813A)              \
  X(std::vector<BindingFullEnumValueHelp>, kEnumValueHelpVector, 0xB097925D)            \
  X(std::vector<BindingFullEventHelp>, kEventHelpVector, 0x41918313)                    \
  X(std::vector<BindingFullFieldHelp>, kFieldHelpVector, 0x2673FDCF)                    \
  X(std::vector<BindingFullFunctionHelp>, kFunctionHelpVector, 0xA80B01C3)              \
  X(std::vector<BindingFullTypeHelp>, kTypeHelpVector, 0x9EB29543)

// Ids of the remoting server's types, which specialise StaticTypeId where
// they are defined, with these constants: X(constant name, id).
#define KEST_BINDING_UNTYPED_STATIC_TYPES(X)    \
  X(kRemotingHelpFormat, 0x8E48B560)            \
  X(kRemotingSerializedFormat, 0x33CE4115)      \
  X(kRemotingRequestContext, 0x89462EBF)        \
  X(kHttpRequestContext, 0x466F9860)            \
  X(kTracingEventV1, 0x14F68F69) \
  X(kTracingModuleV1, 0x7D36FF1B) \
  X(kTracingPhaseBeginV1, 0x0B8D96CB) \
  X(kTracingPhaseEndV1, 0x7DB0F6CB) \
  X(kTracingModuleThreadingModelV1, 0xE7C1E62C) \
  X(kTracingModuleTypeV1, 0xEEC28FC3) \
  X(kTracingPhaseImportanceV1, 0xA3F3F2CA) \
  /* The patcher product types of the settings store (FNV-1a of the names). */ \
  X(kPatcherHeaderEntry, 0x0EFE3745) \
  X(kPatcherComponentResourceType, 0x8B2D6889) \
  X(kPatcherComponentResourceHistory, 0x4D31B263) \
  X(kPatcherComponentResource, 0xF0109961) \
  X(kPatcherProductResource, 0xA9B7A6E1) \
  X(kPatcherHeaderEntryVector, 0x28499F4B) \
  X(kPatcherComponentResourceVector, 0x9DECCCBB) \
  X(kWebSocketMessageContext, 0xAF58722A) \
  X(kMetricValue, 0x9A812BEC) \
  /* The host API types and their events' payload. */ \
  X(kPluginResourceEventType, 0xDC24D2AD) \
  X(kPluginResourceEvent, 0xA54F35FD) \
  X(kPluginManagerState, 0xF4E3B901) \
  X(kPluginManagerResource, 0xFA58397C) \
  /* The plugin description types. */ \
  X(kPluginThreadingModel, 0x602BDECA) \
  X(kPluginMetadataResource, 0xB1FE4126) \
  X(kPluginDescriptionResource, 0x5CC7BAAF) \
  /* The plugin manager's diagnostic types (FNV-1a of the names). */ \
  X(kPluginRegionLocaleChangedEvent, 0x01051374) \
  X(kPluginResourceContract, 0xB81B76A0) \
  X(kPluginResource, 0xA8389912) \
  X(kPluginResourceContractVector, 0x82643460) \
  X(kPluginResourceVector, 0x91B46856) \
  X(kPluginDescriptionResourceVector, 0x3EE8CCDC) \
  X(kProcessControlProcess, 0x338B924E) \
  X(kRegionLocale, 0x2B98A36D) \
  X(kBuildInfo, 0x51BFC81B) \
  X(kWampMessageType, 0x9AB85354) \
  /* Payloads of the module events. */ \
  X(kPluginLcdsEvent, 0x739F2EF4) \
  X(kPluginLcdsResponse, 0xF4476A4F) \
  X(kPluginServiceProxyResponse, 0x2C5E7588) \
  /* The core API's logging and metric types (FNV-1a of the names). */ \
  X(kLogSeverityLevels, 0x9C1FD42D) \
  X(kLogEvent, 0x750CA40B) \
  X(kMetricPriority, 0x3E1DFFE5) \
  X(kMetricType, 0x9A11EE49) \
  X(kMetricDataType, 0x7C001F79) \
  X(kAggregationType, 0xD5DCBDAD) \
  X(kMetricMetadataPagerDutyNotification, 0xAB800B54) \
  X(kMetricMetadataHipchatNotification, 0x5B717B24) \
  X(kMetricMetadataNotify, 0xFC4CCFAD) \
  X(kMetricMetadataAlert, 0xE55BD452) \
  X(kMetricMetadata, 0x47F20774) \
  X(kMetricMetadataPagerDutyNotificationVector, 0xB59AE433) \
  X(kMetricMetadataHipchatNotificationVector, 0x42FC14A3) \
  X(kMetricMetadataAlertVector, 0x82D05659) \
  /* The system-information module's and the cookie jar's types. */ \
  X(kBasicOperatingSystemInfo, 0x570CA987) \
  X(kBasicSystemInfo, 0x0CA2E002) \
  X(kCookie, 0xC733D051) \
  X(kCookieVector, 0x499A7177)

namespace StaticTypeIds {
#define KEST_STATIC_TYPE_CONSTANT(Type, Name, Id) inline constexpr uint32_t Name = Id;
#define KEST_STATIC_TYPE_UNTYPED_CONSTANT(Name, Id) inline constexpr uint32_t Name = Id;
KEST_BINDING_TYPED_STATIC_TYPES(KEST_STATIC_TYPE_CONSTANT)
KEST_BINDING_UNTYPED_STATIC_TYPES(KEST_STATIC_TYPE_UNTYPED_CONSTANT)
#undef KEST_STATIC_TYPE_CONSTANT
#undef KEST_STATIC_TYPE_UNTYPED_CONSTANT
}  // namespace StaticTypeIds

#define KEST_STATIC_TYPE_SPECIALISATION(Type, Name, Id) \
  template <>                                           \
  struct StaticTypeId<Type> {                           \
    static constexpr uint32_t kId = Id;                 \
  };
KEST_BINDING_TYPED_STATIC_TYPES(KEST_STATIC_TYPE_SPECIALISATION)
#undef KEST_STATIC_TYPE_SPECIALISATION

// Every id listed above, for the uniqueness check.
struct StaticTypeIdEntry {
  const char* name;
  uint32_t id;
};
inline constexpr StaticTypeIdEntry kBindingStaticTypeIds[] = {
#define KEST_STATIC_TYPE_ENTRY(Type, Name, Id) {#Type, Id},
#define KEST_STATIC_TYPE_UNTYPED_ENTRY(Name, Id) {#Name, Id},
    KEST_BINDING_TYPED_STATIC_TYPES(KEST_STATIC_TYPE_ENTRY)
    KEST_BINDING_UNTYPED_STATIC_TYPES(KEST_STATIC_TYPE_UNTYPED_ENTRY)
#undef KEST_STATIC_TYPE_ENTRY
#undef KEST_STATIC_TYPE_UNTYPED_ENTRY
};

// Kind of a declared type; the numbers are part of the API descriptions.
enum class BindingTypeKind : uint32_t {
  None = 0,
  Bool = 1,
  Int8 = 2,
  UInt8 = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  Object = 13,
  Blob = 14,
  Vector = 15,
  Enum = 16,
  Struct = 17,
  Callback = 18,
  Map = 19,
};

// "bool", "int8", ... "map"; the empty text for any other number.
const char* BindingTypeKindName(BindingTypeKind kind);

// The declared type of a field, argument or return value.
struct TypeIdentifier {
  BindingTypeKind kind = BindingTypeKind::None;
  // Kind of the elements of a vector or map; None otherwise.
  BindingTypeKind elementKind = BindingTypeKind::None;
  // Registered enumeration or structure that kind (or, for vectors and maps,
  // elementKind) names; null otherwise. Owned by the registry.
  const TypeDescription* type = nullptr;

  // {Enum or Struct as the description says; None; the description}.
  static TypeIdentifier ForTypeDescription(const TypeDescription& description);

  // The identifier of one element of a vector or map: {elementKind, None, type}.
  TypeIdentifier GetElementType() const { return {elementKind, BindingTypeKind::None, type}; }

  friend bool operator==(const TypeIdentifier&, const TypeIdentifier&) = default;
};

}  // namespace Kest

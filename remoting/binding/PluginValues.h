// The values and records of the plugin C interface: PluginVariant (a tagged
// C value), the records built from it (members, named values, headers,
// events, calls and answers), the functions that set and free them, and the
// conversions between a PluginVariant and a BindingProperty.
//
// Every record is byte-packed, little-endian, with 8-byte pointers; texts are
// NUL-terminated. Owned blocks come from AllocateMemory/DuplicateString and
// are released with FreeMemory. A record is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Kest {

class BindingProperty;
class BindingRegistry;

// Type codes of a PluginVariant.
enum PluginVariantType : uint32_t {
  kPluginVariantNull = 0,
  kPluginVariantBool = 1,
  kPluginVariantSigned = 2,
  kPluginVariantUnsigned = 3,
  kPluginVariantFloat = 4,
  kPluginVariantBorrowedString = 5,
  kPluginVariantString = 6,
  kPluginVariantBorrowedBlob = 7,
  kPluginVariantBlob = 8,
  kPluginVariantCollection = 9,
  kPluginVariantStructure = 10,
};

struct PluginResponse;

extern "C" {
// Streamed body reader: copies at most *length bytes into buffer, stores the
// count in *length, sets *more to 0 after the last piece; 0 aborts.
typedef uint8_t (*PluginReadBodyFunction)(void* context, uint8_t* buffer, uint32_t* length,
                                           uint8_t* more);
typedef void (*PluginCloseBodyFunction)(void* context);
typedef void (*PluginReleaseFunction)(PluginResponse* response);
}

#pragma pack(push, 1)

// Payload of a text, blob, collection or structure.
struct PluginPointerPayload {
  const void* pointer;
  // Bytes of a text (without the NUL) or blob; elements or members.
  uint32_t count;
};

union PluginVariantPayload {
  // 0 false, anything else true.
  uint8_t boolean;
  int64_t signedValue;
  uint64_t unsignedValue;
  double floatValue;
  PluginPointerPayload data;
};

struct PluginVariant {
  uint32_t type;
  PluginVariantPayload payload;
};

struct PluginStructMember {
  const char* name;
  PluginVariant value;
  // 1: name is freed with the member.
  uint8_t nameOwned;
};

// A value and the error text of a conversion (null: no error).
struct PluginValueResult {
  PluginVariant value;
  const char* errorText;
  uint8_t errorOwned;
};

struct PluginNamedValue {
  // Null: positional.
  const char* name;
  PluginVariant value;
};

struct PluginHeader {
  const char* name;
  const char* value;
};

struct PluginEvent {
  const char* name;
  PluginVariant payload;
  // Connection id of the one client that gets the event; 0 every subscriber.
  uint32_t target;
};

// One call of a remoting function.
struct PluginCall {
  // 1 DELETE ... 7 PUT, 8 the method named by methodText; others count as 0.
  int32_t method;
  // Request path, may carry "?" and a query.
  const char* path;
  const PluginNamedValue* arguments;
  uint32_t argumentCount;
  void* userData;
  const PluginHeader* headers;
  uint32_t headerCount;
  // May be null.
  const char* contentType;
  const uint8_t* body;
  uint32_t bodyLength;
  // 0: no connection.
  uint32_t connectionId;
  const char* methodText;
};

// The answer to a PluginCall.
struct PluginResponse {
  PluginVariant body;
  // Non-null: the call failed and body is ignored.
  const char* errorText;
  uint8_t errorOwned;
  uint8_t hasFormat;
  // 1 JSON, 2 YAML, 3 MessagePack; others count as 0.
  int32_t format;
  int32_t httpStatus;
  // An empty text may be a static literal and is never freed.
  const char* contentType;
  PluginHeader* headers;
  uint32_t headerCount;
  PluginReadBodyFunction readBody;
  PluginCloseBodyFunction closeBody;
  uint64_t bodySize;
  void* bodyContext;
  PluginReleaseFunction release;
};

#pragma pack(pop)

static_assert(sizeof(void*) == 8, "the plugin records assume 8-byte pointers");
static_assert(sizeof(PluginVariant) == 16);
static_assert(sizeof(PluginStructMember) == 25);
static_assert(sizeof(PluginValueResult) == 25);
static_assert(sizeof(PluginNamedValue) == 24);
static_assert(sizeof(PluginHeader) == 16);
static_assert(sizeof(PluginEvent) == 28);
static_assert(sizeof(PluginCall) == 76);
static_assert(sizeof(PluginResponse) == 94);
static_assert(offsetof(PluginResponse, release) == 86);

extern "C" {
// Frees by type code (collections and structures recursively; codes 5 and 7
// are borrowed and left alone), then zeroes the variant.
void FreePluginVariant(PluginVariant* variant);
// Frees body, an owned error text, a non-empty content type and the headers,
// then zeroes the whole record. closeBody is not called.
void FreePluginResponse(PluginResponse* response);
// FreePluginResponse, then release = FreePluginResponse and an owned copy of
// text as the error.
void PluginResponseSetError(PluginResponse* response, const char* text);
// Frees the value, then stores an owned copy of text as the error.
void PluginVariantSetText(PluginValueResult* result, const char* text);
// Frees the variant, then code 6 with an owned copy of text.
void SetPluginVariantString(PluginVariant* variant, const char* text);
// Frees the variant, then code 8 with an owned copy of length bytes.
void SetPluginVariantBlob(PluginVariant* variant, const void* bytes, uint32_t length);
// "bool", "signed", ... "structure"; "" for 0 and unknown codes.
const char* PluginVariantTypeName(uint32_t type);
}

// An owned NUL-terminated copy of text (AllocateMemory); null when memory
// runs out.
char* CopyPluginText(std::string_view text);

// Code 6 with an owned copy of text (which may hold NUL bytes).
void SetPluginVariantText(PluginVariant& variant, std::string_view text);

// Plugin value to host value; name is the text used in error messages.
// False on an unknown type code, with the error stored in error.
bool PluginVariantToValue(PluginValueResult& error, BindingProperty& out,
                          const PluginVariant& in, const char* name);

// Host value to plugin value. Enum values cross as their names when registry
// has one, else as signed numbers. False when memory runs out; what was
// converted stays in out and is freed with it.
bool ValueToPluginVariant(PluginVariant& out, const BindingProperty& in,
                          const BindingRegistry* registry);

// Scope guards of the host's own records.
class PluginValueResultOwner {
 public:
  PluginValueResultOwner() = default;
  PluginValueResultOwner(const PluginValueResultOwner&) = delete;
  PluginValueResultOwner& operator=(const PluginValueResultOwner&) = delete;
  ~PluginValueResultOwner();
  PluginValueResult& Get() { return result_; }
  // The error text, "" when none.
  std::string_view ErrorText() const;

 private:
  PluginValueResult result_{};
};

class PluginVariantOwner {
 public:
  PluginVariantOwner() = default;
  PluginVariantOwner(const PluginVariantOwner&) = delete;
  PluginVariantOwner& operator=(const PluginVariantOwner&) = delete;
  ~PluginVariantOwner() { FreePluginVariant(&variant_); }
  PluginVariant& Get() { return variant_; }

 private:
  PluginVariant variant_{};
};

}  // namespace Kest

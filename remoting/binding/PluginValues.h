// The host's side of the plugin C values: the functions that set and free
// the records of kest_plugin_abi.h (PluginVariant, calls, answers), the
// conversions between a PluginVariant and a BindingProperty, and scope
// guards of the records the host owns.
//
// Every record is byte-packed, little-endian, with 8-byte pointers; texts are
// NUL-terminated. Owned blocks come from AllocateMemory/DuplicateString and
// are released with FreeMemory. A record is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "remoting/binding/kest_plugin_abi.h"

namespace Kest {

class BindingProperty;
class BindingRegistry;

// The records of the C interface (kest_plugin_abi.h) under their names here.
using ::PluginApiTable;
using ::PluginCall;
using ::PluginCloseBodyFunction;
using ::PluginEvent;
using ::PluginEventDelivery;
using ::PluginHeader;
using ::PluginHostCallbacks;
using ::PluginHttpRequest;
using ::PluginHttpResponse;
using ::PluginInterface;
using ::PluginNamedValue;
using ::PluginPointerPayload;
using ::PluginReadBodyFunction;
using ::PluginReleaseFunction;
using ::PluginResponse;
using ::PluginStructMember;
using ::PluginValueResult;
using ::PluginVariant;
using ::PluginVariantPayload;
using ::PluginVariantType;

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

// Heap bytes ValueToPluginVariant allocates for in beside the record it
// fills (each block as malloc takes it), so that a copy can be counted
// before it is made.
size_t PluginVariantBytes(const BindingProperty& in, const BindingRegistry* registry);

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

// A PluginResponse answered by someone else: released with the record's own
// release function (when set) once, and left zeroed.
class PluginResponseOwner {
 public:
  PluginResponseOwner() = default;
  PluginResponseOwner(const PluginResponseOwner&) = delete;
  PluginResponseOwner& operator=(const PluginResponseOwner&) = delete;
  ~PluginResponseOwner() { Release(); }
  PluginResponse& Get() { return response_; }
  // False: Release only zeroes the record (what it held was handed on).
  void SetOwned(bool owned) { owned_ = owned; }
  // Calls release when owned and set, then zeroes the record; a second call
  // finds release null and does nothing more.
  void Release();

 private:
  PluginResponse response_{};
  bool owned_ = true;
};

// The arguments of a call the host builds: each value is freed once with
// FreePluginVariant (names are borrowed), and the entries are zeroed.
class PluginNamedValueListOwner {
 public:
  PluginNamedValueListOwner() = default;
  PluginNamedValueListOwner(const PluginNamedValueListOwner&) = delete;
  PluginNamedValueListOwner& operator=(const PluginNamedValueListOwner&) = delete;
  ~PluginNamedValueListOwner() { Release(); }
  std::vector<PluginNamedValue>& Get() { return values_; }
  // False: Release only zeroes the entries.
  void SetOwned(bool owned) { owned_ = owned; }
  // Frees every value when owned and zeroes every entry; the list keeps its
  // length.
  void Release();

 private:
  std::vector<PluginNamedValue> values_;
  bool owned_ = true;
};

}  // namespace Kest

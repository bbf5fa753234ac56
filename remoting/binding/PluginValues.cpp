/*
 * Converts between value trees and the plain C variants exchanged with plugins, and manages the
 * memory those variants hold. ValueToPluginVariant and PluginVariantToValue walk a tree
 * recursively in either direction, while PluginVariantBytes walks it the same way to estimate the
 * heap blocks the first would take. Text, blobs and arrays written here come from the allocator in
 * Memory.h, and FreePluginVariant and FreePluginResponse give them back. Setters free the old
 * content before storing the new, so a variant must be zeroed or valid before it is passed to one.
 * The owner classes at the end release whole results, responses and argument lists.
 */
#include "remoting/binding/PluginValues.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Memory.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingWriter.h"

namespace Kest {

namespace {

// Elements reserved up front for a collection from a plugin; more are created
// on demand, so a wrong count cannot ask for gigabytes at once.
constexpr uint32_t kMaxReservedElements = 4096;

// The cast only drops const for the allocator; callers check the owned flag or otherwise know that
// the text was allocated.
void FreeOwnedText(const char* text) { FreeMemory(const_cast<char*>(text)); }

// Overwrites without freeing, so the variant must have been emptied first. The variant takes over
// pointer.
void SetPointer(PluginVariant& variant, uint32_t type, const void* pointer, uint32_t count) {
  variant.type = type;
  variant.payload.data.pointer = pointer;
  variant.payload.data.count = count;
}

// What malloc takes for a block of size bytes (AllocateMemory asks for one
// at least): its header, rounded to 16, 32 at the least.
size_t HeapBlockBytes(size_t size) {
  // Adds 8 bytes of header and rounds up to 16. Size 25 gives 25 + 23 = 48, which stays 48; size
  // 24 gives 47, cut to 32; size 0 counts as 1, gives 24, cut to 16, and is raised to 32.
  return std::max<size_t>(32, (std::max<size_t>(size, 1) + 8 + 15) & ~size_t{15});
}

std::string IncompatibleTypeText(const char* name, uint32_t type) {
  std::string text = "Couldn't assign value to '";
  text += name != nullptr ? name : "";
  text += "' of type object because the input is of an incompatible type '";
  text += PluginVariantTypeName(type);
  text += "'.";
  return text;
}

}  // namespace

extern "C" {

// Frees what the variant owns and zeroes it, so a second call does nothing. The variant itself
// stays with the caller, which lets it be a local, a member or an array element.
void FreePluginVariant(PluginVariant* variant) {
  if (variant == nullptr) return;
  const uint32_t count = variant->payload.data.count;
  void* pointer = const_cast<void*>(variant->payload.data.pointer);
  switch (variant->type) {
    case kPluginVariantString:
    case kPluginVariantBlob:
      FreeMemory(pointer);
      break;
    case kPluginVariantCollection: {
      auto* elements = static_cast<PluginVariant*>(pointer);
      // The elements lie inside one block, so each is emptied in place and the block is freed
      // last. A collection of two owned strings takes three frees.
      for (uint32_t i = 0; elements != nullptr && i < count; ++i) FreePluginVariant(&elements[i]);
      FreeMemory(elements);
      break;
    }
    case kPluginVariantStructure: {
      auto* members = static_cast<PluginStructMember*>(pointer);
      for (uint32_t i = 0; members != nullptr && i < count; ++i) {
        // Names may be borrowed, for example literals, and only those flagged as owned are freed.
        if (members[i].nameOwned != 0) FreeOwnedText(members[i].name);
        FreePluginVariant(&members[i].value);
      }
      FreeMemory(members);
      break;
    }
    // Scalars hold no memory, and borrowed strings and blobs belong to someone else; for these the
    // memset below merely forgets the pointer.
    default:
      break;
  }
  std::memset(variant, 0, sizeof(*variant));
}

// Frees body, error text, content type and headers, then zeroes everything, release included.
// Whoever reuses the response must set release again.
void FreePluginResponse(PluginResponse* response) {
  if (response == nullptr) return;
  FreePluginVariant(&response->body);
  if (response->errorOwned != 0) FreeOwnedText(response->errorText);
  response->errorText = nullptr;
  response->errorOwned = 0;
  // An empty content type is not freed, so the field may point to a literal "". A non-empty one
  // has no owned flag and must be allocated.
  if (response->contentType != nullptr && response->contentType[0] != '\0') {
    FreeOwnedText(response->contentType);
  }
  // Header names and values have no owned flag either, so each of them must come from the
  // allocator.
  for (uint32_t i = 0; response->headers != nullptr && i < response->headerCount; ++i) {
    FreeOwnedText(response->headers[i].name);
    FreeOwnedText(response->headers[i].value);
  }
  FreeMemory(response->headers);
  std::memset(response, 0, sizeof(*response));
}

// Replaces the whole response with an error. The old content goes first, so text must not point
// into it.
void PluginResponseSetError(PluginResponse* response, const char* text) {
  FreePluginResponse(response);
  // Has to come after FreePluginResponse, which zeroed the field; PluginResponseOwner::Release
  // frees nothing when release is null.
  response->release = &FreePluginResponse;
  response->errorText = CopyPluginText(text != nullptr ? text : "");
  response->errorOwned = response->errorText != nullptr ? 1 : 0;
}

// Turns result into a failure: the value is emptied and errorText, not the variant, receives the
// copy of text. A previous error is freed only if it was owned.
void PluginVariantSetText(PluginValueResult* result, const char* text) {
  FreePluginVariant(&result->value);
  if (result->errorOwned != 0) FreeOwnedText(result->errorText);
  result->errorText = CopyPluginText(text != nullptr ? text : "");
  result->errorOwned = result->errorText != nullptr ? 1 : 0;
}

void SetPluginVariantString(PluginVariant* variant, const char* text) {
  SetPluginVariantText(*variant, text != nullptr ? std::string_view(text) : std::string_view());
}

// Copies bytes, so the caller keeps its buffer. If the allocation fails the variant stays empty,
// which ValueToPluginVariant detects by its type.
void SetPluginVariantBlob(PluginVariant* variant, const void* bytes, uint32_t length) {
  FreePluginVariant(variant);
  void* copy = AllocateMemory(length);
  if (copy == nullptr) return;
  if (length != 0) std::memcpy(copy, bytes, length);
  SetPointer(*variant, kPluginVariantBlob, copy, length);
}

// Gives the names used in error texts. Owned and borrowed forms share one name, and an unknown
// type gives an empty string rather than null.
const char* PluginVariantTypeName(uint32_t type) {
  switch (type) {
    case kPluginVariantBool:
      return "bool";
    case kPluginVariantSigned:
      return "signed";
    case kPluginVariantUnsigned:
      return "unsigned";
    case kPluginVariantFloat:
      return "float";
    case kPluginVariantBorrowedString:
    case kPluginVariantString:
      return "string";
    case kPluginVariantBorrowedBlob:
    case kPluginVariantBlob:
      return "blob";
    case kPluginVariantCollection:
      return "collection";
    case kPluginVariantStructure:
      return "structure";
    default:
      return "";
  }
}

}  // extern "C"

// Adds a NUL after the text, as plugins receive a plain char pointer. The caller owns the copy,
// and null means that the allocation failed.
char* CopyPluginText(std::string_view text) {
  auto* copy = static_cast<char*>(AllocateMemory(text.size() + 1));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void SetPluginVariantText(PluginVariant& variant, std::string_view text) {
  FreePluginVariant(&variant);
  char* copy = CopyPluginText(text);
  if (copy == nullptr) return;
  // The count leaves out the terminating NUL: "abc" takes 4 bytes and stores 3.
  SetPointer(variant, kPluginVariantString, copy, static_cast<uint32_t>(text.size()));
}

// Reads in without freeing or changing it, so the caller still releases it. On false, error holds
// the message and out may hold the elements converted before the failure.
bool PluginVariantToValue(PluginValueResult& error, BindingProperty& out, const PluginVariant& in,
                          const char* name) {
  const uint32_t count = in.payload.data.count;
  const void* pointer = in.payload.data.pointer;
  switch (in.type) {
    case kPluginVariantNull:
      out.Reset();
      return true;
    case kPluginVariantBool:
      out = in.payload.boolean != 0;
      return true;
    case kPluginVariantSigned:
      out = static_cast<int64_t>(in.payload.signedValue);
      return true;
    case kPluginVariantUnsigned:
      out = static_cast<uint64_t>(in.payload.unsignedValue);
      return true;
    case kPluginVariantFloat:
      out = static_cast<double>(in.payload.floatValue);
      return true;
    case kPluginVariantBorrowedString:
    case kPluginVariantString:
      // Read to the NUL; the count is not trusted.
      out = pointer != nullptr ? static_cast<const char*>(pointer) : "";
      return true;
    case kPluginVariantBorrowedBlob:
    case kPluginVariantBlob: {
      const auto* bytes = static_cast<const uint8_t*>(pointer);
      // A null pointer gives an empty blob whatever count says.
      out.SetBlob(bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + count)
                                   : std::vector<uint8_t>());
      return true;
    }
    case kPluginVariantCollection: {
      out.Reset();
      out.MakeCollection();
      // Reserves at most kMaxReservedElements: a count of 1000000 reserves 4096, and the loop adds
      // the rest one by one.
      out.Reserve(count < kMaxReservedElements ? count : kMaxReservedElements);
      const auto* elements = static_cast<const PluginVariant*>(pointer);
      for (uint32_t i = 0; elements != nullptr && i < count; ++i) {
        // Passes name down unchanged, so an error deep in the tree names the outermost value and
        // not the element.
        if (!PluginVariantToValue(error, out[static_cast<size_t>(i)], elements[i], name)) {
          return false;
        }
      }
      return true;
    }
    case kPluginVariantStructure: {
      out.Reset();
      out.MakeStructure();
      const auto* members = static_cast<const PluginStructMember*>(pointer);
      for (uint32_t i = 0; members != nullptr && i < count; ++i) {
        const char* memberName = members[i].name != nullptr ? members[i].name : "";
        if (!PluginVariantToValue(error, out[memberName], members[i].value, name)) return false;
      }
      return true;
    }
    default:
      PluginVariantSetText(&error, IncompatibleTypeText(name, in.type).c_str());
      return false;
  }
}

// Replaces out with an owned copy of in. False means that an allocation failed; out may then hold
// part of the tree, which FreePluginVariant can still release.
bool ValueToPluginVariant(PluginVariant& out, const BindingProperty& in,
                          const BindingRegistry* registry) {
  switch (in.GetKind()) {
    case BindingPropertyKind::Empty:
      FreePluginVariant(&out);
      return true;
    case BindingPropertyKind::Bool:
      FreePluginVariant(&out);
      out.type = kPluginVariantBool;
      out.payload.boolean = in.AsBool() ? 1 : 0;
      return true;
    case BindingPropertyKind::Signed:
      FreePluginVariant(&out);
      out.type = kPluginVariantSigned;
      out.payload.signedValue = in.AsInt64();
      return true;
    case BindingPropertyKind::Unsigned:
      FreePluginVariant(&out);
      out.type = kPluginVariantUnsigned;
      out.payload.unsignedValue = in.AsUInt64();
      return true;
    case BindingPropertyKind::Float:
      FreePluginVariant(&out);
      out.type = kPluginVariantFloat;
      out.payload.floatValue = in.AsDouble();
      return true;
    case BindingPropertyKind::String:
      SetPluginVariantText(out, in.AsString());
      // The setter returns nothing; after a failed allocation the variant is zeroed, so the type
      // tells whether the copy was made.
      return out.type == kPluginVariantString;
    case BindingPropertyKind::Blob: {
      const std::vector<uint8_t>* bytes = in.AsBlob();
      SetPluginVariantBlob(&out, bytes->data(), static_cast<uint32_t>(bytes->size()));
      return out.type == kPluginVariantBlob;
    }
    case BindingPropertyKind::Enum: {
      const BindingEnumValue* value = in.AsEnum();
      const char* enumName = registry != nullptr && value != nullptr
                                 ? FindEnumName(registry, *value)
                                 : nullptr;
      // A known enumeration value travels as its name. Without a registry or a matching name it
      // goes out as a signed number below.
      if (enumName != nullptr) {
        SetPluginVariantString(&out, enumName);
        return out.type == kPluginVariantString;
      }
      FreePluginVariant(&out);
      out.type = kPluginVariantSigned;
      out.payload.signedValue = value != nullptr ? static_cast<int64_t>(value->value) : 0;
      return true;
    }
    case BindingPropertyKind::Collection: {
      FreePluginVariant(&out);
      std::span<const BindingProperty> elements = in.Elements();
      const auto n = static_cast<uint32_t>(elements.size());
      auto* array = static_cast<PluginVariant*>(AllocateZeroed(n, sizeof(PluginVariant)));
      // Null is a failure only when elements were asked for; an empty collection may have no
      // array.
      if (array == nullptr && n != 0) return false;
      // Attached to out before the elements are filled. If one of them fails, the array is already
      // reachable from out, and the zeroed rest frees as nothing.
      SetPointer(out, kPluginVariantCollection, array, n);
      for (uint32_t i = 0; i < n; ++i) {
        if (!ValueToPluginVariant(array[i], elements[i], registry)) return false;
      }
      return true;
    }
    case BindingPropertyKind::Structure: {
      FreePluginVariant(&out);
      const BindingMembers* members = in.Members();
      const auto n = static_cast<uint32_t>(members != nullptr ? members->size() : 0);
      auto* array =
          static_cast<PluginStructMember*>(AllocateZeroed(n, sizeof(PluginStructMember)));
      if (array == nullptr && n != 0) return false;
      SetPointer(out, kPluginVariantStructure, array, n);
      uint32_t i = 0;
      for (const auto& [memberName, value] : *members) {
        PluginStructMember& member = array[i++];
        member.name = CopyPluginText(memberName->text);
        if (member.name == nullptr) return false;
        // Set only after the copy succeeded, so that FreePluginVariant frees exactly the names
        // allocated here.
        member.nameOwned = 1;
        if (!ValueToPluginVariant(member.value, value, registry)) return false;
      }
      return true;
    }
  }
  return true;
}

// Sums the blocks ValueToPluginVariant would allocate, and must be kept in step with it. The
// outermost variant is not counted, as the caller provides it; scalars add 0, being stored inside
// their variant.
size_t PluginVariantBytes(const BindingProperty& in, const BindingRegistry* registry) {
  switch (in.GetKind()) {
    case BindingPropertyKind::String:
      // One byte more for the NUL: a text of 30 characters asks for 31 bytes and counts as 48.
      return HeapBlockBytes(in.AsString().size() + 1);
    case BindingPropertyKind::Blob:
      return HeapBlockBytes(in.AsBlob()->size());
    case BindingPropertyKind::Enum: {
      const BindingEnumValue* value = in.AsEnum();
      const char* enumName = registry != nullptr && value != nullptr
                                 ? FindEnumName(registry, *value)
                                 : nullptr;
      return enumName != nullptr ? HeapBlockBytes(std::strlen(enumName) + 1) : 0;
    }
    case BindingPropertyKind::Collection: {
      std::span<const BindingProperty> elements = in.Elements();
      // The array is one block that already contains the element variants, so the loop adds only
      // what each element points to.
      size_t bytes = HeapBlockBytes(elements.size() * sizeof(PluginVariant));
      for (const BindingProperty& element : elements) {
        bytes += PluginVariantBytes(element, registry);
      }
      return bytes;
    }
    case BindingPropertyKind::Structure: {
      const BindingMembers* members = in.Members();
      if (members == nullptr) return HeapBlockBytes(0);
      size_t bytes = HeapBlockBytes(members->size() * sizeof(PluginStructMember));
      for (const auto& [memberName, value] : *members) {
        // Each member adds a block for its name copy besides its value. A member "id" holding a
        // number adds 32 for the name and 0 for the value.
        bytes += HeapBlockBytes(memberName->text.size() + 1) + PluginVariantBytes(value, registry);
      }
      return bytes;
    }
    default:
      return 0;
  }
}

PluginValueResultOwner::~PluginValueResultOwner() {
  FreePluginVariant(&result_.value);
  if (result_.errorOwned != 0) FreeOwnedText(result_.errorText);
  result_ = {};
}

std::string_view PluginValueResultOwner::ErrorText() const {
  return result_.errorText != nullptr ? std::string_view(result_.errorText) : std::string_view();
}

// Frees through the response's own release function, so memory goes back to the side that
// allocated it. Clearing the struct afterwards makes a second call harmless; a response that is
// not owned is only forgotten.
void PluginResponseOwner::Release() {
  if (owned_ && response_.release != nullptr) response_.release(&response_);
  response_ = {};
}

// Frees the values if the list owns them, but not the names. The entries are cleared rather than
// removed, so the list keeps its length and can be released again.
void PluginNamedValueListOwner::Release() {
  for (PluginNamedValue& named : values_) {
    if (owned_) FreePluginVariant(&named.value);
    named = {};
  }
}

}  // namespace Kest

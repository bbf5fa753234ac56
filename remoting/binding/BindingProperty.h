// BindingProperty: the dynamic value of the remoting layer.
//
// A value is empty, a bool, a signed or unsigned 64-bit integer, a double, an
// interned string, a blob, an enum, a collection or a structure. Collections
// and structures nest, so a value is the root of a tree. All texts of one tree
// (string values and member names) are interned once in the tree's
// BindingContext, which the root owns. Structure members are ordered by
// BindingStringLess, not by insertion.
//
// A tree is used by one thread at a time; the shared empty objects are
// read-only. Copying and destroying are iterative, so deeply nested trees do
// not exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "remoting/binding/BindingArena.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

class BindingWriter;

enum class BindingPropertyKind : uint8_t {
  Empty = 0,
  Bool = 1,
  Signed = 2,
  Unsigned = 3,
  Float = 4,
  String = 5,
  Blob = 6,
  Enum = 7,
  Collection = 8,
  Structure = 9,
};

// "empty", "bool", ... "structure"; the empty text for any other byte.
const char* BindingPropertyKindName(BindingPropertyKind kind);

// One distinct text of a tree's table.
struct InternedString {
  std::string text;
  // FNV-1a of text with the basis 0x811C9DC5.
  uint32_t hash = 0;
  // String values and member names of the tree that refer to this entry.
  uint32_t refCount = 0;
};

// Payload of an enum value.
struct BindingEnumValue {
  int32_t value = 0;
  const StaticType* type = nullptr;
};

// Bytewise order of texts (unsigned bytes, a prefix first); transparent over
// interned entries and plain texts.
struct BindingStringLess {
  using is_transparent = void;
  static std::string_view View(const InternedString* s) { return s->text; }
  static std::string_view View(std::string_view s) { return s; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return Less(View(a), View(b));
  }
  // Inline: names are short and usually differ early, where a library call
  // costs more than the comparison.
  static bool Less(std::string_view a, std::string_view b) {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// FNV-1a (basis 0x811C9DC5, prime 16777619) of the bytes of text.
uint32_t BindingTextHash(std::string_view text);

// The interned-string table of one tree, and the arena its nodes live in.
class BindingContext {
 public:
  BindingContext() = default;
  BindingContext(const BindingContext&) = delete;
  BindingContext& operator=(const BindingContext&) = delete;
  ~BindingContext();

  // Entry for text with one more reference; the shared empty entry for "".
  InternedString* Intern(std::string_view text);
  InternedString* Intern(std::string&& text);
  // Drops one reference; the entry leaves the table when none is left.
  void Release(InternedString* entry);

  // Read-only look-up (for tests and diagnostics); null when absent.
  const InternedString* Find(std::string_view text) const;
  // Number of distinct texts held.
  size_t Count() const { return count_; }
  // Heap bytes of the tree's memory: the arena, the table's slots and the
  // texts too long to be kept inside their entries. Blobs are not counted.
  size_t Bytes() const { return arena_.Bytes() + capacity_ * sizeof(Slot) + textBytes_; }

  // Memory of the tree's entries, members and elements.
  BindingArena& Arena() { return arena_; }

 private:
  friend class BindingProperty;
  // Open addressing with linear probing; the hash is kept beside the entry
  // so that probes rarely touch entries of other texts.
  struct Slot {
    InternedString* entry;
    uint32_t hash;
  };
  size_t Home(uint32_t hash) const { return (hash * 0x9E3779B1u) >> shift_; }
  // Index of the slot of text, or of the free slot where it would go.
  size_t Probe(std::string_view text, uint32_t hash) const;
  InternedString* Insert(size_t slot, std::string&& text, uint32_t hash);
  // Intern of a string_view (copied when new) or a std::string (moved in).
  template <typename Text>
  InternedString* InternText(Text&& text);
  void Grow();

  // Declared first so that it outlives the entries destroyed with the table.
  BindingArena arena_;
  // Power-of-two count of slots (0 before the first text), at most half used.
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t count_ = 0;
  unsigned shift_ = 32;
  // Blobs held by the tree: their bytes live outside the arena.
  size_t blobs_ = 0;
  // Heap bytes of the entries' texts that do not fit inside a std::string.
  size_t textBytes_ = 0;
};

class BindingProperty;
class BindingResult;

class BindingElements;

// Members of a structure, keyed by interned name in BindingStringLess order.
using BindingMembers =
    std::map<InternedString*, BindingProperty, BindingStringLess,
             BindingAllocator<std::pair<InternedString* const, BindingProperty>>>;

class BindingProperty {
 public:
  // The largest element count of a collection.
  static constexpr size_t kMaxElements = 0x0FFFFFFF;

  BindingProperty() = default;
  BindingProperty(const BindingProperty& other);
  BindingProperty(BindingProperty&& other) noexcept;
  BindingProperty& operator=(const BindingProperty& other);
  BindingProperty& operator=(BindingProperty&& other) noexcept;
  ~BindingProperty();

  // Setters: each releases the former payload first.
  BindingProperty& operator=(bool value);
  BindingProperty& operator=(int64_t value);
  BindingProperty& operator=(uint64_t value);
  BindingProperty& operator=(double value);
  BindingProperty& operator=(float value) { return *this = static_cast<double>(value); }
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
             !std::is_same_v<T, uint64_t>)
  BindingProperty& operator=(T value) {
    if constexpr (std::is_signed_v<T>) {
      return *this = static_cast<int64_t>(value);
    } else {
      return *this = static_cast<uint64_t>(value);
    }
  }
  // Texts are interned up to their first NUL byte.
  BindingProperty& operator=(const std::string& text);
  BindingProperty& operator=(std::string&& text);
  BindingProperty& operator=(const char* text);
  BindingProperty& operator=(std::string_view text);
  // The whole text, NUL bytes included, for values whose checks must see
  // every byte (request texts). Copies of a value keep its whole text.
  void SetText(std::string_view text);
  void SetBlob(const std::vector<uint8_t>& bytes);
  void SetBlob(std::vector<uint8_t>&& bytes);
  void SetEnum(int32_t value, const StaticType& type);
  // Nothing when the value already has that kind; otherwise reset and empty.
  void MakeCollection();
  void MakeStructure();
  // Releases the payload; context and ownsContext stay.
  void Reset();
  // Releases everything the value owns: the payload and, for a root, its
  // context (the text table and the arena the nodes lived in), which Reset
  // keeps for reuse. An element or member is only Reset.
  void Discard();

  // Kind tests.
  BindingPropertyKind GetKind() const { return kind_; }
  bool IsEmpty() const { return kind_ == BindingPropertyKind::Empty; }
  bool IsCollection() const { return kind_ == BindingPropertyKind::Collection; }
  bool IsStructure() const { return kind_ == BindingPropertyKind::Structure; }
  bool IsString() const { return kind_ == BindingPropertyKind::String; }

  // Typed reads: the payload when the kind matches, the default otherwise.
  bool AsBool(bool def = false) const;
  int64_t AsInt64(int64_t def = 0) const;
  uint64_t AsUInt64(uint64_t def = 0) const;
  double AsDouble(double def = 0.0) const;
  // The reference stays valid while this value keeps the string.
  const std::string& AsString(const std::string& def = EmptyText()) const;
  const std::vector<uint8_t>* AsBlob(const std::vector<uint8_t>* def = &EmptyBlob()) const;
  const BindingEnumValue* AsEnum(const BindingEnumValue* def = nullptr) const;
  // The interned entry of a string value; null for other kinds.
  const InternedString* AsInterned() const;
  // Bytes of a string, elements, members, 1 for scalars, 0 when empty.
  size_t Size() const;

  // Collections. Mutating access turns any other kind into a collection.
  // Index and count beyond kMaxElements throw std::length_error
  // ("vector<T> too long") before anything changes.
  BindingProperty& operator[](size_t index);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, size_t>)
  BindingProperty& operator[](T index) {
    // A negative index becomes a huge count and fails as too long.
    return (*this)[static_cast<size_t>(index)];
  }
  BindingProperty& Append();
  // Heap bytes the next Append takes beside the tree: the block a full
  // collection moves into; 0 when it has room or is no collection.
  size_t AppendGrowthBytes() const;
  const BindingProperty& GetElement(size_t index) const;
  void Reserve(size_t count);
  // The elements in order; empty unless this is a collection.
  std::span<BindingProperty> Elements();
  std::span<const BindingProperty> Elements() const;

  // Structures. Mutating access turns any other kind into a structure and
  // inserts a missing member. Names are taken up to their first NUL byte.
  BindingProperty& operator[](const char* name);
  BindingProperty& operator[](const std::string& name);
  BindingProperty& operator[](std::string&& name);
  const BindingProperty& GetMember(const char* name) const;
  const BindingProperty& GetMember(const std::string& name) const;
  bool HasMember(const char* name) const;
  bool HasMember(const std::string& name) const;
  void RemoveMember(const char* name);
  // The members in BindingStringLess order; null unless this is a structure.
  const BindingMembers* Members() const;
  BindingMembers* Members();

  // Makes this value an independent copy of source inside this value's tree.
  void Assign(const BindingProperty& source);

  // Converting reads; they never fail.
  bool ToBool() const;
  int64_t ToInt64(int64_t def = 0) const;
  double ToDouble(double def = 0.0) const;
  std::string ToString() const;
  int64_t NumberToInt64(int64_t def = 0) const;

  // Walks the value with a writer; defined with the writers.
  void Write(BindingWriter& writer) const;

  // The tree's context, created on first call (a root creates its own).
  BindingContext* GetContext();
  // Interned entry of text with one more reference.
  InternedString* InternString(const char* text);
  InternedString* InternString(std::string&& text);
  InternedString* InternString(std::string_view text);
  void ReleaseString(InternedString* entry);
  // True for a value constructed on its own; false for elements and members.
  bool OwnsContext() const { return ownsContext_; }
  // The tree's context without creating it; null before first need.
  const BindingContext* PeekContext() const { return context_; }
  // Heap bytes of the tree this root owns (BindingContext::Bytes); 0 for an
  // element or member, whose memory is its root's.
  size_t TreeBytes() const { return ownsContext_ && context_ != nullptr ? context_->Bytes() : 0; }

  // Shared read-only objects.
  static const BindingProperty& EmptyValue();
  static const std::string& EmptyText();
  static const std::vector<uint8_t>& EmptyBlob();

 private:
  friend class BindingElements;
  union Payload {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    InternedString* str;
    std::vector<uint8_t>* blob;
    BindingEnumValue* enumValue;
    BindingElements* elements;
    BindingMembers* members;
  };

  void BecomeChildOf(BindingContext* context) {
    context_ = context;
    ownsContext_ = false;
  }
  void SetInterned(InternedString* entry);
  BindingMembers::iterator FindMember(std::string_view name) const;
  BindingProperty& MemberAt(std::string_view name, std::string* movable);
  void AssignDisjoint(const BindingProperty& source);
  // Deletes the blobs of a tree whose other memory goes with its context.
  void DeleteBlobs();
  void MoveFrom(BindingProperty& other);
  bool Contains(const BindingProperty* node) const;
  // Moves this value's payload fields into raw storage at target.
  void RelocateTo(BindingProperty* target);

  Payload payload_{.u = 0};
  BindingContext* context_ = nullptr;
  BindingPropertyKind kind_ = BindingPropertyKind::Empty;
  bool ownsContext_ = true;
};

// Elements of a collection. Growing relocates elements without copying them,
// so they keep their tree's context.
class BindingElements {
 public:
  // Storage comes from arena, or from the heap without one.
  explicit BindingElements(BindingArena* arena = nullptr) : arena_(arena) {}
  BindingElements(const BindingElements&) = delete;
  BindingElements& operator=(const BindingElements&) = delete;
  ~BindingElements();

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  BindingProperty* begin() { return data_; }
  BindingProperty* end() { return data_ + size_; }
  const BindingProperty* begin() const { return data_; }
  const BindingProperty* end() const { return data_ + size_; }
  BindingProperty& operator[](size_t i) { return data_[i]; }
  const BindingProperty& operator[](size_t i) const { return data_[i]; }

 private:
  friend class BindingProperty;
  void Reserve(size_t count);
  // The capacity AppendChild grows a full block to.
  size_t GrownCapacity() const;
  BindingProperty& AppendChild(BindingContext* context);

  BindingProperty* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  BindingArena* arena_ = nullptr;
};

}  // namespace Kest

/*
 * Stores a tree of values in which the root owns a BindingContext, and the context holds the arena
 * for nodes and a table of shared texts. Each value has a kind and a payload; setters prepare the
 * new payload, release the old one and then set both. Children use the root's context, so deleting
 * it drops the whole tree, except for blobs, which live on the heap and are counted. Walks over a
 * tree use work lists instead of recursion, so depth costs no stack. References to elements last
 * only until their collection grows.
 */
#include "remoting/binding/BindingProperty.h"

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace Kest {

namespace {

// Shared read-only objects, never modified.
InternedString gEmptyInterned;
const std::string gEmptyText;
const std::vector<uint8_t> gEmptyBlob;

// Texts are taken up to their first NUL byte.
std::string_view UpToNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// A null pointer reads as the empty text.
std::string_view UpToNul(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

[[noreturn]] void ThrowTooLong() { throw std::length_error("vector<T> too long"); }

}  // namespace

// The table is indexed by the kind's number, so its order has to follow the enum's. A number past
// the end gives an empty name.
const char* BindingPropertyKindName(BindingPropertyKind kind) {
  static constexpr const char* kNames[] = {"empty", "bool", "signed", "unsigned", "float",
                                           "string", "blob", "enum", "collection", "structure"};
  const auto index = static_cast<size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : "";
}

// This is 32-bit FNV-1a: xor first, then multiply, with wrap-around. Taking unsigned char keeps
// bytes above 0x7F from being sign-extended, which would change the hash.
uint32_t BindingTextHash(std::string_view text) {
  uint32_t hash = 0x811C9DC5u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// --- BindingContext ---------------------------------------------------------

namespace {

// What a text holds on the heap: nothing while it fits in the string itself.
size_t HeapTextBytes(const std::string& text) {
  // The extra byte is the closing NUL, so a heap capacity of 30 counts as 31. Insert adds this
  // figure and Release subtracts it, so an entry's text must not change in between.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

}  // namespace

// The arena frees blocks without running destructors, so the entries are destroyed by hand;
// otherwise long texts would leak their heap buffers.
BindingContext::~BindingContext() {
  for (size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].entry != nullptr) slots_[i].entry->~InternedString();
  }
  delete[] slots_;
}

// Returns the slot that holds the text or, if there is none, the empty slot where it belongs. The
// capacity must be a power of two and not 0, and the search ends because InternText keeps at least
// half the slots empty.
size_t BindingContext::Probe(std::string_view text, uint32_t hash) const {
  const size_t mask = capacity_ - 1;
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == nullptr || (slot.hash == hash && slot.entry->text == text)) return i;
  }
}

// Only slots move, never the entries, so InternedString pointers held by values stay valid.
void BindingContext::Grow() {
  const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
  Slot* old = slots_;
  const size_t oldCapacity = capacity_;
  slots_ = new Slot[capacity]();
  capacity_ = capacity;
  // For 16 slots this is 32 - 4 = 28, which leaves the top four bits of a hash.
  shift_ = 32 - static_cast<unsigned>(std::countr_zero(capacity));
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < oldCapacity; ++i) {
    if (old[i].entry == nullptr) continue;
    // No texts are compared here, as the entries are known to differ; the first free slot will do.
    size_t j = Home(old[i].hash);
    while (slots_[j].entry != nullptr) j = (j + 1) & mask;
    slots_[j] = old[i];
  }
  delete[] old;
}

// The slot must be the empty one that Probe just returned, with no Grow in between. The count
// starts at 0 and InternText adds the first reference.
InternedString* BindingContext::Insert(size_t slot, std::string&& text, uint32_t hash) {
  void* block = arena_.Allocate(sizeof(InternedString));
  auto* entry = new (block) InternedString{std::move(text), hash, 0};
  textBytes_ += HeapTextBytes(entry->text);
  slots_[slot] = {entry, hash};
  ++count_;
  return entry;
}

template <typename Text>
InternedString* BindingContext::InternText(Text&& text) {
  // The empty text is one shared object that is neither stored nor counted, so it works across
  // contexts.
  if (text.empty()) return &gEmptyInterned;
  const uint32_t hash = BindingTextHash(text);
  // Keeps the table at most half full: with 16 slots the eighth text still fits and the ninth
  // doubles the table. This comes before Probe because growing changes the slot numbers.
  if ((count_ + 1) * 2 > capacity_) Grow();
  const size_t slot = Probe(text, hash);
  InternedString* entry = slots_[slot].entry;
  // A string is built, or the caller's moved from, only when the text is new; for a known text the
  // caller's string stays untouched.
  if (entry == nullptr) entry = Insert(slot, std::string(std::forward<Text>(text)), hash);
  ++entry->refCount;
  return entry;
}

InternedString* BindingContext::Intern(std::string_view text) { return InternText(text); }

InternedString* BindingContext::Intern(std::string&& text) { return InternText(std::move(text)); }

// Gives back one reference; the last one removes the entry from the table and destroys it.
void BindingContext::Release(InternedString* entry) {
  if (entry == nullptr || entry == &gEmptyInterned) return;
  if (entry->refCount-- != 1) return;
  const size_t mask = capacity_ - 1;
  // Looks for the entry by address and has no stop at an empty slot, so the entry must belong to
  // this context.
  size_t hole = Home(entry->hash);
  while (slots_[hole].entry != entry) hole = (hole + 1) & mask;
  // Later slots of the run move back into the hole unless their home lies
  // between the hole and them, so that every probe still finds its entry.
  for (size_t next = (hole + 1) & mask; slots_[next].entry != nullptr; next = (next + 1) & mask) {
    const size_t home = Home(slots_[next].hash);
    // With 16 slots, a hole at 3 and an entry at 5, home 4 stays but home 3 moves back. Across the
    // end, with a hole at 14 and an entry at 1, homes 15, 0 and 1 stay and home 14 moves.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  // Only the last hole is emptied; the earlier ones were filled by the shift.
  slots_[hole] = {nullptr, 0};
  --count_;
  textBytes_ -= HeapTextBytes(entry->text);
  entry->~InternedString();
  arena_.Deallocate(entry, sizeof(InternedString));
}

// Adds no reference. Null means the text is not in the table, which is also the answer for the
// empty text.
const InternedString* BindingContext::Find(std::string_view text) const {
  if (capacity_ == 0) return nullptr;
  return slots_[Probe(text, BindingTextHash(text))].entry;
}

// --- BindingElements --------------------------------------------------------

namespace {

void* AllocateIn(BindingArena* arena, size_t bytes) {
  return arena != nullptr ? arena->Allocate(bytes) : ::operator new(bytes);
}

// Needs the same arena and byte count as AllocateIn. A null block is accepted either way.
void FreeIn(BindingArena* arena, void* block, size_t bytes) {
  if (arena != nullptr) {
    arena->Deallocate(block, bytes);
  } else {
    ::operator delete(block);
  }
}

}  // namespace

// Elements are destroyed before their array is freed, because their destructors still read it.
BindingElements::~BindingElements() {
  for (size_t i = 0; i < size_; ++i) data_[i].~BindingProperty();
  FreeIn(arena_, data_, capacity_ * sizeof(BindingProperty));
}

// Takes exactly the count asked for and never shrinks. The new array is allocated before any
// element moves, so a failed allocation leaves the old one as it was.
void BindingElements::Reserve(size_t count) {
  if (count <= capacity_) return;
  if (count > BindingProperty::kMaxElements) ThrowTooLong();
  auto* fresh = static_cast<BindingProperty*>(AllocateIn(arena_, count * sizeof(BindingProperty)));
  for (size_t i = 0; i < size_; ++i) data_[i].RelocateTo(fresh + i);
  FreeIn(arena_, data_, capacity_ * sizeof(BindingProperty));
  data_ = fresh;
  capacity_ = count;
}

// Doubles from at least 4: 0 gives 4, 4 gives 8 and 5 gives 10, up to the element limit.
size_t BindingElements::GrownCapacity() const {
  const size_t grown = capacity_ < 4 ? 4 : capacity_ * 2;
  return grown > BindingProperty::kMaxElements ? BindingProperty::kMaxElements : grown;
}

BindingProperty& BindingElements::AppendChild(BindingContext* context) {
  if (size_ == capacity_) {
    if (size_ >= BindingProperty::kMaxElements) ThrowTooLong();
    Reserve(GrownCapacity());
  }
  // The size grows only after the element is ready, so the destructor does not meet a half-made
  // one.
  BindingProperty* element = new (data_ + size_) BindingProperty();
  element->BecomeChildOf(context);
  ++size_;
  return *element;
}

// --- BindingProperty: life cycle --------------------------------------------

void BindingProperty::RelocateTo(BindingProperty* target) {
  // The target is raw memory and gets a constructed value first. The payload then moves as it is,
  // with no look at the children, and the source is emptied so that its destructor frees nothing.
  new (target) BindingProperty();
  target->payload_ = payload_;
  target->context_ = context_;
  target->kind_ = kind_;
  target->ownsContext_ = ownsContext_;
  payload_.u = 0;
  kind_ = BindingPropertyKind::Empty;
  ownsContext_ = false;
  this->~BindingProperty();
}

// The new value builds a context of its own when needed, so a copy shares no memory with the
// source's tree.
BindingProperty::BindingProperty(const BindingProperty& other) { Assign(other); }

BindingProperty::BindingProperty(BindingProperty&& other) noexcept { MoveFrom(other); }

BindingProperty& BindingProperty::operator=(const BindingProperty& other) {
  if (&other != this) Assign(other);
  return *this;
}

BindingProperty& BindingProperty::operator=(BindingProperty&& other) noexcept {
  if (&other != this) MoveFrom(other);
  return *this;
}

// A root with a context does not visit its children, whose destructors therefore do not run. A
// child goes through Reset instead, because its tree lives on and wants the memory back.
BindingProperty::~BindingProperty() {
  if (ownsContext_ && context_ != nullptr) {
    // The tree's nodes and texts live in its context and go with it at once;
    // only blobs hold memory of their own.
    if (context_->blobs_ != 0) DeleteBlobs();
    delete context_;
  } else {
    Reset();
  }
}

// Called only right before the context is deleted, so the context's blob count is not kept up to
// date here.
void BindingProperty::DeleteBlobs() {
  std::vector<BindingProperty*> pending{this};
  auto visit = [&pending](BindingProperty& node) {
    // Relies on Collection and Structure being the last kinds. Other leaves own nothing outside
    // the context and are not queued.
    if (node.kind_ == BindingPropertyKind::Blob || node.kind_ >= BindingPropertyKind::Collection) {
      pending.push_back(&node);
    }
  };
  while (!pending.empty()) {
    BindingProperty* node = pending.back();
    pending.pop_back();
    if (node->kind_ == BindingPropertyKind::Blob) {
      delete node->payload_.blob;
      node->payload_.u = 0;
      node->kind_ = BindingPropertyKind::Empty;
    } else if (node->kind_ == BindingPropertyKind::Collection) {
      for (BindingProperty& element : *node->payload_.elements) visit(element);
    } else if (node->kind_ == BindingPropertyKind::Structure) {
      for (auto& [name, member] : *node->payload_.members) visit(member);
    }
  }
}

// Frees the value and leaves it Empty, but keeps its context, so it can be set again within the
// same tree.
void BindingProperty::Reset() {
  switch (kind_) {
    case BindingPropertyKind::String:
      ReleaseString(payload_.str);
      break;
    case BindingPropertyKind::Blob:
      // The count has to follow each blob, since the destructor walks the tree for blobs only when
      // it is not 0.
      delete payload_.blob;
      --context_->blobs_;
      break;
    case BindingPropertyKind::Enum:
      context_->Arena().Deallocate(payload_.enumValue, sizeof(BindingEnumValue));
      break;
    case BindingPropertyKind::Collection:
    case BindingPropertyKind::Structure: {
      // Nested containers are detached onto a work list and freed one by one,
      // so the depth of the tree never reaches the stack.
      struct Detached {
        BindingPropertyKind kind;
        Payload payload;
      };
      std::vector<Detached> pending;
      // For a collection that holds a collection of numbers, the first pass queues the inner one
      // and frees the outer; the second resets the numbers, frees the inner one and stops.
      Detached current{kind_, payload_};
      BindingArena& arena = context_->Arena();
      auto detach = [&](BindingProperty& child) {
        if (child.kind_ == BindingPropertyKind::Collection ||
            child.kind_ == BindingPropertyKind::Structure) {
          // The payload is taken from the child, which becomes Empty, so the container's
          // destructor below finds nothing to free a second time.
          pending.push_back({child.kind_, child.payload_});
          child.kind_ = BindingPropertyKind::Empty;
          child.payload_.u = 0;
        } else {
          child.Reset();
        }
      };
      for (;;) {
        if (current.kind == BindingPropertyKind::Collection) {
          for (BindingProperty& element : *current.payload.elements) detach(element);
          current.payload.elements->~BindingElements();
          arena.Deallocate(current.payload.elements, sizeof(BindingElements));
        } else {
          // From here the keys may point to destroyed entries. The loop below and the map's
          // destructor do not read their texts, and no lookup may be added after this.
          for (auto& [name, member] : *current.payload.members) context_->Release(name);
          for (auto& [name, member] : *current.payload.members) detach(member);
          current.payload.members->~BindingMembers();
          arena.Deallocate(current.payload.members, sizeof(BindingMembers));
        }
        if (pending.empty()) break;
        current = pending.back();
        pending.pop_back();
      }
      break;
    }
    default:
      break;
  }
  payload_.u = 0;
  kind_ = BindingPropertyKind::Empty;
}

// Empties a root by dropping its whole context, which saves visiting the nodes. A child cannot do
// this, as the context belongs to its root, and is only reset.
void BindingProperty::Discard() {
  if (!ownsContext_ || context_ == nullptr) {
    Reset();
    return;
  }
  if (context_->blobs_ != 0) DeleteBlobs();
  delete context_;
  // The destructor would otherwise delete the context again. GetContext makes a new one when it is
  // next needed.
  context_ = nullptr;
  payload_.u = 0;
  kind_ = BindingPropertyKind::Empty;
}

// --- Strings and context ----------------------------------------------------

BindingContext* BindingProperty::GetContext() {
  // Made on first need, so a root that has held only bools or numbers has no context.
  if (context_ == nullptr) context_ = new BindingContext();
  return context_;
}

InternedString* BindingProperty::InternString(const char* text) {
  return InternString(UpToNul(text));
}

// Does not cut at a NUL; callers that want that do it first. The empty text needs no context.
InternedString* BindingProperty::InternString(std::string_view text) {
  if (text.empty()) return &gEmptyInterned;
  return GetContext()->Intern(text);
}

InternedString* BindingProperty::InternString(std::string&& text) {
  const size_t nul = text.find('\0');
  // Cut in place, so that the buffer itself can still be moved into the table.
  if (nul != std::string::npos) text.resize(nul);
  if (text.empty()) return &gEmptyInterned;
  return GetContext()->Intern(std::move(text));
}

// Must run on a value of the tree that interned the entry, since the entry lives in that tree's
// context.
void BindingProperty::ReleaseString(InternedString* entry) {
  if (entry == nullptr || entry == &gEmptyInterned || context_ == nullptr) return;
  context_->Release(entry);
}

// Takes over the reference that InternString has already counted; the old value must have been
// released before.
void BindingProperty::SetInterned(InternedString* entry) {
  payload_.str = entry;
  kind_ = BindingPropertyKind::String;
}

// --- Setters ----------------------------------------------------------------

BindingProperty& BindingProperty::operator=(bool value) {
  // Comes first in each of these setters, because Reset needs the old kind and payload to know
  // what to free.
  Reset();
  payload_.b = value;
  kind_ = BindingPropertyKind::Bool;
  return *this;
}

BindingProperty& BindingProperty::operator=(int64_t value) {
  Reset();
  payload_.i = value;
  kind_ = BindingPropertyKind::Signed;
  return *this;
}

BindingProperty& BindingProperty::operator=(uint64_t value) {
  Reset();
  payload_.u = value;
  kind_ = BindingPropertyKind::Unsigned;
  return *this;
}

BindingProperty& BindingProperty::operator=(double value) {
  Reset();
  payload_.d = value;
  kind_ = BindingPropertyKind::Float;
  return *this;
}

BindingProperty& BindingProperty::operator=(std::string_view text) {
  // Intern before releasing: the text may be this value's own.
  InternedString* entry = InternString(UpToNul(text));
  Reset();
  SetInterned(entry);
  return *this;
}

BindingProperty& BindingProperty::operator=(const std::string& text) {
  return *this = std::string_view(text);
}

BindingProperty& BindingProperty::operator=(const char* text) { return *this = UpToNul(text); }

BindingProperty& BindingProperty::operator=(std::string&& text) {
  InternedString* entry = InternString(std::move(text));
  Reset();
  SetInterned(entry);
  return *this;
}

// Unlike assignment this keeps the text whole: a, NUL, b is stored as three bytes, where = stores
// only a.
void BindingProperty::SetText(std::string_view text) {
  // Intern before releasing: the text may be this value's own.
  InternedString* entry = InternString(text);
  Reset();
  SetInterned(entry);
}

void BindingProperty::SetBlob(const std::vector<uint8_t>& bytes) {
  // Copied before Reset, because the bytes may be this value's own blob, obtained through AsBlob.
  auto* copy = new std::vector<uint8_t>(bytes);
  Reset();
  ++GetContext()->blobs_;
  payload_.blob = copy;
  kind_ = BindingPropertyKind::Blob;
}

void BindingProperty::SetBlob(std::vector<uint8_t>&& bytes) {
  // Taken over before Reset for the same reason: Reset would delete the source if it is this
  // value's own.
  auto* taken = new std::vector<uint8_t>(std::move(bytes));
  Reset();
  ++GetContext()->blobs_;
  payload_.blob = taken;
  kind_ = BindingPropertyKind::Blob;
}

// Keeps the address of the type and not a copy, so the type must outlive the value and all its
// copies.
void BindingProperty::SetEnum(int32_t value, const StaticType& type) {
  Reset();
  void* block = GetContext()->Arena().Allocate(sizeof(BindingEnumValue));
  payload_.enumValue = new (block) BindingEnumValue{value, &type};
  kind_ = BindingPropertyKind::Enum;
}

// An existing collection is kept with its elements; any other value is dropped. Callers that want
// an empty one call Reset first.
void BindingProperty::MakeCollection() {
  if (kind_ == BindingPropertyKind::Collection) return;
  Reset();
  BindingArena& arena = GetContext()->Arena();
  payload_.elements = new (arena.Allocate(sizeof(BindingElements))) BindingElements(&arena);
  kind_ = BindingPropertyKind::Collection;
}

// As with MakeCollection, existing members stay and a value of another kind is lost.
void BindingProperty::MakeStructure() {
  if (kind_ == BindingPropertyKind::Structure) return;
  Reset();
  BindingArena& arena = GetContext()->Arena();
  using Allocator = BindingMembers::allocator_type;
  payload_.members = new (arena.Allocate(sizeof(BindingMembers))) BindingMembers(Allocator(&arena));
  kind_ = BindingPropertyKind::Structure;
}

// --- Reads ------------------------------------------------------------------

bool BindingProperty::AsBool(bool def) const {
  // The As methods do not convert: a value set as int64_t gives the default through AsUInt64 and
  // AsDouble, even if it would fit.
  return kind_ == BindingPropertyKind::Bool ? payload_.b : def;
}

int64_t BindingProperty::AsInt64(int64_t def) const {
  return kind_ == BindingPropertyKind::Signed ? payload_.i : def;
}

uint64_t BindingProperty::AsUInt64(uint64_t def) const {
  return kind_ == BindingPropertyKind::Unsigned ? payload_.u : def;
}

double BindingProperty::AsDouble(double def) const {
  return kind_ == BindingPropertyKind::Float ? payload_.d : def;
}

// Returns a reference to the stored text or to def itself, so def has to live as long as the
// result is used.
const std::string& BindingProperty::AsString(const std::string& def) const {
  return kind_ == BindingPropertyKind::String ? payload_.str->text : def;
}

const std::vector<uint8_t>* BindingProperty::AsBlob(const std::vector<uint8_t>* def) const {
  return kind_ == BindingPropertyKind::Blob ? payload_.blob : def;
}

const BindingEnumValue* BindingProperty::AsEnum(const BindingEnumValue* def) const {
  return kind_ == BindingPropertyKind::Enum ? payload_.enumValue : def;
}

const InternedString* BindingProperty::AsInterned() const {
  return kind_ == BindingPropertyKind::String ? payload_.str : nullptr;
}

// Texts and blobs count bytes, containers count direct children, and the remaining kinds count as
// 1.
size_t BindingProperty::Size() const {
  switch (kind_) {
    case BindingPropertyKind::Empty:
      return 0;
    case BindingPropertyKind::String:
      return payload_.str->text.size();
    case BindingPropertyKind::Blob:
      return payload_.blob->size();
    case BindingPropertyKind::Collection:
      return payload_.elements->size();
    case BindingPropertyKind::Structure:
      return payload_.members->size();
    default:
      return 1;
  }
}

// --- Collections ------------------------------------------------------------

BindingProperty& BindingProperty::operator[](size_t index) {
  // Checked before MakeCollection, so an index that is too large does not destroy the present
  // value.
  if (index >= kMaxElements) ThrowTooLong();
  MakeCollection();
  BindingElements& elements = *payload_.elements;
  if (index < elements.size()) return elements[index];
  // With size 2, capacity 4 and index 9 this reserves 10 at once, then seven empty elements and
  // the wanted one follow. An index at or just past the end leaves growth to the doubling in
  // AppendChild, which keeps repeated appends cheap.
  if (index >= elements.capacity() && index - elements.size() > 1) elements.Reserve(index + 1);
  while (elements.size() < index) elements.AppendChild(context_);
  return elements.AppendChild(context_);
}

// On a collection of three this is index 3; on an Empty value it makes a collection and returns
// its first element.
BindingProperty& BindingProperty::Append() { return (*this)[Size()]; }

// Tells what the next Append would allocate for its array: 0 while there is room, and space for 8
// elements when 4 of 4 are used.
size_t BindingProperty::AppendGrowthBytes() const {
  if (kind_ != BindingPropertyKind::Collection) return 0;
  const BindingElements& elements = *payload_.elements;
  if (elements.size() < elements.capacity()) return 0;
  return elements.GrownCapacity() * sizeof(BindingProperty);
}

// Reading does not create anything: a wrong kind or index gives the shared empty value.
const BindingProperty& BindingProperty::GetElement(size_t index) const {
  if (kind_ != BindingPropertyKind::Collection || index >= payload_.elements->size()) {
    return EmptyValue();
  }
  return (*payload_.elements)[index];
}

void BindingProperty::Reserve(size_t count) {
  if (kind_ != BindingPropertyKind::Collection) return;
  if (count > kMaxElements) ThrowTooLong();
  payload_.elements->Reserve(count);
}

// The span points into the element array and is invalid once the collection grows or is reset.
std::span<BindingProperty> BindingProperty::Elements() {
  if (kind_ != BindingPropertyKind::Collection) return {};
  return {payload_.elements->begin(), payload_.elements->size()};
}

std::span<const BindingProperty> BindingProperty::Elements() const {
  if (kind_ != BindingPropertyKind::Collection) return {};
  return {payload_.elements->begin(), payload_.elements->size()};
}

// --- Structures -------------------------------------------------------------

BindingMembers::iterator BindingProperty::FindMember(std::string_view name) const {
  // The kind is not checked here; callers make sure it is a Structure, as payload_.members is
  // meaningless otherwise.
  return payload_.members->find(name);
}

// Finds or creates a member, turning any other kind of value into a structure first. A given
// movable is the string that name points into, and is used up only if the member is new.
BindingProperty& BindingProperty::MemberAt(std::string_view name, std::string* movable) {
  MakeStructure();
  BindingMembers& members = *payload_.members;
  // Serves both as the lookup and as the hint for inserting, so the map is searched once.
  auto it = members.lower_bound(name);
  if (it != members.end() && it->first->text == name) return it->second;
  // The reference gained here belongs to the map's key and is given back by RemoveMember or Reset.
  // After the move name may no longer be read.
  InternedString* key = movable != nullptr ? InternString(std::move(*movable)) : InternString(name);
  it = members.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple());
  // Ties the new member to this tree's context, where its texts and children have to be stored.
  it->second.BecomeChildOf(context_);
  return it->second;
}

BindingProperty& BindingProperty::operator[](const char* name) {
  return MemberAt(UpToNul(name), nullptr);
}

BindingProperty& BindingProperty::operator[](const std::string& name) {
  return MemberAt(UpToNul(std::string_view(name)), nullptr);
}

BindingProperty& BindingProperty::operator[](std::string&& name) {
  const std::string_view view = UpToNul(std::string_view(name));
  // Shortened here, so that the string and the view passed with it agree on the name.
  name.resize(view.size());
  return MemberAt(name, &name);
}

const BindingProperty& BindingProperty::GetMember(const char* name) const {
  if (kind_ != BindingPropertyKind::Structure) return EmptyValue();
  auto it = FindMember(UpToNul(name));
  return it != payload_.members->end() ? it->second : EmptyValue();
}

const BindingProperty& BindingProperty::GetMember(const std::string& name) const {
  // Going through c_str cuts the name at its first NUL, just as the writing operators do.
  return GetMember(name.c_str());
}

bool BindingProperty::HasMember(const char* name) const {
  return kind_ == BindingPropertyKind::Structure &&
         FindMember(UpToNul(name)) != payload_.members->end();
}

bool BindingProperty::HasMember(const std::string& name) const { return HasMember(name.c_str()); }

void BindingProperty::RemoveMember(const char* name) {
  if (kind_ != BindingPropertyKind::Structure) return;
  auto it = FindMember(UpToNul(name));
  if (it == payload_.members->end()) return;
  // The key is kept aside and released last, because the map node still points to its text until
  // erase is done.
  InternedString* key = it->first;
  it->second.Reset();
  payload_.members->erase(it);
  ReleaseString(key);
}

const BindingMembers* BindingProperty::Members() const {
  return kind_ == BindingPropertyKind::Structure ? payload_.members : nullptr;
}

BindingMembers* BindingProperty::Members() {
  return kind_ == BindingPropertyKind::Structure ? payload_.members : nullptr;
}

// --- Copy and move ----------------------------------------------------------

bool BindingProperty::Contains(const BindingProperty* node) const {
  // A value counts as containing itself. Each child is compared, but only containers are queued to
  // be searched further.
  std::vector<const BindingProperty*> pending{this};
  while (!pending.empty()) {
    const BindingProperty* current = pending.back();
    pending.pop_back();
    if (current == node) return true;
    if (current->kind_ == BindingPropertyKind::Collection) {
      for (const BindingProperty& element : *current->payload_.elements) {
        if (&element == node) return true;
        if (element.kind_ >= BindingPropertyKind::Collection) pending.push_back(&element);
      }
    } else if (current->kind_ == BindingPropertyKind::Structure) {
      for (const auto& [name, member] : *current->payload_.members) {
        if (&member == node) return true;
        if (member.kind_ >= BindingPropertyKind::Collection) pending.push_back(&member);
      }
    }
  }
  return false;
}

// Neither value may lie inside the other: the target is reset before the source is read, and the
// source's nodes could go with it.
void BindingProperty::AssignDisjoint(const BindingProperty& source) {
  struct Job {
    BindingProperty* target;
    const BindingProperty* source;
  };
  std::vector<Job> pending;
  // Copies one node; nested containers are queued rather than recursed into.
  auto copyNode = [&pending](BindingProperty& target, const BindingProperty& from) {
    switch (from.kind_) {
      case BindingPropertyKind::Empty:
        target.Reset();
        break;
      case BindingPropertyKind::Bool:
      case BindingPropertyKind::Signed:
      case BindingPropertyKind::Unsigned:
      case BindingPropertyKind::Float:
        target.Reset();
        target.payload_ = from.payload_;
        target.kind_ = from.kind_;
        break;
      case BindingPropertyKind::String:
        // Texts are interned anew, since an entry belongs to one context, and SetText keeps any
        // NUL in them.
        target.SetText(from.payload_.str->text);
        break;
      case BindingPropertyKind::Blob:
        target.SetBlob(*from.payload_.blob);
        break;
      case BindingPropertyKind::Enum:
        target.SetEnum(from.payload_.enumValue->value, *from.payload_.enumValue->type);
        break;
      case BindingPropertyKind::Collection: {
        // Needed although MakeCollection follows, because that keeps the elements of an existing
        // collection.
        target.Reset();
        target.MakeCollection();
        const BindingElements& elements = *from.payload_.elements;
        // The queue holds addresses of new elements. Without the full reserve a later AppendChild
        // could move the array and leave those addresses dangling.
        target.payload_.elements->Reserve(elements.size());
        for (const BindingProperty& element : elements) {
          pending.push_back({&target.payload_.elements->AppendChild(target.context_), &element});
        }
        break;
      }
      case BindingPropertyKind::Structure: {
        target.Reset();
        target.MakeStructure();
        BindingMembers& members = *target.payload_.members;
        BindingContext* context = target.context_;
        for (const auto& [name, member] : *from.payload_.members) {
          InternedString* key = name->text.empty() ? &gEmptyInterned : context->Intern(name->text);
          // The source is walked in key order, so each new key belongs at the end and the hint is
          // right.
          auto it = members.emplace_hint(members.end(), std::piecewise_construct,
                                         std::forward_as_tuple(key), std::forward_as_tuple());
          it->second.BecomeChildOf(context);
          pending.push_back({&it->second, &member});
        }
        break;
      }
    }
  };
  copyNode(*this, source);
  while (!pending.empty()) {
    // Copied out of the queue, because copyNode may push new jobs and move the queue's memory.
    Job job = pending.back();
    pending.pop_back();
    copyNode(*job.target, *job.source);
  }
}

void BindingProperty::Assign(const BindingProperty& source) {
  if (&source == this) return;
  // Values can lie inside each other only if they share a context, so the costly Contains walks
  // are skipped for separate trees.
  const bool sameTree = context_ != nullptr && source.context_ == context_;
  // In v = v["a"], for example, resetting v would free the member before it was copied.
  if (sameTree && (Contains(&source) || source.Contains(this))) {
    // One lies inside the other: copy through an independent tree.
    BindingProperty detached;
    detached.AssignDisjoint(source);
    AssignDisjoint(detached);
    return;
  }
  AssignDisjoint(source);
}

// Tries the cheap ways first: two roots swap their trees, values of one tree hand over the
// payload, and anything else is copied and the source emptied.
void BindingProperty::MoveFrom(BindingProperty& other) {
  if (&other == this) return;
  if (ownsContext_ && other.ownsContext_) {
    std::swap(payload_, other.payload_);
    std::swap(context_, other.context_);
    std::swap(kind_, other.kind_);
    // After the swap the other value holds this one's old tree and frees its contents here.
    other.Reset();
    return;
  }
  if (context_ != nullptr && other.context_ == context_ && !other.Contains(this)) {
    // Same tree: the payload's strings and children already belong to this
    // context, so it is handed over without copying.
    const Payload payload = other.payload_;
    const BindingPropertyKind kind = other.kind_;
    // Emptied before Reset, because other may be a descendant of this value. In v =
    // std::move(v["a"]) the member's payload is then out of the tree when the rest of v is freed,
    // and other is not touched afterwards.
    other.payload_.u = 0;
    other.kind_ = BindingPropertyKind::Empty;
    Reset();
    payload_ = payload;
    kind_ = kind;
    return;
  }
  // Payloads cannot cross between contexts, so a child of another tree is copied.
  Assign(other);
  other.Reset();
}

// --- Shared objects ---------------------------------------------------------

const BindingProperty& BindingProperty::EmptyValue() {
  // Made on first use and kept until the program ends, so references to it stay valid however long
  // a caller holds them.
  static const BindingProperty empty;
  return empty;
}

const std::string& BindingProperty::EmptyText() { return gEmptyText; }

const std::vector<uint8_t>& BindingProperty::EmptyBlob() { return gEmptyBlob; }

}  // namespace Kest

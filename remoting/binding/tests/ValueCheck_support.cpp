/*
 * Implements the tree comparison and the interning check that the value tests share. Both keep the
 * nodes still to visit on a vector used as a stack, so depth costs heap memory rather than call
 * stack. They hold pointers into the trees, which must not change during the walk. DeepEqual stops
 * at the first difference; CheckInterning first counts uses, then compares them with the table.
 */
#include "remoting/binding/tests/ValueCheck.h"

#include <map>
#include <utility>
#include <vector>

namespace Kest::test {

bool DeepEqual(const BindingProperty& a, const BindingProperty& b) {
  std::vector<std::pair<const BindingProperty*, const BindingProperty*>> pending{{&a, &b}};
  while (!pending.empty()) {
    // Copies the two pointers out of the pair, so they stay valid after pop_back.
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->GetKind() != y->GetKind()) return false;
    switch (x->GetKind()) {
      case BindingPropertyKind::Empty:
        break;
      case BindingPropertyKind::Bool:
        if (x->AsBool() != y->AsBool()) return false;
        break;
      case BindingPropertyKind::Signed:
        if (x->AsInt64() != y->AsInt64()) return false;
        break;
      case BindingPropertyKind::Unsigned:
        if (x->AsUInt64() != y->AsUInt64()) return false;
        break;
      case BindingPropertyKind::Float: {
        const double dx = x->AsDouble();
        const double dy = y->AsDouble();
        // NaN differs from itself, so two NaNs count as equal here; 0.0 and -0.0 are equal as
        // well.
        if (dx != dy && !(dx != dx && dy != dy)) return false;
        break;
      }
      case BindingPropertyKind::String:
        if (x->AsString() != y->AsString()) return false;
        break;
      case BindingPropertyKind::Blob:
        if (*x->AsBlob() != *y->AsBlob()) return false;
        break;
      case BindingPropertyKind::Enum:
        if (x->AsEnum()->value != y->AsEnum()->value ||
            x->AsEnum()->type->id != y->AsEnum()->type->id) {
          return false;
        }
        break;
      case BindingPropertyKind::Collection: {
        auto ex = x->Elements();
        auto ey = y->Elements();
        if (ex.size() != ey.size()) return false;
        for (size_t i = 0; i < ex.size(); ++i) pending.push_back({&ex[i], &ey[i]});
        break;
      }
      case BindingPropertyKind::Structure: {
        const BindingMembers& mx = *x->Members();
        const BindingMembers& my = *y->Members();
        if (mx.size() != my.size()) return false;
        // The sizes were compared above, so iy needs no end check of its own. Members are paired
        // by iteration order.
        for (auto ix = mx.begin(), iy = my.begin(); ix != mx.end(); ++ix, ++iy) {
          if (ix->first->text != iy->first->text) return false;
          pending.push_back({&ix->second, &iy->second});
        }
        break;
      }
    }
  }
  return true;
}

std::string CheckInterning(const BindingProperty& root) {
  std::map<const InternedString*, uint32_t> uses;
  std::vector<const BindingProperty*> pending{&root};
  while (!pending.empty()) {
    const BindingProperty* node = pending.back();
    pending.pop_back();
    if (const InternedString* entry = node->AsInterned()) {
      // Empty texts are left out of the count, so the table is expected to hold no entry for them.
      if (!entry->text.empty()) ++uses[entry];
    }
    for (const BindingProperty& element : node->Elements()) pending.push_back(&element);
    if (const BindingMembers* members = node->Members()) {
      for (const auto& [name, member] : *members) {
        if (!name->text.empty()) ++uses[name];
        pending.push_back(&member);
      }
    }
  }
  const BindingContext* context = root.PeekContext();
  const size_t held = context != nullptr ? context->Count() : 0;
  if (held != uses.size()) {
    return "table holds " + std::to_string(held) + " texts, tree uses " +
           std::to_string(uses.size());
  }
  // With equal sizes, finding each used entry in the table proves that it holds nothing else.
  // Without a context held is 0, so uses is empty here and context is not dereferenced.
  for (const auto& [entry, count] : uses) {
    if (context->Find(entry->text) != entry) return "'" + entry->text + "' is not in the table";
    if (entry->refCount != count) {
      return "'" + entry->text + "' counts " + std::to_string(entry->refCount) + ", used " +
             std::to_string(count);
    }
  }
  return "";
}

}  // namespace Kest::test

// Test helpers over value trees, linked into every test of this folder.
// Both walk iteratively, so they work on very deep trees.
#pragma once

#include <string>

#include "remoting/binding/BindingProperty.h"

namespace Kest::test {

// Kind, payload, element order and member names and values all equal.
bool DeepEqual(const BindingProperty& a, const BindingProperty& b);

// Checks the interning invariants of the tree rooted at root: every string
// value and member name is an entry of the root's context, each entry's count
// equals its uses, and the table holds nothing else. Returns "" or a fault.
std::string CheckInterning(const BindingProperty& root);

}  // namespace Kest::test

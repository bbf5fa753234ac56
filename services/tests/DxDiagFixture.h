// A diagnostic provider and video-controller query over a JSON tree, for
// the reader's tests. A container is {"name", "props", "children"}; a
// property is a text, or {"ui4": n}, {"i4": n}, {"bool": n}, {"ui8": n},
// {"utf16": [units]}, or {"fail": code} (the get fails with that code). A
// child with "repeat" is its parent again (an endless tree). A container may claim
// a "count" of children, be "null" (got as a null child) or fail its
// enumeration ("enumFail": code). "wmi" holds "controllers" (objects of the
// same property kinds), "fail" (the step that fails: "locator", "connect",
// "blanket", "query") and "emptyNext" (the one Next gives nothing).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/DiagProvider.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest::TestSupport {

struct DxDiagFixture : std::enable_shared_from_this<DxDiagFixture> {
  // Loads the tree; a parse failure fails the test that loads it.
  static std::shared_ptr<DxDiagFixture> Load(const std::string& json);
  static std::shared_ptr<DxDiagFixture> LoadFile(const std::string& path);

  std::unique_ptr<Platform::DiagProvider> MakeProvider();
  std::unique_ptr<Platform::VideoControllerSource> MakeVideoControllers();

  BindingProperty tree;
  // Every child container asked for, by the name or path asked with.
  std::vector<std::string> requests;
  int videoQueries = 0;
};

// The fixtures of services/tests/data/dxdiag/.
std::string DxDiagData(const std::string& name);

}  // namespace Kest::TestSupport

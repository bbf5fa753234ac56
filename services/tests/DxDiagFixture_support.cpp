/*
 * Serves a JSON tree as a diagnostic provider and a video-controller query, so a reader can run on
 * data a test writes itself. Load parses the text into the fixture's tree, and the objects from
 * MakeProvider and MakeVideoControllers share ownership of the fixture while they point straight
 * into that tree. The tree must therefore stay unchanged once such an object exists. Containers
 * and controller objects both get their values through PropertyOf. Child requests and queries are
 * logged on the fixture, so one log covers all objects made from it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/TextCodec.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "services/tests/DxDiagFixture.h"

namespace Kest::TestSupport {
namespace {

using Platform::DiagVariant;
using Platform::kDiagFail;
using Platform::kDiagInvalidArg;
using Platform::kDiagNotFound;
using Platform::kDiagOk;

// A JSON number as a signed 64-bit value (the reader keeps non-negative
// numbers unsigned).
int64_t Number(const BindingProperty& p) {
  return p.GetKind() == BindingPropertyKind::Unsigned ? int64_t(p.AsUInt64()) : p.AsInt64();
}

// A property of the tree as the provider gives it; false when absent.
uint32_t PropertyOf(const BindingProperty& props, std::u16string_view name, DiagVariant* value) {
  if (!props.IsStructure()) return kDiagNotFound;
  const BindingProperty& p = props.GetMember(WideToUtf8(name));
  if (p.IsEmpty()) return kDiagNotFound;
  if (p.IsString()) {
    *value = DiagVariant::Text(Utf8ToWide(p.AsString()));
    return kDiagOk;
  }
  // A bare JSON number is refused: the type has to be spelled out, because the readers under test
  // check it.
  if (!p.IsStructure()) return kDiagInvalidArg;
  // Looked at before the value kinds, so a failure wins over a value in the same object and leaves
  // *value untouched.
  if (!p.GetMember("fail").IsEmpty()) return uint32_t(p.GetMember("fail").AsUInt64());
  if (!p.GetMember("ui4").IsEmpty()) {
    *value = DiagVariant::UInt32(uint32_t(p.GetMember("ui4").AsUInt64()));
  } else if (!p.GetMember("i4").IsEmpty()) {
    *value = DiagVariant::Int32(int32_t(Number(p.GetMember("i4"))));
  } else if (!p.GetMember("bool").IsEmpty()) {
    *value = DiagVariant::Bool(Number(p.GetMember("bool")) != 0);
  } else if (!p.GetMember("ui8").IsEmpty()) {
    *value = DiagVariant::UInt64(p.GetMember("ui8").AsUInt64());
  } else if (!p.GetMember("utf16").IsEmpty()) {
    // Raw units let a test build broken UTF-16, such as a lone 55296 (0xD800), which UTF-8 text
    // cannot carry.
    std::u16string text;
    const BindingProperty& units = p.GetMember("utf16");
    for (size_t i = 0; i < units.Size(); ++i)
      text.push_back(char16_t(const_cast<BindingProperty&>(units)[i].AsUInt64()));
    *value = DiagVariant::Text(std::move(text));
  } else {
    return kDiagInvalidArg;
  }
  return kDiagOk;
}

class FixtureContainer : public Platform::DiagContainer {
 public:
  FixtureContainer(std::shared_ptr<DxDiagFixture> fixture, const BindingProperty* node)
      : fixture_(std::move(fixture)), node_(node) {}

  uint32_t GetNumberOfChildContainers(uint32_t* count) override {
    // The claim may exceed the real children. With a count of 100000 and one child, index 0 can be
    // enumerated and index 1 gives kDiagInvalidArg.
    const BindingProperty& claimed = node_->GetMember("count");
    *count = claimed.IsEmpty() ? uint32_t(Children().Size()) : uint32_t(claimed.AsUInt64());
    return kDiagOk;
  }
  uint32_t EnumChildContainerName(uint32_t index, std::u16string* name) override {
    const BindingProperty& fail = node_->GetMember("enumFail");
    if (!fail.IsEmpty()) return uint32_t(fail.AsUInt64());
    if (index >= Children().Size()) return kDiagInvalidArg;
    *name = Utf8ToWide(Child(index).GetMember("name").AsString());
    // A longer name is cut here but not in GetChildContainer, so the cut name no longer finds its
    // child.
    if (name->size() > 255) name->resize(255);
    return kDiagOk;
  }
  uint32_t GetChildContainer(std::u16string_view path,
                             std::shared_ptr<Platform::DiagContainer>* child) override {
    // Logged before the lookup, so failed requests show too; a dotted path is one entry.
    fixture_->requests.push_back(WideToUtf8(path));
    const BindingProperty* node = node_;
    // Walks one segment per dot. For "DxDiag_DirectSound.DxDiag_SoundDevices" (38 units) the first
    // dot is at 18 and start becomes 19; then no dot is left, dot becomes 38, start 39, and the
    // loop ends. An empty path still looks up one empty name.
    for (size_t start = 0; start <= path.size();) {
      const size_t dot = std::min(path.find(u'.', start), path.size());
      const std::string segment = WideToUtf8(path.substr(start, dot - start));
      const BindingProperty* found = nullptr;
      const BindingProperty& children = node->GetMember("children");
      for (size_t i = 0; i < children.Size() && found == nullptr; ++i) {
        const BindingProperty& candidate = const_cast<BindingProperty&>(children)[i];
        if (candidate.GetMember("name").AsString() == segment) found = &candidate;
      }
      if (found == nullptr) return kDiagNotFound;
      // A "repeat" child is its parent again: a tree without end.
      if (!found->GetMember("repeat").AsBool()) node = found;
      start = dot + 1;
    }
    // Success with an empty pointer, which a caller has to tell apart from a failed get.
    if (node->GetMember("null").AsBool()) {
      child->reset();
      return kDiagOk;
    }
    *child = std::make_shared<FixtureContainer>(fixture_, node);
    return kDiagOk;
  }
  uint32_t GetProp(std::u16string_view name, DiagVariant* value) override {
    return PropertyOf(node_->GetMember("props"), name, value);
  }

 private:
  const BindingProperty& Children() { return node_->GetMember("children"); }
  const BindingProperty& Child(size_t i) { return const_cast<BindingProperty&>(Children())[i]; }

  std::shared_ptr<DxDiagFixture> fixture_;
  const BindingProperty* node_;
};

class FixtureProvider : public Platform::DiagProvider {
 public:
  explicit FixtureProvider(std::shared_ptr<DxDiagFixture> fixture) : fixture_(std::move(fixture)) {}
  // The tests pass {}, so the defaults of DiagInitParams must meet these conditions.
  // GetRootContainer does not depend on this call.
  uint32_t Initialize(const Platform::DiagInitParams& params) override {
    return params.size == 16 && params.headerVersion == 111 && !params.allowWhqlChecks
               ? kDiagOk
               : kDiagInvalidArg;
  }
  uint32_t GetRootContainer(std::shared_ptr<Platform::DiagContainer>* root) override {
    *root = std::make_shared<FixtureContainer>(fixture_, &fixture_->tree);
    return kDiagOk;
  }

 private:
  std::shared_ptr<DxDiagFixture> fixture_;
};

class FixtureObject : public Platform::VideoControllerObject {
 public:
  explicit FixtureObject(const BindingProperty* object) : object_(object) {}
  uint32_t Get(std::u16string_view property, DiagVariant* value) override {
    return PropertyOf(*object_, property, value);
  }

 private:
  const BindingProperty* object_;
};

class FixtureVideoControllers : public Platform::VideoControllerSource {
 public:
  explicit FixtureVideoControllers(std::shared_ptr<DxDiagFixture> fixture)
      : fixture_(std::move(fixture)), wmi_(fixture_->tree.GetMember("wmi")) {}
  uint32_t CreateLocator() override { return Step("locator"); }
  uint32_t ConnectServer(std::u16string_view nameSpace) override {
    return nameSpace == u"ROOT\\CIMV2" ? Step("connect") : kDiagFail;
  }
  uint32_t SetProxyBlanket() override { return Step("blanket"); }
  uint32_t ExecQuery(std::u16string_view language, std::u16string_view query,
                     uint32_t flags) override {
    // Counted before the arguments are checked, so a refused query counts as well.
    ++fixture_->videoQueries;
    if (language != u"WQL" || query != u"SELECT * FROM Win32_VideoController" || flags != 0x30)
      return kDiagFail;
    return Step("query");
  }
  uint32_t Next(uint32_t timeoutMs, uint32_t count,
                std::vector<std::unique_ptr<Platform::VideoControllerObject>>* objects) override {
    objects->clear();
    // Takes precedence over "controllers". The wait is capped at 20 ms so that a long time-out
    // does not hold up the tests.
    if (wmi_.GetMember("emptyNext").AsBool()) {
      // Nothing arrives within the time-out.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 20)));
      // The high bit is clear, so this is no failure code; the caller has to notice the empty
      // list.
      return 0x00040004;  // WBEM_S_TIMEDOUT
    }
    const BindingProperty& controllers = wmi_.GetMember("controllers");
    // There is no cursor: each call starts again at the first controller and gives at most count
    // objects.
    for (size_t i = 0; i < controllers.Size() && objects->size() < count; ++i)
      objects->push_back(
          std::make_unique<FixtureObject>(&const_cast<BindingProperty&>(controllers)[i]));
    return kDiagOk;
  }

 private:
  uint32_t Step(const char* name) {
    return wmi_.GetMember("fail").AsString() == name ? kDiagFail : kDiagOk;
  }
  // Must stay declared before wmi_. Members are initialised in this order, and wmi_ is bound
  // through fixture_ because the constructor's parameter has been moved from by then.
  std::shared_ptr<DxDiagFixture> fixture_;
  const BindingProperty& wmi_;
};

}  // namespace

std::shared_ptr<DxDiagFixture> DxDiagFixture::Load(const std::string& json) {
  // Has to be owned by a shared_ptr, or shared_from_this in the two Make methods throws.
  auto fixture = std::make_shared<DxDiagFixture>();
  BindingResult parsed = ParseJson(json);
  // ASSERT_TRUE needs a void function, so this only records the failure and the fixture is still
  // returned.
  EXPECT_TRUE(parsed.Succeeded()) << parsed.GetErrorMessage();
  fixture->tree = parsed.value;
  return fixture;
}

std::shared_ptr<DxDiagFixture> DxDiagFixture::LoadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // A file that did not open has its fail bit set and is neither good nor at its end.
  EXPECT_TRUE(file.good() || file.eof()) << path;
  return Load(text.str());
}

std::unique_ptr<Platform::DiagProvider> DxDiagFixture::MakeProvider() {
  return std::make_unique<FixtureProvider>(
      shared_from_this());
}

std::unique_ptr<Platform::VideoControllerSource> DxDiagFixture::MakeVideoControllers() {
  return std::make_unique<FixtureVideoControllers>(
      shared_from_this());
}

std::string DxDiagData(const std::string& name) {
  return std::string(KEST_SOURCE_DIR) + "/services/tests/data/dxdiag/" + name;
}

}  // namespace Kest::TestSupport

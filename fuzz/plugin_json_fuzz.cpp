// A plugin file read through the plugin roots from memory: the untyped JSON
// loader and both typed forms (a structure holding a text map, and a map of
// such structures), plus a plugin name built from the same bytes. Nothing
// may crash; a typed load succeeds only when the untyped one does.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Module/kPluginManager/PluginFileSystem.h"
#include "Module/kPluginManager/PluginName.h"
#include "foundation/FileProvider.h"
#include "foundation/Logger.h"
#include "foundation/tests/LegacyArchiveProviderDouble.h"
#include "remoting/binding/Registry.h"

namespace Kest {
namespace {
struct FuzzPluginFile {
  std::string name;
  std::map<std::string, std::string> labels;
  std::vector<std::string> list;
};
}  // namespace

template <>
struct StaticTypeId<FuzzPluginFile> {
  static constexpr uint32_t kId = 0x7E57F0A1;
};

namespace {

struct Setup {
  Setup() : files("/none;/mem", std::nullopt) {
    SetMinimumLogLevel(kLogAlways + 1);  // the unknown-name lines are expected
    ClearFileProviders();
    RegisterFileProvider(&provider);
    SetFileSystemReady(true);
    registry.RegisterBuiltins();
    using T = FuzzPluginFile;
    registry.AddType(sizeof(T), "FuzzPluginFile", StaticType::Get<T>(), false)
        .AddMember("name", "", &T::name)
        .AddMember("labels", "", &T::labels)
        .AddMember("list", "", &T::list);
  }
  TestSupport::LegacyArchiveProviderDouble provider;
  Client::PluginFileSystem files;
  BindingRegistry registry;
};

}  // namespace
}  // namespace Kest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest;
  static Setup setup;
  const std::string bytes(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
  setup.provider.files["/mem\\f.json"] = bytes;
  setup.provider.calls.clear();
  const bool parsed = setup.files.OpenJsonFile("f.json").Succeeded();
  auto one = setup.files.LoadJsonFile<FuzzPluginFile>("f.json", setup.registry);
  auto many =
      setup.files.LoadJsonFile<std::map<std::string, FuzzPluginFile>>("f.json", setup.registry);
  if ((!one.IsFailure() || !many.IsFailure()) && !parsed) std::abort();
  const Client::PluginName name(bytes);
  if (name.fullName != bytes) std::abort();
  if (bytes.size() <= 7 && !name.shortName.empty()) std::abort();
  return 0;
}

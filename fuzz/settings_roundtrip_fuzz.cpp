// A JSON value stored through the settings store, as the data-store's POST
// stores it: the write is refused and leaves the tree and the file as they
// were, or the store holds the value at its path, the file holds the
// store's tree, and the file reads back into that tree as the file format
// keeps it (texts and integers exact, doubles with six decimals).
// The same write to a store whose file cannot be replaced is refused and
// undone. Then the locale setters, with the value's text (or the path) as
// the locale and the path as the region: each change is saved, or undone
// when the file cannot hold its text; the store that cannot save reports
// every change as not saved.
// The input is the JSON text; an input starting with "/" names the path on
// its first line ("/a/b\n" then the JSON), otherwise the path is
// "globals/fuzz". Each input starts from the same store and file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "kClient/api/DataStoreAppModule.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/SettingsTree.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/tests/ValueCheck.h"

namespace {

using namespace Kest;
using namespace Kest::Client;

// Small bounds, so refusals of both kinds are reached with short inputs.
constexpr size_t kValueBytes = 2048;
constexpr size_t kFileBytes = 8192;

constexpr const char* kSystemYaml =
    "default_region: NA\n"
    "region_data:\n"
    "  NA: {available_locales: [en_US], default_locale: en_US}\n";
constexpr const char* kInstallYaml = "install: {globals: {region: NA, locale: en_US}}\n";

// The node at path read-only, split as InstallSettings::SetValue splits it;
// null when a member is missing.
const BindingProperty* Find(const BindingProperty& tree, std::string_view path) {
  const BindingProperty* node = &tree;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string name(path.substr(start, slash == path.npos ? path.npos : slash - start));
    if (!node->HasMember(name)) return nullptr;
    node = &node->GetMember(name);
    if (slash == path.npos) return node;
    start = slash + 1;
  }
}

// A number read back as a double, whatever its kind; false for other kinds.
bool NumberOf(const BindingProperty& value, double& out) {
  switch (value.GetKind()) {
    case BindingPropertyKind::Signed: out = static_cast<double>(value.AsInt64()); return true;
    case BindingPropertyKind::Unsigned: out = static_cast<double>(value.AsUInt64()); return true;
    case BindingPropertyKind::Float: out = value.AsDouble(); return true;
    default: return false;
  }
}

// True when read is what the settings file keeps of stored: the same
// structure, member names, texts, booleans and integers, and each double as
// its six-decimal text reads back (a whole one as an integer).
bool KeptByTheFile(const BindingProperty& stored, const BindingProperty& read) {
  switch (stored.GetKind()) {
    case BindingPropertyKind::Signed:
      if (stored.AsInt64() >= 0) {
        return read.GetKind() == BindingPropertyKind::Unsigned &&
               read.AsUInt64() == static_cast<uint64_t>(stored.AsInt64());
      }
      return read.GetKind() == BindingPropertyKind::Signed && read.AsInt64() == stored.AsInt64();
    case BindingPropertyKind::Unsigned:
      return read.GetKind() == BindingPropertyKind::Unsigned &&
             read.AsUInt64() == stored.AsUInt64();
    case BindingPropertyKind::Float: {
      char text[352];
      std::snprintf(text, sizeof text, "%f", stored.AsDouble());
      double value = 0;
      return NumberOf(read, value) && value == std::strtod(text, nullptr);
    }
    case BindingPropertyKind::Collection: {
      if (!read.IsCollection() || read.Size() != stored.Size()) return false;
      for (size_t i = 0; i < stored.Size(); ++i) {
        if (!KeptByTheFile(stored.GetElement(i), read.GetElement(i))) return false;
      }
      return true;
    }
    case BindingPropertyKind::Structure: {
      const BindingMembers* members = read.Members();
      if (members == nullptr || members->size() != stored.Members()->size()) return false;
      auto at = members->begin();
      for (const auto& [name, value] : *stored.Members()) {
        if (at->first->text != name->text || !KeptByTheFile(value, at->second)) return false;
        ++at;
      }
      return true;
    }
    case BindingPropertyKind::Bool:
      return read.GetKind() == stored.GetKind() && read.AsBool() == stored.AsBool();
    case BindingPropertyKind::String:
      return read.IsString() && read.AsString() == stored.AsString();
    case BindingPropertyKind::Empty: return read.IsEmpty();
    default: return false;  // JSON makes no blobs or enumerations
  }
}

// A text as a value keeps it: up to its first NUL byte.
std::string Kept(const std::string& text) { return text.substr(0, text.find('\0')); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The scratch folder (in memory where /dev/shm exists: every accepted write
// syncs the file), the trees and the text every input starts from.
struct Ground {
  Ground() {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    pattern += "/settings-roundtrip-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    path = folder + "/settings.yaml";
    // A folder where the file should be: every replacement of it fails.
    lockedPath = folder + "/locked.yaml";
    std::filesystem::create_directory(lockedPath);
    system = ParseYaml(kSystemYaml).value;
    install = ParseYaml(kInstallYaml).value;
    MaybeType<Failure, std::string> written = SettingsFileText(install);
    if (written.IsFailure() || written.GetValue().empty()) std::abort();
    text = std::move(written.GetValue());
  }
  ~Ground() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
  std::string path;
  std::string lockedPath;
  BindingProperty system;
  BindingProperty install;
  std::string text;
};

// The file holds the store's tree, and reads back into it as the file
// format keeps it.
void CheckFile(const InstallSettings& settings, const std::string& path) {
  const std::string file = ReadFile(path);
  BindingProperty tree;
  tree["install"].Assign(settings.GetInstall());
  const MaybeType<Failure, std::string> written = SettingsFileText(tree);
  if (written.IsFailure() || file != written.GetValue()) std::abort();
  const BindingResult back = ParseYaml(file);
  if (!back.Succeeded() || !KeptByTheFile(tree, back.value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ground ground;
  std::string_view input(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
  std::string path = "globals/fuzz";
  if (!input.empty() && input[0] == '/') {
    const size_t end = input.find('\n');
    if (end == input.npos) return 0;
    path = input.substr(1, end - 1);
    input.remove_prefix(end + 1);
  }
  BindingResult parsed = ParseJson(input);
  if (!parsed.Succeeded()) return 0;
  // Deeper values the data-store refuses before they reach the settings.
  if (NestsPastTheReaders(path, parsed.value)) return 0;

  {
    std::ofstream out(ground.path, std::ios::binary | std::ios::trunc);
    out << ground.text;
  }
  InstallSettings settings(nullptr, ground.folder, ground.path, ground.system, ground.install,
                           nullptr);
  settings.SetWriteBounds(kValueBytes, kFileBytes);
  const BindingProperty before = settings.GetInstall();
  const Failure refused = settings.SetValue(path, parsed.value);
  const std::string file = ReadFile(ground.path);
  if (refused.HasMessage()) {
    if (file != ground.text) std::abort();
    if (!test::DeepEqual(settings.GetInstall(), before)) std::abort();
  } else {
    const BindingProperty* stored = Find(settings.GetInstall(), path);
    if (stored == nullptr || !test::DeepEqual(*stored, parsed.value)) std::abort();
    CheckFile(settings, ground.path);
  }

  InstallSettings locked(nullptr, ground.folder, ground.lockedPath, ground.system, ground.install,
                         nullptr);
  locked.SetWriteBounds(kValueBytes, kFileBytes);
  const BindingProperty lockedBefore = locked.GetInstall();
  const Failure lockedRefused = locked.SetValue(path, parsed.value);
  if (!lockedRefused.HasMessage()) std::abort();
  // What the first store took, this one refuses only for its file.
  if (!refused.HasMessage() && lockedRefused.code != 500) std::abort();
  if (!test::DeepEqual(locked.GetInstall(), lockedBefore)) std::abort();

  const std::string locale = parsed.value.IsString() ? parsed.value.AsString() : path;
  for (int setter = 0; setter < 2; ++setter) {
    const BindingProperty globals = settings.GetInstall().GetMember("globals");
    const std::string fileBefore = ReadFile(ground.path);
    const bool saved =
        setter == 0 ? settings.SetLocale(locale) : settings.SetRegionLocale(path, locale);
    const BindingProperty& now = settings.GetInstall().GetMember("globals");
    if (saved) {
      if (now.GetMember("locale").ToString() != Kept(NormaliseLocale(locale))) std::abort();
      if (setter == 1 && now.GetMember("region").ToString() != Kept(path)) std::abort();
      CheckFile(settings, ground.path);
    } else {
      // Only text the file cannot hold stops a save here; it is undone.
      if (!test::DeepEqual(now, globals) || ReadFile(ground.path) != fileBefore) std::abort();
    }
    if (setter == 0 ? locked.SetLocale(locale) : locked.SetRegionLocale(path, locale)) {
      std::abort();
    }
  }
  return 0;
}

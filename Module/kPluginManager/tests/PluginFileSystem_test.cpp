/*
 * Checks how PluginFileSystem turns its options into an ordered list of roots, finds and opens
 * files through that list, and reads JSON files either as untyped values or into registered types
 * and maps of them. PluginFilesOnDisk gives a test real files in a temporary directory, and
 * PluginJsonFiles adds a type registry to it. One test swaps the process-wide file providers for a
 * recording double and has to clear them again before the double is destroyed. The last tests call
 * the map converters directly, without a file.
 */
#include "Module/kPluginManager/PluginFileSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/FileProvider.h"
#include "foundation/tests/FilesTestSupport.h"
#include "foundation/tests/LegacyArchiveProviderDouble.h"
#include "remoting/binding/Registry.h"

namespace Kest {
namespace {
// Declared before the Client namespace opens because StaticTypeId is specialised for it in
// namespace Kest, and that specialisation must be visible before StaticType::Get is first used
// with this type.
struct JsonFileSample {
  std::string name;
  std::map<std::string, std::string> labels;
};
}  // namespace

template <>
struct StaticTypeId<JsonFileSample> {
  static constexpr uint32_t kId = 0x7E57C001;
};

namespace Client {
namespace {

using Strings = std::vector<std::string>;
using Kest::TestSupport::LegacyArchiveProviderDouble;
using Kest::TestSupport::TempDir;
using SampleMap = std::map<std::string, JsonFileSample>;

// The plugins path is split at ";" and empty segments are dropped; the data path follows, and
// "Plugins\" always comes last. Each root gets a final backslash unless it already has one. A
// forward slash does not count as one, so "/b/" becomes "/b/\".
TEST(PluginFileSystemTest, RootsFollowTheOptions) {
  struct Case {
    const char* name;
    std::optional<std::string> pluginsPath;
    std::optional<std::string> dataPath;
    Strings roots;
  } cases[] = {
      {"no options", std::nullopt, std::nullopt, {"Plugins\\"}},
      {"two paths and data", "/a;/b/", "/d", {"/a\\", "/b/\\", "/d\\", "Plugins\\"}},
      {"empty segments skipped", ";;/x;", "/d", {"/x\\", "/d\\", "Plugins\\"}},
      {"final backslash kept", "C:\\a\\", std::nullopt, {"C:\\a\\", "Plugins\\"}},
      {"empty options", "", "", {"Plugins\\"}},
      {"one backslash alone", "\\", std::nullopt, {"\\", "Plugins\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PluginFileSystem(c.pluginsPath, c.dataPath).Roots(), c.roots);
  }
}

TEST(PluginFileSystemTest, PlainPathSegments) {
  for (const char* plain : {"kpf-be-a", "a.b", "...", "kpf-fe-x y"}) {
    EXPECT_TRUE(IsPlainPathSegment(plain)) << plain;
  }
  // The last value is given with its length of 3. Without it the view would end at the NUL and
  // hold just "a", which is a plain segment.
  for (std::string_view other : {std::string_view(""), std::string_view("."),
                                 std::string_view(".."), std::string_view("a/b"),
                                 std::string_view("a\\b"), std::string_view("c:x"),
                                 std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsPlainPathSegment(other)) << other;
  }
}

TEST(PluginFileSystemTest, CandidatesAndAssetFolders) {
  const PluginFileSystem files("/a;/b", std::nullopt);
  // The file need not exist: there is one candidate per root, in root order.
  EXPECT_EQ(files.GetArchivePathCandidates("kpf-fe-x", "assets.wad"),
            (Strings{"/a\\kpf-fe-x\\assets.wad", "/b\\kpf-fe-x\\assets.wad",
                     "Plugins\\kpf-fe-x\\assets.wad"}));
  const auto order = PluginFileSystem::GetAssetFolderOrder("NA", "en_US");
  // The given region is used up before "global" is tried, and within each the given locale comes
  // before "default".
  EXPECT_EQ(order[0], (AssetFolder{"NA", "en_US"}));
  EXPECT_EQ(order[1], (AssetFolder{"NA", "default"}));
  EXPECT_EQ(order[2], (AssetFolder{"global", "en_US"}));
  EXPECT_EQ(order[3], (AssetFolder{"global", "default"}));
}

class PluginFilesOnDisk : public Client::TestSupport::DefaultProviderTest {
 protected:
  TempDir dir_;
};

TEST_F(PluginFilesOnDisk, AnEarlierRootHidesALaterOne) {
  dir_.Write("one/kpf-be-a/description.json", "first");
  dir_.Write("two/kpf-be-a/description.json", "second");
  dir_.Write("two/only-two.json", "x");
  const PluginFileSystem files(dir_ / "one" + ";" + dir_ / "two", std::nullopt);
  std::string found = "unchanged";
  ASSERT_TRUE(files.FindFile("kpf-be-a\\description.json", found));
  // The result is the root and the name joined with backslashes, as asked for, although the file
  // on disk lies under forward slashes.
  EXPECT_EQ(found, dir_ / "one" + "\\kpf-be-a\\description.json");
  const auto stream = files.OpenFile("kpf-be-a\\description.json");
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(stream->GetContents(), "first");
  ASSERT_TRUE(files.FindFile("only-two.json", found));
  EXPECT_EQ(found, dir_ / "two" + "\\only-two.json");
  // A search that finds nothing must leave the output string as it was.
  found = "unchanged";
  EXPECT_FALSE(files.FindFile("missing.json", found));
  EXPECT_EQ(found, "unchanged");
  EXPECT_EQ(files.OpenFile("missing.json"), nullptr);
}

TEST_F(PluginFilesOnDisk, ThePluginsRootResolvesAgainstTheCurrentDirectory) {
  dir_.Write("Plugins/plugin-manifest.json", "{}");
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const PluginFileSystem files(std::nullopt, std::nullopt);
  std::string found;
  // The working directory belongs to the whole process, so the result is kept in a variable and
  // the directory is restored before anything is checked.
  const bool present = files.FindFile("plugin-manifest.json", found);
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_TRUE(present);
  EXPECT_EQ(found, "Plugins\\plugin-manifest.json");
}

TEST(PluginFileSystemTest, EveryRootIsAskedInOrderThroughTheProviders) {
  LegacyArchiveProviderDouble provider;
  provider.files["/d\\x.json"] = "{}";
  // Leaves the double as the only provider, so that its call list holds every access.
  ClearFileProviders();
  RegisterFileProvider(&provider);
  SetFileSystemReady(true);
  const PluginFileSystem files("/a;/b", "/d");
  std::string found;
  EXPECT_TRUE(files.FindFile("x.json", found));
  // Both plugin paths miss before the data path hits. "Plugins\" is the fourth root but is not
  // asked, because the search ends at the first hit.
  EXPECT_EQ(provider.calls,
            (Strings{"Access /a\\x.json 0", "Access /b\\x.json 0", "Access /d\\x.json 0"}));
  // The double is a local object, so it must leave the provider list before the test returns.
  ClearFileProviders();
}

class PluginJsonFiles : public PluginFilesOnDisk {
 protected:
  void SetUp() override {
    PluginFilesOnDisk::SetUp();
    registry_.RegisterBuiltins();
    using T = JsonFileSample;
    // Members are matched by the names registered here, so these must equal the keys used in the
    // JSON texts below.
    registry_.AddType(sizeof(T), "JsonFileSample", StaticType::Get<T>(), false)
        .AddMember("name", "", &T::name)
        .AddMember("labels", "", &T::labels);
  }

  // Makes a new file system on each call with the temporary directory itself as first root, so
  // file names are relative to that directory.
  PluginFileSystem Files() const { return PluginFileSystem(dir_.path(), std::nullopt); }
  void Write(const std::string& name, const std::string& content) { dir_.Write(name, content); }

  BindingRegistry registry_;
};

TEST_F(PluginJsonFiles, TextAfterANulIsIgnored) {
  const char text[] = "{\"name\":\"a\",\"labels\":{\"k\":\"v\"}}\0{broken";
  // sizeof counts the terminating NUL, which the - 1 takes off again. The NUL inside the text and
  // the broken JSON behind it do reach the file.
  Write("a.json", std::string(text, sizeof text - 1));
  const BindingResult untyped = Files().OpenJsonFile("a.json");
  ASSERT_TRUE(untyped.Succeeded()) << untyped.GetErrorMessage();
  EXPECT_EQ(untyped.value.GetMember("name").AsString(), "a");
  auto typed = Files().LoadJsonFile<JsonFileSample>("a.json", registry_);
  ASSERT_FALSE(typed.IsFailure()) << typed.GetFailure().GetMessage();
  EXPECT_EQ(typed.GetValue().name, "a");
  EXPECT_EQ(typed.GetValue().labels, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST_F(PluginJsonFiles, FailuresOfEachLoader) {
  Write("bad.json", "{\"name\":");
  Write("array.json", "[1]");
  Write("labels-array.json", "{\"labels\":[\"x\"]}");
  Write("empty.json", "");
  // The explicit length of 3 keeps the leading NUL. Since reading stops there, the file behaves
  // like an empty one.
  Write("nul-first.json", std::string("\0{}", 3));
  struct Case {
    const char* file;
    // A null pointer means that the untyped read succeeds. An array or an empty file is acceptable
    // there, but the typed loaders need a structure and report a parse failure.
    const char* untyped;  // "" for the parser's own message
    const char* typed;
  } cases[] = {
      {"missing.json", "Could not open json file missing.json.", "Could not open json file"},
      {"bad.json", "", "Could not parse json file"},
      {"empty.json", nullptr, "Could not parse json file"},  // an empty value
      {"nul-first.json", nullptr, "Could not parse json file"},
      {"array.json", nullptr, "Could not parse json file"},
      {"labels-array.json", nullptr, "Could not parse json file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const BindingResult untyped = Files().OpenJsonFile(c.file);
    if (c.untyped == nullptr) {
      EXPECT_TRUE(untyped.Succeeded());
    } else {
      ASSERT_FALSE(untyped.Succeeded());
      if (*c.untyped != '\0') {
        EXPECT_EQ(untyped.GetErrorMessage(), c.untyped);
      } else {
        EXPECT_EQ(untyped.GetErrorMessage().find("Could not"), std::string::npos);
      }
    }
    auto typed = Files().LoadJsonFile<JsonFileSample>(c.file, registry_);
    ASSERT_TRUE(typed.IsFailure());
    EXPECT_STREQ(typed.GetFailure().GetMessage(), c.typed);
    // The same files are read as a map of samples. In labels-array.json the member "labels" then
    // stands for a whole sample, and its array fails for that reason.
    auto map = Files().LoadJsonFile<SampleMap>(c.file, registry_);
    ASSERT_TRUE(map.IsFailure());
    EXPECT_STREQ(map.GetFailure().GetMessage(), c.typed);
  }
}

// A file is read up to kMaxPluginJsonFileBytes; one byte more and it is not
// read, each loader saying so with the file and the bound.
TEST_F(PluginJsonFiles, AFilePastItsByteBoundIsRefused) {
  const std::string value = "{\"name\":\"a\"}";
  const size_t bound = static_cast<size_t>(kMaxPluginJsonFileBytes);
  // Spaces after a JSON value are allowed, so padding changes only the size. The value has 12
  // characters, and 8388596 spaces bring the file to exactly 8388608 bytes; past.json gets one
  // space more.
  Write("at.json", value + std::string(bound - value.size(), ' '));
  Write("past.json", value + std::string(bound + 1 - value.size(), ' '));
  const BindingResult at = Files().OpenJsonFile("at.json");
  ASSERT_TRUE(at.Succeeded()) << at.GetErrorMessage();
  EXPECT_EQ(at.value.GetMember("name").AsString(), "a");
  auto typedAt = Files().LoadJsonFile<JsonFileSample>("at.json", registry_);
  ASSERT_FALSE(typedAt.IsFailure()) << typedAt.GetFailure().GetMessage();

  const std::string refusal = "The json file past.json passes its bound of 8388608 bytes.";
  const BindingResult past = Files().OpenJsonFile("past.json");
  ASSERT_FALSE(past.Succeeded());
  EXPECT_EQ(past.GetErrorMessage(), refusal);
  auto typed = Files().LoadJsonFile<JsonFileSample>("past.json", registry_);
  ASSERT_TRUE(typed.IsFailure());
  EXPECT_EQ(typed.GetFailure().GetMessage(), refusal);
  auto map = Files().LoadJsonFile<SampleMap>("past.json", registry_);
  ASSERT_TRUE(map.IsFailure());
  EXPECT_EQ(map.GetFailure().GetMessage(), refusal);
}

TEST_F(PluginJsonFiles, MapFileKeepsNonNullMembers) {
  Write("all.json",
        "{\"kpf-be-b\":{\"name\":\"b\",\"labels\":{\"x\":null,\"y\":null}},\"kpf-be-a\":null,"
        "\"kpf-be-c\":{}}");
  auto loaded = Files().LoadJsonFile<SampleMap>("all.json", registry_);
  ASSERT_FALSE(loaded.IsFailure());
  const SampleMap& map = loaded.GetValue();
  // The null member is dropped, while the empty object of kpf-be-c is kept as a sample with
  // default members.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("kpf-be-b").name, "b");
  EXPECT_TRUE(map.at("kpf-be-b").labels.empty());  // all-null members
  EXPECT_EQ(map.count("kpf-be-c"), 1u);
}

TEST_F(PluginJsonFiles, MapConverterMessagesAndWriteBack) {
  BindingProperty array;
  array[0] = int64_t{1};
  // The stale entry shows that the target map is emptied even when the input is refused.
  std::map<std::string, std::string> labels{{"stale", "x"}};
  BindingResult status;
  ValueToNative(status, labels, array, kJsonFileValueName, nullptr, &registry_, 0);
  ASSERT_FALSE(status.Succeeded());
  EXPECT_EQ(status.GetErrorMessage(),
            "Couldn't assign value to '<value>' of type map because the input not a structure.");
  EXPECT_TRUE(labels.empty());

  // The first failing member stops (its key was entered first); what came
  // before stays.
  BindingProperty mixed;
  mixed["a"] = "text";
  mixed["b"] = int64_t{2};
  BindingResult second;
  ValueToNative(second, labels, mixed, "labels", nullptr, &registry_, 0);
  EXPECT_FALSE(second.Succeeded());
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"a", "text"}, {"b", ""}}));

  // An already failed result converts nothing.
  ValueToNative(second, labels, mixed, "labels", nullptr, &registry_, 0);
  // second still carries the failure of the call before. The map is emptied all the same, so "a"
  // and "b" are gone.
  EXPECT_TRUE(labels.empty());

  JsonFileSample sample{"s", {{"b", "2"}, {"a", "1"}}};
  BindingResult out;
  NativeToValue(out, sample, nullptr, &registry_);
  ASSERT_TRUE(out.Succeeded());
  EXPECT_EQ(out.value.GetMember("labels").Size(), 2u);
  EXPECT_EQ(out.value.GetMember("labels").GetMember("a").AsString(), "1");
  EXPECT_EQ(out.value.GetMember("labels").GetMember("b").AsString(), "2");
}

}  // namespace
}  // namespace Client
}  // namespace Kest

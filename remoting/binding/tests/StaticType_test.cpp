/*
 * Checks how native types are identified: one StaticType object per type, its id and printable
 * name, and fixed ids that must not collide. Expected ids are written as numbers, so a change in
 * how one is obtained shows here. Both uniqueness tests map an id to its first owner; the second
 * starts from kBindingStaticTypeIds and adds ids read from the source tree. The last tests cover
 * kind names and element types.
 */
#include "remoting/binding/StaticType.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Kest {
namespace {

TEST(StaticTypeTest, OneObjectPerTypeNamedByItsId) {
  const StaticType& type = StaticType::Get<int32_t>();
  EXPECT_EQ(&type, &StaticType::Get<int32_t>());
  EXPECT_EQ(type.id, 0x1C4DE261u);
  EXPECT_STREQ(type.name, "#1C4DE261");
  // Compares pointers, not text: without a fixed name, name points into the object's own idText
  // buffer.
  EXPECT_EQ(type.name, type.idText);
  EXPECT_STREQ(StaticType::Get<void>().name, "#1BE7EF8E");
  EXPECT_STREQ(StaticType::Get<std::vector<std::string>>().name, "#BFDBCD22");
}

TEST(StaticTypeTest, FirstUseFromManyThreadsMakesOneObject) {
  std::vector<const StaticType*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot of a vector that no longer grows, so no lock is needed; the
    // joins must come before the slots are read.
    threads.emplace_back([&seen, i] { seen[i] = &StaticType::Get<std::vector<double>>(); });
  }
  for (std::thread& t : threads) t.join();
  for (const StaticType* type : seen) EXPECT_EQ(type, seen[0]);
}

// The unnamed namespace closes after this declaration because a specialization of StaticTypeId
// must stand in a namespace that encloses the template.
struct NamedSample;
}  // namespace

template <>
struct StaticTypeId<NamedSample> {
  static constexpr uint32_t kId = 0x12345678;
  static constexpr const char* kName = "NamedSample";
};

namespace {

TEST(StaticTypeTest, FixedNameLeavesIdTextZero) {
  const StaticType& type = StaticType::Get<NamedSample>();
  EXPECT_STREQ(type.name, "NamedSample");
  // Compares by length so that all ten bytes must be zero: the room for '#', eight hex digits and
  // the terminator.
  EXPECT_EQ(std::string(type.idText, sizeof(type.idText)), std::string(10, '\0'));
  EXPECT_NE(std::string(StaticType::Name<NamedSample>()).find("NamedSample"), std::string::npos);
}

// Only the void identity may be shared; every other id names one type.
TEST(StaticTypeTest, IdsAreUnique) {
  std::map<uint32_t, std::string> owners;
  for (const StaticTypeIdEntry& entry : kBindingStaticTypeIds) {
    // On a clash emplace keeps the old entry, so it->second is the name that took the id first.
    auto [it, inserted] = owners.emplace(entry.id, entry.name);
    EXPECT_TRUE(inserted) << entry.name << " reuses the id of " << it->second;
  }
  EXPECT_EQ(owners.count(kVoidStaticTypeId), 1u);
}

// Types of tests, fuzz targets and benchmarks, and any type whose id is
// written where it is declared, must not take an id of the list either: the
// tree's sources are read for such ids.
TEST(StaticTypeTest, IdsWrittenOutsideTheListAreUniqueToo) {
  std::map<uint32_t, std::string> owners;
  for (const StaticTypeIdEntry& entry : kBindingStaticTypeIds) owners.emplace(entry.id, entry.name);
  size_t found = 0;
  const std::filesystem::path root = KEST_SOURCE_DIR;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with(".") || name == "build" || name == "node_modules")) {
      // Keeps the iterator from descending into this directory; continue alone would skip just the
      // entry itself.
      it.disable_recursion_pending();
      continue;
    }
    const std::string extension = it->path().extension().string();
    if (!it->is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    std::ifstream in(it->path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string owner = std::filesystem::relative(it->path(), root).string();
    for (const std::string_view marker : {"kId = 0x", "KEST_TEST_TYPE_ID("}) {
      for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const size_t hex = text.find("0x", at);
        // For the kId marker the "0x" lies inside the marker. For the macro it must come before
        // the closing parenthesis; otherwise the number found belongs to later text.
        if (hex == std::string::npos || (marker[0] != 'k' && text.find(')', at) < hex)) continue;
        // Ten characters are "0x" and up to eight digits, as in 0x12345678; stoul stops earlier at
        // the first character that is not a hex digit.
        const auto id = static_cast<uint32_t>(std::stoul(text.substr(hex, 10), nullptr, 16));
        auto [owned, inserted] = owners.emplace(id, owner);
        EXPECT_TRUE(inserted) << owner << " reuses the id of " << owned->second;
        ++found;
      }
    }
  }
  EXPECT_GT(found, 0u);  // the tree was read
}

TEST(StaticTypeTest, TypeKindNames) {
  struct Case {
    uint32_t kind;
    const char* name;
  };
  // Numbers without a name, here 0, 20 and the largest, must give an empty string; EXPECT_STREQ
  // would not accept null for it.
  const Case cases[] = {{0, ""},       {1, "bool"},   {6, "int32"},     {7, "uint32"},
                        {9, "uint64"}, {14, "blob"}, {18, "callback"}, {19, "map"},
                        {20, ""},      {0xFFFFFFFF, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_STREQ(BindingTypeKindName(static_cast<BindingTypeKind>(c.kind)), c.name);
  }
}

TEST(StaticTypeTest, ElementTypeOfContainers) {
  // A made-up address: the test only compares it, so nothing may read through it.
  const auto* description = reinterpret_cast<const TypeDescription*>(0x1000);
  const TypeIdentifier vectorOfStruct{BindingTypeKind::Vector, BindingTypeKind::Struct, description};
  // The element kind moves up to be the kind, None takes its place, and the description pointer is
  // carried over.
  EXPECT_EQ(vectorOfStruct.GetElementType(),
            (TypeIdentifier{BindingTypeKind::Struct, BindingTypeKind::None, description}));
  const TypeIdentifier vectorOfString{BindingTypeKind::Vector, BindingTypeKind::String, nullptr};
  EXPECT_EQ(vectorOfString.GetElementType(),
            (TypeIdentifier{BindingTypeKind::String, BindingTypeKind::None, nullptr}));
}

}  // namespace
}  // namespace Kest

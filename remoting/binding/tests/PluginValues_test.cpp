/*
 * Checks the packed records that carry values between a plugin and its host. PluginVariantToValue
 * reads a record into a BindingProperty, ValueToPluginVariant goes the other way, and the round
 * trip chains the two. The later tests are about ownership: borrowed payloads stay with the
 * caller, and owned ones go back through the free functions, which the owner classes run on
 * Release or destruction. A freed record is zeroed, which leaves a second release nothing to free.
 */
#include "remoting/binding/PluginValues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/Memory.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"

namespace Kest {

namespace {
enum class Shade : int32_t { Light = 1, Dark = 2 };
}  // namespace

template <>
struct StaticTypeId<Shade> {
  static constexpr uint32_t kId = 0x7E57A001;
};

namespace {

// Reads a packed field by value, so no reference binds to it.
template <typename T>
T Val(T value) {
  return value;
}

PluginVariant Scalar(uint32_t type, int64_t value) {
  PluginVariant v{};
  v.type = type;
  v.payload.signedValue = value;
  return v;
}

PluginVariant Borrowed(uint32_t type, const void* pointer, uint32_t count) {
  PluginVariant v{};
  v.type = type;
  v.payload.data.pointer = pointer;
  v.payload.data.count = count;
  return v;
}

// Strides are measured between real array elements. A variant is 4 bytes of type, 8 of pointer and
// 4 of count, so 16; a member is 8 for the name, 16 for the value and 1 for nameOwned, so 25.
// Ordinary alignment would pad both and shift the elements after the first.
TEST(PluginValuesTest, RecordsArePackedWithArraysAtFixedStrides) {
  PluginStructMember members[3]{};
  PluginVariant elements[3]{};
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&members[2]) - reinterpret_cast<uint8_t*>(members),
            2 * 25);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&elements[2]) - reinterpret_cast<uint8_t*>(elements),
            2 * 16);
  EXPECT_EQ(offsetof(PluginVariant, payload), 4u);
  EXPECT_EQ(offsetof(PluginStructMember, nameOwned), 24u);
  EXPECT_EQ(offsetof(PluginCall, methodText), 68u);
  EXPECT_EQ(offsetof(PluginResponse, bodySize), 70u);
}

// Codes 5 and 6 share a name, as do 7 and 8, so a name can't be mapped back to one code. Unknown
// codes give an empty string, not a null pointer.
TEST(PluginValuesTest, TypeNames) {
  const char* expected[] = {"",       "bool",   "signed", "unsigned",   "float",    "string",
                            "string", "blob",   "blob",   "collection", "structure"};
  for (uint32_t code = 0; code <= 10; ++code) {
    EXPECT_STREQ(PluginVariantTypeName(code), expected[code]) << code;
  }
  EXPECT_STREQ(PluginVariantTypeName(11), "");
  EXPECT_STREQ(PluginVariantTypeName(0xFFFFFFFF), "");
}

// Plugin values read by the host.
TEST(PluginValuesTest, PluginToHostCases) {
  static const char kShort[] = "abc";
  static const char kSame[] = "same";
  static const char kOther[] = "x";
  PluginStructMember repeated[2]{};
  repeated[0].name = kSame;
  repeated[0].value = Scalar(kPluginVariantSigned, 1);
  repeated[1].name = kSame;
  repeated[1].value = Scalar(kPluginVariantSigned, 2);
  PluginStructMember badMember[1]{};
  badMember[0].name = kOther;
  badMember[0].value = Scalar(11, 0);
  PluginVariant elements[2] = {Scalar(kPluginVariantUnsigned, 7), Scalar(kPluginVariantBool, 5)};

  struct Case {
    const char* name;
    PluginVariant in;
    bool ok;
    std::string json;  // expected value, written compactly
    std::string error;
  };
  // The type name in the last quotes is empty because codes past 10 have none. The nested case
  // expects the same text, so a failure inside a structure is reported under the outer name 'arg'.
  const std::string kBadType =
      "Couldn't assign value to 'arg' of type object because the input is of an "
      "incompatible type ''.";
  // The payloads show which fields count. Null ignores its 99. Borrowed text claims 1000 bytes but
  // sits in a 4-byte array, so the reader has to stop at the NUL; a blob has no terminator, so its
  // count of 2 takes just two bytes of "abc". In the collection, 5 tagged as bool reads as true.
  const Case cases[] = {
      {"null", Scalar(kPluginVariantNull, 99), true, "empty", ""},
      {"bool from any non-zero byte", Scalar(kPluginVariantBool, 0x40), true, "true", ""},
      {"signed", Scalar(kPluginVariantSigned, -5), true, "-5", ""},
      {"borrowed text read to its NUL", Borrowed(kPluginVariantBorrowedString, kShort, 1000),
       true, "abc", ""},
      {"blob takes count bytes", Borrowed(kPluginVariantBorrowedBlob, kShort, 2), true,
       "blob:2", ""},
      {"repeated member keeps the later value", Borrowed(kPluginVariantStructure, repeated, 2),
       true, "{same:2}", ""},
      {"collection", Borrowed(kPluginVariantCollection, elements, 2), true, "[7,true]", ""},
      {"code 11", Scalar(11, 0), false, "", kBadType},
      {"all-ones code", Scalar(0xFFFFFFFF, 0), false, "", kBadType},
      {"nested bad code", Borrowed(kPluginVariantStructure, badMember, 1), false, "", kBadType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginValueResultOwner error;
    BindingProperty out;
    // Starts from a non-empty value, so the null case passes only if the conversion really
    // overwrites the target.
    out = "previous";
    ASSERT_EQ(PluginVariantToValue(error.Get(), out, c.in, "arg"), c.ok);
    EXPECT_EQ(std::string(error.ErrorText()), c.error);
    if (!c.ok) continue;
    std::string got;
    switch (out.GetKind()) {
      case BindingPropertyKind::Empty: got = "empty"; break;
      case BindingPropertyKind::Bool: got = out.AsBool() ? "true" : "false"; break;
      case BindingPropertyKind::Signed: got = std::to_string(out.AsInt64()); break;
      case BindingPropertyKind::String: got = out.AsString(); break;
      case BindingPropertyKind::Blob: got = "blob:" + std::to_string(out.AsBlob()->size()); break;
      case BindingPropertyKind::Structure:
        got = "{same:" + std::to_string(out.GetMember("same").AsInt64()) + "}";
        EXPECT_EQ(out.Size(), 1u);
        break;
      case BindingPropertyKind::Collection:
        got = "[" + std::to_string(out.GetElement(0).AsUInt64()) + "," +
              (out.GetElement(1).AsBool() ? "true" : "false") + "]";
        break;
      default: got = "other"; break;
    }
    EXPECT_EQ(got, c.json);
  }
}

class PluginValuesRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.RegisterBuiltins();
    // Dark is the sole enumerator given a name. Light, value 1, stays unnamed and serves as the
    // case that falls back to a number.
    registry_.AddType(4, "Shade", StaticType::Get<Shade>(), true).AddEnumValue("Dark", 2);
  }
  BindingRegistry registry_;
};

// A name is sent when the registry can supply one, otherwise the number goes out as a signed
// 64-bit value. Sign extension matters there: -3 carried as an unsigned 32-bit number would arrive
// as 4294967293.
TEST_F(PluginValuesRegistryTest, EnumsCrossAsNamesOrSignedNumbers) {
  struct Case {
    const char* name;
    int32_t value;
    bool withRegistry;
    uint32_t type;
    std::string text;
    int64_t number;
  };
  const Case cases[] = {
      {"named", 2, true, kPluginVariantString, "Dark", 0},
      {"no name for the value", 1, true, kPluginVariantSigned, "", 1},
      {"negative keeps its sign", -3, true, kPluginVariantSigned, "", -3},
      {"no registry", 2, false, kPluginVariantSigned, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    value.SetEnum(c.value, StaticType::Get<Shade>());
    PluginVariantOwner out;
    ASSERT_TRUE(ValueToPluginVariant(out.Get(), value, c.withRegistry ? &registry_ : nullptr));
    ASSERT_EQ(Val(out.Get().type), Val(c.type));
    if (c.type == kPluginVariantString) {
      EXPECT_STREQ(static_cast<const char*>(out.Get().payload.data.pointer), c.text.c_str());
      EXPECT_EQ(Val(out.Get().payload.data.count), c.text.size());
    } else {
      EXPECT_EQ(Val(out.Get().payload.signedValue), c.number);
    }
  }
}

TEST_F(PluginValuesRegistryTest, NestedValuesRoundTrip) {
  BindingProperty value;
  value["name"] = "kest";
  value["list"][static_cast<size_t>(0)] = int64_t{-1};
  value["list"][static_cast<size_t>(1)] = 2.5;
  value["list"][static_cast<size_t>(2)]["deep"] = true;
  value["bytes"].SetBlob(std::vector<uint8_t>{0, 1, 2});
  // Indexing a missing name is enough to create the member, with an empty value. It is one of the
  // 5 counted below.
  value["none"];
  value["big"] = uint64_t{0xFFFFFFFFFFFFFFFF};

  PluginVariantOwner variant;
  ASSERT_TRUE(ValueToPluginVariant(variant.Get(), value, &registry_));
  ASSERT_EQ(Val(variant.Get().type), kPluginVariantStructure);
  ASSERT_EQ(Val(variant.Get().payload.data.count), 5u);
  const auto* members = static_cast<const PluginStructMember*>(variant.Get().payload.data.pointer);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(Val(members[i].nameOwned), 1);

  PluginValueResultOwner error;
  BindingProperty back;
  ASSERT_TRUE(PluginVariantToValue(error.Get(), back, variant.Get(), "<result>"));
  EXPECT_EQ(back.GetMember("name").AsString(), "kest");
  EXPECT_EQ(back.GetMember("list").GetElement(0).AsInt64(), -1);
  EXPECT_EQ(back.GetMember("list").GetElement(1).AsDouble(), 2.5);
  EXPECT_TRUE(back.GetMember("list").GetElement(2).GetMember("deep").AsBool());
  EXPECT_EQ(*back.GetMember("bytes").AsBlob(), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_TRUE(back.HasMember("none"));
  EXPECT_TRUE(back.GetMember("none").IsEmpty());
  EXPECT_EQ(back.GetMember("big").AsUInt64(), 0xFFFFFFFFFFFFFFFFu);
}

// Both payloads are local arrays that didn't come from the allocator, so passing them to it would
// be invalid. Freeing just clears the record. v is a copy because the elements of a braced list
// are const.
TEST(PluginValuesTest, FreeLeavesBorrowedPayloadsAndZeroes) {
  char text[] = "borrowed";
  uint8_t bytes[] = {1, 2, 3};
  for (PluginVariant v : {Borrowed(kPluginVariantBorrowedString, text, 8),
                          Borrowed(kPluginVariantBorrowedBlob, bytes, 3)}) {
    FreePluginVariant(&v);
    EXPECT_EQ(Val(v.type), 0u);
    EXPECT_EQ(Val(v.payload.data.pointer), nullptr);
    EXPECT_EQ(Val(v.payload.data.count), 0u);
  }
  EXPECT_STREQ(text, "borrowed");
  EXPECT_EQ(bytes[2], 3);
}

TEST(PluginValuesTest, OwnedValuesAreFreedThroughTheCountingAllocator) {
  InitializeAllocator();
  PluginVariant v{};
  SetPluginVariantString(&v, "hello");
  EXPECT_EQ(Val(v.type), kPluginVariantString);
  EXPECT_EQ(Val(v.payload.data.count), 5u);
  // The bytes are 0 and 1, so a length found by searching for a NUL would be 0; the count of 2
  // shows that the given length is used.
  SetPluginVariantBlob(&v, "\0\1", 2);
  EXPECT_EQ(Val(v.type), kPluginVariantBlob);
  EXPECT_EQ(Val(v.payload.data.count), 2u);
  FreePluginVariant(&v);
  EXPECT_EQ(Val(v.type), 0u);
}

// contentType points at static storage while the body, the header array and both header strings
// are allocated. FreePluginResponse has to tell them apart, because freeing the static text would
// be invalid.
TEST(PluginValuesTest, ResponseFreeSkipsStaticEmptyContentType) {
  static const char kEmpty[] = "";
  PluginResponse response{};
  SetPluginVariantString(&response.body, "x");
  response.contentType = kEmpty;
  response.headerCount = 1;
  response.headers = static_cast<PluginHeader*>(AllocateZeroed(1, sizeof(PluginHeader)));
  response.headers[0].name = DuplicateString("a");
  response.headers[0].value = DuplicateString("b");
  response.release = &FreePluginResponse;
  FreePluginResponse(&response);
  PluginResponse zero{};
  EXPECT_EQ(std::memcmp(&response, &zero, sizeof(zero)), 0);

  // The zeroed record can be used again. Setting an error stores an owned text and installs
  // FreePluginResponse, so the record can be released through its own pointer.
  PluginResponseSetError(&response, "broken");
  EXPECT_STREQ(Val(response.errorText), "broken");
  EXPECT_EQ(Val(response.errorOwned), 1);
  EXPECT_EQ(Val(response.release), &FreePluginResponse);
  response.release(&response);
  EXPECT_EQ(Val(response.errorText), nullptr);
}

// By the second call the record holds both an earlier text and an owned string. Setting the text
// replaces the one and clears the other back to type 0.
TEST(PluginValuesTest, SetTextReplacesAnEarlierError) {
  PluginValueResultOwner result;
  PluginVariantSetText(&result.Get(), "first");
  SetPluginVariantString(&result.Get().value, "value");
  PluginVariantSetText(&result.Get(), "second");
  EXPECT_EQ(result.ErrorText(), "second");
  EXPECT_EQ(Val(result.Get().value.type), 0u);
}

// A plugin's own release function, counting its calls.
int g_releaseCalls = 0;
// Ends in FreePluginResponse, which zeroes the record and the release pointer with it. That is why
// an owner finds no function to call the second time.
void CountingRelease(PluginResponse* response) {
  ++g_releaseCalls;
  FreePluginResponse(response);
}

TEST(PluginValuesTest, ResponseOwnerCallsTheRecordsOwnReleaseOnce) {
  g_releaseCalls = 0;
  PluginResponse zero{};
  {
    PluginResponseOwner owner;
    SetPluginVariantString(&owner.Get().body, "answer");
    owner.Get().release = &CountingRelease;
    owner.Release();
    EXPECT_EQ(g_releaseCalls, 1);
    EXPECT_EQ(std::memcmp(&owner.Get(), &zero, sizeof(zero)), 0);
  }
  EXPECT_EQ(g_releaseCalls, 1);  // the destructor finds nothing more to do

  {
    PluginResponseOwner noRelease;  // nothing set: zeroed, nothing called
    noRelease.Get().httpStatus = 204;
  }
  PluginVariant kept{};
  {
    PluginResponseOwner handedOn;
    SetPluginVariantString(&handedOn.Get().body, "moved");
    handedOn.Get().release = &CountingRelease;
    // Copies the record, not the text, so kept and handedOn point at the same allocation. After
    // SetOwned(false), Release zeroes the record without calling its release function: the count
    // stays at 1 and kept is left to free the text.
    kept = handedOn.Get().body;
    handedOn.SetOwned(false);
    handedOn.Release();
    EXPECT_EQ(std::memcmp(&handedOn.Get(), &zero, sizeof(zero)), 0);
  }
  EXPECT_EQ(g_releaseCalls, 1);
  FreePluginVariant(&kept);
}

TEST(PluginValuesTest, NamedValueListOwnerFreesEachValueOnce) {
  PluginNamedValue zero{};
  {
    PluginNamedValueListOwner list;
    list.Get().resize(3);
    list.Get()[0].name = "text";
    SetPluginVariantString(&list.Get()[0].value, "owned");
    list.Get()[1].name = nullptr;  // positional
    ASSERT_TRUE(ValueToPluginVariant(list.Get()[1].value, [] {
      BindingProperty nested;
      nested["a"][0] = int64_t{1};
      return nested;
    }(), nullptr));
    list.Get()[2].value = Scalar(kPluginVariantSigned, -3);
    // Release zeroes the elements but keeps the list at 3 entries. The destructor then goes over
    // records of type 0 and has nothing to free.
    list.Release();
    ASSERT_EQ(list.Get().size(), 3u);
    for (const PluginNamedValue& named : list.Get()) {
      EXPECT_EQ(std::memcmp(&named, &zero, sizeof(zero)), 0);
    }
  }  // the destructor frees nothing twice (ASan)
  PluginVariant kept{};
  {
    PluginNamedValueListOwner borrowed;
    borrowed.Get().resize(1);
    SetPluginVariantString(&borrowed.Get()[0].value, "still mine");
    kept = borrowed.Get()[0].value;
    // Release isn't called here, so this covers the destructor: without ownership it leaves the
    // string alone, and kept can still read it afterwards.
    borrowed.SetOwned(false);
  }
  EXPECT_STREQ(static_cast<const char*>(Val(kept.payload.data.pointer)), "still mine");
  FreePluginVariant(&kept);
}

}  // namespace
}  // namespace Kest

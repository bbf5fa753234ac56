/*
 * Checks the value tree that the JSON, YAML and MessagePack readers fill and the writers read. A
 * root owns a context holding one counted entry per distinct text or member name, and the values
 * below it borrow that context, so copies, moves, overwrites and removals must keep counts and
 * tree in step. Many tests therefore change a tree and then expect CheckInterning to return an
 * empty string, while DeepEqual compares trees that have separate contexts. The later tests
 * compare the heap before and after a discard to see that blobs are freed and that TreeBytes is
 * close to the truth.
 */
#include "remoting/binding/BindingProperty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/binding/tests/ValueCheck.h"

namespace Kest {
namespace {

using test::CheckInterning;
using test::DeepEqual;

// Members() is null for a value that is not a structure, which gives an empty list here. The names
// are copied out, so the list stays usable after the tree changes.
std::vector<std::string> MemberNames(const BindingProperty& value) {
  std::vector<std::string> names;
  if (const BindingMembers* members = value.Members()) {
    for (const auto& [name, member] : *members) names.push_back(name->text);
  }
  return names;
}

// A sample tree with every kind, strings repeated across records.
BindingProperty SampleTree() {
  BindingProperty root;
  root["flag"] = true;
  root["count"] = int64_t{-3};
  root["size"] = uint64_t{7};
  root["ratio"] = 0.25;
  root["title"] = "hello";
  root["bytes"].SetBlob(std::vector<uint8_t>{1, 2, 3});
  root["mode"].SetEnum(2, StaticType::Get<int32_t>());
  for (int i = 0; i < 3; ++i) {
    // The first Append turns the new, empty member into a collection. The three records then share
    // the entries for "name" and "index", and their "hello" is the same entry that title uses.
    BindingProperty& record = root["records"].Append();
    record["name"] = "hello";
    record["index"] = i;
  }
  return root;
}

TEST(BindingPropertyTest, ElementAccessGrowsCollection) {
  BindingProperty value;
  // Writing index 3 of an empty value makes a collection of four, with elements 0 to 2 left empty.
  value[3] = 9;
  ASSERT_TRUE(value.IsCollection());
  EXPECT_EQ(value.Size(), 4u);
  EXPECT_TRUE(value.GetElement(0).IsEmpty());
  EXPECT_EQ(value.GetElement(3).AsInt64(), 9);
  // Reading past the end gives an empty value and does not grow the collection, unlike the
  // subscript above.
  EXPECT_TRUE(value.GetElement(4).IsEmpty());

  BindingProperty appended;
  appended.Append() = "x";
  EXPECT_EQ(appended.Size(), 1u);
  EXPECT_EQ(appended.GetElement(0).AsString(), "x");
}

TEST(BindingPropertyTest, MutatingAccessReplacesOtherKinds) {
  BindingProperty value;
  value[1] = "gone";
  // The bare subscript is the change under test: it drops both elements, makes the value a
  // structure and adds an empty member. The text "gone" has to leave the table with its element.
  value["a"];
  ASSERT_TRUE(value.IsStructure());
  EXPECT_EQ(MemberNames(value), std::vector<std::string>{"a"});
  EXPECT_TRUE(value.GetMember("a").IsEmpty());
  EXPECT_EQ(CheckInterning(value), "");

  value[0] = 1;
  EXPECT_TRUE(value.IsCollection());
  EXPECT_EQ(value.Size(), 1u);
  EXPECT_EQ(CheckInterning(value), "");
}

TEST(BindingPropertyTest, MembersIterateInByteOrder) {
  BindingProperty value;
  value["b"] = 1;
  value["a"] = 2;
  value["B"] = 3;
  value["ab"] = 4;
  value["\xC3\xA9"] = 5;
  // Order is by unsigned byte: "B" is 0x42 and "a" is 0x61, a prefix comes before the longer name,
  // and 0xC3 follows the ASCII names. Comparing signed chars would put the last name first.
  EXPECT_EQ(MemberNames(value), (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(BindingPropertyTest, NamesStopAtFirstNul) {
  BindingProperty value;
  // The length 8 is spelled out because a plain literal would already end at the NUL while the
  // std::string is built, and the tree would never see the tail.
  value[std::string("key\0tail", 8)] = 1;
  EXPECT_EQ(MemberNames(value), std::vector<std::string>{"key"});
  // Lookup cuts its name in the same way, so a different tail after the NUL still finds "key".
  EXPECT_TRUE(value.HasMember(std::string("key\0other", 9)));
  value = std::string("text\0rest", 9);
  EXPECT_EQ(value.AsString(), "text");
}

TEST(BindingPropertyTest, SetTextKeepsNulAndCopiesKeepIt) {
  const std::string text("a.txt\0/../b", 11);
  BindingProperty value;
  value.SetText(text);
  EXPECT_EQ(value.AsString(), text);
  BindingProperty elsewhere;
  elsewhere.MakeCollection();
  // Assign crosses into another tree, so the text is entered in a second context. It has to go by
  // its length of 11, not up to the NUL.
  elsewhere.Append().Assign(value);
  EXPECT_EQ(elsewhere[size_t{0}].AsString(), text);
  const BindingProperty copy(value);
  EXPECT_EQ(copy.AsString(), text);
  BindingProperty cut;
  cut = text;
  EXPECT_EQ(cut.AsString(), "a.txt") << "an assigned text still ends at its NUL";
}

TEST(BindingPropertyTest, ReadOnlyLookupsNeverChangeTheValue) {
  BindingProperty value;
  value = "text";
  EXPECT_TRUE(value.GetMember("a").IsEmpty());
  EXPECT_FALSE(value.HasMember("a"));
  EXPECT_TRUE(value.GetElement(0).IsEmpty());
  EXPECT_EQ(value.AsString(), "text");
  // A read of the wrong kind returns the caller's fallback, or null for blobs and enums, and does
  // not try to convert the text.
  EXPECT_EQ(value.AsInt64(5), 5);
  EXPECT_EQ(value.AsBlob(nullptr), nullptr);
  EXPECT_EQ(value.AsEnum(), nullptr);
  EXPECT_TRUE(BindingProperty::EmptyValue().IsEmpty());
}

TEST(BindingPropertyTest, TypedReadsMatchOnlyTheirKind) {
  BindingProperty value;
  value = true;
  EXPECT_TRUE(value.AsBool());
  EXPECT_EQ(value.AsInt64(-1), -1);
  value = int64_t{-5};
  EXPECT_EQ(value.AsInt64(), -5);
  // The fallback 9 comes back rather than -5 wrapped around to a huge unsigned number.
  EXPECT_EQ(value.AsUInt64(9), 9u);
  // 2^63 is one more than int64_t can hold, so this value survives only if the unsigned kind is
  // kept apart from the signed one.
  value = uint64_t{1} << 63;
  EXPECT_EQ(value.AsUInt64(), uint64_t{1} << 63);
  EXPECT_EQ(value.AsDouble(1.5), 1.5);
  value = 2.5;
  EXPECT_EQ(value.AsDouble(), 2.5);
  EXPECT_FALSE(value.AsBool(false));
  // Narrow integers are stored under one of the two integer kinds, chosen by the signedness of
  // their C++ type.
  value = uint16_t{7};
  EXPECT_EQ(value.GetKind(), BindingPropertyKind::Unsigned);
  value = int8_t{-7};
  EXPECT_EQ(value.GetKind(), BindingPropertyKind::Signed);
  value.SetEnum(4, StaticType::Get<uint32_t>());
  ASSERT_NE(value.AsEnum(), nullptr);
  EXPECT_EQ(value.AsEnum()->value, 4);
  EXPECT_EQ(value.AsEnum()->type, &StaticType::Get<uint32_t>());
}

// A scalar counts as 1 even when it is false or zero, text and blobs count their bytes, and
// containers count their direct children.
TEST(BindingPropertyTest, SizeByKind) {
  struct Case {
    const char* name;
    BindingProperty value;
    size_t size;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", BindingProperty(), 0});
  cases.push_back({"bool", BindingProperty(), 1});
  cases.back().value = false;
  cases.push_back({"float", BindingProperty(), 1});
  cases.back().value = 0.0;
  cases.push_back({"empty text", BindingProperty(), 0});
  cases.back().value = "";
  cases.push_back({"text", BindingProperty(), 3});
  cases.back().value = "abc";
  cases.push_back({"blob", BindingProperty(), 2});
  cases.back().value.SetBlob(std::vector<uint8_t>{0, 0});
  cases.push_back({"enum", BindingProperty(), 1});
  cases.back().value.SetEnum(0, StaticType::Get<int32_t>());
  cases.push_back({"collection", BindingProperty(), 5});
  // Touching index 4 is enough to create five empty elements.
  cases.back().value[4];
  cases.push_back({"structure", BindingProperty(), 2});
  cases.back().value["x"];
  cases.back().value["y"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.Size(), c.size);
  }
}

TEST(BindingPropertyTest, KindNames) {
  EXPECT_STREQ(BindingPropertyKindName(BindingPropertyKind::Empty), "empty");
  EXPECT_STREQ(BindingPropertyKindName(BindingPropertyKind::Signed), "signed");
  EXPECT_STREQ(BindingPropertyKindName(BindingPropertyKind::Structure), "structure");
  // A number without a name gives an empty string and not null, which EXPECT_STREQ tells apart.
  EXPECT_STREQ(BindingPropertyKindName(static_cast<BindingPropertyKind>(10)), "");
}

TEST(BindingPropertyTest, EqualTextsShareOneCountedEntry) {
  BindingProperty root;
  root["a"] = "same";
  root["b"] = std::string("same");
  // Find lends the entry without adding a reference, so the count below is 2, for the two members
  // alone.
  const InternedString* entry = root.PeekContext()->Find("same");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry, root.GetMember("a").AsInterned());
  EXPECT_EQ(entry->refCount, 2u);
  EXPECT_EQ(entry->hash, BindingTextHash("same"));
  root["a"].Reset();
  EXPECT_EQ(entry->refCount, 1u);
  // This drops the last reference, after which entry may dangle. The next check therefore asks the
  // table again instead of reading through the pointer.
  root["b"].Reset();
  EXPECT_EQ(root.PeekContext()->Find("same"), nullptr);
  EXPECT_EQ(CheckInterning(root), "");
}

TEST(BindingPropertyTest, GrowingCollectionKeepsSharedContext) {
  BindingProperty root;
  const std::string text = "shared text";
  // The element array is regrown many times on the way to 1000. Moving elements must neither add
  // nor lose references, so the one entry ends with a count of exactly 1000.
  for (int i = 0; i < 1000; ++i) root.Append() = text;
  EXPECT_EQ(root.Size(), 1000u);
  EXPECT_EQ(root.PeekContext()->Count(), 1u);
  EXPECT_EQ(root.PeekContext()->Find(text)->refCount, 1000u);
  for (const BindingProperty& element : root.Elements()) {
    // The root alone owns the context; an element that thought it owned one would free it under
    // its siblings.
    EXPECT_FALSE(element.OwnsContext());
    EXPECT_EQ(element.PeekContext(), root.PeekContext());
  }
  EXPECT_EQ(CheckInterning(root), "");
}

TEST(BindingPropertyTest, HashIsFnv1a) {
  // The empty text gives the FNV offset basis. The value for "a" separates FNV-1a, which xors
  // before it multiplies, from FNV-1, which does the reverse.
  EXPECT_EQ(BindingTextHash(""), 0x811C9DC5u);
  EXPECT_EQ(BindingTextHash("a"), 0xE40C292Cu);
  EXPECT_EQ(BindingTextHash("foobar"), 0xBF9CF968u);
}

TEST(BindingPropertyTest, RemoveMember) {
  BindingProperty root;
  root["keep"] = "v";
  root["drop"]["inner"] = "v";
  // Removing a name that is not there changes nothing.
  root.RemoveMember("absent");
  EXPECT_EQ(MemberNames(root), (std::vector<std::string>{"drop", "keep"}));
  root.RemoveMember("drop");
  EXPECT_EQ(MemberNames(root), std::vector<std::string>{"keep"});
  // The names in the removed subtree must go as well, while "v" stays because "keep" still refers
  // to it.
  EXPECT_EQ(root.PeekContext()->Find("drop"), nullptr);
  EXPECT_EQ(root.PeekContext()->Find("inner"), nullptr);
  EXPECT_EQ(CheckInterning(root), "");
}

TEST(BindingPropertyTest, CopyHasItsOwnContext) {
  BindingProperty source = SampleTree();
  BindingProperty copy(source);
  EXPECT_NE(copy.PeekContext(), source.PeekContext());
  EXPECT_TRUE(DeepEqual(copy, source));
  EXPECT_EQ(CheckInterning(copy), "");
  // Overwriting texts in the copy would show up in the source if the two trees shared entries or
  // nodes.
  copy["title"] = "changed";
  copy["records"][0]["name"] = "other";
  EXPECT_EQ(source.GetMember("title").AsString(), "hello");
  EXPECT_EQ(source.GetMember("records").GetElement(0).GetMember("name").AsString(), "hello");
  EXPECT_EQ(CheckInterning(source), "");
  EXPECT_EQ(CheckInterning(copy), "");

  BindingProperty assigned;
  assigned = 5;
  assigned = source;
  EXPECT_TRUE(DeepEqual(assigned, source));
  BindingProperty& self = assigned;
  // Self-assignment must not clear the value before reading from it.
  assigned = self;
  EXPECT_TRUE(DeepEqual(assigned, source));
}

TEST(BindingPropertyTest, MoveBetweenRootsExchanges) {
  BindingProperty source = SampleTree();
  const BindingContext* context = source.PeekContext();
  BindingProperty target;
  target = "old";
  const BindingContext* targetContext = target.PeekContext();
  // Two roots swap contexts, so the nodes stay where they are and nothing is copied. The source
  // ends up empty with the target's former context, from which "old" has been released.
  target = std::move(source);
  EXPECT_EQ(target.PeekContext(), context);
  EXPECT_EQ(target.GetMember("title").AsString(), "hello");
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_EQ(source.PeekContext(), targetContext);
  EXPECT_EQ(CheckInterning(target), "");
  EXPECT_EQ(CheckInterning(source), "");

  BindingProperty constructed(std::move(target));
  EXPECT_EQ(constructed.PeekContext(), context);
  EXPECT_TRUE(target.IsEmpty());
}

TEST(BindingPropertyTest, MoveOfMemberIntoRootCopies) {
  BindingProperty tree = SampleTree();
  // A member only borrows its context and cannot hand it over, so the new root copies the contents
  // into a context of its own and the member is left empty.
  BindingProperty root(std::move(tree["records"]));
  EXPECT_TRUE(tree.GetMember("records").IsEmpty());
  EXPECT_NE(root.PeekContext(), tree.PeekContext());
  EXPECT_EQ(root.Size(), 3u);
  EXPECT_EQ(CheckInterning(root), "");
  EXPECT_EQ(CheckInterning(tree), "");

  // A root moved into a member is copied into the member's tree.
  BindingProperty extra;
  extra["k"] = "hello";
  tree["extra"] = std::move(extra);
  EXPECT_TRUE(extra.IsEmpty());
  EXPECT_EQ(tree.GetMember("extra").GetMember("k").AsString(), "hello");
  EXPECT_EQ(CheckInterning(tree), "");
}

// Copies and moves where source and target lie in one tree.
TEST(BindingPropertyTest, AssignmentsWithinOneTree) {
  {
    SCOPED_TRACE("root from own descendant");
    BindingProperty root = SampleTree();
    // The source lies inside the value being replaced, so its contents must be secured before the
    // old tree is released.
    root = root["records"][1];
    EXPECT_EQ(MemberNames(root), (std::vector<std::string>{"index", "name"}));
    EXPECT_EQ(CheckInterning(root), "");
  }
  {
    SCOPED_TRACE("descendant from its ancestor");
    BindingProperty root = SampleTree();
    // This snapshot is taken first because the assignment changes root. The element must receive
    // the tree as it was before, not one that contains itself.
    const BindingProperty expected(root);
    root["records"][0] = root;
    EXPECT_TRUE(DeepEqual(root.GetMember("records").GetElement(0), expected));
    EXPECT_EQ(CheckInterning(root), "");
  }
  {
    SCOPED_TRACE("move between siblings");
    BindingProperty root = SampleTree();
    // The right side is evaluated first, so the reference to "records" must stay valid while the
    // member "moved" is being added.
    root["moved"] = std::move(root["records"]);
    EXPECT_TRUE(root.GetMember("records").IsEmpty());
    EXPECT_EQ(root.GetMember("moved").Size(), 3u);
    EXPECT_EQ(CheckInterning(root), "");
  }
  {
    SCOPED_TRACE("move of a descendant into the root");
    BindingProperty root = SampleTree();
    BindingProperty& records = root["records"];
    // The assignment replaces the tree that holds records, so that reference must not be used
    // afterwards.
    root = std::move(records);
    EXPECT_EQ(root.Size(), 3u);
    EXPECT_EQ(CheckInterning(root), "");
  }
  {
    SCOPED_TRACE("move of an ancestor into its descendant");
    BindingProperty root = SampleTree();
    BindingProperty& inner = root["records"][2];
    // The target sits inside the subtree being moved. Emptying "records" takes the target with it,
    // so inner is not read again.
    inner = std::move(root["records"]);
    EXPECT_TRUE(root.GetMember("records").IsEmpty());
    EXPECT_EQ(CheckInterning(root), "");
  }
  {
    SCOPED_TRACE("text of the value itself");
    BindingProperty root;
    root["a"] = "self";
    // If the text read here points into the member's own entry, the new reference must be taken
    // before the old one is released, or the entry would die while it is being assigned.
    root["a"] = root["a"].AsString();
    EXPECT_EQ(root.GetMember("a").AsString(), "self");
    EXPECT_EQ(CheckInterning(root), "");
  }
}

TEST(BindingPropertyTest, ReserveLimit) {
  BindingProperty collection;
  collection[1] = "kept";
  try {
    collection.Reserve(BindingProperty::kMaxElements + 1);
    // FAIL returns from the test, so the checks below run only after the error was thrown.
    FAIL() << "no error";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "vector<T> too long");
  }
  EXPECT_EQ(collection.Size(), 2u);
  EXPECT_EQ(collection.GetElement(1).AsString(), "kept");
  EXPECT_THROW(collection[BindingProperty::kMaxElements], std::length_error);
  // A negative index is refused with the same error, and the size check below shows that a refused
  // access adds no elements.
  EXPECT_THROW(collection[-1], std::length_error);
  EXPECT_EQ(collection.Size(), 2u);

  BindingProperty structure;
  structure["a"] = 1;
  // Reserve has no effect on a structure: even a count over the limit neither throws nor changes
  // the kind.
  structure.Reserve(BindingProperty::kMaxElements + 1);
  EXPECT_EQ(structure.Size(), 1u);

  collection.Reserve(100);
  EXPECT_EQ(collection.Size(), 2u);
}

TEST(BindingPropertyTest, MakeCollectionAndStructureKeepSameKind) {
  BindingProperty value;
  value[0] = 1;
  value.MakeCollection();
  EXPECT_EQ(value.Size(), 1u);
  // Changing to the other kind discards the contents, whereas asking for the present kind, as
  // above and below, keeps them.
  value.MakeStructure();
  EXPECT_EQ(value.Size(), 0u);
  value["a"] = 1;
  value.MakeStructure();
  EXPECT_EQ(value.Size(), 1u);
}

TEST(BindingPropertyTest, ResetKeepsContext) {
  BindingProperty root = SampleTree();
  const BindingContext* context = root.PeekContext();
  root.Reset();
  EXPECT_TRUE(root.IsEmpty());
  // Reset releases the texts but not the context, so pointers to the context stay valid.
  EXPECT_EQ(root.PeekContext(), context);
  EXPECT_EQ(context->Count(), 0u);
}

TEST(BindingPropertyTest, DeepTreesCopyAndDestroyWithoutRecursion) {
  // At this depth a copy, comparison or destructor that called itself once per level could
  // overflow the call stack.
  constexpr int kDepth = 100000;
  BindingProperty root;
  BindingProperty* node = &root;
  // Levels alternate between a structure with member "n" and a collection with element 0, so both
  // kinds of child are walked.
  for (int i = 0; i < kDepth; ++i) node = (i % 2 == 0) ? &(*node)["n"] : &(*node)[0];
  *node = "leaf";

  BindingProperty copy(root);
  EXPECT_TRUE(DeepEqual(copy, root));
  EXPECT_EQ(CheckInterning(copy), "");
  BindingProperty assigned;
  assigned["x"] = copy;
  EXPECT_TRUE(DeepEqual(assigned.GetMember("x"), root));
  copy.Reset();
  EXPECT_TRUE(copy.IsEmpty());
}

// Random inserts, overwrites and removals of members against a plain map:
// the table must keep finding every live text (entries move when others
// leave) and forget every dead one, and freed nodes are reused safely.
TEST(BindingPropertyTest, ChurnKeepsTableAndMembersConsistent) {
  BindingProperty root;
  std::map<std::string, std::string> model;
  // The fixed seed makes each run repeat the same steps, so a failing step can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the modulo.
    return seed >> 8;
  };
  for (int step = 0; step < 20000; ++step) {
    // With 700 names over 20000 steps, a name comes up about 28 times, enough to be added,
    // overwritten and removed repeatedly.
    const std::string name = std::string("m").append(std::to_string(next() % 700));
    const uint32_t action = next() % 4;
    if (action == 0) {
      root.RemoveMember(name.c_str());
      model.erase(name);
    } else if (action == 1) {
      // A text member becomes a structure here, while one that is already nested gains another
      // element in "inner".
      root[name]["inner"].Append() = "x" + std::to_string(next() % 50);
      // The model keeps just a marker for nested members. It cannot clash with a text, since those
      // are "v" followed by digits.
      model[name] = "nested";
    } else {
      const std::string text = std::string("v").append(std::to_string(next() % 900));
      root[name] = text;
      model[name] = text;
    }
    if (step % 1000 == 999) {
      SCOPED_TRACE(step);
      ASSERT_EQ(CheckInterning(root), "");
      ASSERT_EQ(root.Size(), model.size());
      for (const auto& [key, text] : model) {
        const BindingProperty& member = root.GetMember(key);
        if (text == "nested") {
          ASSERT_TRUE(member.IsStructure()) << key;
        } else {
          ASSERT_EQ(member.AsString(), text) << key;
        }
      }
    }
  }
  for (const auto& [key, text] : model) root.RemoveMember(key.c_str());
  EXPECT_EQ(root.Size(), 0u);
  // Member names are counted in the table too, so it must be empty once the last member is gone.
  EXPECT_EQ(root.PeekContext()->Count(), 0u);
}

// Blobs keep their bytes outside the tree's own memory; every way a tree
// ends must free them (the leak checker sees the ones that are not, and a
// discarded tree's blob is seen going at once).
TEST(BindingPropertyTest, BlobsAreFreedHoweverTheTreeEnds) {
  const std::vector<uint8_t> bytes(100, 7);
  {
    BindingProperty root;
    root["deep"][0]["deeper"].SetBlob(bytes);
    root["list"].Append().SetBlob(bytes);
  }
  {
    BindingProperty root;
    root["a"].SetBlob(bytes);
    // From here the blob changes owner, is freed by Reset, is replaced by a number in "c", and in
    // "d" is left to the destructor.
    root["b"] = std::move(root["a"]);
    root.Reset();
    root["c"].SetBlob(bytes);
    root["c"] = 1;
    root["d"].SetBlob(bytes);
  }
  {
    BindingProperty source;
    source["x"].SetBlob(bytes);
    BindingProperty target;
    // The target holds a blob of its own, which must still be freed once the move has replaced it.
    target.SetBlob(bytes);
    target = std::move(source);
    EXPECT_EQ(*target.GetMember("x").AsBlob(), bytes);
    BindingProperty copy(target);
    EXPECT_EQ(*copy.GetMember("x").AsBlob(), bytes);
  }
  {
    constexpr size_t kBlob = size_t{1} << 20;
    BindingProperty root;
    root["list"].Append()["blob"].SetBlob(std::vector<uint8_t>(kBlob, 7));
    const size_t before = Testing::AllocatedBytes();
    root.Discard();
    const size_t after = Testing::AllocatedBytes();
    EXPECT_TRUE(root.IsEmpty());
    // The min keeps the unsigned subtraction from wrapping: if the heap grew, the difference is 0
    // and the check fails.
    EXPECT_GE(before - std::min(before, after), kBlob);
  }
}

// The JSON texts of the tree shapes whose bytes the counter must follow:
// arena nodes by the thousand, one element array that grew past the
// arena's pooled sizes, texts too long to stay inside their entries, and
// a table of thousands of short names.
std::vector<std::pair<std::string, std::string>> TreeShapes() {
  std::string maps = "[";
  for (int i = 0; i < 20000; ++i) maps += i == 0 ? "{}" : ",{}";
  std::string numbers = "[";
  for (int i = 0; i < 20000; ++i) numbers += (i == 0 ? "" : ",") + std::to_string(i * 7);
  std::string texts = "[";
  for (int i = 0; i < 2000; ++i) {
    // Each text starts with its own number, so no two are equal and share an entry. Lengths run
    // from 201 to 293 characters.
    texts += std::string(i == 0 ? "\"" : ",\"") + std::to_string(i) +
             std::string(200 + i % 90, static_cast<char>('a' + i % 26)) + "\"";
  }
  std::string keys = "{";
  for (int i = 0; i < 5000; ++i) {
    keys += std::string(i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  return {{"20,000 empty maps", maps + "]"},
          {"an array of 20,000 numbers", numbers + "]"},
          {"2,000 distinct texts of 200+ bytes", texts + "]"},
          {"5,000 short keys", keys + "}"}};
}

// A document whose aliases copy a structure (long texts, names, an array)
// into forty places of the tree.
std::string YamlWithAliases() {
  std::string yaml = "base: &b\n  title: \"" + std::string(300, 't') + "\"\n  list: [";
  for (int i = 0; i < 100; ++i) yaml += (i == 0 ? "" : ", ") + std::to_string(i);
  yaml += "]\n";
  for (int i = 0; i < 30; ++i) {
    yaml +=
        "  name" + std::to_string(i) + ": \"" + std::to_string(i) + std::string(250, 'v') + "\"\n";
  }
  yaml += "copies:\n";
  // Equal texts share one entry within a tree, so the forty copies add nodes and arrays but hardly
  // any text bytes.
  for (int i = 0; i < 40; ++i) yaml += "  - *b\n";
  return yaml;
}

// What a tree's context counts (TreeBytes) is what discarding the tree
// gives back to the heap, for trees read from each format, within the
// heap's own rounding and headers and the context object itself.
TEST(BindingPropertyTest, TreeBytesAreWhatDiscardingTheTreeGivesBack) {
  struct Row {
    std::string name;
    BindingResult tree;
  };
  std::vector<Row> rows;
  for (auto& [shape, json] : TreeShapes()) {
    BindingResult fromJson = ParseJson(json);
    ASSERT_TRUE(fromJson.Succeeded()) << shape;
    // Both other encodings are written from the parsed JSON tree, so the three rows of a shape
    // hold the same content. That tree is moved into its row last, because the writers still need
    // it.
    const std::string yaml = WriteYaml(fromJson.value, nullptr, "\n", false);
    const std::vector<uint8_t> packed = WriteMessagePack(fromJson.value, nullptr, true);
    rows.push_back({shape + " in YAML", ParseYaml(yaml)});
    Row fromPack{shape + " in MessagePack", {}};
    ParseWholeMessagePack(fromPack.tree, packed.data(), packed.size());
    rows.push_back(std::move(fromPack));
    rows.push_back({shape + " in JSON", std::move(fromJson)});
  }
  rows.push_back({"YAML aliases copying a structure", ParseYaml(YamlWithAliases())});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.tree.Succeeded()) << row.tree.GetErrorMessage();
    // The count must be read before Discard, which empties the tree.
    const size_t counted = row.tree.value.TreeBytes();
    const size_t before = Testing::AllocatedBytes();
    row.tree.value.Discard();
    const size_t after = Testing::AllocatedBytes();
    const size_t freed = before > after ? before - after : 0;
    // The heap's rounding and headers (up to 16 bytes on each block, and
    // the texts, the most numerous blocks, are a few hundred bytes each)
    // and the context object itself.
    const size_t slack = freed / 16 + 4096;
    // Above 64 KiB the fixed 4096 is at most a sixteenth of the count, so the slack cannot hide a
    // counter that misses most of the tree.
    EXPECT_GT(counted, size_t{64} << 10);
    // This bound catches memory counted twice or never held, and the next one catches memory the
    // counter missed.
    EXPECT_LE(counted, freed + slack) << "freed " << freed;
    EXPECT_LE(freed, counted + slack) << "counted " << counted;
  }
}

}  // namespace
}  // namespace Kest

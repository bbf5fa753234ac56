/*
 * Checks how DxDiagReader::AppendKeyValues flattens collected records into an ordered list of key
 * and text pairs. One test runs a reader on fixture data and compares the result with a stored
 * list; the table-driven one fills the records by hand, appends them to a list that already holds
 * one pair, and checks keys, values and positions. Those positions are sums of pairs per record,
 * so adding or moving a serialised field shifts the expected indexes. The last test calls
 * AppendKeyValue directly.
 */
#include "services/HardwareKeyValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include "services/DxDiagReader.h"
#include "services/tests/DxDiagFixture.h"

namespace Kest {
namespace {

using TestSupport::DxDiagData;
using TestSupport::DxDiagFixture;

// The keys of a list, in order.
std::vector<std::string> Keys(const HardwareKeyValueList& list) {
  std::vector<std::string> keys;
  for (const auto& pair : list) keys.push_back(pair.first);
  return keys;
}

// Returns list.size() when the key is missing, so compare the result with the size before using it
// as a subscript. With repeated keys the first match at or after `from` wins.
size_t IndexOf(const HardwareKeyValueList& list, const std::string& key, size_t from = 0) {
  for (size_t i = from; i < list.size(); ++i)
    if (list[i].first == key) return i;
  return list.size();
}

// "<absent>" keeps a missing key apart from one that is present with an empty value, as
// mWindowsDir is below.
std::string ValueOf(const HardwareKeyValueList& list, const std::string& key) {
  const size_t i = IndexOf(list, key);
  return i < list.size() ? list[i].second : "<absent>";
}

TEST(HardwareKeyValuesTest, FullFixtureGivesTheCommittedList) {
  auto fixture = DxDiagFixture::LoadFile(DxDiagData("windows.json"));
  DxDiagReader reader;
  reader.mProvider = fixture->MakeProvider();
  ASSERT_EQ(reader.mProvider->Initialize({}), 0u);
  ASSERT_EQ(reader.mProvider->GetRootContainer(&reader.mRoot), 0u);
  reader.mVideoControllers = [fixture] { return fixture->MakeVideoControllers(); };
  ASSERT_EQ(reader.Collect(0x7FF), 0u);

  HardwareKeyValueList list;
  reader.AppendKeyValues(list);

  std::ifstream expectedFile(DxDiagData("windows_pairs.txt"));
  ASSERT_TRUE(expectedFile);
  HardwareKeyValueList expected;
  for (std::string line; std::getline(expectedFile, line);) {
    // Splits at the first tab, so further tabs stay in the value.
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    expected.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  // Must stop the test on a difference, because the loop subscripts both lists with one index.
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i], expected[i]);
  }
}

// Appends a new element and hands back a plain pointer; the list keeps ownership. The pointer
// stays valid when the vector grows, since the unique_ptr moves and not the object it owns, so a
// case can hold a parent while adding siblings.
template <typename T>
T* Add(std::vector<std::unique_ptr<T>>& list) {
  list.push_back(std::make_unique<T>());
  return list.back().get();
}

TEST(HardwareKeyValuesTest, EdgeCasesOfTheSerialisation) {
  // A failed ASSERT_ in check leaves just that lambda, so the loop below still takes the trees
  // apart and goes on to the next case.
  struct Case {
    const char* name;
    std::function<void(DxDiagReader&)> fill;
    std::function<void(const HardwareKeyValueList&)> check;
  };
  const std::vector<Case> cases = {
      {"no records leave the list unchanged", [](DxDiagReader&) {},
       [](const HardwareKeyValueList& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].first, "before");
       }},
      {"the first element of each sequence repeats mDescription00",
       [](DxDiagReader& r) {
         Add(r.mSystemDevices);
         Add(r.mDisplayDevices);
         Add(r.mDisplayDevices);
         Add(r.mSoundDevices);
         Add(r.mSoundCaptureDevices);
         r.mMusic = std::make_unique<DxDiagMusicInfo>();
         Add(r.mMusic->mPorts);
         r.mNetwork = std::make_unique<DxDiagNetworkInfo>();
         Add(r.mNetwork->mVoiceCodecs);
       },
       [](const HardwareKeyValueList& list) {
         const auto keys = Keys(list);
         // Six sequences start at 00: system, display, sound and capture devices, music ports and
         // voice codecs. The second display gives the single 01.
         EXPECT_EQ(std::count(keys.begin(), keys.end(), "mDescription00"), 6);
         EXPECT_EQ(std::count(keys.begin(), keys.end(), "mDescription01"), 1);
         EXPECT_LT(IndexOf(list, "mDescription00"), IndexOf(list, "mDescription01"));
         EXPECT_EQ(keys[1], "mDescription00");  // the system device comes first
       }},
      {"deinterlace capabilities carry both indexes, each complete before the next",
       [](DxDiagReader& r) {
         DxDiagDisplayDevice* display = Add(r.mDisplayDevices);
         for (int i = 0; i < 3; ++i) Add(display->mDeinterlaceCaps);
         Add(Add(r.mDisplayDevices)->mDeinterlaceCaps);
       },
       [](const HardwareKeyValueList& list) {
         const size_t first = IndexOf(list, "szD3DInputFormat00_00");
         // The leading pair plus 72 pairs of display 00 put its first capability at index 73. With
         // 7 pairs per capability the next ones start at 80 and 87, and display 01 at 94, which is
         // first + 21.
         ASSERT_EQ(first, 1 + 72u);
         const std::vector<std::string> expected = {
             "szD3DInputFormat00_00", "szD3DOutputFormat00_00", "szGuid00_00", "szCaps00_00",
             "dwNumPreviousOutputFrames00_00", "dwNumForwardRefSamples00_00",
             "dwNumBackwardRefSamples00_00", "szD3DInputFormat00_01"};
         for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[first + i].first, expected[i]);
         EXPECT_EQ(list[first + 14].first, "szD3DInputFormat00_02");
         EXPECT_EQ(list[first + 21].first, "mDisplayMemoryEnglish01");
         EXPECT_EQ(list.back().first, "dwNumBackwardRefSamples01_00");
       }},
      {"the 101st disk has a three-digit index",
       [](DxDiagReader& r) {
         for (int i = 0; i < 101; ++i) Add(r.mLogicalDisks);
       },
       [](const HardwareKeyValueList& list) {
         // At 7 pairs per disk, disk 99 starts at 1 + 693 = 694 and disk 100 at 701. Two digits
         // are a minimum width, not a limit.
         EXPECT_EQ(list[1 + 7 * 99].first, "mDriveLetter99");
         EXPECT_EQ(list[1 + 7 * 100].first, "mDriveLetter100");
         EXPECT_EQ(list.back().first, "mHardDriveIndex100");
       }},
      {"driver files follow their device's mDeviceID, mPath first, the high time first",
       [](DxDiagReader& r) {
         DxDiagSystemDevice* device = Add(r.mSystemDevices);
         Add(device->mDrivers);
         Add(device->mDrivers);
         Add(r.mSystemDevices);
       },
       [](const HardwareKeyValueList& list) {
         const std::vector<std::string> file = {
             "mPath", "mName", "mVersion", "mLanguageEnglish", "mLanguageLocalized",
             "mFileTimeHigh", "mFileTimeLow", "mDatestampEnglish", "mDatestampLocalized",
             "mAttributes", "mNumBytes", "mExists", "mBeta", "mDebug", "mObsolete", "mProblem"};
         // The leading pair, 2 for the first device, 2 files of 16 and 2 for the second device
         // make 37. File keys carry no index, so the same 16 names come twice, at 3 to 18 and 19
         // to 34.
         ASSERT_EQ(list.size(), 1 + 2 + 32 + 2u);
         EXPECT_EQ(list[2].first, "mDeviceID00");
         for (size_t i = 0; i < 32; ++i) EXPECT_EQ(list[3 + i].first, file[i % 16]);
         EXPECT_EQ(list[35].first, "mDescription01");
       }},
      {"numbers: booleans, negative levels, the unsigned maximum; empty texts",
       [](DxDiagReader& r) {
         r.mSystem = std::make_unique<DxDiagSystemInfo>();
         r.mSystem->mDebug = 1;
         r.mSystem->mD3DDebugLevel = -1;
         // Would read -1 if rendered as signed; the memory size below is 2^34, which a 32-bit
         // conversion would cut to 0.
         r.mSystem->mOSBuildNumber = 0xFFFFFFFFu;
         r.mSystem->mullPhysicalMemory = 17179869184;
         Add(r.mDisplayDevices)->mAdapter = 4294967295u;
       },
       [](const HardwareKeyValueList& list) {
         EXPECT_EQ(ValueOf(list, "mDebug"), "1");
         EXPECT_EQ(ValueOf(list, "mNECPC98"), "0");
         EXPECT_EQ(ValueOf(list, "mD3DDebugLevel"), "-1");
         EXPECT_EQ(ValueOf(list, "mOSBuildNumber"), "4294967295");
         EXPECT_EQ(ValueOf(list, "mullPhysicalMemory"), "17179869184");
         EXPECT_EQ(ValueOf(list, "mAdapter00"), "4294967295");
         EXPECT_EQ(ValueOf(list, "mWindowsDir"), "");
         EXPECT_EQ(list.size(), 1 + 55 + 72u);
       }},
      {"input trees: depth first, each device's drivers after its children",
       [](DxDiagReader& r) {
         r.mInput = std::make_unique<DxDiagInputInfo>();
         DxDiagDevice* root = Add(r.mInput->mUsbDevices);
         snprintf(root->mDescription, sizeof root->mDescription, "root");
         Add(root->mDrivers);
         for (const char* name : {"child 1", "child 2"}) {
           DxDiagDevice* child = Add(root->mChildren);
           snprintf(child->mDescription, sizeof child->mDescription, "%s", name);
           snprintf(Add(child->mDrivers)->mPath, sizeof(DxDiagFile::mPath), "%s driver", name);
         }
         Add(r.mInput->mDevices);
       },
       [](const HardwareKeyValueList& list) {
         // After the leading pair and 4 pairs ahead of the trees come 10 per device and 16 per
         // driver file: root at 5, child 1 at 15 and its driver at 25, child 2 at 41 and its
         // driver at 51, root's own driver at 67, the mDevices entry at 83.
         ASSERT_EQ(list.size(), 1 + 4 + 10 + 10 + 16 + 10 + 16 + 16 + 10u);
         EXPECT_EQ(list[5].first, "mProductID");
         EXPECT_EQ(list[6].second, "root");
         EXPECT_EQ(list[16].second, "child 1");
         EXPECT_EQ(list[25].second, "child 1 driver");
         EXPECT_EQ(list[42].second, "child 2");
         EXPECT_EQ(list[51].second, "child 2 driver");
         EXPECT_EQ(list[67].first, "mPath");
         EXPECT_EQ(list[67].second, "");
         EXPECT_EQ(list[83].first, "mInstanceName00");
       }},
      {"a device tree far deeper than the reader reads",
       [](DxDiagReader& r) {
         r.mInput = std::make_unique<DxDiagInputInfo>();
         DxDiagDevice* device = Add(r.mInput->mPs2Devices);
         // Descends into the child just added, giving one chain of 1 + 1000 devices, which the
         // check expects in full.
         for (int i = 0; i < 1000; ++i) device = Add(device->mChildren);
       },
       [](const HardwareKeyValueList& list) { EXPECT_EQ(list.size(), 1 + 4 + 1001 * 10u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DxDiagReader reader;
    c.fill(reader);
    HardwareKeyValueList list = {{"before", "kept"}};
    reader.AppendKeyValues(list);
    c.check(list);
    // Deep trees are taken apart iteratively so that no destructor recurses.
    if (reader.mInput) {
      for (auto* trees : {&reader.mInput->mPs2Devices, &reader.mInput->mUsbDevices}) {
        while (!trees->empty()) {
          // Held outside the vector, so the push_back calls below can reallocate it without
          // disturbing the children being walked. Moving them out leaves null pointers, so the
          // device is destroyed at the end of the pass with no subtree below it.
          std::unique_ptr<DxDiagDevice> device = std::move(trees->back());
          trees->pop_back();
          for (auto& child : device->mChildren) trees->push_back(std::move(child));
        }
      }
    }
  }
}

TEST(HardwareKeyValuesTest, AppendKeyValueRendersEachKind) {
  HardwareKeyValueList list;
  const char text[4] = {'a', 'b', 'c', 'd'};  // no NUL: the width bounds it
  AppendKeyValue(list, "t", text, sizeof text);
  AppendKeyValue(list, "s", int32_t(-2147483647 - 1));
  AppendKeyValue(list, "u", uint32_t(7));
  AppendKeyValue(list, "w", uint64_t(18446744073709551615ull));
  const HardwareKeyValueList expected = {
      {"t", "abcd"}, {"s", "-2147483648"}, {"u", "7"}, {"w", "18446744073709551615"}};
  EXPECT_EQ(list, expected);
}

}  // namespace
}  // namespace Kest

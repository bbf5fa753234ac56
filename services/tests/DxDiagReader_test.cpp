/*
 * Checks which records a diagnostic reader fills, in what order it asks for containers, and where
 * it stops on odd data. Attach gives a reader its provider, root container and video query;
 * Collect then takes a mask of sections and fills the reader's records, which the tests compare
 * with the tree and with the fixture's log. The data comes from a JSON file, from small trees
 * built by Tree, or, in the last test, from the platform's own provider. The property readers are
 * also called directly on a root container.
 */
#include "services/DxDiagReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "platform/Cpuid.h"
#include "platform/tests/SystemSourceTestSupport.h"
#include "services/tests/DxDiagFixture.h"

namespace Kest {
namespace {

using Platform::kDiagFail;
using Platform::kDiagInvalidArg;
using TestSupport::DxDiagData;
using TestSupport::DxDiagFixture;

// Hands the fixture's provider, root and query to the reader.
void Attach(DxDiagReader& reader, const std::shared_ptr<DxDiagFixture>& fixture) {
  reader.mProvider = fixture->MakeProvider();
  ASSERT_EQ(reader.mProvider->Initialize({}), 0u);
  ASSERT_EQ(reader.mProvider->GetRootContainer(&reader.mRoot), 0u);
  // The lambda holds a share of the fixture, so the tree lives as long as the reader can still
  // start a query. Each call makes a new source, and all of them add to the same videoQueries.
  reader.mVideoControllers = [fixture] { return fixture->MakeVideoControllers(); };
}

// Parses the file anew on each call, so no test sees the requests of another.
std::shared_ptr<DxDiagFixture> Windows() {
  return DxDiagFixture::LoadFile(DxDiagData("windows.json"));
}

// The top-level containers asked for, in order.
std::vector<std::string> SectionRequests(const DxDiagFixture& fixture) {
  // Containers further down are logged under their own names; the prefix test at position 0 leaves
  // those out. A dotted path such as "DxDiag_DirectMusic.DxDiag_DirectMusicPorts" starts with the
  // prefix and stays one entry.
  std::vector<std::string> sections;
  for (const std::string& name : fixture.requests)
    if (name.rfind("DxDiag_", 0) == 0) sections.push_back(name);
  return sections;
}

TEST(DxDiagReaderTest, SystemAndDisplayOnlyForSections3) {
  auto fixture = Windows();
  DxDiagReader reader;
  Attach(reader, fixture);
  // 0x3 is 0x1, the system record, plus 0x2, the display records from the video controllers. The
  // pass over DxDiag_DisplayDevices belongs to 0x4, so the log at the end holds DxDiag_SystemInfo
  // alone.
  EXPECT_EQ(reader.Collect(0x3), 0u);
  ASSERT_NE(reader.mSystem, nullptr);
  EXPECT_STREQ(reader.mSystem->mProcessorEnglish, "system ProcessorEnglish");
  // 17179869184 is 2 to the power 34, so its low 32 bits are all zero and a 32-bit read would give
  // 0.
  EXPECT_EQ(reader.mSystem->mullPhysicalMemory, 17179869184);  // beyond 32 bits
  EXPECT_EQ(reader.mSystem->mDebug, 1);                         // -1 is true
  EXPECT_LT(reader.mSystem->mD3DDebugLevel, 0);
  EXPECT_STREQ(reader.mSystem->mTimeEnglish, "system TimeEnglish");  // the last field
  // The last word of the last row; 63 is 15 * 4 + 3, its place when the words are counted from 0.
  EXPECT_EQ(reader.mSystem->mExtendedCpuBits[15][3], 63u);
  ASSERT_EQ(reader.mDisplayDevices.size(), 2u);
  EXPECT_STREQ(reader.mDisplayDevices[0]->mDescription, "Contoso Graphics 1000");
  // The largest 32-bit value has to be printed as unsigned; taken as signed it would read "-1".
  EXPECT_STREQ(reader.mDisplayDevices[0]->mDisplayMemoryEnglish, "4294967295");
  EXPECT_STREQ(reader.mDisplayDevices[0]->mDriverVersion, "31.0.15.3623");
  EXPECT_EQ(reader.mDisplayDevices[0]->mWidth, 2560u);
  EXPECT_EQ(reader.mDisplayDevices[1]->mHeight, 768u);
  EXPECT_STREQ(reader.mDisplayDevices[1]->mDisplayMemoryEnglish, "268435456");
  EXPECT_TRUE(reader.mDisplayDevices[0]->mDeinterlaceCaps.empty());
  EXPECT_TRUE(reader.mSystemDevices.empty());
  EXPECT_EQ(reader.mDirectXFiles, nullptr);
  EXPECT_EQ(reader.mMusic, nullptr);
  EXPECT_EQ(reader.mInput, nullptr);
  EXPECT_EQ(reader.mNetwork, nullptr);
  EXPECT_EQ(reader.mFilters, nullptr);
  EXPECT_TRUE(reader.mLogicalDisks.empty() && reader.mSoundDevices.empty());
  EXPECT_EQ(SectionRequests(*fixture), std::vector<std::string>{"DxDiag_SystemInfo"});
}

TEST(DxDiagReaderTest, FullSurveyReadsEverySectionButFiltersInOrder) {
  auto fixture = Windows();
  DxDiagReader reader;
  Attach(reader, fixture);
  // 0x5FF is every bit from 0x1 to 0x400 except 0x200, the filters, which is why mFilters stays
  // null below.
  EXPECT_EQ(reader.Collect(0x5FF), 0u);
  // The comparison covers order and repeats, so DxDiag_DirectXFiles must be asked for exactly
  // twice. Replacing a dotted path by two separate steps would also change the log.
  const std::vector<std::string> expected = {
      "DxDiag_SystemInfo",
      "DxDiag_DisplayDevices",
      "DxDiag_SystemDevices",
      "DxDiag_DirectXFiles",
      "DxDiag_DirectXFiles",
      "DxDiag_DirectSound.DxDiag_SoundDevices",
      "DxDiag_DirectSound.DxDiag_SoundCaptureDevices",
      "DxDiag_DirectMusic",
      "DxDiag_DirectMusic.DxDiag_DirectMusicPorts",
      "DxDiag_DirectInput",
      "DxDiag_DirectInput.DxDiag_DirectInputDevices",
      "DxDiag_DirectInput.DxDiag_DirectInputGameports",
      "DxDiag_DirectInput.DxDiag_DirectInputUSBRoot",
      "DxDiag_DirectInput.DxDiag_DirectInputPS2Devices",
      "DxDiag_DirectPlay",
      "DxDiag_DirectPlay.DxDiag_DirectPlayApps",
      "DxDiag_DirectPlay.DxDiag_DirectPlaySPs",
      "DxDiag_DirectPlay.DxDiag_DirectPlayAdapters",
      "DxDiag_DirectPlay.DxDiag_DirectPlayVoiceCodecs",
      "DxDiag_LogicalDisks",
  };
  EXPECT_EQ(SectionRequests(*fixture), expected);
  // Both display bits, 0x2 and 0x4, are set, yet the controllers are queried only once.
  EXPECT_EQ(fixture->videoQueries, 1);
  EXPECT_EQ(reader.mFilters, nullptr);

  // The display pass overwrites only the first record, then reads its caps.
  ASSERT_EQ(reader.mDisplayDevices.size(), 2u);
  // This reference and usb below point into the reader's records, so neither may be used after the
  // second Collect, which replaces them.
  const DxDiagDisplayDevice& first = *reader.mDisplayDevices[0];
  EXPECT_STREQ(first.mDescription, "display 0 Description");
  EXPECT_STREQ(first.mTestResultD3D9English, "display 0 TestResultD3D9English");
  EXPECT_EQ(first.m3DAccelerationEnabled, 1);
  ASSERT_EQ(first.mDeinterlaceCaps.size(), 3u);
  EXPECT_STREQ(first.mDeinterlaceCaps[2]->szGuid, "guid 2");
  EXPECT_EQ(first.mDeinterlaceCaps[1]->dwNumBackwardRefSamples, 21u);
  EXPECT_STREQ(reader.mDisplayDevices[1]->mDescription, "Contoso Basic Display");

  ASSERT_EQ(reader.mSystemDevices.size(), 2u);
  EXPECT_EQ(reader.mSystemDevices[1]->mDrivers.size(), 2u);
  EXPECT_STREQ(reader.mSystemDevices[1]->mDrivers[1]->mPath, "sysdev 1 file 1 Path");
  ASSERT_NE(reader.mDirectXFiles, nullptr);
  EXPECT_STREQ(reader.mDirectXFiles->mDXFileNotesEnglish, "dxfiles DXFileNotesEnglish");
  EXPECT_EQ(reader.mDirectXFiles->mFiles.size(), 3u);
  EXPECT_EQ(reader.mSoundDevices.size(), 2u);
  EXPECT_EQ(reader.mSoundCaptureDevices.size(), 1u);
  ASSERT_NE(reader.mMusic, nullptr);
  EXPECT_EQ(reader.mMusic->mPorts.size(), 2u);
  ASSERT_NE(reader.mInput, nullptr);
  ASSERT_EQ(reader.mInput->mDevices.size(), 1u);
  EXPECT_STREQ(reader.mInput->mDevices[0]->mFFDriverVersion, "joy 0 FFDriverVersion");
  ASSERT_EQ(reader.mInput->mUsbDevices.size(), 1u);
  const DxDiagDevice& usb = *reader.mInput->mUsbDevices[0];
  // The device's drivers and its child devices are kept in separate lists. The checks after this
  // go down two more levels, to show that children are read recursively.
  EXPECT_EQ(usb.mDrivers.size(), 1u);
  ASSERT_EQ(usb.mChildren.size(), 1u);
  ASSERT_EQ(usb.mChildren[0]->mChildren.size(), 1u);
  EXPECT_STREQ(usb.mChildren[0]->mChildren[0]->mDescription, "usb child child Description");
  ASSERT_NE(reader.mNetwork, nullptr);
  EXPECT_EQ(reader.mNetwork->mVoiceCodecs.size(), 1u);
  ASSERT_EQ(reader.mLogicalDisks.size(), 2u);
  EXPECT_EQ(reader.mLogicalDisks[0]->mDrivers.size(), 1u);

  // A second collection replaces the first one's records.
  EXPECT_EQ(reader.Collect(0x1), 0u);
  // Sections left out of the second mask come back empty or null instead of keeping their earlier
  // data.
  EXPECT_TRUE(reader.mDisplayDevices.empty());
  EXPECT_EQ(reader.mInput, nullptr);
}

// A small tree: the root's children and the video controllers given.
std::shared_ptr<DxDiagFixture> Tree(const std::string& children, const std::string& wmi = "{}") {
  // The children are pasted between the brackets as they are: several need their own commas, and
  // "" gives a root without children. By default there are no controllers, so the video query
  // succeeds and finds nothing.
  return DxDiagFixture::Load(R"({"children": [)" + children + R"(], "wmi": )" + wmi + "}");
}

// Builds controllers that have only a description and an AdapterRAM of 7, so no resolution can be
// read from them. The description goes into the JSON unescaped and must hold no quotes or
// backslashes. The fixture hands over as many as it is asked for, so when three are given and two
// records result, the limit is the reader's.
std::string Controllers(int count, const std::string& description = "Card") {
  std::string list;
  for (int i = 0; i < count; ++i)
    list += std::string(i ? "," : "") + R"({"Description": ")" + description + R"(", "AdapterRAM": {"ui4": 7}})";
  return R"({"controllers": [)" + list + "]}";
}

// Each case gives a tree, a section mask and a check on the records left behind. Most of the trees
// break off or misbehave at one point, to pin down which records and fields survive there.
TEST(DxDiagReaderTest, EdgeCasesOfTheSectionsAndTheDisplayPass) {
  struct Case {
    const char* name;
    std::shared_ptr<DxDiagFixture> fixture;
    uint32_t sections;
    std::function<void(DxDiagReader&)> check;
  };
  // Longer than the 260 bytes of a device text and shorter than the 512 of the disk texts, so one
  // string shows both widths.
  const std::string longText(300, 'x');
  const Case cases[] = {
      {"no music container: an empty record", Tree(""), 0x40,
       [](DxDiagReader& r) {
         // The record exists although the root has no such container, so its users find empty
         // texts rather than a null pointer.
         ASSERT_NE(r.mMusic, nullptr);
         EXPECT_STREQ(r.mMusic->mNotesEnglish, "");
         EXPECT_TRUE(r.mMusic->mPorts.empty());
       }},
      {"system device without Drivers stops the section", Tree(R"({"name": "DxDiag_SystemDevices", "children": [
           {"name": "a", "props": {"szDescription": "first", "szDeviceID": "id1"}},
           {"name": "b", "props": {"szDescription": "second", "szDeviceID": "id2"}, "children": [{"name": "Drivers"}]}]})"),
       0x8,
       [](DxDiagReader& r) {
         // The first device lacks the Drivers child and ends the section. Its own record stays,
         // while the second device is never reached, though its data is complete.
         ASSERT_EQ(r.mSystemDevices.size(), 1u);
         EXPECT_STREQ(r.mSystemDevices[0]->mDeviceID, "id1");
       }},
      {"a signed dwHardDriveIndex stops the disks", Tree(R"({"name": "DxDiag_LogicalDisks", "children": [
           {"name": "d", "props": {"szDriveLetter": "C:", "szFreeSpace": "1", "szMaxSpace": "2",
            "szFileSystem": "NTFS", "szModel": ")" + longText + R"(", "szPNPDeviceID": ")" + longText + R"(",
            "dwHardDriveIndex": {"i4": 3}}, "children": [{"name": "Drivers"}]}]})"),
       0x400,
       [](DxDiagReader& r) {
         // The record is stored before its fields are complete, so what was read ahead of the stop
         // is kept.
         ASSERT_EQ(r.mLogicalDisks.size(), 1u);
         EXPECT_EQ(std::string(r.mLogicalDisks[0]->mModel).size(), 300u);  // 512 wide
         EXPECT_EQ(std::string(r.mLogicalDisks[0]->mPNPDeviceID).size(), 300u);
         EXPECT_EQ(r.mLogicalDisks[0]->mHardDriveIndex, 0u);  // signed: wrong type, stop
         EXPECT_TRUE(r.mLogicalDisks[0]->mDrivers.empty());
       }},
      {"a 300-character device text keeps 259", Tree(R"({"name": "DxDiag_DirectInput", "props": {"bPollFlags": {"bool": 0},
           "szInputNotesLocalized": "", "szInputNotesEnglish": "", "szRegHelpText": ""}, "children": [
           {"name": "DxDiag_DirectInputDevices"}, {"name": "DxDiag_DirectInputGameports", "children": [
           {"name": "g", "props": {"dwVendorID": {"ui4": 1}, "dwProductID": {"ui4": 2}, "szDescription": ")" +
                                   longText + R"("}}]}]})"),
       0x80,
       [](DxDiagReader& r) {
         ASSERT_EQ(r.mInput->mGameports.size(), 1u);
         // 259 characters and the terminating null fill 260 bytes.
         EXPECT_EQ(std::string(r.mInput->mGameports[0]->mDescription), std::string(259, 'x'));
         EXPECT_STREQ(r.mInput->mGameports[0]->mLocation, "");  // missing: the tree stops
       }},
      {"lowercase drivers is a device", Tree(R"({"name": "DxDiag_DirectInput", "props": {"bPollFlags": {"bool": 1},
           "szInputNotesLocalized": "", "szInputNotesEnglish": "", "szRegHelpText": ""}, "children": [
           {"name": "DxDiag_DirectInputDevices"}, {"name": "DxDiag_DirectInputGameports"},
           {"name": "DxDiag_DirectInputUSBRoot", "children": [{"name": "hub", "props": )" +
                                             std::string(R"({"dwVendorID": {"ui4": 1}, "dwProductID": {"ui4": 2},
             "szDescription": "", "szLocation": "", "szMatchingDeviceId": "", "szUpperFilters": "", "szService": "",
             "szLowerFilters": "", "szOEMData": "", "szFlags1": "", "szFlags2": ""})") +
                                             R"(, "children": [{"name": "drivers", "props": {"dwVendorID": {"ui4": 9}}}]}]},
           {"name": "DxDiag_DirectInputPS2Devices"}]})"),
       0x80,
       [](DxDiagReader& r) {
         EXPECT_EQ(r.mInput->mPollFlags, 1);
         ASSERT_EQ(r.mInput->mUsbDevices.size(), 1u);
         // The name is compared with its case: only "Drivers" is taken as the driver list. The 9
         // below comes from the props of "drivers", which shows that it was read as a device.
         ASSERT_EQ(r.mInput->mUsbDevices[0]->mChildren.size(), 1u);
         EXPECT_EQ(r.mInput->mUsbDevices[0]->mChildren[0]->mVendorID, 9u);
         EXPECT_TRUE(r.mInput->mUsbDevices[0]->mDrivers.empty());
       }},
      {"three controllers give two records", Tree("", Controllers(3)), 0x2,
       [](DxDiagReader& r) { EXPECT_EQ(r.mDisplayDevices.size(), 2u); }},
      {"a 250-character description keeps 198", Tree("", Controllers(1, std::string(250, 'd'))), 0x2,
       [](DxDiagReader& r) {
         // The display description has its own limit, lower than the 259 of a device text.
         EXPECT_EQ(std::string(r.mDisplayDevices[0]->mDescription), std::string(198, 'd'));
         EXPECT_STREQ(r.mDisplayDevices[0]->mDisplayMemoryEnglish, "7");
         EXPECT_EQ(r.mDisplayDevices[0]->mWidth, 0u);  // no resolution
       }},
      {"an empty Next gives no record", Tree("", R"({"emptyNext": true})"), 0x6,
       [](DxDiagReader& r) { EXPECT_TRUE(r.mDisplayDevices.empty()); }},
      {"the pass stops at a missing szMonitorMaxRes", Tree(R"({"name": "DxDiag_DisplayDevices", "children": [
           {"name": "0", "props": {"szDescription": "dx", "szDisplayMemoryEnglish": "1 GB", "szDriverVersion": "9",
            "szDeviceName": "\\\\.\\DISPLAY1", "szKeyDeviceID": "k", "szKeyDeviceKey": "kk", "szManufacturer": "m",
            "szChipType": "c", "szDACType": "d", "szRevision": "r", "szDisplayMemoryLocalized": "1 GB",
            "szDisplayModeLocalized": "x", "szDisplayModeEnglish": "x", "dwWidth": {"ui4": 800},
            "dwHeight": {"ui4": 600}, "dwBpp": {"ui4": 32}, "dwRefreshRate": {"ui4": 60}, "szMonitorName": "mon",
            "szDriverName": "later"}, "children": [{"name": "DXVADeinterlaceCaps", "children": [{"name": "c",
            "props": {"szD3DInputFormat": "i"}}]}]}]})",
                                                           Controllers(1)),
       0x6,
       [](DxDiagReader& r) {
         // With 0x6 the controller first gives a record with "Card" and "7", and the pass then
         // overwrites it field by field. The fields come in a fixed order, so szDriverName and the
         // caps are in the tree but lie behind the missing szMonitorMaxRes and are not read.
         const DxDiagDisplayDevice& d = *r.mDisplayDevices[0];
         EXPECT_STREQ(d.mDescription, "dx");
         EXPECT_STREQ(d.mDeviceName, "\\\\.\\DISPLAY1");
         EXPECT_EQ(d.mWidth, 800u);
         EXPECT_STREQ(d.mMonitorName, "mon");
         EXPECT_STREQ(d.mDriverName, "");  // after the failure
         EXPECT_TRUE(d.mDeinterlaceCaps.empty());
       }},
      {"an endless device tree stops at depth 64", Tree(R"({"name": "DxDiag_DirectInput", "props": {"bPollFlags": {"bool": 0},
           "szInputNotesLocalized": "", "szInputNotesEnglish": "", "szRegHelpText": ""}, "children": [
           {"name": "DxDiag_DirectInputDevices"}, {"name": "DxDiag_DirectInputGameports", "children": [
           {"name": "g", "props": {"dwVendorID": {"ui4": 1}, "dwProductID": {"ui4": 2}, "szDescription": "",
             "szLocation": "", "szMatchingDeviceId": "", "szUpperFilters": "", "szService": "",
             "szLowerFilters": "", "szOEMData": "", "szFlags1": "", "szFlags2": ""},
            "children": [{"name": "again", "repeat": true}]}]},
           {"name": "DxDiag_DirectInputUSBRoot", "children": [{"name": "never"}]}]})"),
       0x80,
       [](DxDiagReader& r) {
         // Follows the first child from record to record. Child "again" leads back to g, so every
         // level reads the same properties and only the depth limit can end the chain.
         size_t depth = 0;
         for (const DxDiagDevice* d = r.mInput->mGameports[0].get(); d != nullptr;
              d = d->mChildren.empty() ? nullptr : d->mChildren[0].get())
           ++depth;
         EXPECT_EQ(depth, size_t(kMaxDeviceTreeDepth + 1));  // the last one is made, not read
         // Reaching the limit ends the whole section, so the USB root, which does have a child, is
         // not read.
         EXPECT_TRUE(r.mInput->mUsbDevices.empty());
       }},
      {"100,000 children claimed", Tree(R"({"name": "DxDiag_DirectShowFilters", "count": 100000, "children": [
           {"name": "f", "props": {"szName": "one", "szVersion": "1", "ClsidFilter": "{x}",
            "szFileName": "f.ax", "szFileVersion": "2", "szCatName": "c", "ClsidCat": "{y}", "dwInputs": {"ui4": 1},
            "dwOutputs": {"ui4": 2}, "dwMerit": {"ui4": 3}}}]})"),
       0x200,
       [](DxDiagReader& r) {
         ASSERT_NE(r.mFilters, nullptr);
         // A record is added before its child is enumerated. Index 0 works, index 1 fails and
         // leaves a blank record, and the loop ends there instead of running to 100000.
         ASSERT_EQ(r.mFilters->size(), 2u);  // the second child cannot be enumerated
         EXPECT_STREQ((*r.mFilters)[0]->mClsidCat, "{y}");
         EXPECT_EQ((*r.mFilters)[0]->mMerit, 3u);
         EXPECT_STREQ((*r.mFilters)[1]->mName, "");
       }},
      {"a null child", Tree(R"({"name": "DxDiag_DirectSound", "children": [{"name": "DxDiag_SoundDevices", "children": [
           {"name": "s", "null": true}]}, {"name": "DxDiag_SoundCaptureDevices", "children": [{"name": "c"}]}]})"),
       0x20,
       [](DxDiagReader& r) {
         // The record is added before the child is got, so a null child leaves one blank record.
         EXPECT_EQ(r.mSoundDevices.size(), 1u);
         EXPECT_TRUE(r.mSoundCaptureDevices.empty());  // the section ended
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DxDiagReader reader;
    Attach(reader, c.fixture);
    // A section that stops early does not make Collect fail; the loss shows only in the records.
    EXPECT_EQ(reader.Collect(c.sections), 0u);
    c.check(reader);
  }
}

TEST(DxDiagReaderTest, NoProviderReadsNothingAndFailingQueriesGiveNoRecords) {
  auto fixture = Windows();
  DxDiagReader reader;
  reader.mVideoControllers = [fixture] { return fixture->MakeVideoControllers(); };
  // Only the video query is set, without a provider or root. Collect has to refuse before any
  // section starts, so the query count stays 0 as well.
  EXPECT_EQ(reader.Collect(0x5FF), kDiagInvalidArg);
  EXPECT_EQ(fixture->videoQueries, 0);
  EXPECT_EQ(reader.mSystem, nullptr);

  struct Step {
    const char* fail;
    uint32_t result;
  };
  // The fixture answers kDiagFail at whichever step is named. The reader reports a failed locator
  // as 1 and passes the code of the other steps on.
  for (const Step& step : {Step{"locator", 1}, Step{"connect", kDiagFail}, Step{"blanket", kDiagFail},
                           Step{"query", kDiagFail}}) {
    SCOPED_TRACE(step.fail);
    // The tree does hold a display container and a controller, so the empty results come from the
    // failing step and not from missing data.
    auto failing = Tree(R"({"name": "DxDiag_DisplayDevices", "children": [{"name": "0", "props": {}}]})",
                        std::string(R"({"fail": ")") + step.fail + R"(", "controllers": [{}]})");
    DxDiagReader r;
    Attach(r, failing);
    EXPECT_EQ(ReadDisplayDevices(r, r.mDisplayDevices, true), step.result);
    EXPECT_TRUE(r.mDisplayDevices.empty());
    EXPECT_TRUE(failing->requests.empty());  // no display pass
  }
}

TEST(DxDiagReaderTest, PropertyReadersCheckTypesAndConvert) {
  auto fixture = DxDiagFixture::Load(R"({"props": {
      "text": "caf\u00e9", "ui4": {"ui4": 4294967295}, "i4": {"i4": -5}, "true": {"bool": -1},
      "ull": " -42x", "ullPlus": "+17179869184", "ullNone": "abc", "ullHuge": "99999999999999999999",
      "ullLow": "-99999999999999999999", "broken": {"utf16": [65, 55296, 66]},
      "lowFirst": {"utf16": [65, 56320]}, "pair": {"utf16": [55357, 56832]}, "failing": {"fail": 2147500037},
      "big": ")" + std::string(1 << 20, 'b') + R"("}})");
  std::shared_ptr<Platform::DiagContainer> root;
  auto provider = fixture->MakeProvider();
  ASSERT_EQ(provider->GetRootContainer(&root), 0u);

  // Filled beforehand, so the checks can show that a failed read leaves the buffer as it was.
  char text[8] = "old";
  EXPECT_EQ(ReadTextProperty(*root, u"ui4", text, sizeof text), kDiagInvalidArg);
  EXPECT_STREQ(text, "old");
  // The provider's own code comes through unchanged: 2147500037 is 0x80004005.
  EXPECT_EQ(ReadTextProperty(*root, u"failing", text, sizeof text), 0x80004005u);
  EXPECT_EQ(ReadTextProperty(*root, u"missing", text, sizeof text), Platform::kDiagNotFound);
  EXPECT_STREQ(text, "old");
  EXPECT_EQ(ReadTextProperty(*root, u"text", text, sizeof text), 0u);
  EXPECT_STREQ(text, "caf\xc3\xa9");
  // "café" takes 5 bytes in UTF-8 and a sixth for the null. Five bytes leave room for 4, and after
  // "caf" the one byte left cannot hold the two of "é", so the whole character is dropped.
  char five[5];
  ReadTextProperty(*root, u"text", five, sizeof five);
  EXPECT_STREQ(five, "caf");  // "é" does not fit in the last byte
  ReadTextProperty(*root, u"broken", text, sizeof text);
  EXPECT_STREQ(text, "A");  // an unpaired surrogate stops the text
  ReadTextProperty(*root, u"lowFirst", text, sizeof text);
  EXPECT_STREQ(text, "A");
  // 55357 and 56832 are 0xD83D and 0xDE00: 0x10000 + (0x3D << 10) + 0x200 gives U+1F600, which is
  // four bytes in UTF-8.
  ReadTextProperty(*root, u"pair", text, sizeof text);
  EXPECT_STREQ(text, "\xf0\x9f\x98\x80");
  char wide[260];
  // The source has 1048576 characters; the read cuts it to the buffer and still ends it with a
  // null.
  ReadTextProperty(*root, u"big", wide, sizeof wide);
  EXPECT_EQ(std::string(wide), std::string(259, 'b'));

  uint32_t u = 0;
  int32_t i = 0;
  int64_t ll = 0;
  // The readers do not convert between number types: a signed value is refused as unsigned even
  // where it would fit, and the other way round.
  EXPECT_EQ(ReadUInt32Property(*root, u"i4", &u), kDiagInvalidArg);
  EXPECT_EQ(ReadUInt32Property(*root, u"ui4", &u), 0u);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(ReadInt32Property(*root, u"ui4", &i), kDiagInvalidArg);
  EXPECT_EQ(ReadInt32Property(*root, u"i4", &i), 0u);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(ReadBoolProperty(*root, u"i4", &i), kDiagInvalidArg);
  EXPECT_EQ(ReadBoolProperty(*root, u"true", &i), 0u);
  // The stored -1 is turned into 1, so callers can compare with 1.
  EXPECT_EQ(i, 1);
  // The 64-bit reader takes its number from a text property, so a real number is the wrong type
  // here.
  EXPECT_EQ(ReadInt64Property(*root, u"ui4", &ll), kDiagInvalidArg);
  // The parser skips leading blanks, takes a sign and stops at the first character that is no
  // digit, so " -42x" gives -42. Text without digits gives 0, and values out of range are held at
  // the nearest 64-bit limit. All of these count as successful reads.
  const std::pair<const char16_t*, int64_t> numbers[] = {
      {u"ull", -42}, {u"ullPlus", 17179869184}, {u"ullNone", 0},
      {u"ullHuge", INT64_MAX}, {u"ullLow", INT64_MIN}};
  for (const auto& [name, expected] : numbers) {
    ASSERT_EQ(ReadInt64Property(*root, name, &ll), 0u);
    EXPECT_EQ(ll, expected);
  }
}

TEST(DxDiagReaderLinux, SystemRecordToItsEndAndEmptySectionsOtherwise) {
  DxDiagReader reader;
  ASSERT_EQ(Platform::CreateDiagProvider(&reader.mProvider), 0u);
  ASSERT_EQ(reader.mProvider->Initialize({}), 0u);
  ASSERT_EQ(reader.mProvider->GetRootContainer(&reader.mRoot), 0u);
  EXPECT_EQ(reader.Collect(0x3), 0u);
  ASSERT_NE(reader.mSystem, nullptr);
  // The last extended word was read, so every field before it was too.
  uint32_t highest[4];
  // Leaf 0x80000000 returns the highest extended leaf in its first register.
  Platform::Cpuid(0x80000000, 0, highest);
  uint32_t last[4] = {};
  // If the processor does not report this leaf, the expected words stay 0. Row 15 is leaf
  // 0x80000018 because row 0 is 0x80000009, and 0x9 + 15 is 0x18.
  if (highest[0] >= 0x80000018 && highest[0] < 0x90000000) Platform::Cpuid(0x80000018, 0, last);
  EXPECT_EQ(reader.mSystem->mExtendedCpuBits[15][3], last[3]);
  uint32_t first[4] = {};
  if (highest[0] >= 0x80000009 && highest[0] < 0x90000000) Platform::Cpuid(0x80000009, 0, first);
  EXPECT_EQ(reader.mSystem->mExtendedCpuBits[0][0], first[0]);
  // The text changes with the clock, so the test only asks that there is one.
  EXPECT_NE(std::string(reader.mSystem->mTimeEnglish), "");
  // LC_ALL=C keeps the "Mem:" label untranslated, and -b prints bytes, so the total can be
  // compared exactly.
  std::istringstream free(TestSupport::CommandOutput("LC_ALL=C free -b"));
  std::string label;
  // Stays -1 if no "Mem:" line is found, so the comparison then fails instead of passing by
  // chance.
  int64_t total = -1;
  for (std::string line; std::getline(free, line);)
    if (line.rfind("Mem:", 0) == 0) std::istringstream(line) >> label >> total;
  EXPECT_EQ(reader.mSystem->mullPhysicalMemory, total);

  // Collected again with the same reader and the wider mask: the single records must exist even
  // where this platform has nothing to put in them, while the lists stay empty.
  EXPECT_EQ(reader.Collect(0x5FF), 0u);
  ASSERT_NE(reader.mDirectXFiles, nullptr);
  EXPECT_STREQ(reader.mDirectXFiles->mDXFileNotesEnglish, "");
  ASSERT_NE(reader.mMusic, nullptr);
  ASSERT_NE(reader.mInput, nullptr);
  ASSERT_NE(reader.mNetwork, nullptr);
  EXPECT_TRUE(reader.mInput->mDevices.empty() && reader.mMusic->mPorts.empty());
  EXPECT_TRUE(reader.mSystemDevices.empty() && reader.mSoundDevices.empty() &&
              reader.mLogicalDisks.empty());
  EXPECT_EQ(reader.mFilters, nullptr);
}

}  // namespace
}  // namespace Kest

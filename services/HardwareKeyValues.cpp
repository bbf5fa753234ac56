/*
 * Flattens hardware records into an ordered list of key and value texts. Lists of key names are
 * resolved once against the records' field tables into plans of kind, offset and width, and
 * AppendPlan then reads any record through its plan by raw offset. DxDiagReader::AppendKeyValues
 * walks the records in a fixed order and gives records held in plain vectors an index suffix.
 * Driver files and input-related devices get no index, and different record kinds share names, so
 * keys repeat and a pair's position in the list tells which record it belongs to.
 */
#include "services/HardwareKeyValues.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/Logger.h"
#include "services/DxDiagReader.h"

namespace Kest {
namespace {

// One key of a record: its name and where its member lies.
struct KeySlot {
  // The name without an index suffix; AppendPlan adds that for each record.
  std::string key;
  DxFieldKind kind;
  size_t offset;
  // Size of the member in bytes. ValueText uses it to bound texts; numbers are read by the size of
  // their kind.
  size_t width;
};

using KeyPlan = std::vector<KeySlot>;

// The key of a table row: "m" plus the property less its type prefix;
// "ull" properties keep theirs, prefix-less texts only gain the "m".
std::string KeyOfProperty(const DxField& field, bool bareProperty) {
  std::string name;
  // Narrows each UTF-16 unit to one char, which keeps the name intact only while property names
  // are ASCII.
  for (const char16_t* c = field.property; *c; ++c) name.push_back(char(*c));
  if (bareProperty) return name;
  size_t prefix = 0;
  switch (field.kind) {
    case DxFieldKind::Text: prefix = name.rfind("sz", 0) == 0 ? 2 : 0; break;
    // A UInt32 property may start with "dw" or with a one-letter prefix: dwWidth and iWidth would
    // both give mWidth.
    case DxFieldKind::UInt32: prefix = name.rfind("dw", 0) == 0 ? 2 : 1; break;
    case DxFieldKind::Int32:
    case DxFieldKind::Bool: prefix = 1; break;
    case DxFieldKind::Int64: prefix = 0; break;
  }
  // For a std::string this overload appends from position prefix to the end, not the first prefix
  // characters: szName with prefix 2 gives mName, and ullPhysicalMemory with prefix 0 gives
  // mullPhysicalMemory.
  return std::string("m").append(name, prefix);
}

// The keys in the given order, resolved against the record's table. A key
// the table lacks is a fault in the lists below.
KeyPlan MakePlan(std::span<const DxField> fields, std::initializer_list<const char*> keys,
                 bool bareProperty = false) {
  KeyPlan plan;
  plan.reserve(keys.size());
  for (const char* key : keys) {
    const DxField* found = nullptr;
    // The search does not stop at a match, so if two fields yield the same key the later one in
    // the table is used. The comparison is case-sensitive.
    for (const DxField& field : fields)
      if (KeyOfProperty(field, bareProperty) == key) found = &field;
    if (found == nullptr) {
      LogPrintf(kLogError, kLogDbg, "HardwareKeyValues: no record member for key %s\n", key);
      // A misspelt key ends the process when its plan is first built, whether or not the machine
      // has such a record. Going on would mean a slot without a valid offset.
      std::abort();
    }
    plan.push_back({key, found->kind, found->offset, found->width});
  }
  return plan;
}

// Decimal digits of an index, at least two.
size_t IndexDigits(uint32_t index, char* out) {
  // 7 gives "07", 12 gives "12" and 123 gives "123", so names sort in index order only up to 99.
  // No terminator is written; the caller uses the returned length.
  if (index < 10) {
    out[0] = '0';
    out[1] = char('0' + index);
    return 2;
  }
  // Ten characters hold the largest uint32_t, 4294967295, so the conversion cannot run out of room
  // and its error code is not looked at. The buffer must offer that many.
  return size_t(std::to_chars(out, out + 10, index).ptr - out);
}

template <typename T>
std::string Decimal(T value) {
  // The longest 64-bit value takes 20 characters, so to_chars always succeeds here.
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Reads one member as text. base must be the address of the Fields part whose table the plan was
// made from; the void pointer carries no type that could catch a mismatch.
std::string ValueText(const void* base, const KeySlot& slot) {
  const char* member = static_cast<const char*>(base) + slot.offset;
  switch (slot.kind) {
    // Stops at the terminator or at the member's width, so a text that fills its array without a
    // terminator is not read past its end.
    case DxFieldKind::Text: return std::string(member, strnlen(member, slot.width));
    case DxFieldKind::UInt32: {
      uint32_t value;
      // Copying the bytes out avoids any demand on the alignment or declared type of the member at
      // that offset.
      memcpy(&value, member, sizeof value);
      return Decimal(value);
    }
    case DxFieldKind::Int32:
    // Booleans are read as four bytes and written as numbers, so a set one appears as 1, not as
    // "true".
    case DxFieldKind::Bool: {
      int32_t value;
      memcpy(&value, member, sizeof value);
      return Decimal(value);
    }
    case DxFieldKind::Int64: {
      // Read as unsigned whatever the kind's name suggests: a member with all bits set is written
      // as 18446744073709551615, not as -1.
      uint64_t value;
      memcpy(&value, member, sizeof value);
      return Decimal(value);
    }
  }
  return {};
}

// Appends the plan's pairs of one record; a suffix (index digits) follows
// every key when given.
void AppendPlan(HardwareKeyValueList& list, const KeyPlan& plan, const void* base,
                std::string_view suffix = {}) {
  // Empty texts and zeros are written too, so a record always adds as many pairs as its plan has
  // slots.
  for (const KeySlot& slot : plan) {
    std::string key;
    key.reserve(slot.key.size() + suffix.size());
    // With suffix "03" the key mDescription becomes mDescription03; without a suffix it stays as
    // it is.
    key.append(slot.key).append(suffix);
    list.emplace_back(std::move(key), ValueText(base, slot));
  }
}

void AppendIndexed(HardwareKeyValueList& list, const KeyPlan& plan, const void* base,
                   uint32_t index) {
  // The digits live only for this call, which is enough because AppendPlan copies the suffix into
  // each key.
  char digits[12];
  AppendPlan(list, plan, base, std::string_view(digits, IndexDigits(index, digits)));
}

// The members lie in each record's Fields base, which the offsets count from.
template <typename Fields, typename Record>
void AppendEach(HardwareKeyValueList& list, const KeyPlan& plan,
                const std::vector<std::unique_ptr<Record>>& records) {
  // A null record is skipped but keeps its number: with records 0 and 2 present and 1 null, the
  // suffixes are 00 and 02.
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i])
      AppendIndexed(list, plan, static_cast<const Fields*>(records[i].get()), uint32_t(i));
}

void AppendFiles(HardwareKeyValueList& list, const std::vector<std::unique_ptr<DxDiagFile>>& files) {
  // The files' keys carry no index. Callers append them right behind the record that owns them,
  // and that order is the only link between the two.
  for (const auto& file : files)
    if (file) AppendFileRecordKeyValues(list, *file);
}

const KeyPlan& FilePlan() {
  // Built on the first call, once even if threads race for it, and separately from Plans, so
  // appending a single file does not resolve the other lists.
  static const KeyPlan plan = MakePlan(
      DxDiagFileFields::Fields(),
      {"mPath", "mName", "mVersion", "mLanguageEnglish", "mLanguageLocalized", "mFileTimeHigh",
       "mFileTimeLow", "mDatestampEnglish", "mDatestampLocalized", "mAttributes", "mNumBytes",
       "mExists", "mBeta", "mDebug", "mObsolete", "mProblem"});
  return plan;
}

const KeyPlan& DevicePlan() {
  // One plan for the devices at any depth of the input trees; built on first use like the file
  // plan.
  static const KeyPlan plan = MakePlan(
      DxDiagDeviceFields::Fields(),
      {"mProductID", "mDescription", "mLocation", "mMatchingDeviceId", "mUpperFilters",
       "mService", "mLowerFilters", "mOEMData", "mFlags1", "mFlags2"});
  return plan;
}

// Every record kind's keys in the order they are written.
struct Plans {
  // The order of names here is the order of the output, whatever the order in the field table. A
  // table field that is not named is not written.
  KeyPlan system = MakePlan(
      DxDiagSystemInfoFields::Fields(),
      {"mOSMajorVersion", "mOSMinorVersion", "mOSBuildNumber", "mOSPlatformID",
       "mDirectXVersionMajor", "mDirectXVersionMinor", "mDirectXVersionLetter", "mDebug",
       "mNECPC98", "mullPhysicalMemory", "mullUsedPageFile", "mullAvailPageFile",
       "mNetMeetingRunning", "mIsD3D8DebugRuntimeAvailable", "mIsD3DDebugRuntime",
       "mIsDInput8DebugRuntimeAvailable", "mIsDInput8DebugRuntime",
       "mIsDMusicDebugRuntimeAvailable", "mIsDMusicDebugRuntime", "mIsDDrawDebugRuntime",
       "mIsDPlayDebugRuntime", "mIsDSoundDebugRuntime", "mD3DDebugLevel", "mDDrawDebugLevel",
       "mDIDebugLevel", "mDMusicDebugLevel", "mDPlayDebugLevel", "mDSoundDebugLevel",
       "mDShowDebugLevel", "mWindowsDir", "mBuildLab", "mDxDiagVersion", "mSetupParamEnglish",
       "mProcessorEnglish", "mSystemManufacturerEnglish", "mSystemModelEnglish", "mBIOSEnglish",
       "mPhysicalMemoryEnglish", "mCSDVersion", "mDirectXVersionEnglish",
       "mDirectXVersionLongEnglish", "mMachineNameLocalized", "mOSLocalized", "mOSExLocalized",
       "mOSExLongLocalized", "mLanguagesLocalized", "mPageFileLocalized", "mTimeLocalized",
       "mMachineNameEnglish", "mOSEnglish", "mOSExEnglish", "mOSExLongEnglish",
       "mLanguagesEnglish", "mPageFileEnglish", "mTimeEnglish"});
  KeyPlan systemDevice =
      MakePlan(DxDiagSystemDeviceFields::Fields(), {"mDescription", "mDeviceID"});
  KeyPlan directXFiles = MakePlan(DxDiagDirectXFilesFields::Fields(),
                                  {"mDXFileNotesLocalized", "mDXFileNotesEnglish"});
  // Spelling has to follow the table to the letter: mVendorId and mDeviceId here, but mVendorID
  // and mProductID in the input devices' list.
  KeyPlan display = MakePlan(
      DxDiagDisplayDeviceFields::Fields(),
      {"mDisplayMemoryEnglish", "mDescription", "mDriverVersion", "mDeviceName", "mKeyDeviceID",
       "mKeyDeviceKey", "mManufacturer", "mChipType", "mDACType", "mRevision",
       "mDisplayMemoryLocalized", "mDisplayModeLocalized", "mDisplayModeEnglish", "mWidth",
       "mHeight", "mBpp", "mRefreshRate", "mMonitorName", "mMonitorMaxRes", "mDriverName",
       "mDriverAttributes", "mDriverLanguageEnglish", "mDriverLanguageLocalized",
       "mDriverDateEnglish", "mDriverDateLocalized", "mDriverSize", "mMiniVdd",
       "mMiniVddDateLocalized", "mMiniVddDateEnglish", "mMiniVddSize", "mVdd",
       "mCanRenderWindow", "mDriverBeta", "mDriverDebug", "mDriverSigned", "mDriverSignedValid",
       "mDeviceIdentifier", "mDriverSignDate", "mDDIVersion", "mDDIVersionEnglish",
       "mDDIVersionLocalized", "mAdapter", "mVendorId", "mDeviceId", "mSubSysId", "mRevisionId",
       "mWHQLLevel", "mNoHardware", "mDDAccelerationEnabled", "m3DAccelerationExists",
       "m3DAccelerationEnabled", "mAGPEnabled", "mAGPExists", "mAGPExistenceValid",
       "mDXVAModes", "mDDStatusLocalized", "mDDStatusEnglish", "mD3DStatusLocalized",
       "mD3DStatusEnglish", "mAGPStatusLocalized", "mAGPStatusEnglish", "mNotesLocalized",
       "mNotesEnglish", "mRegHelpText", "mTestResultDDLocalized", "mTestResultDDEnglish",
       "mTestResultD3D7Localized", "mTestResultD3D7English", "mTestResultD3D8Localized",
       "mTestResultD3D8English", "mTestResultD3D9Localized", "mTestResultD3D9English"});
  // The final true keeps the property names as they are, so these keys start with sz or dw where
  // the other plans have an m: szGuid, not mGuid.
  KeyPlan deinterlace = MakePlan(
      DxDiagDeinterlaceCaps::Fields(),
      {"szD3DInputFormat", "szD3DOutputFormat", "szGuid", "szCaps", "dwNumPreviousOutputFrames",
       "dwNumForwardRefSamples", "dwNumBackwardRefSamples"},
      true);
  // Several names here, such as mDescription and mDriverName, also stand in the display and
  // capture lists, and each kind counts from 00. A map keyed by name would therefore lose pairs;
  // the list keeps them.
  KeyPlan sound = MakePlan(
      DxDiagSoundDeviceFields::Fields(),
      {"mDevnode", "mGuidDeviceID", "mHardwareID", "mRegKey", "mManufacturerID", "mProductID",
       "mDescription", "mDriverName", "mDriverPath", "mDriverVersion", "mDriverLanguageEnglish",
       "mDriverLanguageLocalized", "mDriverAttributes", "mDriverDateEnglish",
       "mDriverDateLocalized", "mOtherDrivers", "mProvider", "mType", "mNumBytes", "mDriverBeta",
       "mDriverDebug", "mDriverSigned", "mDriverSignedValid", "mAccelerationLevel",
       "mDefaultSoundPlayback", "mDefaultVoicePlayback", "mVoiceManager", "mEAX20Listener",
       "mEAX20Source", "mI3DL2Listener", "mI3DL2Source", "mZoomFX", "mFlags",
       "mMinSecondarySampleRate", "mMaxSecondarySampleRate", "mPrimaryBuffers",
       "mMaxHwMixingAllBuffers", "mMaxHwMixingStaticBuffers", "mMaxHwMixingStreamingBuffers",
       "mFreeHwMixingAllBuffers", "mFreeHwMixingStaticBuffers", "mFreeHwMixingStreamingBuffers",
       "mMaxHw3DAllBuffers", "mMaxHw3DStaticBuffers", "mMaxHw3DStreamingBuffers",
       "mFreeHw3DAllBuffers", "mFreeHw3DStaticBuffers", "mFreeHw3DStreamingBuffers",
       "mTotalHwMemBytes", "mFreeHwMemBytes", "mMaxContigFreeHwMemBytes",
       "mUnlockTransferRateHwBuffers", "mPlayCpuOverheadSwBuffers", "mNotesLocalized",
       "mNotesEnglish", "mRegHelpText", "mTestResultLocalized", "mTestResultEnglish"});
  KeyPlan capture = MakePlan(
      DxDiagSoundCaptureDeviceFields::Fields(),
      {"mDescription", "mGuidDeviceID", "mDriverName", "mDriverPath", "mDriverVersion",
       "mDriverLanguageEnglish", "mDriverLanguageLocalized", "mDriverAttributes",
       "mDriverDateEnglish", "mDriverDateLocalized", "mNumBytes", "mDriverBeta", "mDriverDebug",
       "mDefaultSoundRecording", "mDefaultVoiceRecording", "mFlags", "mFormats"});
  // There is a single music record, so these keys are written without an index, while those of its
  // ports below get one.
  KeyPlan music = MakePlan(
      DxDiagMusicInfoFields::Fields(),
      {"mDMusicInstalled", "mGMFilePath", "mGMFileVersion", "mAccelerationEnabled",
       "mAccelerationExists", "mNotesLocalized", "mNotesEnglish", "mRegHelpText",
       "mTestResultLocalized", "mTestResultEnglish"});
  KeyPlan musicPort = MakePlan(
      DxDiagMusicPortFields::Fields(),
      {"mGuid", "mSoftware", "mKernelMode", "mUsesDLS", "mExternal", "mMaxAudioChannels",
       "mMaxChannelGroups", "mDefaultPort", "mOutputPort", "mDescription"});
  // Written once without an index, ahead of the device trees and the indexed input devices.
  KeyPlan input = MakePlan(DxDiagInputInfoFields::Fields(),
                           {"mPollFlags", "mInputNotesLocalized", "mInputNotesEnglish",
                            "mRegHelpText"});
  KeyPlan inputDevice = MakePlan(
      DxDiagInputDeviceFields::Fields(),
      {"mInstanceName", "mAttached", "mJoystickID", "mVendorID", "mProductID", "mDevType",
       "mFFDriverName", "mFFDriverDateEnglish", "mFFDriverVersion", "mFFDriverSize"});
  KeyPlan network = MakePlan(
      DxDiagNetworkInfoFields::Fields(),
      {"mNetworkNotesLocalized", "mNetworkNotesEnglish", "mTestResultLocalized",
       "mTestResultEnglish", "mRegHelpText", "mVoiceWizardFullDuplexTestLocalized",
       "mVoiceWizardHalfDuplexTestLocalized", "mVoiceWizardMicTestLocalized",
       "mVoiceWizardFullDuplexTestEnglish", "mVoiceWizardHalfDuplexTestEnglish",
       "mVoiceWizardMicTestEnglish"});
  // This list and the next three all contain mGuid, so mGuid00 can occur once for each of these
  // four kinds.
  KeyPlan serviceProvider = MakePlan(
      DxDiagServiceProviderFields::Fields(),
      {"mNameLocalized", "mNameEnglish", "mGuid", "mFile", "mPath", "mVersionLocalized",
       "mVersionEnglish", "mRegistryOK", "mProblem", "mFileMissing", "mInstalled", "mDXVer"});
  KeyPlan networkApp = MakePlan(
      DxDiagNetworkAppFields::Fields(),
      {"mName", "mGuid", "mExeFile", "mExePath", "mExeVersionLocalized", "mExeVersionEnglish",
       "mLauncherFile", "mLauncherPath", "mLauncherVersionLocalized", "mLauncherVersionEnglish",
       "mRegistryOK", "mProblem", "mFileMissing", "mDXVer"});
  KeyPlan voiceCodec = MakePlan(DxDiagVoiceCodecFields::Fields(),
                                {"mName", "mGuid", "mDescription", "mFlags", "mMaxBitsPerSecond"});
  KeyPlan networkAdapter = MakePlan(
      DxDiagNetworkAdapterFields::Fields(),
      {"mAdapterName", "mSPNameEnglish", "mSPNameLocalized", "mGuid", "mFlags"});
  KeyPlan filter = MakePlan(
      DxDiagFilterFields::Fields(),
      {"mName", "mVersion", "mClsidFilter", "mFileName", "mFileVersion", "mCatName", "mClsidCat",
       "mInputs", "mOutputs", "mMerit"});
  KeyPlan logicalDisk = MakePlan(
      DxDiagLogicalDiskFields::Fields(),
      {"mDriveLetter", "mFreeSpace", "mMaxSpace", "mFileSystem", "mModel", "mPNPDeviceID",
       "mHardDriveIndex"});
};

const Plans& AllPlans() {
  // The first call resolves all the lists in Plans together, so a wrong name in any of them shows
  // at once. Later calls share the same constant object, which stays valid until the process
  // exits.
  static const Plans plans;
  return plans;
}

}  // namespace

// text needs no terminator if width bytes are readable; reading stops at whichever comes first. It
// must not be null.
void AppendKeyValue(HardwareKeyValueList& list, std::string_view key, const char* text,
                    size_t width) {
  list.emplace_back(std::string(key), std::string(text, strnlen(text, width)));
}

// The overload decides how the bits are read: -1 is written as "-1" here, while the uint32_t
// overload writes the same bits as 4294967295.
void AppendKeyValue(HardwareKeyValueList& list, std::string_view key, int32_t value) {
  list.emplace_back(std::string(key), Decimal(value));
}

void AppendKeyValue(HardwareKeyValueList& list, std::string_view key, uint32_t value) {
  list.emplace_back(std::string(key), Decimal(value));
}

void AppendKeyValue(HardwareKeyValueList& list, std::string_view key, uint64_t value) {
  list.emplace_back(std::string(key), Decimal(value));
}

void AppendFileRecordKeyValues(HardwareKeyValueList& list, const DxDiagFile& file) {
  // The cast has to come before the conversion to a void pointer: offsets count from the Fields
  // base, which need not lie at the start of the whole record.
  AppendPlan(list, FilePlan(), static_cast<const DxDiagFileFields*>(&file));
}

// Writes one device tree. For a root A with children B and D, where B has a child C, the order is
// A, B, C, files of C, files of B, D, files of D, files of A. The explicit stack keeps a deep tree
// from using up the thread's call stack.
void AppendInputRelatedDeviceKeyValues(HardwareKeyValueList& list, const DxDiagDevice& device) {
  // Depth first without recursion: a device's pairs when it is entered, its
  // driver files when its last child is done.
  struct Frame {
    const DxDiagDevice* device;
    // Index in mChildren of the child to enter next; once it reaches the size, the device's files
    // are due.
    size_t next;
  };
  std::vector<Frame> stack;
  AppendPlan(list, DevicePlan(), static_cast<const DxDiagDeviceFields*>(&device));
  stack.push_back({&device, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.device->mChildren.size()) {
      // The index advances before the null test, so a null child is passed over instead of being
      // met again without end. It must also advance before the push below, which can move the
      // stack's storage and leave top dangling.
      const DxDiagDevice* child = top.device->mChildren[top.next++].get();
      if (child == nullptr) continue;
      AppendPlan(list, DevicePlan(), static_cast<const DxDiagDeviceFields*>(child));
      stack.push_back({child, 0});
      continue;
    }
    // Comes before the pop, because top refers to the entry being removed.
    AppendFiles(list, top.device->mDrivers);
    stack.pop_back();
  }
}

// Appends to list without clearing it. Records that are null are left out with their keys, so a
// consumer cannot count on a fixed number of pairs.
void DxDiagReader::AppendKeyValues(HardwareKeyValueList& list) const {
  const Plans& plans = AllPlans();
  if (mSystem) AppendPlan(list, plans.system, static_cast<const DxDiagSystemInfoFields*>(mSystem.get()));
  for (size_t i = 0; i < mSystemDevices.size(); ++i) {
    if (!mSystemDevices[i]) continue;
    AppendIndexed(list, plans.systemDevice,
                  static_cast<const DxDiagSystemDeviceFields*>(mSystemDevices[i].get()), uint32_t(i));
    // The files directly follow their own device, before the next index begins.
    AppendFiles(list, mSystemDevices[i]->mDrivers);
  }
  if (mDirectXFiles) {
    AppendPlan(list, plans.directXFiles,
               static_cast<const DxDiagDirectXFilesFields*>(mDirectXFiles.get()));
    AppendFiles(list, mDirectXFiles->mFiles);
  }
  for (size_t i = 0; i < mDisplayDevices.size(); ++i) {
    const DxDiagDisplayDevice* display = mDisplayDevices[i].get();
    if (display == nullptr) continue;
    AppendIndexed(list, plans.display, static_cast<const DxDiagDisplayDeviceFields*>(display),
                  uint32_t(i));
    // Deinterlace modes are numbered within their display, so their suffix needs both indexes.
    for (size_t k = 0; k < display->mDeinterlaceCaps.size(); ++k) {
      if (!display->mDeinterlaceCaps[k]) continue;
      // Two indexes of up to ten digits and the underscore take at most 21 characters.
      char suffix[26];
      size_t length = IndexDigits(uint32_t(i), suffix);
      // Overwrites nothing: length is the first free position, and the second index goes behind
      // the underscore. Display 2 with entry 11 gives "02_11", so a key reads szGuid02_11.
      suffix[length++] = '_';
      length += IndexDigits(uint32_t(k), suffix + length);
      // Passed without a cast, as this plan's table belongs to the record type itself and not to a
      // Fields base.
      AppendPlan(list, plans.deinterlace, display->mDeinterlaceCaps[k].get(),
                 std::string_view(suffix, length));
    }
  }
  AppendEach<DxDiagSoundDeviceFields>(list, plans.sound, mSoundDevices);
  AppendEach<DxDiagSoundCaptureDeviceFields>(list, plans.capture, mSoundCaptureDevices);
  if (mMusic) {
    AppendPlan(list, plans.music, static_cast<const DxDiagMusicInfoFields*>(mMusic.get()));
    AppendEach<DxDiagMusicPortFields>(list, plans.musicPort, mMusic->mPorts);
  }
  if (mInput) {
    AppendPlan(list, plans.input, static_cast<const DxDiagInputInfoFields*>(mInput.get()));
    // The list holds pointers, so the three vectors are walked in this order without being copied.
    // Their devices get no index and no mark of which vector they came from.
    for (const auto* trees : {&mInput->mGameports, &mInput->mUsbDevices, &mInput->mPs2Devices})
      for (const auto& device : *trees)
        if (device) AppendInputRelatedDeviceKeyValues(list, *device);
    AppendEach<DxDiagInputDeviceFields>(list, plans.inputDevice, mInput->mDevices);
  }
  // The four vectors below are reached through mNetwork, so without that record none of their
  // pairs are written.
  if (mNetwork) {
    AppendPlan(list, plans.network, static_cast<const DxDiagNetworkInfoFields*>(mNetwork.get()));
    AppendEach<DxDiagServiceProviderFields>(list, plans.serviceProvider, mNetwork->mServiceProviders);
    AppendEach<DxDiagNetworkAppFields>(list, plans.networkApp, mNetwork->mApps);
    AppendEach<DxDiagVoiceCodecFields>(list, plans.voiceCodec, mNetwork->mVoiceCodecs);
    AppendEach<DxDiagNetworkAdapterFields>(list, plans.networkAdapter, mNetwork->mAdapters);
  }
  // Here the vector itself is held by pointer, so it is tested before it is dereferenced; an empty
  // vector adds nothing either.
  if (mFilters) AppendEach<DxDiagFilterFields>(list, plans.filter, *mFilters);
  // Written as a loop instead of with AppendEach because each disk's driver files must come
  // between its own pairs and those of the next disk.
  for (size_t i = 0; i < mLogicalDisks.size(); ++i) {
    if (!mLogicalDisks[i]) continue;
    AppendIndexed(list, plans.logicalDisk,
                  static_cast<const DxDiagLogicalDiskFields*>(mLogicalDisks[i].get()), uint32_t(i));
    AppendFiles(list, mLogicalDisks[i]->mDrivers);
  }
}

}  // namespace Kest

// The fixed-width records the diagnostic reader fills, and the table of
// each record's properties (name, kind, width, member) in record order.
//
// A member is "m" plus the property name less its lower-case type prefix
// ("szName" gives mName); "ull" properties keep the prefix
// (mullPhysicalMemory) and the two prefix-less ones only gain the "m"
// (mClsidFilter). Texts are NUL-terminated UTF-8. Records are zero-filled
// when made and own their lists. Built and read on one thread; read by
// others only after the survey finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Kest {

// The kind fixes how the bytes at a member's offset are read: Text is a char array, UInt32 a
// uint32_t, Int32 and Bool an int32_t, Int64 an int64_t. A Bool therefore spans four bytes, and a
// store through a one-byte C++ bool would leave three of them untouched.
enum class DxFieldKind : uint8_t { Text, UInt32, Int32, Bool, Int64 };

// One property of a record: its name, kind, member offset and, for texts,
// the member's width in bytes.
struct DxField {
  // The row macros fill this with a string literal, so it lives as long as the program and is
  // never freed.
  const char16_t* property;
  DxFieldKind kind;
  // Counted from the start of the struct named to the row macro, so it may be added only to a
  // pointer to that struct. With uint32_t aligned to 4, the five leading texts of DxDiagFileFields
  // take 260 + 260 + 50 + 100 + 100 = 770 bytes, and mFileTimeLow lands at 772 after two bytes of
  // padding.
  size_t offset;
  // The width includes the NUL: 260 leaves room for 259 bytes of UTF-8, which is fewer characters
  // when some take several bytes. Rows of numbers carry 0 here, because their kind already gives
  // the size.
  size_t width;
};

// Member declarations and table rows by property prefix.
#define KEST_DX_MEMBER_sz(name, n) char m##name[n] = {};
// Declares the same array as the sz form. The prefix needs its own macro only because its table
// row must name the property without a prefix.
#define KEST_DX_MEMBER_clsid(name, n) char m##name[n] = {};
#define KEST_DX_MEMBER_dw(name, n) uint32_t m##name = 0;
// Unsigned, like dw, and its row says UInt32. Member type and row kind must be changed together:
// an offset carries no type, so the compiler would not notice a mismatch.
#define KEST_DX_MEMBER_i(name, n) uint32_t m##name = 0;
#define KEST_DX_MEMBER_l(name, n) int32_t m##name = 0;
#define KEST_DX_MEMBER_n(name, n) int32_t m##name = 0;
#define KEST_DX_MEMBER_b(name, n) int32_t m##name = 0;
// Signed despite the prefix, to agree with DxFieldKind::Int64; a value of 2^63 or more would read
// as negative.
#define KEST_DX_MEMBER_ull(name, n) int64_t mull##name = 0;
// Pastes the prefix to pick a macro above: X(sz, Name, 260) becomes KEST_DX_MEMBER_sz(Name, 260)
// and then char mName[260] = {}. A prefix without such a macro does not compile. The numeric forms
// ignore n, so the lists pass 0 for them.
#define KEST_DX_MEMBER(prefix, name, n) KEST_DX_MEMBER_##prefix(name, n)

// Adjacent literals join and the plain one takes on the u, so u"sz" "Name" becomes u"szName". The
// trailing comma lets the rows of a list follow one another inside an initializer.
#define KEST_DX_ROW_sz(T, name, n) {u"sz" #name, DxFieldKind::Text, offsetof(T, m##name), n},
// The empty u"" adds no text but makes the joined literal char16_t; #name alone would be a narrow
// string and would not fit DxField::property.
#define KEST_DX_ROW_clsid(T, name, n) {u"" #name, DxFieldKind::Text, offsetof(T, m##name), n},
#define KEST_DX_ROW_dw(T, name, n) {u"dw" #name, DxFieldKind::UInt32, offsetof(T, m##name), 0},
#define KEST_DX_ROW_i(T, name, n) {u"i" #name, DxFieldKind::UInt32, offsetof(T, m##name), 0},
#define KEST_DX_ROW_l(T, name, n) {u"l" #name, DxFieldKind::Int32, offsetof(T, m##name), 0},
#define KEST_DX_ROW_n(T, name, n) {u"n" #name, DxFieldKind::Int32, offsetof(T, m##name), 0},
#define KEST_DX_ROW_b(T, name, n) {u"b" #name, DxFieldKind::Bool, offsetof(T, m##name), 0},
// The offset must name mull##name, as the member macro does; m##name would not exist for this
// prefix.
#define KEST_DX_ROW_ull(T, name, n) {u"ull" #name, DxFieldKind::Int64, offsetof(T, mull##name), 0},

// The read members of record T live in its base TFields (standard layout,
// so the table holds their offsets there); T adds its lists.
#define KEST_DX_FIELDS_STRUCT(T, LIST)      \
  struct T##Fields {                        \
    LIST(KEST_DX_MEMBER)                    \
    static std::span<const DxField> Fields(); \
  };

// Entry order is member order and row order at once, since both expand from this list, so an
// inserted entry shifts both together. In these lists each line but the last needs its backslash,
// and a // comment inside would swallow the rest, because lines are joined before comments are
// removed. The file time comes as two uint32_t halves; widen the high one to 64 bits before
// shifting it.
#define KEST_DX_FILE(X)                                                                         \
  X(sz, Name, 260) X(sz, Path, 260) X(sz, Version, 50) X(sz, LanguageEnglish, 100)             \
  X(sz, LanguageLocalized, 100) X(dw, FileTimeLow, 0) X(dw, FileTimeHigh, 0)                   \
  X(sz, DatestampEnglish, 30) X(sz, DatestampLocalized, 30) X(sz, Attributes, 50)              \
  X(l, NumBytes, 0) X(b, Exists, 0) X(b, Beta, 0) X(b, Debug, 0) X(b, Obsolete, 0)             \
  X(b, Problem, 0)

// Mixed widths bring padding, so offsets must come from offsetof and not from adding up sizes. Six
// dw members fill bytes 0 to 23, the two-byte letter follows at 24, mDebug moves to 28 and
// mNECPC98 to 32, and mullPhysicalMemory starts at 40, where int64_t is aligned to 8. The letter's
// width of 2 holds one byte and its NUL.
#define KEST_DX_SYSTEM(X)                                                                       \
  X(dw, OSMajorVersion, 0) X(dw, OSMinorVersion, 0) X(dw, OSBuildNumber, 0)                    \
  X(dw, OSPlatformID, 0) X(dw, DirectXVersionMajor, 0) X(dw, DirectXVersionMinor, 0)           \
  X(sz, DirectXVersionLetter, 2) X(b, Debug, 0) X(b, NECPC98, 0) X(ull, PhysicalMemory, 0)     \
  X(ull, UsedPageFile, 0) X(ull, AvailPageFile, 0) X(b, NetMeetingRunning, 0)                  \
  X(b, IsD3D8DebugRuntimeAvailable, 0) X(b, IsD3DDebugRuntime, 0)                              \
  X(b, IsDInput8DebugRuntimeAvailable, 0) X(b, IsDInput8DebugRuntime, 0)                       \
  X(b, IsDMusicDebugRuntimeAvailable, 0) X(b, IsDMusicDebugRuntime, 0)                         \
  X(b, IsDDrawDebugRuntime, 0) X(b, IsDPlayDebugRuntime, 0) X(b, IsDSoundDebugRuntime, 0)      \
  X(n, D3DDebugLevel, 0) X(n, DDrawDebugLevel, 0) X(n, DIDebugLevel, 0)                        \
  X(n, DMusicDebugLevel, 0) X(n, DPlayDebugLevel, 0) X(n, DSoundDebugLevel, 0)                 \
  X(n, DShowDebugLevel, 0) X(sz, WindowsDir, 260) X(sz, BuildLab, 100)                         \
  X(sz, DxDiagVersion, 100) X(sz, SetupParamEnglish, 100) X(sz, ProcessorEnglish, 200)         \
  X(sz, SystemManufacturerEnglish, 200) X(sz, SystemModelEnglish, 200)                         \
  X(sz, BIOSEnglish, 200) X(sz, PhysicalMemoryEnglish, 100) X(sz, CSDVersion, 200)             \
  X(sz, DirectXVersionEnglish, 100) X(sz, DirectXVersionLongEnglish, 100)                      \
  X(sz, MachineNameLocalized, 200) X(sz, OSLocalized, 100) X(sz, OSExLocalized, 100)           \
  X(sz, OSExLongLocalized, 300) X(sz, LanguagesLocalized, 200) X(sz, PageFileLocalized, 100)   \
  X(sz, TimeLocalized, 100) X(sz, MachineNameEnglish, 200) X(sz, OSEnglish, 100)               \
  X(sz, OSExEnglish, 100) X(sz, OSExLongEnglish, 300) X(sz, LanguagesEnglish, 200)             \
  X(sz, PageFileEnglish, 100) X(sz, TimeEnglish, 100)

// Each of these texts occupies its full 3000 bytes even when empty, so an instance takes about 6
// KB before any file is listed.
#define KEST_DX_DIRECTX_FILES(X) X(sz, DXFileNotesLocalized, 3000) X(sz, DXFileNotesEnglish, 3000)

#define KEST_DX_SYSTEM_DEVICE(X) X(sz, Description, 500) X(sz, DeviceID, 300)

// Free and maximum space are texts, not numbers, so comparing or adding them needs parsing first.
// Only the drive index is numeric.
#define KEST_DX_LOGICAL_DISK(X)                                                                 \
  X(sz, DriveLetter, 64) X(sz, FreeSpace, 128) X(sz, MaxSpace, 128) X(sz, FileSystem, 128)      \
  X(sz, Model, 512) X(sz, PNPDeviceID, 512) X(dw, HardDriveIndex, 0)

// VendorID and ProductID are numbers here and in the input device list, but the sound device list
// has ProductID as text and the display list has VendorId as text with a different spelling. Code
// that handles several record types must go by the row's kind. Flags1 and Flags2 are texts too,
// unlike the dw Flags elsewhere.
#define KEST_DX_DEVICE(X)                                                                       \
  X(dw, VendorID, 0) X(dw, ProductID, 0) X(sz, Description, 260) X(sz, Location, 260)           \
  X(sz, MatchingDeviceId, 260) X(sz, UpperFilters, 260) X(sz, Service, 260)                    \
  X(sz, LowerFilters, 260) X(sz, OEMData, 260) X(sz, Flags1, 260) X(sz, Flags2, 260)

// Within a list a name may appear once, whatever its prefix: dwFlags and szFlags would both
// declare mFlags and fail to compile. Only ull escapes this, because its members keep the prefix.
// The five 3000-byte texts at the end alone make 15,000 bytes per device.
#define KEST_DX_SOUND_DEVICE(X)                                                                 \
  X(dw, Devnode, 0) X(sz, GuidDeviceID, 100) X(sz, HardwareID, 200) X(sz, RegKey, 200)          \
  X(sz, ManufacturerID, 100) X(sz, ProductID, 100) X(sz, Description, 200)                     \
  X(sz, DriverName, 200) X(sz, DriverPath, 261) X(sz, DriverVersion, 100)                      \
  X(sz, DriverLanguageEnglish, 100) X(sz, DriverLanguageLocalized, 100)                        \
  X(sz, DriverAttributes, 100) X(sz, DriverDateEnglish, 60) X(sz, DriverDateLocalized, 60)     \
  X(sz, OtherDrivers, 200) X(sz, Provider, 200) X(sz, Type, 100) X(l, NumBytes, 0)             \
  X(b, DriverBeta, 0) X(b, DriverDebug, 0) X(b, DriverSigned, 0) X(b, DriverSignedValid, 0)    \
  X(l, AccelerationLevel, 0) X(b, DefaultSoundPlayback, 0) X(b, DefaultVoicePlayback, 0)       \
  X(b, VoiceManager, 0) X(b, EAX20Listener, 0) X(b, EAX20Source, 0) X(b, I3DL2Listener, 0)     \
  X(b, I3DL2Source, 0) X(b, ZoomFX, 0) X(dw, Flags, 0) X(dw, MinSecondarySampleRate, 0)        \
  X(dw, MaxSecondarySampleRate, 0) X(dw, PrimaryBuffers, 0) X(dw, MaxHwMixingAllBuffers, 0)    \
  X(dw, MaxHwMixingStaticBuffers, 0) X(dw, MaxHwMixingStreamingBuffers, 0)                     \
  X(dw, FreeHwMixingAllBuffers, 0) X(dw, FreeHwMixingStaticBuffers, 0)                         \
  X(dw, FreeHwMixingStreamingBuffers, 0) X(dw, MaxHw3DAllBuffers, 0)                           \
  X(dw, MaxHw3DStaticBuffers, 0) X(dw, MaxHw3DStreamingBuffers, 0) X(dw, FreeHw3DAllBuffers, 0) \
  X(dw, FreeHw3DStaticBuffers, 0) X(dw, FreeHw3DStreamingBuffers, 0)                           \
  X(dw, TotalHwMemBytes, 0) X(dw, FreeHwMemBytes, 0) X(dw, MaxContigFreeHwMemBytes, 0)         \
  X(dw, UnlockTransferRateHwBuffers, 0) X(dw, PlayCpuOverheadSwBuffers, 0)                     \
  X(sz, NotesLocalized, 3000) X(sz, NotesEnglish, 3000) X(sz, RegHelpText, 3000)               \
  X(sz, TestResultLocalized, 3000) X(sz, TestResultEnglish, 3000)

// Many names recur from the sound device list, but at other offsets and in an unrelated type. A
// row taken from one table must never be applied to the other record.
#define KEST_DX_SOUND_CAPTURE_DEVICE(X)                                                         \
  X(sz, Description, 200) X(sz, GuidDeviceID, 100) X(sz, DriverName, 200)                      \
  X(sz, DriverPath, 261) X(sz, DriverVersion, 100) X(sz, DriverLanguageEnglish, 100)           \
  X(sz, DriverLanguageLocalized, 100) X(sz, DriverAttributes, 100)                             \
  X(sz, DriverDateEnglish, 60) X(sz, DriverDateLocalized, 60) X(l, NumBytes, 0)                \
  X(b, DriverBeta, 0) X(b, DriverDebug, 0) X(b, DefaultSoundRecording, 0)                      \
  X(b, DefaultVoiceRecording, 0) X(dw, Flags, 0) X(dw, Formats, 0)

#define KEST_DX_MUSIC(X)                                                                        \
  X(b, DMusicInstalled, 0) X(sz, GMFilePath, 260) X(sz, GMFileVersion, 100)                    \
  X(b, AccelerationEnabled, 0) X(b, AccelerationExists, 0) X(sz, NotesLocalized, 3000)         \
  X(sz, NotesEnglish, 3000) X(sz, RegHelpText, 3000) X(sz, TestResultLocalized, 3000)          \
  X(sz, TestResultEnglish, 3000)

// The same property name can have different widths in different records: Guid is 300 bytes here
// and 100 in the network lists. A copy between records has to be bounded by the destination's
// width.
#define KEST_DX_MUSIC_PORT(X)                                                                   \
  X(sz, Guid, 300) X(b, Software, 0) X(b, KernelMode, 0) X(b, UsesDLS, 0) X(b, External, 0)    \
  X(dw, MaxAudioChannels, 0) X(dw, MaxChannelGroups, 0) X(b, DefaultPort, 0)                   \
  X(b, OutputPort, 0) X(sz, Description, 300)

// PollFlags is a Bool by its prefix, so the table describes it as a truth value and not as a set
// of bits.
#define KEST_DX_INPUT(X)                                                                        \
  X(b, PollFlags, 0) X(sz, InputNotesLocalized, 3000) X(sz, InputNotesEnglish, 3000)           \
  X(sz, RegHelpText, 3000)

// FFDriverSize is a signed 32-bit number, so it cannot express a size of 2 GiB or more; the same
// holds for the NumBytes entries of other lists.
#define KEST_DX_INPUT_DEVICE(X)                                                                 \
  X(sz, InstanceName, 260) X(b, Attached, 0) X(dw, JoystickID, 0) X(dw, VendorID, 0)           \
  X(dw, ProductID, 0) X(dw, DevType, 0) X(sz, FFDriverName, 260)                               \
  X(sz, FFDriverDateEnglish, 260) X(sz, FFDriverVersion, 260) X(l, FFDriverSize, 0)

// Five texts of 3000 bytes and six of 200 make 16,200 bytes. With no numbers among them there is
// no padding, and every offset is the plain sum of the widths before it.
#define KEST_DX_NETWORK(X)                                                                      \
  X(sz, NetworkNotesLocalized, 3000) X(sz, NetworkNotesEnglish, 3000)                          \
  X(sz, RegHelpText, 3000) X(sz, TestResultLocalized, 3000) X(sz, TestResultEnglish, 3000)     \
  X(sz, VoiceWizardFullDuplexTestLocalized, 200) X(sz, VoiceWizardHalfDuplexTestLocalized, 200) \
  X(sz, VoiceWizardMicTestLocalized, 200) X(sz, VoiceWizardFullDuplexTestEnglish, 200)         \
  X(sz, VoiceWizardHalfDuplexTestEnglish, 200) X(sz, VoiceWizardMicTestEnglish, 200)

// In a zero-filled record RegistryOK, Problem and FileMissing are all false. A property that was
// not read therefore looks the same as one read as false, here and in the other records.
#define KEST_DX_NETWORK_APP(X)                                                                  \
  X(sz, Name, 200) X(sz, Guid, 100) X(sz, ExeFile, 100) X(sz, ExePath, 260)                    \
  X(sz, ExeVersionLocalized, 50) X(sz, ExeVersionEnglish, 50) X(sz, LauncherFile, 100)         \
  X(sz, LauncherPath, 260) X(sz, LauncherVersionLocalized, 50)                                 \
  X(sz, LauncherVersionEnglish, 50) X(b, RegistryOK, 0) X(b, Problem, 0)                       \
  X(b, FileMissing, 0) X(dw, DXVer, 0)

// The Localized and English forms are separate properties with separate buffers, so one may be
// filled while the other is empty.
#define KEST_DX_SERVICE_PROVIDER(X)                                                             \
  X(sz, NameLocalized, 200) X(sz, NameEnglish, 200) X(sz, Guid, 100) X(sz, File, 100)          \
  X(sz, Path, 260) X(sz, VersionLocalized, 50) X(sz, VersionEnglish, 50)                       \
  X(b, RegistryOK, 0) X(b, Problem, 0) X(b, FileMissing, 0) X(b, Installed, 0) X(dw, DXVer, 0)

#define KEST_DX_NETWORK_ADAPTER(X)                                                              \
  X(sz, AdapterName, 200) X(sz, SPNameEnglish, 200) X(sz, SPNameLocalized, 200)                \
  X(sz, Guid, 100) X(dw, Flags, 0)

#define KEST_DX_VOICE_CODEC(X)                                                                  \
  X(sz, Name, 200) X(sz, Guid, 100) X(sz, Description, 500) X(dw, Flags, 0)                    \
  X(dw, MaxBitsPerSecond, 0)

// The texts add up to 1024 + 32 + 300 + 260 + 32 + 1024 + 300 = 2972 bytes, so the three counters
// start at 2972 without padding. The clsid entries are texts as well, not binary GUIDs.
#define KEST_DX_FILTER(X)                                                                       \
  X(sz, Name, 1024) X(sz, Version, 32) X(clsid, ClsidFilter, 300) X(sz, FileName, 260)         \
  X(sz, FileVersion, 32) X(sz, CatName, 1024) X(clsid, ClsidCat, 300) X(dw, Inputs, 0)         \
  X(dw, Outputs, 0) X(dw, Merit, 0)

// Names starting with a digit work because they are only ever pasted behind a letter or turned
// into a string: 3DAccelerationExists gives m3DAccelerationExists and u"b3DAccelerationExists".
// Adapter is the one entry with the i prefix. Eleven texts of 3000 bytes make this the largest
// record, over 33,000 bytes, so it is better kept off small stacks.
#define KEST_DX_DISPLAY(X)                                                                      \
  X(sz, Description, 200) X(sz, DisplayMemoryEnglish, 100) X(sz, DriverVersion, 100)           \
  X(sz, KeyDeviceID, 200) X(sz, DeviceName, 100) X(sz, KeyDeviceKey, 200)                      \
  X(sz, Manufacturer, 200) X(sz, ChipType, 100) X(sz, DACType, 100) X(sz, Revision, 100)       \
  X(sz, DisplayMemoryLocalized, 100) X(sz, DisplayModeLocalized, 100)                          \
  X(sz, DisplayModeEnglish, 100) X(dw, Width, 0) X(dw, Height, 0) X(dw, Bpp, 0)                \
  X(dw, RefreshRate, 0) X(sz, MonitorName, 100) X(sz, MonitorMaxRes, 100)                      \
  X(sz, DriverName, 100) X(sz, DriverAttributes, 100) X(sz, DriverLanguageEnglish, 100)        \
  X(sz, DriverLanguageLocalized, 100) X(sz, DriverDateEnglish, 100)                            \
  X(sz, DriverDateLocalized, 100) X(l, DriverSize, 0) X(sz, MiniVdd, 100)                      \
  X(sz, MiniVddDateLocalized, 100) X(sz, MiniVddDateEnglish, 100) X(l, MiniVddSize, 0)         \
  X(sz, Vdd, 100) X(b, CanRenderWindow, 0) X(b, DriverBeta, 0) X(b, DriverDebug, 0)            \
  X(b, DriverSigned, 0) X(b, DriverSignedValid, 0) X(dw, DDIVersion, 0)                        \
  X(sz, DDIVersionEnglish, 100) X(sz, DDIVersionLocalized, 100) X(i, Adapter, 0)               \
  X(sz, VendorId, 50) X(sz, DeviceId, 50) X(sz, SubSysId, 50) X(sz, RevisionId, 50)            \
  X(dw, WHQLLevel, 0) X(sz, DeviceIdentifier, 100) X(sz, DriverSignDate, 50)                   \
  X(b, NoHardware, 0) X(b, DDAccelerationEnabled, 0) X(b, 3DAccelerationExists, 0)             \
  X(b, 3DAccelerationEnabled, 0) X(b, AGPEnabled, 0) X(b, AGPExists, 0)                        \
  X(b, AGPExistenceValid, 0) X(sz, DXVAModes, 100) X(sz, DDStatusLocalized, 100)               \
  X(sz, DDStatusEnglish, 100) X(sz, D3DStatusLocalized, 100) X(sz, D3DStatusEnglish, 100)      \
  X(sz, AGPStatusLocalized, 100) X(sz, AGPStatusEnglish, 100) X(sz, NotesLocalized, 3000)      \
  X(sz, NotesEnglish, 3000) X(sz, RegHelpText, 3000) X(sz, TestResultDDLocalized, 3000)        \
  X(sz, TestResultDDEnglish, 3000) X(sz, TestResultD3D7Localized, 3000)                        \
  X(sz, TestResultD3D7English, 3000) X(sz, TestResultD3D8Localized, 3000)                      \
  X(sz, TestResultD3D8English, 3000) X(sz, TestResultD3D9Localized, 3000)                      \
  X(sz, TestResultD3D9English, 3000)

// Defines DxDiagFileFields with the members and declares its static Fields(), which the derived
// record inherits, so DxDiagFile::Fields() works as well. The other records below follow the same
// pattern.
KEST_DX_FIELDS_STRUCT(DxDiagFile, KEST_DX_FILE)
struct DxDiagFile : DxDiagFileFields {};

// The CPU array belongs to the derived record, so it has no table row and must be filled
// separately from the properties. The first index is the leaf less 0x80000009: leaf 0x80000018 is
// row 15.
KEST_DX_FIELDS_STRUCT(DxDiagSystemInfo, KEST_DX_SYSTEM)
struct DxDiagSystemInfo : DxDiagSystemInfoFields {
  // CPUID leaves 0x80000009..0x80000018, EAX..EDX.
  uint32_t mExtendedCpuBits[16][4] = {};
};

KEST_DX_FIELDS_STRUCT(DxDiagDirectXFiles, KEST_DX_DIRECTX_FILES)
struct DxDiagDirectXFiles : DxDiagDirectXFilesFields {
  // Growing the list moves only pointers, so a DxDiagFile keeps its address while the list owns
  // it. The unique_ptr elements also make the whole record movable but not copyable.
  std::vector<std::unique_ptr<DxDiagFile>> mFiles;
};

KEST_DX_FIELDS_STRUCT(DxDiagSystemDevice, KEST_DX_SYSTEM_DEVICE)
struct DxDiagSystemDevice : DxDiagSystemDeviceFields {
  // Each entry has one owner. A driver file used by two devices needs a record in each list, as
  // the pointer cannot be shared.
  std::vector<std::unique_ptr<DxDiagFile>> mDrivers;
};

KEST_DX_FIELDS_STRUCT(DxDiagLogicalDisk, KEST_DX_LOGICAL_DISK)
struct DxDiagLogicalDisk : DxDiagLogicalDiskFields {
  std::vector<std::unique_ptr<DxDiagFile>> mDrivers;
};

KEST_DX_FIELDS_STRUCT(DxDiagDevice, KEST_DX_DEVICE)
struct DxDiagDevice : DxDiagDeviceFields {
  std::vector<std::unique_ptr<DxDiagFile>> mDrivers;
  // Makes the record a tree: a device owns its children, they own theirs, and destroying the root
  // frees them all recursively. The pointer is what allows the type to contain itself, since
  // DxDiagDevice is still incomplete at this line.
  std::vector<std::unique_ptr<DxDiagDevice>> mChildren;
};

KEST_DX_FIELDS_STRUCT(DxDiagSoundDevice, KEST_DX_SOUND_DEVICE)
struct DxDiagSoundDevice : DxDiagSoundDeviceFields {};

KEST_DX_FIELDS_STRUCT(DxDiagSoundCaptureDevice, KEST_DX_SOUND_CAPTURE_DEVICE)
struct DxDiagSoundCaptureDevice : DxDiagSoundCaptureDeviceFields {};

KEST_DX_FIELDS_STRUCT(DxDiagMusicPort, KEST_DX_MUSIC_PORT)
struct DxDiagMusicPort : DxDiagMusicPortFields {};

KEST_DX_FIELDS_STRUCT(DxDiagMusicInfo, KEST_DX_MUSIC)
struct DxDiagMusicInfo : DxDiagMusicInfoFields {
  std::vector<std::unique_ptr<DxDiagMusicPort>> mPorts;
};

KEST_DX_FIELDS_STRUCT(DxDiagInputDevice, KEST_DX_INPUT_DEVICE)
struct DxDiagInputDevice : DxDiagInputDeviceFields {};

KEST_DX_FIELDS_STRUCT(DxDiagInputInfo, KEST_DX_INPUT)
struct DxDiagInputInfo : DxDiagInputInfoFields {
  // The three DxDiagDevice lists share one type, and no member of a device says which list holds
  // it. Code that passes a device on must pass that knowledge along if it matters.
  std::vector<std::unique_ptr<DxDiagDevice>> mGameports;
  std::vector<std::unique_ptr<DxDiagDevice>> mUsbDevices;
  std::vector<std::unique_ptr<DxDiagDevice>> mPs2Devices;
  // Flat records of another type, without drivers or children; nothing here links one to a device
  // in the three trees above.
  std::vector<std::unique_ptr<DxDiagInputDevice>> mDevices;
};

KEST_DX_FIELDS_STRUCT(DxDiagNetworkApp, KEST_DX_NETWORK_APP)
struct DxDiagNetworkApp : DxDiagNetworkAppFields {};

KEST_DX_FIELDS_STRUCT(DxDiagServiceProvider, KEST_DX_SERVICE_PROVIDER)
struct DxDiagServiceProvider : DxDiagServiceProviderFields {};

KEST_DX_FIELDS_STRUCT(DxDiagNetworkAdapter, KEST_DX_NETWORK_ADAPTER)
struct DxDiagNetworkAdapter : DxDiagNetworkAdapterFields {};

KEST_DX_FIELDS_STRUCT(DxDiagVoiceCodec, KEST_DX_VOICE_CODEC)
struct DxDiagVoiceCodec : DxDiagVoiceCodecFields {};

KEST_DX_FIELDS_STRUCT(DxDiagNetworkInfo, KEST_DX_NETWORK)
struct DxDiagNetworkInfo : DxDiagNetworkInfoFields {
  // The four lists own their records independently and hold no pointers into one another, so
  // relating their entries is possible only through the property values.
  std::vector<std::unique_ptr<DxDiagServiceProvider>> mServiceProviders;
  std::vector<std::unique_ptr<DxDiagNetworkApp>> mApps;
  std::vector<std::unique_ptr<DxDiagVoiceCodec>> mVoiceCodecs;
  std::vector<std::unique_ptr<DxDiagNetworkAdapter>> mAdapters;
};

KEST_DX_FIELDS_STRUCT(DxDiagFilter, KEST_DX_FILTER)
struct DxDiagFilter : DxDiagFilterFields {};

// Written out by hand: these members carry the full property name, so the row macros, which look
// for m##name, do not fit it. It has no list and needs no separate base, so offsets can be taken
// in the struct itself. A changed member must be changed in its table by hand.
struct DxDiagDeinterlaceCaps {
  char szD3DInputFormat[100] = {};
  char szD3DOutputFormat[100] = {};
  char szGuid[100] = {};
  char szCaps[100] = {};
  // Follows four texts of 100 bytes, so the three counters sit at offsets 400, 404 and 408.
  uint32_t dwNumPreviousOutputFrames = 0;
  uint32_t dwNumForwardRefSamples = 0;
  uint32_t dwNumBackwardRefSamples = 0;
  static std::span<const DxField> Fields();
};

KEST_DX_FIELDS_STRUCT(DxDiagDisplayDevice, KEST_DX_DISPLAY)
struct DxDiagDisplayDevice : DxDiagDisplayDeviceFields {
  // The table behind Fields() does not cover this list; its elements are described by
  // DxDiagDeinterlaceCaps::Fields() and have to be read one by one.
  std::vector<std::unique_ptr<DxDiagDeinterlaceCaps>> mDeinterlaceCaps;
};

}  // namespace Kest

/*
 * Turns the diagnostic provider's container tree into records, driven by tables that give each
 * property's name, kind, offset and width. Collect clears the old results and calls one section
 * reader per chosen bit; these find their container under mRoot, create records for it or its
 * children and hand them to ReadDxFields, which picks a typed property reader for every row. The
 * first failure inside a section climbs out through the returned codes and ends that section, but
 * what was read until then stays in the reader. The section readers use mRoot unchecked and rely
 * on Collect having tested it.
 */
#include "services/DxDiagReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace Kest {

using Platform::DiagContainer;
using Platform::DiagVariant;
using Platform::kDiagFail;
using Platform::kDiagInvalidArg;
using Platform::kDiagOk;
using Platform::kDiagOutOfMemory;
using ContainerRef = std::shared_ptr<DiagContainer>;

// The record tables, from the lists of DxDiagRecords.h.
#define KEST_DX_ROW(prefix, name, n) KEST_DX_ROW_##prefix(T, name, n)
// Defines one Fields() function. The list macro receives KEST_DX_ROW as its argument and applies
// it to its entries; the prefix of an entry selects the row macro, and T gives that macro the
// struct to take offsets in. The array is static because the returned span, and the read orders
// built from it, point into it.
#define KEST_DX_TABLE(Record, LIST)                              \
  std::span<const DxField> Record##Fields::Fields() {            \
    using T = Record##Fields;                                    \
    static const DxField rows[] = {LIST(KEST_DX_ROW)};           \
    return rows;                                                 \
  }
KEST_DX_TABLE(DxDiagFile, KEST_DX_FILE)
KEST_DX_TABLE(DxDiagSystemInfo, KEST_DX_SYSTEM)
KEST_DX_TABLE(DxDiagDirectXFiles, KEST_DX_DIRECTX_FILES)
KEST_DX_TABLE(DxDiagSystemDevice, KEST_DX_SYSTEM_DEVICE)
KEST_DX_TABLE(DxDiagLogicalDisk, KEST_DX_LOGICAL_DISK)
KEST_DX_TABLE(DxDiagDevice, KEST_DX_DEVICE)
KEST_DX_TABLE(DxDiagSoundDevice, KEST_DX_SOUND_DEVICE)
KEST_DX_TABLE(DxDiagSoundCaptureDevice, KEST_DX_SOUND_CAPTURE_DEVICE)
KEST_DX_TABLE(DxDiagMusicInfo, KEST_DX_MUSIC)
KEST_DX_TABLE(DxDiagMusicPort, KEST_DX_MUSIC_PORT)
KEST_DX_TABLE(DxDiagInputInfo, KEST_DX_INPUT)
KEST_DX_TABLE(DxDiagInputDevice, KEST_DX_INPUT_DEVICE)
KEST_DX_TABLE(DxDiagNetworkInfo, KEST_DX_NETWORK)
KEST_DX_TABLE(DxDiagNetworkApp, KEST_DX_NETWORK_APP)
KEST_DX_TABLE(DxDiagServiceProvider, KEST_DX_SERVICE_PROVIDER)
KEST_DX_TABLE(DxDiagNetworkAdapter, KEST_DX_NETWORK_ADAPTER)
KEST_DX_TABLE(DxDiagVoiceCodec, KEST_DX_VOICE_CODEC)
KEST_DX_TABLE(DxDiagFilter, KEST_DX_FILTER)
KEST_DX_TABLE(DxDiagDisplayDevice, KEST_DX_DISPLAY)

std::span<const DxField> DxDiagDeinterlaceCaps::Fields() {
  using T = DxDiagDeinterlaceCaps;
  // The last number is the size of the text field in bytes, terminator included, and must match
  // the array in the record. ReadDxFields uses it for text only, hence 0 in the number rows.
  static const DxField rows[] = {
      {u"szD3DInputFormat", DxFieldKind::Text, offsetof(T, szD3DInputFormat), 100},
      {u"szD3DOutputFormat", DxFieldKind::Text, offsetof(T, szD3DOutputFormat), 100},
      {u"szGuid", DxFieldKind::Text, offsetof(T, szGuid), 100},
      {u"szCaps", DxFieldKind::Text, offsetof(T, szCaps), 100},
      {u"dwNumPreviousOutputFrames", DxFieldKind::UInt32, offsetof(T, dwNumPreviousOutputFrames), 0},
      {u"dwNumForwardRefSamples", DxFieldKind::UInt32, offsetof(T, dwNumForwardRefSamples), 0},
      {u"dwNumBackwardRefSamples", DxFieldKind::UInt32, offsetof(T, dwNumBackwardRefSamples), 0},
  };
  return rows;
}

namespace {

// Gets a property, or the get's failure code.
uint32_t GetProperty(DiagContainer& container, std::u16string_view name, DiagVariant* value) {
  value->Clear();
  return container.GetProp(name, value);
}

// Appends a zero-filled element; false when memory ran out.
template <typename T>
bool Append(DxList<T>& list) {
  // Running out of memory becomes a plain false here, so that callers can return a code. It covers
  // both the new element and the growth of the list, and the list is unchanged in that case.
  try {
    list.push_back(std::make_unique<T>());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Reads every child of a container as a new element of the list; the first
// failure ends the list (the element appended last stays).
template <typename T, typename ReadElement>
uint32_t ReadDxList(DiagContainer& container, DxList<T>& list, ReadElement read) {
  uint32_t count = 0;
  uint32_t hr = container.GetNumberOfChildContainers(&count);
  if (hr != kDiagOk) return hr;
  for (uint32_t i = 0; i < count; ++i) {
    // Appending comes first, so a record exists even for a child that cannot be opened. With three
    // children and a failure on the second one's name, the list ends with two elements, the second
    // all zero.
    if (!Append(list)) return kDiagOutOfMemory;
    std::u16string name;
    hr = container.EnumChildContainerName(i, &name);
    if (hr != kDiagOk) return hr;
    ContainerRef child;
    hr = GetDxChild(container, name, &child);
    if (hr != kDiagOk) return hr;
    hr = read(*child, *list.back());
    if (hr != kDiagOk) return hr;
  }
  return kDiagOk;
}

// A list read from a child of the root by a dotted path.
template <typename T, typename ReadElement>
uint32_t ReadRootList(DxDiagReader& reader, std::u16string_view path, DxList<T>& list,
                      ReadElement read) {
  // GetDxChild reports success only with a non-null container, so the dereference below needs no
  // test of its own.
  ContainerRef container;
  const uint32_t hr = GetDxChild(*reader.mRoot, path, &container);
  return hr != kDiagOk ? hr : ReadDxList(*container, list, read);
}

// Reads a record in plain table order. The offsets count from the struct that declares the table,
// so that struct must lie at the very start of T.
template <typename T>
uint32_t ReadPlain(DiagContainer& container, T& record) {
  return ReadDxFields(container, static_cast<void*>(&record), T::Fields());
}

uint32_t ReadFileRecord(DiagContainer& container, DxDiagFile& file) {
  // Built on the first call and then shared. The pointers in it stay valid because the table rows
  // are static.
  static const std::vector<const DxField*> order =
      ReorderDxFields(DxDiagFile::Fields(), {{u"szPath", u"szName"}});
  return ReadDxFields(container, static_cast<DxDiagFileFields*>(&file), order);
}

// A missing "Drivers" child is a failure like any other. As this runs inside the element readers
// of ReadDxList, it also ends the list of the devices or disks that own the files.
uint32_t ReadDriverFiles(DiagContainer& container, DxList<DxDiagFile>& list) {
  ContainerRef drivers;
  const uint32_t hr = GetDxChild(container, u"Drivers", &drivers);
  return hr != kDiagOk ? hr : ReadDxList(*drivers, list, ReadFileRecord);
}

// Reads the device's own fields first, then its children in provider order. A child named
// "Drivers" holds the device's files; any other child is a device below this one and is read by
// recursion.
uint32_t ReadDeviceTree(DiagContainer& container, DxDiagDevice& device, int depth) {
  // The top device has depth 1, so level 64 is still read. A device on level 65 fails here after
  // its parent has appended a blank record for it, and the code passes up through all levels.
  if (depth > kMaxDeviceTreeDepth) return kDiagFail;
  uint32_t hr = ReadPlain(container, device);
  if (hr != kDiagOk) return hr;
  uint32_t count = 0;
  hr = container.GetNumberOfChildContainers(&count);
  if (hr != kDiagOk) return hr;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string name;
    hr = container.EnumChildContainerName(i, &name);
    if (hr != kDiagOk) return hr;
    ContainerRef child;
    hr = GetDxChild(container, name, &child);
    if (hr != kDiagOk) return hr;
    if (name == u"Drivers") {
      hr = ReadDxList(*child, device.mDrivers, ReadFileRecord);
    } else {
      if (!Append(device.mChildren)) return kDiagOutOfMemory;
      hr = ReadDeviceTree(*child, *device.mChildren.back(), depth + 1);
    }
    if (hr != kDiagOk) return hr;
  }
  return kDiagOk;
}

// Gives ReadDeviceTree the two-argument form that ReadDxList calls, and fixes the starting depth.
uint32_t ReadDeviceRoot(DiagContainer& container, DxDiagDevice& device) {
  return ReadDeviceTree(container, device, 1);
}

// Creates a single record, attaches it, gets its container and reads the
// record's fields from it.
template <typename T>
uint32_t ReadSingleRecord(DxDiagReader& reader, std::unique_ptr<T>& holder,
                          std::u16string_view path, ContainerRef* container) {
  // The record is attached before its container is looked up. A failed lookup therefore leaves a
  // zero-filled record, not a null pointer; null remains only if memory ran out.
  try {
    holder = std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    return kDiagOutOfMemory;
  }
  const uint32_t hr = GetDxChild(*reader.mRoot, path, container);
  return hr != kDiagOk ? hr : ReadPlain(**container, *holder);
}

uint32_t ReadSystemInfo(DxDiagReader& reader) {
  ContainerRef container;
  uint32_t hr = ReadSingleRecord(reader, reader.mSystem, u"DxDiag_SystemInfo", &container);
  if (hr != kDiagOk) return hr;
  DxDiagSystemInfo& system = *reader.mSystem;
  static const char16_t* const kWords[] = {u"0_31", u"32_63", u"64_95", u"96_127"};
  // Builds 64 property names, 16 groups of four words. The group number is two hex digits starting
  // at 09: g = 0 with w = 1 gives "ExtendedCPUFunctionBitmasks_0x80000009_bits32_63", and g = 15
  // gives 0x80000018. The first name that cannot be read ends the section, leaving the later words
  // at zero.
  for (int g = 0; g < 16; ++g) {
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, "ExtendedCPUFunctionBitmasks_0x800000%.2x_bits", 9 + g);
    // The name is pure ASCII, so widening it char by char gives correct UTF-16.
    const std::u16string name16(prefix, prefix + std::strlen(prefix));
    for (int w = 0; w < 4; ++w) {
      hr = ReadUInt32Property(*container, name16 + kWords[w], &system.mExtendedCpuBits[g][w]);
      if (hr != kDiagOk) return hr;
    }
  }
  return kDiagOk;
}

uint32_t ReadSystemDevices(DxDiagReader& reader) {
  return ReadRootList(reader, u"DxDiag_SystemDevices", reader.mSystemDevices,
                      [](DiagContainer& c, DxDiagSystemDevice& device) {
                        const uint32_t hr = ReadPlain(c, device);
                        return hr != kDiagOk ? hr : ReadDriverFiles(c, device.mDrivers);
                      });
}

uint32_t ReadDirectXFiles(DxDiagReader& reader) {
  ContainerRef container;
  uint32_t hr = ReadSingleRecord(reader, reader.mDirectXFiles, u"DxDiag_DirectXFiles", &container);
  if (hr != kDiagOk) return hr;
  // The same container is opened again by path below, this time for its children, so the first
  // reference can go. The files are read in table order here, not in the order ReadFileRecord uses
  // for driver files.
  container.reset();
  return ReadRootList(reader, u"DxDiag_DirectXFiles", reader.mDirectXFiles->mFiles,
                      [](DiagContainer& c, DxDiagFile& file) { return ReadPlain(c, file); });
}

uint32_t ReadSoundDevices(DxDiagReader& reader) {
  const uint32_t hr =
      ReadRootList(reader, u"DxDiag_DirectSound.DxDiag_SoundDevices", reader.mSoundDevices,
                   ReadPlain<DxDiagSoundDevice>);
  // The capture devices are reached only when every playback device was read without a failure.
  if (hr != kDiagOk) return hr;
  return ReadRootList(reader, u"DxDiag_DirectSound.DxDiag_SoundCaptureDevices",
                      reader.mSoundCaptureDevices, ReadPlain<DxDiagSoundCaptureDevice>);
}

uint32_t ReadMusicInfo(DxDiagReader& reader) {
  ContainerRef container;
  uint32_t hr = ReadSingleRecord(reader, reader.mMusic, u"DxDiag_DirectMusic", &container);
  if (hr != kDiagOk) return hr;
  container.reset();
  // The ports go into the record made above, so this must not run unless ReadSingleRecord
  // succeeded.
  return ReadRootList(reader, u"DxDiag_DirectMusic.DxDiag_DirectMusicPorts", reader.mMusic->mPorts,
                      ReadPlain<DxDiagMusicPort>);
}

uint32_t ReadInputInfo(DxDiagReader& reader) {
  ContainerRef container;
  uint32_t hr = ReadSingleRecord(reader, reader.mInput, u"DxDiag_DirectInput", &container);
  if (hr != kDiagOk) return hr;
  DxDiagInputInfo& input = *reader.mInput;
  // Being static, the order can be used in the lambda below without a capture.
  static const std::vector<const DxField*> deviceOrder =
      ReorderDxFields(DxDiagInputDevice::Fields(), {{u"dwJoystickID", u"dwDevType"}});
  hr = ReadRootList(reader, u"DxDiag_DirectInput.DxDiag_DirectInputDevices", input.mDevices,
                    [](DiagContainer& c, DxDiagInputDevice& device) {
                      return ReadDxFields(c, static_cast<DxDiagInputDeviceFields*>(&device),
                                          deviceOrder);
                    });
  if (hr != kDiagOk) return hr;
  // Three device trees with the same layout, read in this order. A failure in one leaves the lists
  // of those after it empty.
  const std::pair<std::u16string_view, DxList<DxDiagDevice>*> trees[] = {
      {u"DxDiag_DirectInput.DxDiag_DirectInputGameports", &input.mGameports},
      {u"DxDiag_DirectInput.DxDiag_DirectInputUSBRoot", &input.mUsbDevices},
      {u"DxDiag_DirectInput.DxDiag_DirectInputPS2Devices", &input.mPs2Devices}};
  for (const auto& [path, list] : trees) {
    hr = ReadRootList(reader, path, *list, ReadDeviceRoot);
    if (hr != kDiagOk) return hr;
  }
  return kDiagOk;
}

uint32_t ReadNetworkInfo(DxDiagReader& reader) {
  ContainerRef container;
  uint32_t hr = ReadSingleRecord(reader, reader.mNetwork, u"DxDiag_DirectPlay", &container);
  if (hr != kDiagOk) return hr;
  DxDiagNetworkInfo& network = *reader.mNetwork;
  hr = ReadRootList(reader, u"DxDiag_DirectPlay.DxDiag_DirectPlayApps", network.mApps,
                    ReadPlain<DxDiagNetworkApp>);
  // Every list is read only if the one before it succeeded, and hr carries the first failure to
  // the end.
  if (hr == kDiagOk)
    hr = ReadRootList(reader, u"DxDiag_DirectPlay.DxDiag_DirectPlaySPs", network.mServiceProviders,
                      ReadPlain<DxDiagServiceProvider>);
  if (hr == kDiagOk)
    hr = ReadRootList(reader, u"DxDiag_DirectPlay.DxDiag_DirectPlayAdapters", network.mAdapters,
                      ReadPlain<DxDiagNetworkAdapter>);
  if (hr == kDiagOk)
    hr = ReadRootList(reader, u"DxDiag_DirectPlay.DxDiag_DirectPlayVoiceCodecs",
                      network.mVoiceCodecs, ReadPlain<DxDiagVoiceCodec>);
  return hr;
}

uint32_t ReadFilters(DxDiagReader& reader) {
  try {
    // A null mFilters means the section was not read or memory ran out. An existing but empty list
    // means that it was tried and gave no filter.
    reader.mFilters = std::make_unique<DxList<DxDiagFilter>>();
  } catch (const std::bad_alloc&) {
    return kDiagOutOfMemory;
  }
  return ReadRootList(reader, u"DxDiag_DirectShowFilters", *reader.mFilters,
                      ReadPlain<DxDiagFilter>);
}

uint32_t ReadLogicalDisks(DxDiagReader& reader) {
  return ReadRootList(reader, u"DxDiag_LogicalDisks", reader.mLogicalDisks,
                      [](DiagContainer& c, DxDiagLogicalDisk& disk) {
                        const uint32_t hr = ReadPlain(c, disk);
                        return hr != kDiagOk ? hr : ReadDriverFiles(c, disk.mDrivers);
                      });
}

}  // namespace

uint32_t GetDxChild(DiagContainer& container, std::u16string_view name, ContainerRef* child) {
  // On return the child is non-null exactly when the result is kDiagOk, and callers dereference it
  // on that promise. The second reset drops anything a failing call may have stored.
  child->reset();
  const uint32_t hr = container.GetChildContainer(name, child);
  if (hr != kDiagOk) {
    child->reset();
    return hr;
  }
  return *child ? kDiagOk : kDiagFail;
}

size_t CopyWideText(char* field, size_t width, std::u16string_view text, size_t limit) {
  if (width == 0) return 0;
  // One byte is kept for the terminator: a limit of 198 on a field of 100 bytes becomes 99.
  if (limit > width - 1) limit = width - 1;
  size_t used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDFFF) {
      // A high surrogate must be followed by a low one; anything else stops.
      if (code > 0xDBFF || i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        break;
      // Joins the pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
      // written below as F0 9F 98 80. The extra step of i skips the low half, which would
      // otherwise end the text as unpaired.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    // A NUL inside the text ends it, since readers of the field would stop there anyway.
    if (code == 0) break;
    char bytes[4];
    size_t length;
    if (code < 0x80) {
      bytes[0] = char(code);
      length = 1;
    } else if (code < 0x800) {
      bytes[0] = char(0xC0 | (code >> 6));
      bytes[1] = char(0x80 | (code & 0x3F));
      length = 2;
    } else if (code < 0x10000) {
      bytes[0] = char(0xE0 | (code >> 12));
      bytes[1] = char(0x80 | ((code >> 6) & 0x3F));
      bytes[2] = char(0x80 | (code & 0x3F));
      length = 3;
    } else {
      bytes[0] = char(0xF0 | (code >> 18));
      bytes[1] = char(0x80 | ((code >> 12) & 0x3F));
      bytes[2] = char(0x80 | ((code >> 6) & 0x3F));
      bytes[3] = char(0x80 | (code & 0x3F));
      length = 4;
    }
    // A character goes in whole or not at all: with a limit of 5, two three-byte characters give 3
    // bytes. Stopping, rather than skipping, keeps a shorter character further on from closing the
    // gap.
    if (used + length > limit) break;
    std::memcpy(field + used, bytes, length);
    used += length;
  }
  // Here used is at most width - 1, so the terminator fits. It is written for empty text too,
  // while bytes behind it keep their old content.
  field[used] = '\0';
  return used;
}

namespace {

// Gets the property and hands it to `store` when it has the expected type.
template <typename Store>
uint32_t ReadTyped(DiagContainer& container, std::u16string_view name, DiagVariant::Type type,
                   Store store) {
  // The type must match exactly, with no conversion between number types. The store runs only
  // after both tests, which is what keeps the destination unchanged on failure.
  DiagVariant value;
  const uint32_t hr = GetProperty(container, name, &value);
  if (hr != kDiagOk) return hr;
  if (value.type != type) return kDiagInvalidArg;
  store(value);
  return kDiagOk;
}

}  // namespace

uint32_t ReadTextProperty(DiagContainer& container, std::u16string_view name, char* field,
                          size_t width) {
  return ReadTyped(container, name, DiagVariant::Type::Text, [&](const DiagVariant& value) {
    CopyWideText(field, width, value.text, width - 1);
  });
}

uint32_t ReadUInt32Property(DiagContainer& container, std::u16string_view name, uint32_t* field) {
  return ReadTyped(container, name, DiagVariant::Type::UInt32,
                   [&](const DiagVariant& value) { *field = uint32_t(value.number); });
}

uint32_t ReadInt32Property(DiagContainer& container, std::u16string_view name, int32_t* field) {
  // Takes the low 32 bits and reads them as signed, so 4294967295 becomes -1.
  return ReadTyped(container, name, DiagVariant::Type::Int32,
                   [&](const DiagVariant& value) { *field = int32_t(uint32_t(value.number)); });
}

// The flag fills a 32-bit field with 0 or 1, so the record member must be four bytes wide.
uint32_t ReadBoolProperty(DiagContainer& container, std::u16string_view name, int32_t* field) {
  return ReadTyped(container, name, DiagVariant::Type::Bool,
                   [&](const DiagVariant& value) { *field = value.boolean ? 1 : 0; });
}

// The 64-bit number arrives as text, so a numeric property is refused as the wrong type.
uint32_t ReadInt64Property(DiagContainer& container, std::u16string_view name, int64_t* field) {
  return ReadTyped(container, name, DiagVariant::Type::Text, [&](const DiagVariant& value) {
    std::u16string_view text = value.text;
    // Skips spaces and the characters from tab to carriage return, as strtoll does in the C
    // locale.
    while (!text.empty() &&
           (text.front() == u' ' || (text.front() >= u'\t' && text.front() <= u'\r')))
      text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) {
      negative = text.front() == u'-';
      text.remove_prefix(1);
    }
    // Accumulated as a negative number so that INT64_MIN fits; saturates.
    int64_t number = 0;
    // Stops at the first character that is no digit: "12x" runs through -1 and -12 and is stored
    // as 12.
    for (char16_t c : text) {
      if (c < u'0' || c > u'9') break;
      const int digit = c - u'0';
      // The test comes before the multiplication, as signed overflow would be undefined. At
      // -922337203685477580 a digit 8 still gives exactly INT64_MIN, while a digit 9 saturates;
      // once there, further digits keep it there. Without a minus sign INT64_MIN has no positive
      // counterpart and is stored as INT64_MAX.
      number = number < (INT64_MIN + digit) / 10 ? INT64_MIN : number * 10 - digit;
    }
    *field = negative ? number : (number == INT64_MIN ? INT64_MAX : -number);
  });
}

// Turns the table into a list of row pointers in its own order, so that both overloads share one
// reading loop.
uint32_t ReadDxFields(DiagContainer& container, void* base, std::span<const DxField> fields) {
  std::vector<const DxField*> order;
  order.reserve(fields.size());
  for (const DxField& field : fields) order.push_back(&field);
  return ReadDxFields(container, base, order);
}

uint32_t ReadDxFields(DiagContainer& container, void* base,
                      const std::vector<const DxField*>& order) {
  char* bytes = static_cast<char*>(base);
  for (const DxField* field : order) {
    // The offset is only meaningful if base points to the struct the table was made for.
    char* at = bytes + field->offset;
    uint32_t hr = kDiagOk;
    // The kind decides how many bytes are written and as what type, so a row's kind must agree
    // with the member at its offset.
    switch (field->kind) {
      case DxFieldKind::Text:
        hr = ReadTextProperty(container, field->property, at, field->width);
        break;
      case DxFieldKind::UInt32:
        hr = ReadUInt32Property(container, field->property, reinterpret_cast<uint32_t*>(at));
        break;
      case DxFieldKind::Int32:
        hr = ReadInt32Property(container, field->property, reinterpret_cast<int32_t*>(at));
        break;
      case DxFieldKind::Bool:
        hr = ReadBoolProperty(container, field->property, reinterpret_cast<int32_t*>(at));
        break;
      case DxFieldKind::Int64:
        hr = ReadInt64Property(container, field->property, reinterpret_cast<int64_t*>(at));
        break;
    }
    // Fields read so far keep their new values and the rest stay untouched, which is why the order
    // of the rows shows in a partly read record.
    if (hr != kDiagOk) return hr;
  }
  return kDiagOk;
}

std::vector<const DxField*> ReorderDxFields(
    std::span<const DxField> fields,
    std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> moves) {
  std::vector<const DxField*> order;
  for (const DxField& field : fields) order.push_back(&field);
  // Searches the list as it stands at that moment, so each move sees the result of the earlier
  // ones.
  auto find = [&order](std::u16string_view name) {
    return std::find_if(order.begin(), order.end(),
                        [name](const DxField* f) { return name == f->property; });
  };
  for (const auto& [moved, before] : moves) {
    auto from = find(moved);
    // A move whose first name is not in the table is ignored. If only the second name is missing,
    // the row goes to the end of the list.
    if (from == order.end()) continue;
    const DxField* field = *from;
    order.erase(from);
    // The target is looked up after the erase, because erasing invalidates iterators from there
    // on. For rows A, B, C the move {C, A} gives C, A, B.
    order.insert(find(before), field);
  }
  return order;
}

// The records go first, then the provider's interfaces.
DxDiagReader::~DxDiagReader() {
  Reset();
  ReleaseInterfaces();
}

void DxDiagReader::Reset() {
  mSystem.reset();
  mSystemDevices.clear();
  mDirectXFiles.reset();
  mDisplayDevices.clear();
  mSoundDevices.clear();
  mSoundCaptureDevices.clear();
  mMusic.reset();
  mInput.reset();
  mNetwork.reset();
  mFilters.reset();
  mLogicalDisks.clear();
}

void DxDiagReader::ReleaseInterfaces() {
  // The root is let go before the provider whose tree it belongs to.
  mRoot.reset();
  mProvider.reset();
  mComInitialised = false;
}

uint32_t DxDiagReader::Collect(uint32_t sections) {
  // Old records are dropped before the test below, so a call without a provider also leaves the
  // reader empty.
  Reset();
  // Without a provider (or its root) nothing is read, not even the video
  // controllers.
  if (!mProvider || !mRoot) return kDiagInvalidArg;
  // The codes of the section readers are not kept. A result of 0 therefore says only that the
  // provider and root were there; how far a section got shows in its records.
  if (sections & kDxSystemInfo) ReadSystemInfo(*this);
  // Either bit runs the video-controller query: 0x2 alone stops after it, while 0x4 alone runs it
  // and adds the diagnostic pass.
  if (sections & (kDxDisplay | kDxDisplayFull))
    ReadDisplayDevices(*this, mDisplayDevices, (sections & kDxDisplayFull) != 0);
  if (sections & kDxSystemDevices) ReadSystemDevices(*this);
  if (sections & kDxDirectXFiles) ReadDirectXFiles(*this);
  if (sections & kDxSound) ReadSoundDevices(*this);
  if (sections & kDxMusic) ReadMusicInfo(*this);
  if (sections & kDxInput) ReadInputInfo(*this);
  if (sections & kDxNetwork) ReadNetworkInfo(*this);
  if (sections & kDxFilters) ReadFilters(*this);
  if (sections & kDxLogicalDisks) ReadLogicalDisks(*this);
  return kDiagOk;
}

}  // namespace Kest

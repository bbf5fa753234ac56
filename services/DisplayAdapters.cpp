/*
 * Fills the display records from two sources: first a WMI query for the video controllers, then,
 * if asked, the diagnostic container tree. The query goes step by step, from locator to server,
 * proxy blanket, query and a single Next, and a failure before Next ends the section with the tree
 * untouched. The diagnostic pass adds no display record of its own but writes into the list's
 * first one, so it must follow the query and does nothing when the list is empty.
 */
#include <cstdio>

#include "services/DxDiagReader.h"

namespace Kest {
namespace {

using Platform::DiagVariant;
using Platform::kDiagFail;
using Platform::kDiagOk;

// The query's limits: one Next of at most two objects within 250 ms.
constexpr uint32_t kVideoControllerCount = 2;
constexpr uint32_t kNextTimeoutMs = 250;
constexpr uint32_t kQueryFlags = 0x30;  // forward-only, return immediately
// Longest WMI texts kept, in bytes.
constexpr size_t kDescriptionLimit = 198;
constexpr size_t kDriverVersionLimit = 98;

void ReadWmiText(Platform::VideoControllerObject& object, std::u16string_view property, char* field,
                 size_t width, size_t limit) {
  // A failed get or a value that is no text leaves the field as it was, which for a new record
  // means zero-filled.
  DiagVariant value;
  if (object.Get(property, &value) == kDiagOk && value.type == DiagVariant::Type::Text)
    CopyWideText(field, width, value.text, limit);
}

// A number property; false when it cannot be read or is no number.
bool ReadWmiNumber(Platform::VideoControllerObject& object, std::u16string_view property,
                   uint64_t* number) {
  DiagVariant value;
  if (object.Get(property, &value) != kDiagOk) return false;
  switch (value.type) {
    case DiagVariant::Type::UInt32:
    // Only the low 32 bits count, so -2147483648 in a signed value comes out as 2147483648 instead
    // of a huge 64-bit number.
    case DiagVariant::Type::Int32:  // an unsigned 32-bit number reported as signed
      *number = uint32_t(value.number);
      return true;
    case DiagVariant::Type::UInt64:
      *number = value.number;
      return true;
    default:
      return false;
  }
}

void ReadWmiRecord(Platform::VideoControllerObject& object, DxDiagDisplayDevice& record) {
  ReadWmiText(object, u"Description", record.mDescription, sizeof record.mDescription,
              kDescriptionLimit);
  uint64_t number = 0;
  // The amount is kept as plain decimal digits; when it cannot be read the text stays empty.
  if (ReadWmiNumber(object, u"AdapterRAM", &number))
    std::snprintf(record.mDisplayMemoryEnglish, sizeof record.mDisplayMemoryEnglish, "%llu",
                  static_cast<unsigned long long>(number));
  ReadWmiText(object, u"DriverVersion", record.mDriverVersion, sizeof record.mDriverVersion,
              kDriverVersionLimit);
  record.mWidth = ReadWmiNumber(object, u"CurrentHorizontalResolution", &number) ? uint32_t(number) : 0;
  record.mHeight = ReadWmiNumber(object, u"CurrentVerticalResolution", &number) ? uint32_t(number) : 0;
}

// The diagnostic display pass over the first record.
void ReadDisplayPass(DxDiagReader& reader, DxList<DxDiagDisplayDevice>& list) {
  std::shared_ptr<Platform::DiagContainer> displays;
  uint32_t count = 0;
  // The order of these tests matters: displays may be used only once GetDxChild succeeded, and
  // list.front() below needs a non-empty list.
  if (GetDxChild(*reader.mRoot, u"DxDiag_DisplayDevices", &displays) != kDiagOk ||
      displays->GetNumberOfChildContainers(&count) != kDiagOk || list.empty() || count == 0)
    return;
  std::u16string name;
  std::shared_ptr<Platform::DiagContainer> first;
  if (displays->EnumChildContainerName(0, &name) != kDiagOk ||
      GetDxChild(*displays, name, &first) != kDiagOk)
    return;
  // The moves apply in turn, so both later ones land before dwDDIVersion as szDeviceIdentifier,
  // szDriverSignDate, dwDDIVersion. The order decides which fields are already filled when a read
  // fails.
  static const std::vector<const DxField*> order =
      ReorderDxFields(DxDiagDisplayDevice::Fields(), {{u"szDeviceName", u"szKeyDeviceID"},
                                                      {u"szDeviceIdentifier", u"dwDDIVersion"},
                                                      {u"szDriverSignDate", u"dwDDIVersion"}});
  DxDiagDisplayDevice& record = *list.front();
  if (ReadDxFields(*first, static_cast<DxDiagDisplayDeviceFields*>(&record), order) != kDiagOk)
    return;
  ReadDeinterlaceCaps(*first, record.mDeinterlaceCaps);
}

}  // namespace

uint32_t ReadDisplayDevices(DxDiagReader& reader, DxList<DxDiagDisplayDevice>& list,
                            bool dxDiagPass) {
  std::unique_ptr<Platform::VideoControllerSource> wmi =
      reader.mVideoControllers ? reader.mVideoControllers() : nullptr;
  if (!wmi || wmi->CreateLocator() != kDiagOk) return 1;
  if (wmi->ConnectServer(u"ROOT\\CIMV2") != kDiagOk || wmi->SetProxyBlanket() != kDiagOk ||
      wmi->ExecQuery(u"WQL", u"SELECT * FROM Win32_VideoController", kQueryFlags) != kDiagOk)
    return kDiagFail;
  std::vector<std::unique_ptr<Platform::VideoControllerObject>> objects;
  // The result of Next is not looked at: the number of objects it left decides how many records
  // are made.
  wmi->Next(kNextTimeoutMs, kVideoControllerCount, &objects);
  for (size_t i = 0; i < objects.size() && i < kVideoControllerCount; ++i) {
    list.push_back(std::make_unique<DxDiagDisplayDevice>());
    // A null object still gets its record, all zero, so record and object positions agree in a
    // list that started empty.
    if (objects[i]) ReadWmiRecord(*objects[i], *list.back());
  }
  // The objects go before the source they came from, and both are gone before the diagnostic tree
  // is read.
  objects.clear();
  wmi.reset();
  if (dxDiagPass) ReadDisplayPass(reader, list);
  return kDiagOk;
}

uint32_t ReadDeinterlaceCaps(Platform::DiagContainer& display,
                             DxList<DxDiagDeinterlaceCaps>& list) {
  std::shared_ptr<Platform::DiagContainer> caps;
  uint32_t hr = GetDxChild(display, u"DXVADeinterlaceCaps", &caps);
  if (hr != kDiagOk) return hr;
  uint32_t count = 0;
  hr = caps->GetNumberOfChildContainers(&count);
  if (hr != kDiagOk) return hr;
  for (uint32_t i = 0; i < count; ++i) {
    // The element is added before its container is looked up, so a failure leaves a blank or
    // partly read last element behind.
    list.push_back(std::make_unique<DxDiagDeinterlaceCaps>());
    std::u16string name;
    std::shared_ptr<Platform::DiagContainer> child;
    hr = caps->EnumChildContainerName(i, &name);
    if (hr == kDiagOk) hr = GetDxChild(*caps, name, &child);
    if (hr == kDiagOk) hr = ReadDxFields(*child, list.back().get(), DxDiagDeinterlaceCaps::Fields());
    if (hr != kDiagOk) return hr;
  }
  return kDiagOk;
}

}  // namespace Kest

// The survey's diagnostic records flattened into an ordered list of
// (key, value) texts: the system-information document copies every pair,
// the hardware metrics look single keys up.
//
// Keys are the record members' names ("mDescription"), with the element's
// index in a sequence ("mDescription00", "szGuid00_01" for a display's
// capability). The list is appended to only: duplicates stay, in the order
// they were produced. Reading the records takes no lock; the caller makes
// sure nothing writes them meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/DxDiagRecords.h"

namespace Kest {

using HardwareKeyValueList = std::vector<std::pair<std::string, std::string>>;

// One pair per value kind: texts as stored (up to the NUL, at most `width`
// bytes), numbers in decimal.
void AppendKeyValue(HardwareKeyValueList& list, std::string_view key, const char* text,
                    size_t width);
void AppendKeyValue(HardwareKeyValueList& list, std::string_view key, int32_t value);
void AppendKeyValue(HardwareKeyValueList& list, std::string_view key, uint32_t value);
void AppendKeyValue(HardwareKeyValueList& list, std::string_view key, uint64_t value);

// The 16 pairs of one file record.
void AppendFileRecordKeyValues(HardwareKeyValueList& list, const DxDiagFile& file);
// The 10 pairs of one input-related device, then its children's subtrees
// depth first, then its own driver files.
void AppendInputRelatedDeviceKeyValues(HardwareKeyValueList& list, const DxDiagDevice& device);

}  // namespace Kest

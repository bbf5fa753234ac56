/*
 * Looks up the text of an error code in the currently selected locale table. A code is checked in
 * full before its low 16 bits serve as a row number, so a foreign code gives null and never an
 * out-of-range row. The selection is one atomic pointer into constant tables, so readers need no
 * lock while another thread changes the locale.
 */
#include "KUPS/Common/KupsErrors.h"

#include <atomic>
#include <cstring>

namespace Kest::KUPS {

// Defined in KupsErrorTables.cpp.
extern const KupsErrorTable kKupsErrorTables[kKupsErrorTableCount];

namespace {

constexpr uint32_t kEFailCode = 0x80004005u;
// Drops the bits in which the two code ranges differ: 0xE1E90000 and 0x21E90000 both give
// 0x21E90000.
constexpr uint32_t kSeverityMask = 0x27FF0000u;
constexpr uint32_t kFamily = 0x21E90000u;
constexpr size_t kTableNameLength = 16;
constexpr size_t kEnUsIndex = 8;  // cs_CZ, de_DE, el_GR, en_AU, en_GB, en_PH, en_PL, en_SG, en_US

// The current table; written by SetKupsErrorLocale, read by any thread.
std::atomic<const KupsErrorTable*> g_current{&kKupsErrorTables[kEnUsIndex]};

// Both bounds rest on the callers: name must have exactly 16 characters and length must be at most
// 16.
bool EndsWithNoCase(const char* name, const char* suffix, size_t length) {
  const char* tail = name + kTableNameLength - length;
  for (size_t i = 0; i < length; ++i) {
    auto fold = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    };
    if (fold(tail[i]) != fold(suffix[i])) return false;
  }
  return true;
}

}  // namespace

const char* GetKupsErrorText(int code) {
  uint32_t value = static_cast<uint32_t>(code);
  if (value == kEFailCode) value = KupsErrorCode(3);
  if ((value & kSeverityMask) != kFamily) return nullptr;
  const size_t row = value & 0xFFFFu;
  // The mask ignored some high bits, so the whole value is compared: 0x21E90005 has row 5 but is
  // refused, as that row's code is 0xE1E90005.
  if (row < 1 || row > kKupsErrorRowCount || value != KupsErrorCode(row)) return nullptr;
  return g_current.load(std::memory_order_acquire)->rows[row - 1];
}

void SetKupsErrorLocale(const char* locale) {
  if (locale == nullptr) return;
  const size_t length = std::strlen(locale);
  if (length > kTableNameLength) return;
  for (const KupsErrorTable& table : kKupsErrorTables) {
    if (EndsWithNoCase(table.name, locale, length)) {
      g_current.store(&table, std::memory_order_release);
      return;
    }
  }
}

const KupsErrorTable* GetKupsErrorTables() { return kKupsErrorTables; }

const KupsErrorTable& GetCurrentKupsErrorTable() {
  return *g_current.load(std::memory_order_acquire);
}

}  // namespace Kest::KUPS

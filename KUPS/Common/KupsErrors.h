// The localized error and status texts of the legacy patcher: 29 tables of
// 30 UTF-8 texts, one per locale, and the process-wide choice of the current
// table (en_US at start). The texts live as long as the process; any thread
// may read them, and a locale chosen on one thread holds for all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kest::KUPS {

inline constexpr size_t kKupsErrorTableCount = 29;
inline constexpr size_t kKupsErrorRowCount = 30;

// One table: "KupsErrors_" and its locale (16 characters), and its rows.
struct KupsErrorTable {
  const char* name;
  const char* rows[kKupsErrorRowCount];
};

// The code of row r (1 to 30): 0xE1E90000 + r for rows 1 to 21 (errors and
// captions), 0x21E90000 + r for rows 22 to 30 (captions, links, status).
constexpr uint32_t KupsErrorCode(size_t row) {
  return (row <= 21 ? 0xE1E90000u : 0x21E90000u) + static_cast<uint32_t>(row);
}

// The text of a code in the current table; E_FAIL (0x80004005) gives row 3.
// Null for any other code. Rows 28 to 30 are empty texts.
const char* GetKupsErrorText(int code);

// Selects the first table, in the fixed order, whose name ends with the text
// (ASCII case ignored): "en_US", "_US" and "US" all give en_US, "" the first
// table. A text over 16 characters or matching nothing changes nothing.
void SetKupsErrorLocale(const char* locale);

// The 29 tables in their fixed order (which is also the search order).
const KupsErrorTable* GetKupsErrorTables();

// The table selected now.
const KupsErrorTable& GetCurrentKupsErrorTable();

}  // namespace Kest::KUPS

// Operating-system version and product names: the short texts the survey,
// the crash-time text, the system-information module and telemetry show.
//
// On Linux the version name is os-release's VERSION_ID, the service-pack
// text the kernel release and the edition os-release's NAME. The Windows
// mapping (MapWindowsVersion) is kept as a pure function over what Windows
// reports. No state; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kest {

// The version record (the fields of OSVERSIONINFOEXA that are used).
struct OsVersionRecord {
  uint32_t osVersionInfoSize;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  char csdVersion[128];  // service-pack text, NUL-terminated
  uint16_t servicePackMajor;
  uint16_t servicePackMinor;
  uint16_t suiteMask;
  uint8_t productType;  // 1 workstation
};

// Architecture indices and their texts.
inline constexpr uint32_t kArchitectureX64 = 0;
inline constexpr uint32_t kArchitectureX86 = 1;
inline constexpr uint32_t kArchitectureArm = 2;
inline constexpr uint32_t kArchitectureItanium = 3;
inline constexpr uint32_t kArchitectureUnknown = 4;

// "x64", "x86", "ARM", "Itanium", "unknown"; "unknown" past the table.
const char* ArchitectureText(uint32_t index);

// The architecture index of a uname machine name: x86_64 0, i386..i686 1,
// 32-bit arm 2, ia64 3, anything else (aarch64 too) 4.
uint32_t ArchitectureIndexOfMachine(const std::string& machine);

// The edition text of a product-type code; "" for codes not listed.
const char* GetProductTypeName(uint32_t productType);

// What Windows reports about itself, as the version query reads it.
struct WindowsVersionQuery {
  bool versionExSucceeds = true;
  OsVersionRecord versionEx{};  // GetVersionExA's record
  bool hasRtlGetVersion = false;
  int32_t rtlStatus = 0;  // 0 succeeds
  uint32_t rtlMajor = 0, rtlMinor = 0, rtlBuild = 0, rtlPlatformId = 0;
  std::u16string rtlServicePack;
  uint16_t processorArchitecture = 0;  // wProcessorArchitecture: 9 AMD64, 0 x86, 5 ARM, 6 IA-64
  int32_t serverR2Metric = 0;         // GetSystemMetrics(SM_SERVERR2)
  uint32_t productInfoType = 0;       // GetProductInfo's product type
};

// The Windows version query over recorded inputs: fills the record, the
// version name, service-pack text and edition, and writes the architecture
// index. False (texts empty, index as given) when GetVersionExA fails, the
// platform is not NT or the major version is 4 or less.
bool MapWindowsVersion(const WindowsVersionQuery& query, OsVersionRecord* record,
                       std::string* versionName, std::string* servicePack, std::string* edition,
                       uint32_t* architecture);

// The running system: version name = VERSION_ID (else VERSION_CODENAME),
// service-pack text = kernel release, edition = NAME (else "Linux"); the
// record holds the kernel's version numbers. False (texts empty, index as
// given) only when uname fails.
bool GetOsVersionInfo(OsVersionRecord* record, std::string* versionName, std::string* servicePack,
                      std::string* edition, uint32_t* architecture);

// Text 1 "Linux"; on success text 2 the version name, text 3 the
// service-pack text and text 4 the edition, ", " and the architecture text.
// False when GetOsVersionInfo fails; texts 2 to 4 are then empty.
bool GetOsPlatformName(std::string* platform, std::string* version, std::string* servicePack,
                       std::string* edition);

}  // namespace Kest

/*
 * Turns raw version data into a version record, short display texts and an architecture index.
 * MapWindowsVersion does this over recorded Windows answers with the help of the tables and
 * NameVersion helpers, while GetOsVersionInfo asks the running kernel and os-release;
 * GetOsPlatformName builds on the latter. Both clear their texts before the first check that can
 * fail and write the architecture index after the last one, so a caller must preset that index.
 */
#include "services/OsVersion.h"

#include <cstring>
#include <iterator>

#include "foundation/CString.h"
#include "foundation/Format.h"
#include "foundation/TextCodec.h"
#include "platform/SystemSource.h"

namespace Kest {
namespace {

constexpr uint32_t kPlatformWin32Nt = 2;
constexpr uint8_t kNtWorkstation = 1;
constexpr uint16_t kProcessorAmd64 = 9;

constexpr uint16_t kSuiteEnterprise = 0x2;
constexpr uint16_t kSuiteDatacenter = 0x80;
constexpr uint16_t kSuitePersonal = 0x200;
constexpr uint16_t kSuiteBlade = 0x400;
constexpr uint16_t kSuiteStorageServer = 0x2000;
constexpr uint16_t kSuiteComputeServer = 0x4000;
constexpr uint16_t kSuiteWhServer = 0x8000;

// The order must follow the kArchitecture index constants, because ArchitectureText uses the index
// directly; the last entry doubles as the fallback for an index past the end.
constexpr const char* kArchitectureTexts[] = {"x64", "x86", "ARM", "Itanium", "unknown"};

// Product-type codes 0..133; null where the code is not listed.
constexpr const char* kProductTypeNames[134] = {
    "An unknown product", "Ultimate", "Home Basic", "Home Premium", "Enterprise", "Home Basic N",
    "Business", "Standard", "Datacenter", "Small Business Server", "Enterprise", "Starter",
    "Datacenter Core", "Standard Core", "Enterprise Core", "Enterprise for Itanium-based Systems",
    "Business N", "Web Server", "Cluster Server", "Windows Storage Server 2008 R2 Essentials",
    "Storage Server Express", "Storage Server Standard", "Storage Server Workgroup",
    "Storage Server Enterprise", "Windows Server 2008 for Windows Essential Server Solutions",
    "Small Business Server Premium", "Home Premium N", "Enterprise N", "Ultimate N",
    "Web Server (core installation)", "Windows Essential Business Server Management Server",
    "Windows Essential Business Server Security Server",
    "Windows Essential Business Server Messaging Server", "Server Foundation",
    "Windows Home Server 2011",
    "Windows Server 2008 without Hyper-V for Windows Essential Server Solutions",
    "Server Standard without Hyper-V", "Server Datacenter without Hyper-V (full installation)",
    "Server Enterprise without Hyper-V (full installation)",
    "Server Datacenter without Hyper-V (core installation)",
    "Server Standard without Hyper-V (core installation)",
    "Server Enterprise without Hyper-V (core installation)", "Microsoft Hyper-V Server",
    "Storage Server Express (core installation)", "Storage Server Standard (core installation)",
    "Storage Server Workgroup (core installation)",
    "Storage Server Enterprise (core installation)", "Starter N", "Professional",
    "Professional N", "Windows Small Business Server 2011 Essentials", "Server For SB Solutions",
    "Server Solutions Premium", "Server Solutions Premium (core installation)",
    "Server For SB Solutions EM", "Server For SB Solutions EM", "Windows MultiPoint Server",
    nullptr, nullptr,  // 57, 58
    "Windows Essential Server Solution Management", "Windows Essential Server Solution Additional",
    "Windows Essential Server Solution Management SVC",
    "Windows Essential Server Solution Additional SVC",
    "Small Business Server Premium (core installation)", "Server Hyper Core V",
    nullptr,  // 65
    "Home Starter E", "Home Basic E", "Home Premium E", "Professional E", "Enterprise E",
    "Ultimate E", "Enterprise (evaluation installation)",
    nullptr, nullptr, nullptr,  // 73..75
    "Windows MultiPoint Server Standard (full installation)",
    "Windows MultiPoint Server Premium (full installation)",
    nullptr,  // 78
    "Server Standard (evaluation installation)", "Server Datacenter (evaluation installation)",
    nullptr, nullptr, nullptr,  // 81..83
    "Enterprise N (evaluation installation)",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,  // 85..94
    "Storage Server Workgroup (evaluation installation)",
    "Storage Server Standard (evaluation installation)",
    nullptr,  // 97
    "Home N", "Home China", "Home Single Language", "Home",
    nullptr,  // 102
    "Professional with Media Center", "Mobile",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 105..120
    "Education", "Education N",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,  // 123..132
    "Mobile Enterprise"};

// Version 5.2's server edition by suite, first match.
const char* ServerEdition(uint16_t suite) {
  // Several bits may be set at once, so the order is a ranking: suite 0x82 holds both 0x80 and 0x2
  // and gives "Datacenter".
  if (suite & kSuiteComputeServer) return "Compute Cluster";
  if (suite & kSuiteDatacenter) return "Datacenter";
  if (suite & kSuiteEnterprise) return "Enterprise";
  if (suite & kSuiteBlade) return "Web";
  return "Standard";
}

// Windows numbers architectures differently from the kArchitecture constants: 0 means x86 here,
// while index 0 is x64. A processor code must pass through this function before it serves as an
// index.
uint32_t ArchitectureIndexOfProcessor(uint16_t processorArchitecture) {
  switch (processorArchitecture) {
    case 9: return kArchitectureX64;
    case 0: return kArchitectureX86;
    case 5: return kArchitectureArm;
    case 6: return kArchitectureItanium;
    default: return kArchitectureUnknown;
  }
}

// Names of versions 5.x from major, minor, product type and suite.
void NameVersion5(const OsVersionRecord& record, const WindowsVersionQuery& query,
                  std::string* name, std::string* edition) {
  const bool workstation = record.productType == kNtWorkstation;
  const uint16_t suite = record.suiteMask;
  switch (record.minorVersion) {
    case 0:
      *name = "2000";
      *edition = workstation                   ? "Professional"
                 : (suite & kSuiteDatacenter)  ? "Datacenter Server"
                 : (suite & kSuiteEnterprise)  ? "Advanced Server"
                                               : "Server";
      return;
    case 1:
      *name = "XP";
      *edition = (suite & kSuitePersonal) ? "Home" : "Professional";
      return;
    case 2:
      // The R2 metric outranks the suite bits, and these outrank the workstation test, so the
      // order of this chain matters. Metric 0 with suite 0x2002 on a server gives "Storage Server
      // 2003", and ServerEdition below then adds "Enterprise" for bit 0x2.
      if (query.serverR2Metric != 0) {
        *name = "Server 2003 R2";
      } else if (suite & kSuiteStorageServer) {
        *name = "Storage Server 2003";
      } else if (suite & kSuiteWhServer) {
        *name = "Home Server";
      } else if (workstation && query.processorArchitecture == kProcessorAmd64) {
        *name = "XP";
        *edition = "Professional";
        return;
      } else {
        *name = "Server 2003";
      }
      if (!workstation) *edition = ServerEdition(suite);
      return;
    // An unlisted minor version such as 5.3 gets a name that shows its numbers, and its edition
    // stays empty.
    default:
      *name = Format("<Unknown Version %1.%2>", record.majorVersion, record.minorVersion);
      return;
  }
}

// Names of versions 6 and above (the edition is the product's).
void NameVersion6Up(const OsVersionRecord& record, std::string* name) {
  // The name rests on major, minor and product type alone; the build number is not read, so builds
  // that share 10.0 share a name.
  const bool workstation = record.productType == kNtWorkstation;
  const uint32_t minor = record.minorVersion;
  if (record.majorVersion == 6) {
    switch (minor) {
      case 0: *name = workstation ? "Vista" : "Server 2008 "; return;
      case 1: *name = workstation ? "7" : "Server 2008 R2"; return;
      case 2: *name = workstation ? "8" : "Server 2012"; return;
      case 3: *name = workstation ? "8.1" : "Server 2012 R2"; return;
      default: *name = Format("<Unknown Version 6.%1>", minor); return;
    }
  }
  if (record.majorVersion == 10) {
    if (minor == 0) {
      *name = workstation ? "10" : "10 Server Technical Preview";
    } else {
      *name = Format(workstation ? "10.%1" : "10.%1 Server", minor);
    }
    return;
  }
  // Majors 7, 8, 9 and those above 10 have no name. MapWindowsVersion still returns true for them,
  // so a caller can get success with an empty version name.
  name->clear();
}

// The numbers of a kernel release "6.1.0-18-amd64": major, minor, patch.
void ParseKernelRelease(const std::string& release, OsVersionRecord* record) {
  // Fields are filled in this order and parsing may stop early, leaving the rest untouched. The
  // record must therefore be zeroed beforehand, as GetOsVersionInfo does. "6.1.0-18-amd64" stores
  // 6, 1 and 0 and ignores the text from the dash on.
  uint32_t* targets[] = {&record->majorVersion, &record->minorVersion, &record->buildNumber};
  size_t at = 0;
  for (uint32_t* target : targets) {
    uint64_t value = 0;
    size_t digits = 0;
    // Nine digits at most: 999999999 still fits in 32 bits, so the cast below loses nothing. A
    // tenth digit ends the run and then fails the dot test, which stops the parse with the first
    // nine digits stored.
    while (at < release.size() && release[at] >= '0' && release[at] <= '9' && digits < 9) {
      value = value * 10 + uint64_t(release[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0) return;
    *target = uint32_t(value);
    if (at >= release.size() || release[at] != '.') return;
    ++at;
  }
}

}  // namespace

const char* ArchitectureText(uint32_t index) {
  return index < std::size(kArchitectureTexts) ? kArchitectureTexts[index]
                                               : kArchitectureTexts[kArchitectureUnknown];
}

uint32_t ArchitectureIndexOfMachine(const std::string& machine) {
  if (machine == "x86_64") return kArchitectureX64;
  if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
      machine.compare(2, 2, "86") == 0)
    return kArchitectureX86;
  if (machine.compare(0, 3, "arm") == 0) return kArchitectureArm;  // armv7l, armv6l, arm
  if (machine == "ia64") return kArchitectureItanium;
  return kArchitectureUnknown;
}

const char* GetProductTypeName(uint32_t productType) {
  if (productType >= std::size(kProductTypeNames)) return "";
  const char* name = kProductTypeNames[productType];
  // Unlisted codes inside the table, such as 57, hold null. They become "" because
  // MapWindowsVersion assigns the result to a std::string, which must not be given a null pointer.
  return name != nullptr ? name : "";
}

// Merges two sources into the record, then names the version from the merged result. When the
// platform or major check fails, the record keeps the numbers it was given although the texts stay
// empty.
bool MapWindowsVersion(const WindowsVersionQuery& query, OsVersionRecord* record,
                       std::string* versionName, std::string* servicePack, std::string* edition,
                       uint32_t* architecture) {
  versionName->clear();
  servicePack->clear();
  edition->clear();
  *record = OsVersionRecord{};
  record->osVersionInfoSize = 156;
  if (!query.versionExSucceeds) return false;
  *record = query.versionEx;
  record->osVersionInfoSize = 156;
  // GetVersionExA may report an older Windows to a program whose manifest doesn't declare the
  // newer one, so RtlGetVersion's numbers win when they were read. Product type and suite mask
  // still come from the first record. With 6.2 there and 10.0 here, the name is that of 10.0.
  if (query.hasRtlGetVersion && query.rtlStatus == 0) {
    record->majorVersion = query.rtlMajor;
    record->minorVersion = query.rtlMinor;
    record->buildNumber = query.rtlBuild;
    record->platformId = query.rtlPlatformId;
    const std::string text = WideToUtf8(query.rtlServicePack);
    CopyStringN(record->csdVersion, sizeof record->csdVersion, text.c_str(), kTruncate);
  }
  if (record->platformId != kPlatformWin32Nt || record->majorVersion <= 4) return false;
  *architecture = ArchitectureIndexOfProcessor(query.processorArchitecture);
  if (record->majorVersion == 5) {
    NameVersion5(*record, query, versionName, edition);
  } else {
    NameVersion6Up(*record, versionName);
    *edition = GetProductTypeName(query.productInfoType);
  }
  // strnlen stops at the field's end, so a recorded text that fills all 128 bytes without a
  // terminator is still read within bounds.
  const size_t spLength = strnlen(record->csdVersion, sizeof record->csdVersion);
  if (spLength > 0) servicePack->assign(record->csdVersion, spLength);
  return true;
}

bool GetOsVersionInfo(OsVersionRecord* record, std::string* versionName, std::string* servicePack,
                      std::string* edition, uint32_t* architecture) {
  versionName->clear();
  servicePack->clear();
  edition->clear();
  *record = OsVersionRecord{};
  record->osVersionInfoSize = 156;
  Platform::UnameValues uname;
  if (!Platform::SystemSource::Uname(&uname)) return false;
  ParseKernelRelease(uname.release, record);
  CopyStringN(record->csdVersion, sizeof record->csdVersion, uname.release.c_str(), kTruncate);
  *architecture = ArchitectureIndexOfMachine(uname.machine);

  // Nothing from here on makes the call fail: without VERSION_ID and VERSION_CODENAME the version
  // name is empty and the result is still true.
  const Platform::OsRelease os = Platform::SystemSource::ReadOsRelease();
  *versionName = !os.versionId.empty() ? os.versionId : os.versionCodename;
  *servicePack = uname.release;
  *edition = !os.name.empty() ? os.name : "Linux";
  return true;
}

bool GetOsPlatformName(std::string* platform, std::string* version, std::string* servicePack,
                       std::string* edition) {
  *platform = "Linux";
  OsVersionRecord record;
  uint32_t architecture = kArchitectureUnknown;
  if (!GetOsVersionInfo(&record, version, servicePack, edition, &architecture)) return false;
  // Extends the edition just written: with no NAME in os-release, an x86_64 machine gets "Linux,
  // x64".
  edition->append(", ");
  edition->append(ArchitectureText(architecture));
  return true;
}

}  // namespace Kest

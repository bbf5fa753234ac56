/*
 * Answers hardware-survey questions from Linux sources in two independent chains. A provider must
 * be initialised before it hands out a root container, whose single child holds a map of system
 * properties filled when the root is requested. The video-controller source lists the graphics
 * cards on ExecQuery and reads a card's details only when Next reaches it. Both chains store their
 * answers as DiagVariant values with UTF-16 text, converted by ToDiagText. A missing source file
 * mostly shows up as an empty, zero or absent property, not as an error code.
 */
#include "platform/DiagProvider.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/Cpuid.h"
#include "platform/ProcFiles.h"
#include "platform/SystemSource.h"

namespace Kest::Platform {
namespace {

// pci.ids is larger than the source's usual limit (1.3 MB in Debian 12).
constexpr size_t kPciIdsLimit = 16u << 20;
// The extended CPUID leaves of the system record: 0x80000009..0x80000018.
constexpr uint32_t kFirstExtendedLeaf = 0x80000009;
constexpr int kExtendedLeaves = 16;

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t'))
    text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// The first line of a small file below the root, trimmed; "" when missing.
std::string ReadLine(const std::string& path) {
  std::string text;
  if (!SystemSource::ReadText(path, &text)) return {};
  // Without a newline, find gives npos and the whole text is kept.
  return Trim(text.substr(0, text.find('\n')));
}

// A hexadecimal id file ("0x10de\n"); -1 when missing or malformed.
int64_t ReadHexId(const std::string& path) {
  const std::string text = ReadLine(path);
  if (text.empty()) return -1;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  // Base 16 accepts the "0x" prefix, so "0x10de" gives 4318. Trailing characters or a value above
  // 0xFFFF give -1, and the signed 64-bit result keeps that apart from the valid id 0xFFFF.
  return end != text.c_str() && *end == '\0' && value <= 0xFFFF ? int64_t(value) : -1;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A property by its type prefix with its type's empty value.
bool EmptyByPrefix(std::u16string_view name, DiagVariant* value) {
  // "ull" names get empty text, not a number, because SystemProperties stores such values as
  // decimal text. One-letter prefixes need a capital after them (or a digit after "b"), so
  // "lCount" yields Int32 0 while "language" matches nothing.
  if (StartsWith(name, u"ull") || StartsWith(name, u"sz")) {
    *value = DiagVariant::Text(u"");
  } else if (StartsWith(name, u"dw") || (StartsWith(name, u"i") && name.size() > 1 &&
                                         name[1] >= u'A' && name[1] <= u'Z')) {
    *value = DiagVariant::UInt32(0);
  } else if ((StartsWith(name, u"l") || StartsWith(name, u"n")) && name.size() > 1 &&
             name[1] >= u'A' && name[1] <= u'Z') {
    *value = DiagVariant::Int32(0);
  } else if (StartsWith(name, u"b") && name.size() > 1 &&
             ((name[1] >= u'A' && name[1] <= u'Z') || (name[1] >= u'0' && name[1] <= u'9'))) {
    *value = DiagVariant::Bool(false);
  } else {
    return false;
  }
  return true;
}

// A container of fixed properties and no children.
class PropertyContainer : public DiagContainer {
 public:
  explicit PropertyContainer(std::map<std::u16string, DiagVariant> properties)
      : properties_(std::move(properties)) {}
  uint32_t GetNumberOfChildContainers(uint32_t* count) override {
    *count = 0;
    return kDiagOk;
  }
  uint32_t EnumChildContainerName(uint32_t, std::u16string*) override { return kDiagInvalidArg; }
  uint32_t GetChildContainer(std::u16string_view, std::shared_ptr<DiagContainer>*) override {
    return kDiagNotFound;
  }
  uint32_t GetProp(std::u16string_view name, DiagVariant* value) override {
    const auto found = properties_.find(std::u16string(name));
    if (found != properties_.end()) {
      *value = found->second;
      return kDiagOk;
    }
    // An unset name with a known prefix still succeeds, so a caller cannot tell an absent value
    // from an empty one. On kDiagNotFound the output is left untouched.
    return EmptyByPrefix(name, value) ? kDiagOk : kDiagNotFound;
  }

 private:
  std::map<std::u16string, DiagVariant> properties_;
};

// The root: one child, "DxDiag_SystemInfo".
class LinuxRoot : public DiagContainer {
 public:
  explicit LinuxRoot(std::shared_ptr<DiagContainer> system) : system_(std::move(system)) {}
  uint32_t GetNumberOfChildContainers(uint32_t* count) override {
    *count = 1;
    return kDiagOk;
  }
  uint32_t EnumChildContainerName(uint32_t index, std::u16string* name) override {
    if (index != 0) return kDiagInvalidArg;
    *name = u"DxDiag_SystemInfo";
    return kDiagOk;
  }
  uint32_t GetChildContainer(std::u16string_view name,
                             std::shared_ptr<DiagContainer>* child) override {
    // Cleared before the name test, so a failed look-up leaves a null child, not the caller's
    // earlier one. Only the exact name matches; dotted paths are not split here.
    child->reset();
    if (name != u"DxDiag_SystemInfo") return kDiagNotFound;
    *child = system_;
    return kDiagOk;
  }
  uint32_t GetProp(std::u16string_view, DiagVariant*) override { return kDiagNotFound; }

 private:
  std::shared_ptr<DiagContainer> system_;
};

std::u16string LocalTimeText() {
  const time_t now = ::time(nullptr);
  struct tm local;
  char text[128] = {};
  // If the conversion fails, the zeroed buffer yields an empty text.
  if (::localtime_r(&now, &local) != nullptr)
    std::strftime(text, sizeof text, "%A, %B %d, %Y, %H:%M:%S", &local);
  return ToDiagText(text);
}

std::map<std::u16string, DiagVariant> SystemProperties() {
  std::map<std::u16string, DiagVariant> p;
  auto text = [&p](const char16_t* name, const std::string& value) {
    p[name] = DiagVariant::Text(ToDiagText(value));
  };

  std::string meminfo;
  SystemSource::ReadText("/proc/meminfo", &meminfo);
  const uint64_t total = FindStatusField(meminfo, "MemTotal");
  const uint64_t swapTotal = FindStatusField(meminfo, "SwapTotal");
  const uint64_t swapFree = FindStatusField(meminfo, "SwapFree");
  text(u"ullPhysicalMemory", std::to_string(total));
  // The shift treats the value as bytes: 8589934592 >> 20 gives "8192 MB".
  text(u"szPhysicalMemoryEnglish", std::to_string(total >> 20) + " MB");
  // The values are unsigned, so free swap above the total must be caught before subtracting or the
  // result would wrap; the min below does the same. With 2147483648 total and 1610612736 free, the
  // page file text is "512MB used, 1536MB available".
  text(u"ullUsedPageFile", std::to_string(swapTotal > swapFree ? swapTotal - swapFree : 0));
  text(u"ullAvailPageFile", std::to_string(swapFree));
  const std::string pageFile = std::to_string((swapTotal - std::min(swapFree, swapTotal)) >> 20) +
                               "MB used, " + std::to_string(swapFree >> 20) + "MB available";
  text(u"szPageFileEnglish", pageFile);
  text(u"szPageFileLocalized", pageFile);

  const CpuInfo cpu = SystemSource::ReadCpuInfo();
  // The count is the size of the parsed list of online processors, raised to 1 when the list comes
  // out empty.
  const size_t cpus = std::max<size_t>(ParseCpuList(
      [] {
        std::string online;
        SystemSource::ReadText("/sys/devices/system/cpu/online", &online);
        return online;
      }(), 65536).size(), 1);
  text(u"szProcessorEnglish", cpu.modelName + " (" + std::to_string(cpus) + " CPUs)");

  text(u"szSystemManufacturerEnglish", ReadLine("/sys/class/dmi/id/sys_vendor"));
  text(u"szSystemModelEnglish", ReadLine("/sys/class/dmi/id/product_name"));
  // The outer Trim drops the joining space when either the vendor or the version is missing.
  text(u"szBIOSEnglish", Trim(ReadLine("/sys/class/dmi/id/bios_vendor") + " " +
                              ReadLine("/sys/class/dmi/id/bios_version")));

  const OsRelease os = SystemSource::ReadOsRelease();
  const std::string osName = !os.prettyName.empty() ? os.prettyName : "Linux";
  for (const char16_t* name : {u"szOSLocalized", u"szOSExLocalized", u"szOSExLongLocalized",
                               u"szOSEnglish", u"szOSExEnglish", u"szOSExLongEnglish"})
    text(name, osName);

  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
  // it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  text(u"szMachineNameLocalized", host);
  text(u"szMachineNameEnglish", host);
  const char* lang = std::getenv("LANG");
  text(u"szLanguagesLocalized", lang != nullptr ? lang : "");
  text(u"szLanguagesEnglish", lang != nullptr ? lang : "");
  p[u"szTimeLocalized"] = DiagVariant::Text(LocalTimeText());
  p[u"szTimeEnglish"] = p[u"szTimeLocalized"];

  UnameValues uname;
  // When this fails the three version properties stay unset, and GetProp then answers UInt32 0
  // through the "dw" prefix.
  if (SystemSource::Uname(&uname)) {
    uint32_t numbers[3] = {};
    const char* cursor = uname.release.c_str();
    // Takes up to three dot-separated numbers and stops at the first other character:
    // "6.1.0-18-amd64" gives 6, 1, 0, and "5.15-rc1" gives 5, 15 and the initial 0.
    for (uint32_t& number : numbers) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(cursor, &end, 10);
      if (end == cursor) break;
      number = uint32_t(value);
      if (*end != '.') break;
      cursor = end + 1;
    }
    p[u"dwOSMajorVersion"] = DiagVariant::UInt32(numbers[0]);
    p[u"dwOSMinorVersion"] = DiagVariant::UInt32(numbers[1]);
    p[u"dwOSBuildNumber"] = DiagVariant::UInt32(numbers[2]);
  }

  uint32_t registers[4];
  // Leaf 0x80000000 reports the highest extended leaf in EAX. A processor without extended leaves
  // may return unrelated data there, hence the range test below; with 0x80000008 as the highest,
  // every record written here is zero.
  Cpuid(0x80000000, 0, registers);
  const uint32_t highest = registers[0];
  static const char16_t* const kWords[] = {u"0_31", u"32_63", u"64_95", u"96_127"};
  for (int g = 0; g < kExtendedLeaves; ++g) {
    const uint32_t leaf = kFirstExtendedLeaf + uint32_t(g);
    uint32_t words[4] = {};
    if (highest >= leaf && highest < 0x90000000) Cpuid(leaf, 0, words);
    char prefix[64];
    // The suffix must stay in step with the leaf computed above: g = 0 prints "09" and g = 15
    // prints "18" (9 + 15 = 24). The four words follow in the order EAX, EBX, ECX, EDX, so the
    // first key ends in "0x80000009_bits0_31".
    std::snprintf(prefix, sizeof prefix, "ExtendedCPUFunctionBitmasks_0x800000%.2x_bits", 9 + g);
    for (int w = 0; w < 4; ++w)
      p[ToDiagText(prefix) + kWords[w]] = DiagVariant::UInt32(words[w]);
  }
  return p;
}

class LinuxProvider : public DiagProvider {
 public:
  uint32_t Initialize(const DiagInitParams& params) override {
    // Only the default size and version of DiagInitParams are accepted. allowWhqlChecks is not
    // consulted.
    if (params.size != 16 || params.headerVersion != 111) return kDiagInvalidArg;
    initialized_ = true;
    return kDiagOk;
  }
  uint32_t GetRootContainer(std::shared_ptr<DiagContainer>* root) override {
    // Each successful call gathers the properties afresh, so an older root keeps its earlier
    // values.
    if (!initialized_) return kDiagFail;
    *root = std::make_shared<LinuxRoot>(std::make_shared<PropertyContainer>(SystemProperties()));
    return kDiagOk;
  }

 private:
  bool initialized_ = false;
};

// One DRM card's answers.
class CardObject : public VideoControllerObject {
 public:
  explicit CardObject(std::map<std::u16string, DiagVariant> properties)
      : properties_(std::move(properties)) {}
  uint32_t Get(std::u16string_view property, DiagVariant* value) override {
    const auto found = properties_.find(std::u16string(property));
    // Unlike PropertyContainer, there is no default by prefix: a property the card did not supply
    // is reported as not found.
    if (found == properties_.end()) return kDiagNotFound;
    *value = found->second;
    return kDiagOk;
  }

 private:
  std::map<std::u16string, DiagVariant> properties_;
};

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

std::map<std::u16string, DiagVariant> CardProperties(const std::string& card) {
  std::map<std::u16string, DiagVariant> p;
  const std::string device = "/sys/class/drm/" + card + "/device";
  const int64_t vendor = ReadHexId(device + "/vendor");
  const int64_t id = ReadHexId(device + "/device");
  // Both ids are needed; otherwise Description is left out.
  if (vendor >= 0 && id >= 0)
    p[u"Description"] = DiagVariant::Text(ToDiagText(PciDescription(uint16_t(vendor), uint16_t(id))));

  const std::string vram = ReadLine(device + "/mem_info_vram_total");
  // A missing file gives 0, so this property is present for every card.
  p[u"AdapterRAM"] = DiagVariant::UInt64(vram.empty() ? 0 : std::strtoull(vram.c_str(), nullptr, 10));

  std::string uevent;
  std::string driver;
  SystemSource::ReadText(device + "/uevent", &uevent);
  for (size_t at = 0; at < uevent.size();) {
    const size_t end = std::min(uevent.find('\n', at), uevent.size());
    // The key is matched only at the start of a line; the substring drops its 7 characters, so
    // "DRIVER=i915" leaves "i915". If the key repeats, the last one counts.
    if (uevent.compare(at, 7, "DRIVER=") == 0) driver = uevent.substr(at + 7, end - at - 7);
    at = end + 1;
  }
  std::string version;
  // The driver name becomes a single path component, so a name that would point to another folder
  // is not looked up.
  if (!driver.empty() && driver.find('/') == std::string::npos && driver != ".." && driver != ".")
    version = ReadLine("/sys/module/" + driver + "/version");
  UnameValues uname;
  // A driver without a version of its own is reported with the kernel release.
  if (version.empty() && SystemSource::Uname(&uname)) version = uname.release;
  p[u"DriverVersion"] = DiagVariant::Text(ToDiagText(version));

  // The first connected connector's first mode, connectors by name.
  for (const std::string& entry : SystemSource::ListFolder("/sys/class/drm/" + card)) {
    // The folder also holds entries that are not connectors; those of card0 start with "card0-".
    if (entry.compare(0, card.size() + 1, card + "-") != 0) continue;
    const std::string connector = "/sys/class/drm/" + card + "/" + entry;
    if (ReadLine(connector + "/status") != "connected") continue;
    const std::string mode = ReadLine(connector + "/modes");
    unsigned width = 0, height = 0;
    // "1920x1080" fills both numbers. With an empty or malformed mode both resolution properties
    // stay absent.
    if (std::sscanf(mode.c_str(), "%ux%u", &width, &height) == 2) {
      p[u"CurrentHorizontalResolution"] = DiagVariant::UInt32(width);
      p[u"CurrentVerticalResolution"] = DiagVariant::UInt32(height);
    }
    // The search ends at the first connected connector even when its mode could not be read.
    break;
  }
  return p;
}

class LinuxVideoControllers : public VideoControllerSource {
 public:
  uint32_t CreateLocator() override { return kDiagOk; }
  uint32_t ConnectServer(std::u16string_view nameSpace) override {
    return nameSpace == u"ROOT\\CIMV2" ? kDiagOk : kDiagFail;
  }
  uint32_t SetProxyBlanket() override { return kDiagOk; }
  uint32_t ExecQuery(std::u16string_view language, std::u16string_view query, uint32_t) override {
    // Both texts are compared exactly, including case and spacing; any other query fails.
    if (language != u"WQL" || query != u"SELECT * FROM Win32_VideoController") return kDiagFail;
    std::vector<std::pair<unsigned long, std::string>> cards;
    for (const std::string& name : SystemSource::ListFolder("/sys/class/drm")) {
      // Keeps "card0" but not "card0-DP-1" or "renderD128". The length limit allows at most nine
      // digits, so strtoul cannot overflow.
      if (name.size() > 4 && name.compare(0, 4, "card") == 0 && IsDigits(name.substr(4)) &&
          name.size() < 14)
        cards.emplace_back(std::strtoul(name.c_str() + 4, nullptr, 10), name);
    }
    // Sorting by number puts card2 before card10, which a plain name sort would reverse.
    std::sort(cards.begin(), cards.end());
    for (auto& card : cards) pending_.push_back(std::move(card.second));
    return kDiagOk;
  }
  uint32_t Next(uint32_t, uint32_t count,
                std::vector<std::unique_ptr<VideoControllerObject>>* objects) override {
    objects->clear();
    // next_ persists between calls, so successive calls continue through the list. Running out is
    // still a success: the caller must look at how many objects came back, which may be none.
    // Nothing waits, so the timeout is unused.
    while (objects->size() < count && next_ < pending_.size())
      objects->push_back(std::make_unique<CardObject>(CardProperties(pending_[next_++])));
    return kDiagOk;
  }

 private:
  std::vector<std::string> pending_;
  size_t next_ = 0;
};

}  // namespace

DiagVariant DiagVariant::Text(std::u16string value) {
  DiagVariant v;
  v.type = Type::Text;
  v.text = std::move(value);
  return v;
}
DiagVariant DiagVariant::Bool(bool value) {
  DiagVariant v;
  v.type = Type::Bool;
  v.boolean = value;
  return v;
}
DiagVariant DiagVariant::UInt32(uint32_t value) { return Numeric(Type::UInt32, value); }
// The cast through uint32_t prevents sign extension: -1 is stored as 0xFFFFFFFF with the upper 32
// bits zero.
DiagVariant DiagVariant::Int32(int32_t value) { return Numeric(Type::Int32, uint32_t(value)); }
DiagVariant DiagVariant::UInt64(uint64_t value) { return Numeric(Type::UInt64, value); }
DiagVariant DiagVariant::Numeric(Type type, uint64_t number) {
  DiagVariant v;
  v.type = type;
  v.number = number;
  return v;
}

uint32_t CreateDiagProvider(std::unique_ptr<DiagProvider>* provider) {
  *provider = std::make_unique<LinuxProvider>();
  return kDiagOk;
}

std::unique_ptr<VideoControllerSource> CreateVideoControllerSource() {
  return std::make_unique<LinuxVideoControllers>();
}

std::string PciDescription(uint16_t vendor, uint16_t device) {
  char ids[16];
  // Padded to four lower-case digits so the ids can be compared as text with the table: 0xABC
  // becomes "0abc".
  std::snprintf(ids, sizeof ids, "%04x", vendor);
  const std::string vendorId = ids;
  std::snprintf(ids, sizeof ids, "%04x", device);
  const std::string deviceId = ids;
  std::string table;
  if (SystemSource::ReadText("/usr/share/misc/pci.ids", &table, kPciIdsLimit)) {
    // "vvvv  Vendor" lines, each followed by "\tdddd  Device" lines.
    std::string vendorName;
    bool inVendor = false;
    for (size_t at = 0; at < table.size();) {
      const size_t end = std::min(table.find('\n', at), table.size());
      const std::string_view line(table.data() + at, end - at);
      at = end + 1;
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // Comments and blank lines were skipped above, so only another unindented entry ends the
        // block. A known vendor with an unlisted device therefore falls through to the numeric
        // form.
        if (inVendor) break;  // the vendor's devices ended
        if (line.size() > 6 && line.substr(0, 4) == vendorId && line.substr(4, 2) == "  ") {
          inVendor = true;
          vendorName = std::string(line.substr(6));
        }
        continue;
      }
      // After the tab come four id digits and two spaces, so the name starts at index 7. A second
      // tab marks a subsystem line, which must not be taken for a device.
      if (inVendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == deviceId &&
          line.substr(5, 2) == "  ")
        return vendorName + " " + std::string(line.substr(7));
    }
  }
  return "PCI " + vendorId + ":" + deviceId;
}

std::u16string ToDiagText(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Stands for bytes that cannot start a sequence, such as a stray continuation byte, and for
    // sequences rejected below.
    uint32_t code = 0xFFFD;
    size_t length = 1;
    if (c < 0x80) {
      code = c;
    } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
      length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2
      // 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
      uint32_t value = c & (0x7F >> length);
      bool valid = i + length <= text.size();
      for (size_t k = 1; valid && k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xC0) == 0x80;
        value = (value << 6) | (next & 0x3F);
      }
      // Smallest code for each length, indexed by length; it rejects overlong forms such as C0 80,
      // which would decode to 0.
      static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      if (valid && value >= kMinimum[length] && value <= 0x10FFFF &&
          (value < 0xD800 || value > 0xDFFF)) {
        code = value;
      } else {
        // Only the lead byte is replaced and decoding resumes at the next one, so C3 41 becomes
        // U+FFFD followed by "A".
        length = 1;
      }
    }
    if (code >= 0x10000) {
      // Codes beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which splits
      // into D83D and DE00.
      code -= 0x10000;
      out.push_back(char16_t(0xD800 + (code >> 10)));
      out.push_back(char16_t(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(char16_t(code));
    }
    i += length;
  }
  return out;
}

}  // namespace Kest::Platform

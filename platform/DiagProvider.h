// Stand-ins for the diagnostic container provider and the video-controller
// query that the hardware survey reads, and their Linux providers.
//
// A provider gives a root container; containers have named children (a name
// may be a dotted path) and typed properties. Results are HRESULT codes. The
// Linux provider answers only "DxDiag_SystemInfo" (from /proc, /sys,
// os-release, uname and CPUID); its video controllers are the DRM cards of
// /sys/class/drm. Objects belong to the thread that made them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kest::Platform {

inline constexpr uint32_t kDiagOk = 0;
inline constexpr uint32_t kDiagFail = 0x80004005;         // unspecified failure
inline constexpr uint32_t kDiagInvalidArg = 0x80070057;   // invalid argument, wrong type
inline constexpr uint32_t kDiagOutOfMemory = 0x8007000E;
inline constexpr uint32_t kDiagNotFound = 0x80070490;     // no such child or property
inline constexpr uint32_t kDiagNoInterface = 0x80004002;

// A property value. VT_UI8 stands for numbers wider than 32 bits that the
// Linux sources give (graphics memory).
struct DiagVariant {
  enum class Type { Empty, Text, UInt32, Int32, Bool, UInt64 };
  Type type = Type::Empty;
  std::u16string text;
  uint64_t number = 0;  // UInt32, UInt64; Int32 as its two's complement
  bool boolean = false;

  void Clear() { *this = DiagVariant{}; }
  static DiagVariant Text(std::u16string value);
  static DiagVariant UInt32(uint32_t value);
  static DiagVariant Int32(int32_t value);
  static DiagVariant Bool(bool value);
  static DiagVariant UInt64(uint64_t value);

 private:
  static DiagVariant Numeric(Type type, uint64_t number);
};

class DiagContainer {
 public:
  virtual ~DiagContainer() = default;
  virtual uint32_t GetNumberOfChildContainers(uint32_t* count) = 0;
  // The name of child `index`, cut to 255 characters (a 256-character
  // buffer).
  virtual uint32_t EnumChildContainerName(uint32_t index, std::u16string* name) = 0;
  // The child by name or dotted path; success with a null child is possible.
  virtual uint32_t GetChildContainer(std::u16string_view name,
                                     std::shared_ptr<DiagContainer>* child) = 0;
  virtual uint32_t GetProp(std::u16string_view name, DiagVariant* value) = 0;
};

// The provider's initialisation block.
struct DiagInitParams {
  uint32_t size = 16;
  uint32_t headerVersion = 111;
  bool allowWhqlChecks = false;
};

class DiagProvider {
 public:
  virtual ~DiagProvider() = default;
  virtual uint32_t Initialize(const DiagInitParams& params) = 0;
  virtual uint32_t GetRootContainer(std::shared_ptr<DiagContainer>* root) = 0;
};

// The Linux provider.
uint32_t CreateDiagProvider(std::unique_ptr<DiagProvider>* provider);

// One video-controller object of the query.
class VideoControllerObject {
 public:
  virtual ~VideoControllerObject() = default;
  virtual uint32_t Get(std::u16string_view property, DiagVariant* value) = 0;
};

// The query's steps, each of which can fail.
class VideoControllerSource {
 public:
  virtual ~VideoControllerSource() = default;
  virtual uint32_t CreateLocator() = 0;
  virtual uint32_t ConnectServer(std::u16string_view nameSpace) = 0;
  virtual uint32_t SetProxyBlanket() = 0;
  virtual uint32_t ExecQuery(std::u16string_view language, std::u16string_view query,
                             uint32_t flags) = 0;
  // Up to `count` objects within `timeoutMs`.
  virtual uint32_t Next(uint32_t timeoutMs, uint32_t count,
                        std::vector<std::unique_ptr<VideoControllerObject>>* objects) = 0;
};

// The Linux query: /sys/class/drm/card<N>, sorted by N.
std::unique_ptr<VideoControllerSource> CreateVideoControllerSource();

// "<vendor name> <device name>" of a PCI id from pci.ids
// (/usr/share/misc/pci.ids), else "PCI vvvv:dddd" (lower-case hex).
std::string PciDescription(uint16_t vendor, uint16_t device);

// UTF-8 to UTF-16 for the providers' texts (invalid bytes become U+FFFD).
std::u16string ToDiagText(std::string_view text);

}  // namespace Kest::Platform

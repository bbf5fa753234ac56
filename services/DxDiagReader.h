// The diagnostic reader: walks chosen sections of the diagnostic provider's
// container tree and the video-controller query, and keeps what it found in
// fixed-width records (DxDiagRecords.h).
//
// Used on the survey thread only; other threads read the records after the
// survey finished. Results are HRESULT codes (platform/DiagProvider.h).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DiagProvider.h"
#include "services/DxDiagRecords.h"

namespace Kest {

// Section bits of Collect.
inline constexpr uint32_t kDxSystemInfo = 0x1;
inline constexpr uint32_t kDxDisplay = 0x2;
inline constexpr uint32_t kDxDisplayFull = 0x4;  // adds the diagnostic display pass
inline constexpr uint32_t kDxSystemDevices = 0x8;
inline constexpr uint32_t kDxDirectXFiles = 0x10;
inline constexpr uint32_t kDxSound = 0x20;
inline constexpr uint32_t kDxMusic = 0x40;
inline constexpr uint32_t kDxInput = 0x80;
inline constexpr uint32_t kDxNetwork = 0x100;
inline constexpr uint32_t kDxFilters = 0x200;
inline constexpr uint32_t kDxLogicalDisks = 0x400;

// Deepest device tree read; deeper ones end the section with 0x80004005.
inline constexpr int kMaxDeviceTreeDepth = 64;

template <typename T>
using DxList = std::vector<std::unique_ptr<T>>;

class DxDiagReader {
 public:
  DxDiagReader() = default;
  ~DxDiagReader();
  DxDiagReader(const DxDiagReader&) = delete;
  DxDiagReader& operator=(const DxDiagReader&) = delete;

  // Resets, then reads the sections whose bits are set in table order, each
  // whatever the previous one gave. 0x80070057 (nothing read) without a
  // provider or root container, else 0.
  uint32_t Collect(uint32_t sections);
  // Destroys every record and empties every list; the interfaces stay.
  void Reset();
  // Releases the root container and the provider; clears mComInitialised.
  void ReleaseInterfaces();
  // Appends the pairs of every record, section by section
  // (services/HardwareKeyValues.h).
  void AppendKeyValues(std::vector<std::pair<std::string, std::string>>& list) const;

  std::unique_ptr<Platform::DiagProvider> mProvider;
  std::shared_ptr<Platform::DiagContainer> mRoot;
  bool mComInitialised = false;
  std::unique_ptr<DxDiagSystemInfo> mSystem;
  DxList<DxDiagSystemDevice> mSystemDevices;
  std::unique_ptr<DxDiagDirectXFiles> mDirectXFiles;
  DxList<DxDiagDisplayDevice> mDisplayDevices;
  DxList<DxDiagSoundDevice> mSoundDevices;
  DxList<DxDiagSoundCaptureDevice> mSoundCaptureDevices;
  std::unique_ptr<DxDiagMusicInfo> mMusic;
  std::unique_ptr<DxDiagInputInfo> mInput;
  std::unique_ptr<DxDiagNetworkInfo> mNetwork;
  std::unique_ptr<DxList<DxDiagFilter>> mFilters;
  DxList<DxDiagLogicalDisk> mLogicalDisks;

  // Makes the video-controller query (the Linux one unless replaced).
  std::function<std::unique_ptr<Platform::VideoControllerSource>()> mVideoControllers =
      Platform::CreateVideoControllerSource;
};

// Property readers: a failing get returns its code, a value of another type
// 0x80070057; the destination is then unchanged.
uint32_t ReadTextProperty(Platform::DiagContainer& container, std::u16string_view name,
                          char* field, size_t width);
uint32_t ReadUInt32Property(Platform::DiagContainer& container, std::u16string_view name,
                            uint32_t* field);
uint32_t ReadInt32Property(Platform::DiagContainer& container, std::u16string_view name,
                           int32_t* field);
uint32_t ReadBoolProperty(Platform::DiagContainer& container, std::u16string_view name,
                          int32_t* field);
// The text's leading decimal number (blanks and a sign allowed; 0 without
// digits), saturated at the 64-bit limits.
uint32_t ReadInt64Property(Platform::DiagContainer& container, std::u16string_view name,
                           int64_t* field);

// UTF-16 into a `width`-byte field as UTF-8, cut on a character boundary to
// at most `limit` bytes (width - 1 at most) and NUL-terminated; an unpaired
// surrogate ends the text. Returns the bytes written.
size_t CopyWideText(char* field, size_t width, std::u16string_view text, size_t limit);

// The display section: the video controllers (at most two records), then,
// with dxDiagPass, the first diagnostic display device over the first record.
uint32_t ReadDisplayDevices(DxDiagReader& reader, DxList<DxDiagDisplayDevice>& list,
                            bool dxDiagPass);
uint32_t ReadDeinterlaceCaps(Platform::DiagContainer& display, DxList<DxDiagDeinterlaceCaps>& list);

// Reads the fields of a record base in table order, stopping at the first
// failure.
uint32_t ReadDxFields(Platform::DiagContainer& container, void* base,
                      std::span<const DxField> fields);
uint32_t ReadDxFields(Platform::DiagContainer& container, void* base,
                      const std::vector<const DxField*>& order);
// The table's rows in read order: each pair moves its first property right
// before its second.
std::vector<const DxField*> ReorderDxFields(
    std::span<const DxField> fields,
    std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> moves);
// A child by name; a null child is 0x80004005.
uint32_t GetDxChild(Platform::DiagContainer& container, std::u16string_view name,
                    std::shared_ptr<Platform::DiagContainer>* child);

}  // namespace Kest

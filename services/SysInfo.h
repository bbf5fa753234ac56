// The process's record of the machine: operating system, processor,
// physical memory and graphics adapters, surveyed once.
//
// StartSystemSurvey reads the cheap facts on the calling thread, starts the
// one-shot "SysInfo" thread for the diagnostic queries and the memory, and
// measures the processor speed meanwhile. The survey thread logs what it
// found and sets the ready flag last (release); readers that have seen it
// (acquire) read the records without a lock. Before that the accessors of
// survey results answer their defaults. The destructor waits for the survey
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DiagProvider.h"
#include "services/DxDiagReader.h"
#include "services/HardwareKeyValues.h"
#include "services/ProcessorTopology.h"

namespace Kest {

class Thread;

// Survey flags.
inline constexpr uint32_t kSurveySkipDxDiag = 0x1;
inline constexpr uint32_t kSurveyUseDxDiag = 0x2;
inline constexpr uint32_t kSurveyFullDxDiag = 0x4;
inline constexpr uint32_t kSurveyNoHardwareMessage = 0x8;

// How long GetPhysicalMemory waits for the survey.
inline constexpr uint32_t kPhysicalMemoryWaitMs = 4000;

class SysInfo {
 public:
  // Chooses the processor topology (the kernel's when it describes one).
  SysInfo();
  // Takes the given topology (tests).
  explicit SysInfo(std::unique_ptr<ProcessorTopology> topology);
  // Waits for the survey thread.
  ~SysInfo();
  SysInfo(const SysInfo&) = delete;
  SysInfo& operator=(const SysInfo&) = delete;

  // The process's object, made on first use.
  static SysInfo& Global();

  // Reads the OS text and processor values, starts the survey thread and
  // measures the speed. A second call does nothing.
  void Start(uint32_t flags);
  // The survey thread's work: diagnostic records, display texts, memory,
  // the hardware message, then ready.
  void Collect();
  // The log lines of the survey's result (none with
  // kSurveyNoHardwareMessage).
  void LogHardwareInformation() const;

  // Empty until Start has read it.
  const char* GetOsVersionText() const;
  // "UNKNOWN" when absent.
  const char* GetCpuName() const;
  int32_t GetMeasuredCpuMhz() const { return mMeasuredCpuMhz.load(std::memory_order_acquire); }
  uint32_t GetCpuCoreCount() const { return mTopology ? mTopology->SystemCoreCount() : 1; }
  // Bytes; when 0 before the survey ends, waits up to 4000 ms for it first.
  uint64_t GetPhysicalMemory() const;
  // The first display adapter's texts; "UNKNOWN" before the survey ends or
  // without one.
  const char* GetGpuName() const;
  const char* GetGpuDriverVersion() const;
  // The first adapter's memory in MiB; 0 before the survey ends.
  uint32_t GetGpuMemory() const;
  bool IsReady() const { return mReady.load(std::memory_order_acquire); }
  // The records' pairs; nothing before the survey ends.
  void AppendHardwareKeyValues(HardwareKeyValueList& list) const;

  // Test seams, set before Start.
  // Makes the diagnostic provider (the Linux one unless replaced).
  std::function<uint32_t(std::unique_ptr<Platform::DiagProvider>*)> mCreateProvider =
      Platform::CreateDiagProvider;
  // Measures the processor speed.
  std::function<bool(uint32_t*)> mMeasureSpeed = MeasureCpuSpeed;
  // The survey thread waits this long before collecting (ReleaseHold ends
  // the wait early).
  std::chrono::milliseconds mHold{0};
  // The survey thread is not created.
  bool mFailThreadStart = false;
  void ReleaseHold();

  // The record. Written by Start before the thread exists, or by the survey
  // thread before mReady.
  bool mIsWine = false;
  char mOsVersionText[512] = {};
  std::atomic<int32_t> mMeasuredCpuMhz{0};
  std::optional<std::string> mCpuIdentifier;
  std::optional<std::string> mCpuName;
  std::optional<std::string> mCpuVendor;
  uint64_t mCpuMhz = 0;
  char mDisplayInfoText[512] = {};
  char mGpuName[128] = {};
  char mGpuMemoryText[128] = {};
  char mGpuDriverVersion[128] = {};
  std::atomic<uint64_t> mPhysicalMemory{0};
  std::unique_ptr<ProcessorTopology> mTopology;
  uint32_t mGpuMemory = 0;
  bool mSkipDxDiag = true;
  bool mFullDxDiag = false;
  DxDiagReader mDxDiag;
  uint32_t mFlags = 0;

 private:
  void ReadProcessorValues();
  void RunSurveyThread();
  // The physical memory without the diagnostic record.
  void ReadPhysicalMemory();

  std::atomic<bool> mStartCalled{false};
  std::atomic<bool> mStarted{false};  // Start's facts are readable
  std::atomic<bool> mReady{false};
  std::unique_ptr<Thread> mThread;
  mutable std::mutex mMutex;  // guards the three below
  mutable std::condition_variable mChanged;
  bool mThreadRunning = false;
  bool mHoldReleased = false;
};

// The global object's survey, after the instruction-set level is stored.
void StartSystemSurvey(uint32_t flags);
// Accessors of the global object.
const char* GetOsVersionText();
const char* GetCpuName();
int32_t GetMeasuredCpuMhz();
uint32_t GetCpuCoreCount();
int32_t GetInstructionSetLevel();
uint64_t GetPhysicalMemory();
const char* GetGpuName();
const char* GetGpuDriverVersion();
uint32_t GetGpuMemory();
bool IsSystemInfoReady();
void AppendHardwareKeyValues(HardwareKeyValueList& list);

// The MiB of a memory text: a decimal byte count gives bytes >> 20, "N MB"
// gives N, anything else 0; capped at 0xFFFFFFFF.
uint32_t GpuMemoryMiB(const char* text);

// The processor's values in the survey's terms, from /proc/cpuinfo's first
// entry: "~MHz" (rounded "cpu MHz"), "Identifier" ("<arch> Family %u Model
// %u Stepping %u"), "ProcessorNameString" ("model name"), "VendorIdentifier"
// ("vendor_id"). A value that is missing leaves the later ones unread.
struct ProcessorValues {
  std::optional<uint32_t> mhz;
  std::optional<std::string> identifier;
  std::optional<std::string> name;
  std::optional<std::string> vendor;
};
ProcessorValues ReadProcessorRegistryValues();

// The physical memory as the operating system reports the installed
// memory: block size times the online blocks of /sys/devices/system/memory;
// false without that tree.
bool GetPhysicallyInstalledMemory(uint64_t* bytes);

}  // namespace Kest

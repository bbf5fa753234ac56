/*
 * Collects facts about the processor, memory, display and operating system once per process and
 * serves them to other threads. Start fills in the system and processor texts on the calling
 * thread, then leaves the slower survey to a thread that runs Collect. Two flags publish the
 * results: mStarted covers what Start wrote, mReady what the survey wrote. Each is stored with
 * release order after its data, and getters load it with acquire order before reading, so they
 * give a placeholder instead of half-written values. Only GetPhysicalMemory waits for the survey,
 * and for a limited time.
 */
#include "services/SysInfo.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "foundation/CString.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Thread.h"
#include "platform/MemoryStatus.h"
#include "platform/SystemSource.h"
#include "remoting/binding/JsonWriter.h"
#include "services/OsVersion.h"

namespace Kest {
namespace {

constexpr const char* kUnknown = "UNKNOWN";
// Diagnostic sections of the full pass (all but the filters) and of the
// plain one (system record and display adapters).
constexpr uint32_t kFullSections = 0x5FF;
constexpr uint32_t kPlainSections = 0x3;

// Written by StartSystemSurvey; reads 0 until then.
std::atomic<int32_t> gInstructionSetLevel{0};

// The pointer returned belongs to the optional's string and lasts only as long as that stays
// unchanged.
const char* TextOrUnknown(const std::optional<std::string>& text) {
  return text ? text->c_str() : kUnknown;
}

// A whole decimal number; false for anything else.
template <typename T>
bool ParseDecimal(std::string_view text, T* value) {
  // from_chars skips no spaces and stops at the first foreign character, so the end check is what
  // refuses "12 MB". A number too large for T fails through the error code.
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

const char* ArchitectureOfVendor(const std::string& vendor) {
  if (vendor == "GenuineIntel") return "Intel64";
  if (vendor == "AuthenticAMD") return "AMD64";
  return "x86_64";
}

}  // namespace

// Fills the values in a fixed order: speed, identifier, name, vendor. It stops at the first one
// missing, so a later value is present only when all earlier ones are.
ProcessorValues ReadProcessorRegistryValues() {
  const Platform::CpuInfo info = Platform::SystemSource::ReadCpuInfo();
  ProcessorValues values;
  double mhz = 0;
  if (!ParseDecimal(info.mhz, &mhz) || !std::isfinite(mhz) || mhz < 0) return values;
  // "2893.202" becomes 2893. The limit is tested before the conversion, because a double beyond
  // the range of uint32_t cannot be cast to it meaningfully.
  values.mhz = mhz >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(std::lround(mhz));
  uint32_t family = 0, model = 0, stepping = 0;
  if (!ParseDecimal(info.family, &family) || !ParseDecimal(info.model, &model) ||
      !ParseDecimal(info.stepping, &stepping))
    return values;
  char identifier[128];
  FormatToBuffer(identifier, sizeof identifier, "%s Family %u Model %u Stepping %u",
                 ArchitectureOfVendor(info.vendorId), family, model, stepping);
  values.identifier = identifier;
  if (info.modelName.empty()) return values;
  values.name = info.modelName;
  if (info.vendorId.empty()) return values;
  values.vendor = info.vendorId;
  return values;
}

// Multiplies the kernel's memory block size by the number of blocks that are online. A block size
// text of "8000000" is hexadecimal, 128 MiB, so 64 online blocks give 8 GiB. On failure *bytes is
// left untouched.
bool GetPhysicallyInstalledMemory(uint64_t* bytes) {
  using Platform::SystemSource;
  constexpr std::string_view kFolder = "/sys/devices/system/memory";
  std::string text;
  if (!SystemSource::ReadText(std::string(kFolder) + "/block_size_bytes", &text, 64)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  uint64_t blockSize = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), blockSize, 16);
  // Zero is refused here also because the overflow check below divides by blockSize.
  if (error != std::errc() || end != text.data() + text.size() || blockSize == 0) return false;
  uint64_t online = 0;
  for (const std::string& name : SystemSource::ListFolder(kFolder)) {
    uint32_t index = 0;
    // Only "memory" followed by a plain number is a block, such as "memory12"; other entries of
    // the folder are passed over. The index itself is not used.
    if (name.rfind("memory", 0) != 0 || !ParseDecimal(std::string_view(name).substr(6), &index))
      continue;
    std::string state;
    // The file's text ends in a newline, so only its first character is compared.
    if (SystemSource::ReadText(std::string(kFolder) + "/" + name + "/online", &state, 16) &&
        state.rfind("1", 0) == 0)
      ++online;
  }
  if (online == 0) return false;
  *bytes = online > UINT64_MAX / blockSize ? UINT64_MAX : online * blockSize;
  return true;
}

// Accepts a plain byte count or a number followed by " MB": "8589934592" and "8192 MB" both give
// 8192. Other forms, such as "8192MB" or an empty text, give 0. text must not be null.
uint32_t GpuMemoryMiB(const char* text) {
  std::string_view value(text);
  uint64_t number = 0;
  if (ParseDecimal(value, &number)) {
    number >>= 20;
  } else {
    // npos here means an empty text or a number too long for 64 bits. It must be ruled out before
    // substr, which throws for a position past the end.
    const size_t digits = value.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || value.substr(digits) != " MB" ||
        !ParseDecimal(value.substr(0, digits), &number))
      return 0;
  }
  // Larger values stop at the 32-bit maximum instead of wrapping to a small number.
  return number > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(number);
}

SysInfo::SysInfo() { SelectProcessorTopology(mTopology, false); }

SysInfo::SysInfo(std::unique_ptr<ProcessorTopology> topology) : mTopology(std::move(topology)) {}

SysInfo::~SysInfo() {
  // The survey writes into this object: it must end first.
  if (mThread) mThread->Join();
}

// Created on first use. Its destructor, run at exit, joins the survey thread.
SysInfo& SysInfo::Global() {
  static SysInfo instance;
  return instance;
}

void SysInfo::Start(uint32_t flags) {
  // The first call wins; later ones return at once and their flags are ignored. They may return
  // while the first is still working, which is why getters test mStarted and not this flag.
  if (mStartCalled.exchange(true)) return;
  // No compatibility layer on Linux.
  mIsWine = false;

  OsVersionRecord record{};
  std::string versionName, servicePack, edition;
  uint32_t architecture = kArchitectureUnknown;
  if (GetOsVersionInfo(&record, &versionName, &servicePack, &edition, &architecture))
    FormatPositional(mOsVersionText, sizeof mOsVersionText, "%1 %2 %3, %4", versionName,
                     servicePack, edition, ArchitectureText(architecture));

  ReadProcessorValues();
  mFlags = flags;
  mSkipDxDiag = (flags & kSurveySkipDxDiag) != 0;
  mFullDxDiag = (flags & kSurveyFullDxDiag) != 0;
  // The texts and processor values above must be complete before this store, since readers use
  // them without a lock.
  mStarted.store(true, std::memory_order_release);

  if (!mFailThreadStart) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Set before the thread exists. If it were set afterwards, a survey that ended quickly would
      // clear it first, and it would then stay true with no thread behind it.
      mThreadRunning = true;
    }
    mThread = Thread::Start([this] { RunSurveyThread(); }, ThreadName("SysInfo"));
    if (!mThread) {
      std::lock_guard<std::mutex> lock(mMutex);
      // No survey will run, so mReady stays false and the display getters keep their placeholders.
      // Clearing the flag spares GetPhysicalMemory a wait for nothing.
      mThreadRunning = false;
    }
  }

  uint32_t mhz = 0;
  // Measured on the calling thread while the survey is already running; a missing or failing
  // measurement counts as 0.
  if (!mMeasureSpeed || !mMeasureSpeed(&mhz)) mhz = 0;
  mMeasuredCpuMhz.exchange(int32_t(mhz));
}

void SysInfo::ReadProcessorValues() {
  ProcessorValues values = ReadProcessorRegistryValues();
  // Without a speed no other value was read either, so there is nothing to copy.
  if (!values.mhz) return;
  mCpuMhz = *values.mhz;
  mCpuIdentifier = std::move(values.identifier);
  mCpuName = std::move(values.name);
  mCpuVendor = std::move(values.vendor);
}

void SysInfo::ReleaseHold() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mHoldReleased = true;
  }
  mChanged.notify_all();
}

// Optionally holds the survey back for at most mHold, or until ReleaseHold, then collects. A
// release that came before the wait counts too, as the predicate is tested first.
void SysInfo::RunSurveyThread() {
  if (mHold.count() > 0) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, mHold, [this] { return mHoldReleased; });
  }
  Collect();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Changed under the mutex so that a waiter in GetPhysicalMemory cannot miss it between testing
    // the flag and going to sleep.
    mThreadRunning = false;
  }
  mChanged.notify_all();
}

// Runs on the survey thread. It gathers the diagnostic data if asked for, copies the main values
// into the fields of this object, logs them and only then declares the result ready.
void SysInfo::Collect() {
  if (!mSkipDxDiag && (mFlags & kSurveyUseDxDiag)) {
    std::unique_ptr<Platform::DiagProvider> provider;
    if (mCreateProvider && mCreateProvider(&provider) == Platform::kDiagOk && provider) {
      mDxDiag.mProvider = std::move(provider);
      // The root container is fetched only from a provider that initialized. Collect below is
      // called in either case.
      if (mDxDiag.mProvider->Initialize(Platform::DiagInitParams{}) == Platform::kDiagOk)
        mDxDiag.mProvider->GetRootContainer(&mDxDiag.mRoot);
    }
    mDxDiag.Collect(mFullDxDiag ? kFullSections : kPlainSections);
    // The interfaces are needed only while collecting; the device list and system record are still
    // read below.
    mDxDiag.ReleaseInterfaces();
  }

  if (mFlags & kSurveyUseDxDiag) {
    // The first display device stands for the GPU in the log and in the getters.
    if (!mDxDiag.mDisplayDevices.empty() && mDxDiag.mDisplayDevices.front()) {
      const DxDiagDisplayDevice& first = *mDxDiag.mDisplayDevices.front();
      FormatToBuffer(mDisplayInfoText, sizeof mDisplayInfoText, "%s %s %s", first.mDescription,
                     first.mDisplayMemoryEnglish, first.mDriverVersion);
      FormatToBuffer(mGpuName, sizeof mGpuName, "%s", first.mDescription);
      FormatToBuffer(mGpuMemoryText, sizeof mGpuMemoryText, "%s", first.mDisplayMemoryEnglish);
      FormatToBuffer(mGpuDriverVersion, sizeof mGpuDriverVersion, "%s", first.mDriverVersion);
      mGpuMemory = GpuMemoryMiB(mGpuMemoryText);
    }
    if (mDxDiag.mSystem)
      mPhysicalMemory.store(uint64_t(mDxDiag.mSystem->mullPhysicalMemory),
                            std::memory_order_release);
  } else {
    ReadPhysicalMemory();
  }

  LogHardwareInformation();
  // Last step on purpose: getters read mDxDiag and mGpuMemory without a lock once they see this
  // flag.
  mReady.store(true, std::memory_order_release);
}

// Prefers the installed amount and falls back to the total the system reports. If both fail,
// mPhysicalMemory keeps its value.
void SysInfo::ReadPhysicalMemory() {
  uint64_t bytes = 0;
  if (!GetPhysicallyInstalledMemory(&bytes)) {
    Platform::MemoryStatus status{};
    if (!Platform::GlobalMemoryStatus(&status)) return;
    bytes = status.totalPhysical;
  }
  mPhysicalMemory.store(bytes, std::memory_order_release);
}

// Writes the same facts three times: as short lines, as one JSON object and as a block between two
// marker lines. kSurveyNoHardwareMessage suppresses all three.
void SysInfo::LogHardwareInformation() const {
  if (mFlags & kSurveyNoHardwareMessage) return;
  const char* vendor = TextOrUnknown(mCpuVendor);
  const char* name = TextOrUnknown(mCpuName);
  const char* identifier = TextOrUnknown(mCpuIdentifier);
  // The registry value is 32 bits wide.
  const int mhz = int(uint32_t(mCpuMhz));
  const int cores = int(GetCpuCoreCount());
  const unsigned long long memory = mPhysicalMemory.load(std::memory_order_acquire);

  LogPrintf(kLogAlways, kLogDbg, "OS Version String: %s\n", mOsVersionText);
  LogPrintf(kLogAlways, kLogDbg, "CPU: %s, %s, %s, %d (%d core)\n", vendor, name, identifier, mhz,
            cores);
  LogPrintf(kLogAlways, kLogDbg, "Measured processor speed: %d\n", GetMeasuredCpuMhz());
  LogPrintf(kLogAlways, kLogDbg, "Display info: %s\n", mDisplayInfoText);
  LogPrintf(kLogAlways, kLogDbg, "Physical memory: %llu\n", memory);

  JsonObjectBuilder json;
  json.StartObject();
  json.AddString("messageType", "hardware_information");
  json.AddString("message_body", "Hardware Info");
  json.AddString("operating_system", mOsVersionText);
  json.AddString("cpu", vendor);
  json.AddString("cpu_processor", name);
  json.AddString("cpu_identifier", identifier);
  json.AddUnsigned("cpu_topology", uint32_t(cores));
  json.AddString("gpu", mGpuName);
  json.AddString("video_memory", mGpuMemoryText);
  json.AddString("driver_version", mGpuDriverVersion);
  json.AddUnsigned64("physical_memory", memory);
  json.AddBool("wine", mIsWine);
  json.EndObject();
  // Passed as an argument to "%s", so a percent sign in a device name is not taken for a format.
  LogPrintf(kLogAlways, kLogDbg, "%s", json.GetText().c_str());

  LogPrintf(kLogAlways, kLogDbg, "-----HARDWARE INFORMATION START-----\n");
  LogPrintf(kLogAlways, kLogDbg, "Operating System: %s\n", mOsVersionText);
  LogPrintf(kLogAlways, kLogDbg, "GPU Manufacturer: %s\n", mGpuName);
  LogPrintf(kLogAlways, kLogDbg, "GPU Memory: %s\n", mGpuMemoryText);
  LogPrintf(kLogAlways, kLogDbg, "GPU Driver Version: %s\n", mGpuDriverVersion);
  LogPrintf(kLogAlways, kLogDbg, "CPU Brand: %s\n", vendor);
  LogPrintf(kLogAlways, kLogDbg, "CPU Processor Name: %s\n", name);
  LogPrintf(kLogAlways, kLogDbg, "CPU Identifier: %s\n", identifier);
  LogPrintf(kLogAlways, kLogDbg, "CPU Speed: %d\n", mhz);
  LogPrintf(kLogAlways, kLogDbg, "CPU Topology: %d Core\n", cores);
  LogPrintf(kLogAlways, kLogDbg, "Physical memory: %llu\n", memory);
  LogPrintf(kLogAlways, kLogDbg, "-----HARDWARE INFORMATION END-----\n");
}

// The text may still be in the making before mStarted is set, so callers get an empty string until
// then.
const char* SysInfo::GetOsVersionText() const {
  return mStarted.load(std::memory_order_acquire) ? mOsVersionText : "";
}

const char* SysInfo::GetCpuName() const {
  return mStarted.load(std::memory_order_acquire) ? TextOrUnknown(mCpuName) : kUnknown;
}

// Returns at once when a value is known or the survey is complete. Otherwise it waits until the
// survey thread ends, at most kPhysicalMemoryWaitMs, and may still return 0, which callers must
// take as unknown.
uint64_t SysInfo::GetPhysicalMemory() const {
  const uint64_t memory = mPhysicalMemory.load(std::memory_order_acquire);
  if (memory != 0 || IsReady()) return memory;
  std::unique_lock<std::mutex> lock(mMutex);
  // The wait releases mMutex while sleeping, so the survey thread can take it to clear
  // mThreadRunning.
  mChanged.wait_for(lock, std::chrono::milliseconds(kPhysicalMemoryWaitMs),
                    [this] { return !mThreadRunning; });
  return mPhysicalMemory.load(std::memory_order_acquire);
}

const char* SysInfo::GetGpuName() const {
  // IsReady must be tested first: until it is true the survey thread may be changing the device
  // list.
  if (!IsReady() || mDxDiag.mDisplayDevices.empty() || !mDxDiag.mDisplayDevices.front())
    return kUnknown;
  return mDxDiag.mDisplayDevices.front()->mDescription;
}

const char* SysInfo::GetGpuDriverVersion() const {
  if (!IsReady() || mDxDiag.mDisplayDevices.empty() || !mDxDiag.mDisplayDevices.front())
    return kUnknown;
  return mDxDiag.mDisplayDevices.front()->mDriverVersion;
}

// In MiB, as GpuMemoryMiB gives it; 0 means not ready or not understood.
uint32_t SysInfo::GetGpuMemory() const { return IsReady() ? mGpuMemory : 0; }

void SysInfo::AppendHardwareKeyValues(HardwareKeyValueList& list) const {
  // The list is left as it was while the survey is unfinished.
  if (IsReady()) mDxDiag.AppendKeyValues(list);
}

void StartSystemSurvey(uint32_t flags) {
  // Stored before the survey starts, so the level is available as soon as this function has begun
  // the survey, whatever becomes of its thread.
  gInstructionSetLevel.store(DetectInstructionSetLevel(), std::memory_order_release);
  SysInfo::Global().Start(flags);
}

// These functions forward to the one shared object. They may be called before StartSystemSurvey
// and then give the placeholders of the methods behind them.
const char* GetOsVersionText() { return SysInfo::Global().GetOsVersionText(); }
const char* GetCpuName() { return SysInfo::Global().GetCpuName(); }
int32_t GetMeasuredCpuMhz() { return SysInfo::Global().GetMeasuredCpuMhz(); }
uint32_t GetCpuCoreCount() { return SysInfo::Global().GetCpuCoreCount(); }
int32_t GetInstructionSetLevel() { return gInstructionSetLevel.load(std::memory_order_acquire); }
uint64_t GetPhysicalMemory() { return SysInfo::Global().GetPhysicalMemory(); }
const char* GetGpuName() { return SysInfo::Global().GetGpuName(); }
const char* GetGpuDriverVersion() { return SysInfo::Global().GetGpuDriverVersion(); }
uint32_t GetGpuMemory() { return SysInfo::Global().GetGpuMemory(); }
bool IsSystemInfoReady() { return SysInfo::Global().IsReady(); }
void AppendHardwareKeyValues(HardwareKeyValueList& list) {
  SysInfo::Global().AppendHardwareKeyValues(list);
}

}  // namespace Kest

/*
 * Measures this process's processor and memory use from /proc and adds it, with a description of
 * the machine, to a text map. Starting takes one CpuReading as the reference; each report takes a
 * second one and turns the differences into averages since the start, so the reference never
 * moves. The mutex covers only the started flag and the reference, which is what lets reports run
 * on several threads. Without a start, a report holds at most the machine's values.
 */
#include "kClient/PerformanceStandIn.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kClient/HostHelpers.h"
#include "platform/MemoryStatus.h"
#include "services/PerformanceSampler.h"

namespace Kest::Client {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

float MiB(uint64_t bytes) { return static_cast<float>(static_cast<double>(bytes) / kMiB); }

// Figures taken when tracking started and read again for each report.
struct CpuReading {
  double wallSeconds = 0;     // CLOCK_MONOTONIC
  double processSeconds = 0;  // user + system time of this process
  // Ticks since boot, so only the difference between two readings means anything.
  uint64_t machineBusy = 0;   // /proc/stat ticks of all processors
  uint64_t machineTotal = 0;
};

std::mutex trackingMutex;  // guards started and reference
bool started = false;
CpuReading reference;

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User and system time of this process, from the fields after the command
// name in /proc/self/stat.
double ProcessCpuSeconds() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return 0;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one sure place to start counting fields.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields 3 to 13 come first: state, ppid, ..., cmajflt.
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  // Both counts are in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0
  // seconds.
  fields >> utime >> stime;
  long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : 0;
}

void ReadMachineTicks(uint64_t* busy, uint64_t* total) {
  *busy = 0;
  *total = 0;
  std::ifstream file("/proc/stat");
  std::string label;
  // The first line of /proc/stat, labelled "cpu", sums all processors. If it can't be read, both
  // results stay 0 and the report's zero check takes over.
  if (!(file >> label) || label != "cpu") return;
  // user nice system idle iowait irq softirq steal
  unsigned long long value = 0;
  // Stops after steal because Linux already counts guest time within user and nice; adding those
  // columns would count it twice.
  for (int i = 0; i < 8 && file >> value; ++i) {
    *total += value;
    // Columns 3 and 4 are idle and iowait: they count towards the total but not as busy.
    if (i != 3 && i != 4) *busy += value;
  }
}

CpuReading ReadCpu() {
  CpuReading reading;
  reading.wallSeconds = MonotonicSeconds();
  reading.processSeconds = ProcessCpuSeconds();
  ReadMachineTicks(&reading.machineBusy, &reading.machineTotal);
  return reading;
}

// The value of the first "key : value" line of a /proc or /sys text file.
std::string ReadKeyedLine(const char* path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // Matches by prefix and returns at the first hit, so /proc/cpuinfo answers for its first
    // processor only.
    if (!line.starts_with(key)) continue;
    size_t colon = line.find(':', key.size());
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    // A key with nothing but blanks after the colon gives an empty string, the same as a missing
    // key.
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

std::string ReadFirstLine(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// An empty value means the source was unreadable or blank, and the name is then left out.
void InsertIfPresent(MetricTextMap& metrics, const char* name, std::string value) {
  if (!value.empty()) metrics.emplace(name, std::move(value));
}

void AddHardwareMetrics(MetricTextMap& metrics) {
  InsertIfPresent(metrics, "hw.system.manufacturer", ReadFirstLine("/sys/class/dmi/id/sys_vendor"));
  InsertIfPresent(metrics, "hw.system.model", ReadFirstLine("/sys/class/dmi/id/product_name"));
  InsertIfPresent(metrics, "hw.cpu.description", ReadKeyedLine("/proc/cpuinfo", "model name"));
  std::string mhz = ReadKeyedLine("/proc/cpuinfo", "cpu MHz");
  // atoll stops at the decimal point, so "2904.002" is stored as "2904".
  if (!mhz.empty()) metrics.emplace("hw.cpu.speed", std::to_string(std::atoll(mhz.c_str())));
  for (const char* name : {"hw.graphics.displaywidth1", "hw.graphics.displayheight1",
                           "hw.graphics.displaywidth2", "hw.graphics.displayheight2"}) {
    metrics.emplace(name, std::string());
  }
  Platform::MemoryStatus memory{};
  Platform::GlobalMemoryStatus(&memory);
  // The shift turns bytes into whole MiB: 8589934592 becomes 8192.
  metrics.emplace("hw.memory.total", std::to_string(memory.totalPhysical >> 20));
}

}  // namespace

void StartPerformanceModule(BindingRegistry* /*registry*/) {
  std::lock_guard<std::mutex> lock(trackingMutex);
  if (started) return;
  reference = ReadCpu();
  started = true;
}

void CollectHardwarePerformanceMetrics(MetricTextMap& metrics, bool full) {
  bool tracking;
  CpuReading since;
  {
    // Copies the state and lets go of the lock, so the file reads below never hold up another
    // thread.
    std::lock_guard<std::mutex> lock(trackingMutex);
    tracking = started;
    since = reference;
  }
  if (tracking) {
    CpuReading now = ReadCpu();
    double wall = now.wallSeconds - since.wallSeconds;
    // A share of one processor, not of the machine: 8 processor seconds over 2 wall seconds give
    // 400. Zero elapsed time gives 0 instead of a division by zero.
    double cpu = wall > 0 ? (now.processSeconds - since.processSeconds) * 100.0 / wall : 0;
    uint64_t total = now.machineTotal - since.machineTotal;
    // A share of all processors together: 300 busy ticks out of 1200 give 25.
    double system = total > 0 ? static_cast<double>(now.machineBusy - since.machineBusy) * 100.0 /
                                    static_cast<double>(total)
                              : 0;
    Platform::ProcessMemoryCounters counters{};
    Platform::GetProcessMemoryInfo(0, &counters);
    metrics.emplace("perf.primary.sysavg", FormatMetricValue(static_cast<float>(system)));
    metrics.emplace("perf.primary.cpuavg", FormatMetricValue(static_cast<float>(cpu)));
    metrics.emplace("perf.primary.memoryuse",
                    FormatMetricValue(MiB(counters.workingSetSize)));
    if (full) {
      metrics.emplace("perf.primary.memorypvt",
                      FormatMetricValue(MiB(counters.privateUsage)));
      metrics.emplace("perf.primary.memorypaged",
                      FormatMetricValue(MiB(counters.quotaPagedPoolUsage)));
      metrics.emplace("perf.primary.memorypagedpeak",
                      FormatMetricValue(MiB(counters.quotaPeakPagedPoolUsage)));
    }
  }
  // Outside the tracking branch, so a full report describes the machine even before tracking
  // starts.
  if (full) AddHardwareMetrics(metrics);
}

}  // namespace Kest::Client

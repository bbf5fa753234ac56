// The survey's two costs, each beside a baseline in the same run:
// - AppendKeyValues over records shaped like the full test fixture, against
//   snprintf of as many (key, decimal) pairs into the same list type (goal:
//   ratio <= 2);
// - the main-thread time of SysInfo::Start (speed loop included), against
//   reading /proc/cpuinfo and os-release and starting and joining one empty
//   Thread (goal: ratio <= 3).
#include <cstdio>
#include <string>

#include "RatioReporter.h"
#include "foundation/Thread.h"
#include "platform/SystemSource.h"
#include "services/SysInfo.h"

namespace {

using namespace Kest;

// Appends a new value-initialised T and hands back a raw pointer that the list still owns. Later
// appends may move the unique_ptrs but not the records, so FillReader can hold the pointer while
// it adds siblings.
template <typename T>
T* Add(std::vector<std::unique_ptr<T>>& list) {
  list.push_back(std::make_unique<T>());
  return list.back().get();
}

// Copies text into a fixed array; width must be no more than the array's size. snprintf cuts
// longer text to width - 1 characters and still terminates it.
void Name(char* field, size_t width, const char* text) { std::snprintf(field, width, "%s", text); }

// Records with the full fixture's shape and short texts.
void FillReader(DxDiagReader& r) {
  r.mSystem = std::make_unique<DxDiagSystemInfo>();
  Name(r.mSystem->mProcessorEnglish, sizeof r.mSystem->mProcessorEnglish, "Some CPU @ 3.00GHz");
  r.mSystem->mullPhysicalMemory = 17179869184;
  for (int i = 0; i < 2; ++i) {
    DxDiagSystemDevice* device = Add(r.mSystemDevices);
    Name(device->mDescription, sizeof device->mDescription, "PCI bridge");
    // Each of the two devices gets two drivers, four in all. The width is a literal here, so it
    // must not exceed the size of mPath.
    for (int k = 0; k < 2; ++k) Name(Add(device->mDrivers)->mPath, 260, "/usr/lib/driver.so");
  }
  r.mDirectXFiles = std::make_unique<DxDiagDirectXFiles>();
  for (int k = 0; k < 3; ++k) Add(r.mDirectXFiles->mFiles);
  for (int i = 0; i < 2; ++i) {
    DxDiagDisplayDevice* display = Add(r.mDisplayDevices);
    Name(display->mDescription, sizeof display->mDescription, "Contoso Graphics 1000");
    display->mWidth = 2560;
    // Only the first display gets entries, so the two displays differ: three records against an
    // empty list.
    if (i == 0)
      for (int k = 0; k < 3; ++k) Add(display->mDeinterlaceCaps);
  }
  for (int i = 0; i < 2; ++i) Add(r.mSoundDevices);
  Add(r.mSoundCaptureDevices);
  r.mMusic = std::make_unique<DxDiagMusicInfo>();
  for (int i = 0; i < 2; ++i) Add(r.mMusic->mPorts);
  r.mInput = std::make_unique<DxDiagInputInfo>();
  // The inner Add returns the new gameport, and the outer one appends a driver to that gameport's
  // own list.
  Add(Add(r.mInput->mGameports)->mDrivers);
  // A tree three levels deep: the device, its child and the child's child, with one driver at each
  // level.
  DxDiagDevice* usb = Add(r.mInput->mUsbDevices);
  Add(usb->mDrivers);
  DxDiagDevice* child = Add(usb->mChildren);
  Add(child->mDrivers);
  Add(Add(child->mChildren)->mDrivers);
  DxDiagDevice* ps2 = Add(r.mInput->mPs2Devices);
  Add(ps2->mDrivers);
  Add(Add(ps2->mChildren)->mDrivers);
  Add(r.mInput->mDevices);
  r.mNetwork = std::make_unique<DxDiagNetworkInfo>();
  Add(r.mNetwork->mServiceProviders);
  Add(r.mNetwork->mApps);
  Add(r.mNetwork->mVoiceCodecs);
  Add(r.mNetwork->mAdapters);
  // The list itself sits behind a pointer, so it has to be created before Add can append to it.
  r.mFilters = std::make_unique<DxList<DxDiagFilter>>();
  Add(*r.mFilters);
  for (int i = 0; i < 2; ++i) Add(Add(r.mLogicalDisks)->mDrivers);
}

DxDiagReader& Reader() {
  static DxDiagReader reader;
  // The comma expression runs FillReader exactly once, when the first caller initialises this
  // static. It must stay below reader, which has to be constructed before it is filled.
  static bool filled = (FillReader(reader), true);
  (void)filled;
  return reader;
}

// Counts the pairs by really building the list, so the baseline follows when the records in
// FillReader change.
size_t PairCount() {
  HardwareKeyValueList list;
  Reader().AppendKeyValues(list);
  return list.size();
}

void AppendKeyValues(benchmark::State& state) {
  // Fetched before the loop, so filling the records is not timed. The list lives inside the loop,
  // so its growth and destruction are timed here as in SnprintfPairs.
  const DxDiagReader& reader = Reader();
  for (auto _ : state) {
    HardwareKeyValueList list;
    reader.AppendKeyValues(list);
    benchmark::DoNotOptimize(list.data());
  }
}

void SnprintfPairs(benchmark::State& state) {
  const size_t count = PairCount();
  for (auto _ : state) {
    HardwareKeyValueList list;
    for (size_t i = 0; i < count; ++i) {
      char key[128];
      char value[32];
      // The index wraps at 100 to keep two digits: pair 123 gets the key
      // "mDisplayMemoryEnglish23".
      std::snprintf(key, sizeof key, "%s%02d", "mDisplayMemoryEnglish", int(i % 100));
      // The product is cut to 32 bits, which spreads the values and keeps them within ten digits:
      // i = 1 gives 2654435761, i = 2 gives 5308871522 - 4294967296 = 1013904226.
      std::snprintf(value, sizeof value, "%u", unsigned(i * 2654435761u));
      list.emplace_back(key, value);
    }
    benchmark::DoNotOptimize(list.data());
  }
}

void SysInfoStart(benchmark::State& state) {
  for (auto _ : state) {
    // Only Start is timed. Construction and teardown run with the clock stopped, and each
    // iteration's survey thread ends before the next iteration creates another SysInfo.
    state.PauseTiming();
    auto info = std::make_unique<SysInfo>(std::make_unique<DefaultTopology>());
    state.ResumeTiming();
    info->Start(kSurveyUseDxDiag | kSurveyNoHardwareMessage);
    state.PauseTiming();
    info.reset();  // joins the survey thread
    state.ResumeTiming();
  }
}

void ReadAndEmptyThread(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Platform::SystemSource::ReadCpuInfo());
    benchmark::DoNotOptimize(Platform::SystemSource::ReadOsRelease());
    auto thread = Thread::Start([] {}, ThreadName("Empty"));
    // The join belongs to the timed work. The test keeps Join from being called on an empty handle
    // if no thread was started.
    if (thread) thread->Join();
  }
}

}  // namespace

// The function names registered here are the keys that main looks up, so renaming a benchmark
// means changing its strings there too.
BENCHMARK(AppendKeyValues)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(SnprintfPairs)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(SysInfoStart)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(ReadAndEmptyThread)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  // A benchmark filter on the command line can leave out either side, and then no ratio is
  // printed. count comes first because operator[] would insert a zero entry, and the last test
  // prevents a division by zero.
  if (ns.count("AppendKeyValues") && ns.count("SnprintfPairs") && ns["SnprintfPairs"] > 0)
    std::printf("AppendKeyValues (%zu pairs): %.1f us, snprintf pairs: %.1f us, ratio %.2f (goal <= 2)\n",
                PairCount(), ns["AppendKeyValues"] / 1000, ns["SnprintfPairs"] / 1000,
                ns["AppendKeyValues"] / ns["SnprintfPairs"]);
  if (ns.count("SysInfoStart") && ns.count("ReadAndEmptyThread") && ns["ReadAndEmptyThread"] > 0)
    std::printf("SysInfo::Start: %.1f us, reads and one empty thread: %.1f us, ratio %.2f (goal <= 3)\n",
                ns["SysInfoStart"] / 1000, ns["ReadAndEmptyThread"] / 1000,
                ns["SysInfoStart"] / ns["ReadAndEmptyThread"]);
  return 0;
}

/*
 * Runs the system survey and checks what it logs and what its getters return. Two tests compare it
 * with the command line tools of the running Linux machine; the others feed it a recorded DxDiag
 * fixture, a recorded system tree or a fixed processor speed. The usual order is to build a
 * SysInfo, set its hooks, call Start with the survey flags and poll WaitReady before reading,
 * because the survey works on a thread of its own. Tests of the log create their CapturedLog
 * before Start so that the survey's first line is caught. The last tests cover timing: a held
 * survey, a thread that does not start, concurrent readers and process exit.
 */
#include "services/SysInfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/tests/SystemSourceTestSupport.h"
#include "services/OsVersion.h"
#include "services/tests/DxDiagFixture.h"

namespace Kest {
namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::CommandOutput;
using TestSupport::DxDiagData;
using TestSupport::DxDiagFixture;
using TestSupport::ScopedSystemRoot;
using TestSupport::TempDir;

// Waits (bounded) for the survey to end.
bool WaitReady(const SysInfo& info, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The deadline is on the steady clock, so a change of the wall clock cannot stretch or cut the
  // wait.
  const auto end = Clock::now() + limit;
  while (!info.IsReady()) {
    // The limit is looked at after IsReady has said no, so a survey that ends during the last nap
    // still counts as ready.
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A survey object that reads no real processor facts: one core, 3600 MHz
// measured.
std::unique_ptr<SysInfo> QuietSysInfo() {
  auto info = std::make_unique<SysInfo>(std::make_unique<DefaultTopology>());
  // The stub fills the out parameter and reports success, which gives GetMeasuredCpuMhz the exact
  // 3600 that later tests compare.
  info->mMeasureSpeed = [](uint32_t* mhz) {
    *mhz = 3600;
    return true;
  };
  return info;
}

// Call this before Start, as the survey thread uses the hooks. Both lambdas hold the shared
// pointer by value, so the fixture stays alive as long as the hooks do, even when the caller
// passes a temporary.
void UseFixture(SysInfo& info, const std::shared_ptr<DxDiagFixture>& fixture) {
  info.mCreateProvider = [fixture](std::unique_ptr<Platform::DiagProvider>* provider) {
    *provider = fixture->MakeProvider();
    // Zero is the success code; ProviderFixtures returns 0x80004005 from the same hook to make it
    // fail.
    return 0u;
  };
  info.mDxDiag.mVideoControllers = [fixture] { return fixture->MakeVideoControllers(); };
}

// The messages logged from "OS Version String: " on.
std::vector<std::string> SurveyLines(const CapturedLog& log) {
  // Stays empty when the opening line was not logged, which is how FlagEightLogsNothing recognises
  // silence.
  std::vector<std::string> lines;
  bool started = false;
  for (const auto& line : log.Lines()) {
    // The flag is set before it is tested below, so the opening line itself is the first one
    // collected.
    if (line.message.rfind("OS Version String: ", 0) == 0) started = true;
    if (!started) continue;
    std::string text = line.message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
    // The end marker is kept and then stops the loop, so lines logged after the survey do not
    // change the count of 18 that the live test expects.
    if (text == "-----HARDWARE INFORMATION END-----") break;
  }
  return lines;
}

// The first getline drops the column headings, then the label and the first number of the memory
// row are read. A row "Mem: 16777216 ..." gives 16777216; if the command prints nothing, the
// result stays 0.
uint64_t FreeTotal() {
  std::istringstream out(CommandOutput("free -b"));
  std::string line, label;
  std::getline(out, line);
  uint64_t total = 0;
  out >> label >> total;
  return total;
}

// A python3 check of a JSON text: prints the members "key=value" in order.
std::string PythonJsonMembers(const std::string& json) {
  // The JSON travels through a file and not through the command line, so quotes inside it do not
  // meet the shell's own quoting.
  TempDir dir;
  const std::string file = dir.Write("line.json", json);
  // Values go through json.dumps again, so their JSON type shows: a boolean prints as false, a
  // number bare and a string in quotes. A memory size logged as a string would print with quotes
  // and fail the search for "physical_memory=" followed by digits.
  return CommandOutput(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1]));"
      " print(\"\\n\".join(\"%s=%s\" % (k, json.dumps(v)) for k, v in d.items()))' " +
      file);
}

TEST(SysInfoLive, SurveyWithTheLinuxProviderLogsTheMachine) {
  CapturedLog log;
  SysInfo info;
  info.Start(kSurveyUseDxDiag);
  ASSERT_TRUE(WaitReady(info));
  const std::vector<std::string> lines = SurveyLines(log);
  // Six single lines (system, processor, measured speed, display, memory, JSON) and twelve of the
  // hardware block make 18. It has to be an ASSERT, because the code below indexes up to
  // lines[17].
  ASSERT_EQ(lines.size(), 18u);

  OsVersionRecord record{};
  std::string version, servicePack, edition;
  uint32_t architecture = kArchitectureUnknown;
  ASSERT_TRUE(GetOsVersionInfo(&record, &version, &servicePack, &edition, &architecture));
  const std::string osText =
      version + " " + servicePack + " " + edition + ", " + ArchitectureText(architecture);
  EXPECT_EQ(lines[0], "OS Version String: " + osText);

  const Platform::CpuInfo cpu = Platform::SystemSource::ReadCpuInfo();
  const size_t cores = TestSupport::LscpuCorePairs();
  // Without these cpuinfo values the survey prints UNKNOWN in their place, as
  // ProcessorValuesFromCpuinfo shows, so the exact line is compared just where the machine gives
  // them.
  if (!cpu.mhz.empty() && !cpu.family.empty() && !cpu.modelName.empty() && !cpu.vendorId.empty()) {
    // The architecture word depends on the vendor text: GenuineIntel gives Intel64, AuthenticAMD
    // gives AMD64 and other vendors x86_64.
    const char* arch = cpu.vendorId == "GenuineIntel"   ? "Intel64"
                       : cpu.vendorId == "AuthenticAMD" ? "AMD64"
                                                        : "x86_64";
    const std::string identifier = std::string(arch) + " Family " + cpu.family + " Model " +
                                   cpu.model + " Stepping " + cpu.stepping;
    // The speed is rounded to the nearest whole number and not cut, so 3599.6 becomes 3600.
    const long mhz = std::lround(std::stod(cpu.mhz));
    EXPECT_EQ(lines[1], "CPU: " + cpu.vendorId + ", " + cpu.modelName + ", " + identifier + ", " +
                            std::to_string(mhz) + " (" + std::to_string(cores) + " core)");
  }
  EXPECT_EQ(lines[2].rfind("Measured processor speed: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("Display info: ", 0), 0u);
  if (!Platform::SystemSource::Exists("/sys/class/drm/card0")) {
    EXPECT_EQ(lines[3], "Display info: ");
  }
  // With the DxDiag flag the size equals the total that free reports. Without the flag the online
  // memory blocks are counted, which is what the next test checks.
  EXPECT_EQ(lines[4], "Physical memory: " + std::to_string(FreeTotal()));
  EXPECT_EQ(info.GetPhysicalMemory(), FreeTotal());

  const std::string members = PythonJsonMembers(lines[5]);
  std::istringstream memberLines(members);
  std::vector<std::string> keys;
  // Cutting at the first equals sign yields the key even when the value holds further equals
  // signs.
  for (std::string line; std::getline(memberLines, line);) keys.push_back(line.substr(0, line.find('=')));
  const std::vector<std::string> expectedKeys = {
      "messageType", "message_body", "operating_system", "cpu", "cpu_processor",
      "cpu_identifier", "cpu_topology", "gpu", "video_memory", "driver_version",
      "physical_memory", "wine"};
  EXPECT_EQ(keys, expectedKeys) << members;
  EXPECT_NE(members.find("wine=false"), std::string::npos);
  EXPECT_NE(members.find("physical_memory=" + std::to_string(FreeTotal())), std::string::npos);
  // The newline closes the number; without it an expected 4 would also match a logged 48.
  EXPECT_NE(members.find("cpu_topology=" + std::to_string(cores) + "\n"), std::string::npos);

  const std::vector<std::string> labels = {
      "-----HARDWARE INFORMATION START-----", "Operating System: " + osText, "GPU Manufacturer: ",
      "GPU Memory: ", "GPU Driver Version: ", "CPU Brand: ", "CPU Processor Name: ",
      "CPU Identifier: ", "CPU Speed: ", "CPU Topology: " + std::to_string(cores) + " Core",
      "Physical memory: " + std::to_string(FreeTotal()), "-----HARDWARE INFORMATION END-----"};
  // The values after most labels depend on the machine, so the lines are compared as prefixes. The
  // block starts after the six single lines: labels[0] meets lines[6] and labels[11] meets
  // lines[17].
  for (size_t i = 0; i < labels.size(); ++i)
    EXPECT_EQ(lines[6 + i].rfind(labels[i], 0), 0u) << lines[6 + i];
  EXPECT_EQ(info.GetCpuCoreCount(), cores);
}

TEST(SysInfoLive, WithoutTheDiagnosticQueriesMemoryIsTheOnlineMemory) {
  const std::string lsmem = CommandOutput("lsmem -b --summary=only 2>/dev/null");
  const size_t at = lsmem.find("Total online memory:");
  // Some machines, such as many containers and virtual ones, expose no memory blocks, and then
  // lsmem prints no total to compare with.
  if (at == std::string::npos) GTEST_SKIP() << "no memory blocks on this machine";
  // The searched label is 20 characters long, so the text from at + 20 starts with the blanks
  // before the number, which stoull skips.
  const uint64_t online = std::stoull(lsmem.substr(at + 20));
  auto info = QuietSysInfo();
  // The DxDiag flag is left out, so no provider supplies a graphics card and its name stays
  // UNKNOWN.
  info->Start(kSurveyNoHardwareMessage);
  ASSERT_TRUE(WaitReady(*info));
  EXPECT_EQ(info->GetPhysicalMemory(), online);
  EXPECT_STREQ(info->GetGpuName(), "UNKNOWN");
}

TEST(SysInfoTest, ProviderFixtures) {
  struct Case {
    const char* name;
    bool failingProvider;
    const char* gpu;
    const char* driver;
    const char* display;
    uint64_t memory;
    uint32_t gpuMiB;
  };
  // A failing provider leaves the memory at 0: with the DxDiag flag set, the survey does not fall
  // back to counting memory blocks. In the second case the adapter's 4294967295 bytes divided by
  // 1048576 give 4095 after the fraction is dropped.
  const Case cases[] = {
      {"a provider that cannot be made", true, "UNKNOWN", "UNKNOWN", "", 0, 0},
      {"two adapters: the first one's texts", false, "Contoso Graphics 1000", "31.0.15.3623",
       "Contoso Graphics 1000 4294967295 31.0.15.3623", 17179869184ull, 4095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto info = QuietSysInfo();
    UseFixture(*info, DxDiagFixture::LoadFile(DxDiagData("windows.json")));
    // Replaces just the provider hook that UseFixture set; the video controllers hook still
    // answers, and yet no display text may appear.
    if (c.failingProvider)
      info->mCreateProvider = [](std::unique_ptr<Platform::DiagProvider>*) { return 0x80004005u; };
    info->Start(kSurveyUseDxDiag);
    ASSERT_TRUE(WaitReady(*info));
    EXPECT_STREQ(info->GetGpuName(), c.gpu);
    EXPECT_STREQ(info->GetGpuDriverVersion(), c.driver);
    EXPECT_STREQ(info->mDisplayInfoText, c.display);
    EXPECT_EQ(info->GetPhysicalMemory(), c.memory);
    EXPECT_EQ(info->GetGpuMemory(), c.gpuMiB);
    EXPECT_EQ(info->GetMeasuredCpuMhz(), 3600);
    HardwareKeyValueList list;
    info->AppendHardwareKeyValues(list);
    // The key values come from the provider, so the list is empty exactly in the case where making
    // the provider fails.
    EXPECT_EQ(list.empty(), c.failingProvider);
    // The log leaves the place after the label blank where the getter answers UNKNOWN. The closing
    // newline in the searched text makes sure that nothing follows.
    const std::string gpuLine = std::string("GPU Manufacturer: ") + (c.failingProvider ? "" : c.gpu) + "\n";
    CapturedLog::Line found;
    EXPECT_TRUE(log.Find(gpuLine, &found));
  }
}

// A bare number counts as bytes and is divided by 1048576, so 268435456 gives 256, while a number
// followed by " MB" is taken as it stands. Another unit, a leading blank or a number past 64 bits
// gives 0. A result too large for 32 bits is capped: 5000000000 MB becomes 0xFFFFFFFF.
TEST(SysInfoTest, GpuMemoryTexts) {
  struct Case {
    const char* text;
    uint32_t mib;
  } cases[] = {
      {"4294967295", 4095},           {"268435456", 256},  {"8192 MB", 8192},
      {"", 0},                         {"n/a", 0},          {"12 GB", 0},
      {"99999999999999999999 MB", 0},  // past 64 bits
      {"18446744073709551615", 0xFFFFFFFFu},
      {"5000000000 MB", 0xFFFFFFFFu},  {" 8 MB", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GpuMemoryMiB(c.text), c.mib) << c.text;
}

// A recorded system whose cpuinfo holds the given first entry.
std::string CpuInfoTree(const TempDir& dir, const std::string& entry) {
  // The blank line ends the first entry. The second entry carries another model name, so a reader
  // that ran on past the first one would report "Other" where a case expects UNKNOWN.
  dir.Write("proc/cpuinfo",
            "processor\t: 0\n" + entry + "\n\nprocessor\t: 1\nmodel name\t: Other\n");
  // 16384 kB are 16777216 bytes, the size expected from the getter in each case.
  dir.Write("proc/meminfo", "MemTotal:       16384 kB\n");
  return dir.path();
}

TEST(SysInfoTest, ProcessorValuesFromCpuinfo) {
  const std::string full =
      "vendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n"
      "model name\t: Fast CPU\nstepping\t: 2\ncpu MHz\t\t: 3599.6\n";
  const std::string longName(10240, 'x');
  // The cases show how far one gap spreads. A missing vendor makes just the vendor UNKNOWN and the
  // architecture x86_64. A missing model name also takes the vendor with it but leaves the
  // identifier. A missing or non-numeric family, or a missing speed, turns vendor, name and
  // identifier into UNKNOWN; the speed is still printed if it was there, and is 0 otherwise.
  struct Case {
    const char* name;
    std::string entry;
    // Compared as a prefix of the logged line, so the case with the 10 KB name can state just the
    // first few characters.
    std::string cpuLine;
    // Null skips the checks of the exact name, used for the 10 KB name, whose full text is not
    // expected anywhere.
    const char* modelName;
  } cases[] = {
      {"every value", full, "CPU: AuthenticAMD, Fast CPU, AMD64 Family 25 Model 33 Stepping 2, 3600 (1 core)",
       "Fast CPU"},
      {"an Intel processor",
       "vendor_id : GenuineIntel\ncpu family : 6\nmodel : 158\nstepping : 10\nmodel name : I\ncpu MHz : 800.000",
       "CPU: GenuineIntel, I, Intel64 Family 6 Model 158 Stepping 10, 800 (1 core)", "I"},
      {"no model name", "vendor_id : AuthenticAMD\ncpu family : 1\nmodel : 2\nstepping : 3\ncpu MHz : 10",
       "CPU: UNKNOWN, UNKNOWN, AMD64 Family 1 Model 2 Stepping 3, 10 (1 core)", "UNKNOWN"},
      {"no cpu family", "vendor_id : X\nmodel : 2\nstepping : 3\nmodel name : N\ncpu MHz : 1200",
       "CPU: UNKNOWN, UNKNOWN, UNKNOWN, 1200 (1 core)", "UNKNOWN"},
      {"no vendor", "cpu family : 1\nmodel : 2\nstepping : 3\nmodel name : N\ncpu MHz : 1",
       "CPU: UNKNOWN, N, x86_64 Family 1 Model 2 Stepping 3, 1 (1 core)", "N"},
      {"no speed", "vendor_id : X\ncpu family : 1\nmodel : 2\nstepping : 3\nmodel name : N",
       "CPU: UNKNOWN, UNKNOWN, UNKNOWN, 0 (1 core)", "UNKNOWN"},
      {"a bad family", "cpu family : six\nmodel : 2\nstepping : 3\nmodel name : N\ncpu MHz : 1",
       "CPU: UNKNOWN, UNKNOWN, UNKNOWN, 1 (1 core)", "UNKNOWN"},
      {"a 10 KB model name", "vendor_id : V\ncpu family : 1\nmodel : 2\nstepping : 3\nmodel name : " +
       longName + "\ncpu MHz : 1", "CPU: V, xxxx", nullptr},
      {"an empty file", "", "CPU: UNKNOWN, UNKNOWN, UNKNOWN, 0 (1 core)", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Declared after dir and before info: locals are destroyed in reverse order, so info goes
    // first, while the recorded tree and the redirection to it are still in place.
    ScopedSystemRoot root(CpuInfoTree(dir, c.entry));
    CapturedLog log;
    auto info = QuietSysInfo();
    // No flags: the processor values come from the recorded cpuinfo, no provider is asked, and the
    // hardware block and the JSON line are logged.
    info->Start(0);
    ASSERT_TRUE(WaitReady(*info));
    CapturedLog::Line line;
    ASSERT_TRUE(log.Find("CPU: ", &line));
    EXPECT_EQ(line.message.rfind(c.cpuLine, 0), 0u) << line.message.substr(0, 200);
    if (c.modelName) {
      EXPECT_STREQ(info->GetCpuName(), c.modelName);
      ASSERT_TRUE(log.Find("CPU Processor Name: ", &line));
      EXPECT_EQ(line.message, std::string("CPU Processor Name: ") + c.modelName + "\n");
      ASSERT_TRUE(log.Find("\"cpu_processor\":", &line));
      // The closing quote is part of the searched text, so a longer name that merely begins with
      // the expected one does not pass.
      EXPECT_NE(line.message.find(std::string("\"cpu_processor\":\"") + c.modelName + "\""),
                std::string::npos);
    }
    // Without memory blocks in the recorded tree: the memory status total.
    EXPECT_EQ(info->GetPhysicalMemory(), 16384u * 1024);
  }
}

TEST(SysInfoTest, InstalledMemoryCountsTheOnlineBlocks) {
  // The block size text is hexadecimal without a prefix: "8000000" means 0x8000000, or 134217728
  // bytes. Three online blocks therefore give 402653184. Folders count just when "memory" is
  // followed by a number, so "memory" and "memoryx" add nothing.
  struct Case {
    const char* name;
    const char* blockSize;  // null: no block_size_bytes
    std::vector<std::pair<const char*, const char*>> blocks;  // folder, online text
    // False covers both an unusable block size and a folder in which no block is online; a total
    // of 0 is reported as a failure and not as a size.
    bool found;
    uint64_t bytes;
  } const cases[] = {
      {"online and offline blocks", "8000000\n",
       {{"memory0", "1\n"}, {"memory1", "0\n"}, {"memory2", "1\n"}, {"memory33", "1"}},
       true, 3 * 0x8000000ull},
      {"other entries are no blocks", "8000000",
       {{"memory4", "1\n"}, {"power", "1\n"}, {"memoryx", "1\n"}, {"memory", "1\n"}},
       true, 0x8000000ull},
      {"every block offline", "8000000\n", {{"memory0", "0\n"}, {"memory1", "0\n"}}, false, 0},
      {"no block size", nullptr, {{"memory0", "1\n"}}, false, 0},
      {"a block size that is no number", "8M\n", {{"memory0", "1\n"}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = "sys/devices/system/memory/";
    dir.MakeDir(folder);
    if (c.blockSize != nullptr) dir.Write(folder + "block_size_bytes", c.blockSize);
    for (const auto& [block, online] : c.blocks) dir.Write(folder + block + "/online", online);
    ScopedSystemRoot root(dir.path());
    // Starts at 7, a size no case expects, so a call that reports success without writing the
    // output is noticed.
    uint64_t bytes = 7;
    EXPECT_EQ(GetPhysicallyInstalledMemory(&bytes), c.found);
    if (c.found) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(SysInfoTest, FlagEightLogsNothing) {
  CapturedLog log;
  auto info = QuietSysInfo();
  info->Start(kSurveyNoHardwareMessage | kSurveyUseDxDiag);
  ASSERT_TRUE(WaitReady(*info));
  // The survey has still run to its end, as WaitReady shows; the flag silences even the first
  // line, the one with the system version.
  EXPECT_TRUE(SurveyLines(log).empty());
  CapturedLog::Line line;
  EXPECT_FALSE(log.Find("HARDWARE INFORMATION", &line));
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  // Linux keeps one folder per thread here, named by its id. A thread may end between the listing
  // and the opening of its comm file; getline then fails and the thread is left out.
  for (const std::string& task : Platform::SystemSource::ListFolder("/proc/self/task")) {
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST(SysInfoTest, HeldSurveyIsWaitedForAndNamed) {
  auto info = QuietSysInfo();
  // The hold keeps the survey from becoming ready for 300 ms, which leaves time to look for the
  // thread by name and to see IsReady still false.
  info->mHold = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  info->Start(kSurveyNoHardwareMessage);
  // The thread names itself once it runs.
  bool named = false;
  // The search has to finish within the 300 ms hold, since the IsReady check after it expects a
  // survey that is still running. It stops at the first sighting of the name.
  for (int i = 0; i < 200 && !named; ++i) {
    const auto names = ThreadNames();
    named = std::find(names.begin(), names.end(), "SysInfo") != names.end();
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(named);
  EXPECT_FALSE(info->IsReady());
  EXPECT_GT(info->GetPhysicalMemory(), 0u);  // waits for the survey's end
  EXPECT_TRUE(info->IsReady());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  // A getter whose wait times out returns after 3900 ms or more, as a later test checks, so
  // staying below that shows the wait was ended by the survey itself.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3900));
  // A second start does nothing.
  info->Start(0);
}

TEST(SysInfoTest, NoThreadMeansNoWait) {
  auto info = QuietSysInfo();
  // Start then has no thread to wait for, so the getter has to answer 0 at once instead of using
  // up its full wait.
  info->mFailThreadStart = true;
  const auto start = Clock::now();
  info->Start(0);
  EXPECT_EQ(info->GetPhysicalMemory(), 0u);
  EXPECT_FALSE(info->IsReady());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  // The measured speed does not depend on the survey thread, so it is there even though the survey
  // did not run.
  EXPECT_EQ(info->GetMeasuredCpuMhz(), 3600);
  // Nothing started: no wait either.
  SysInfo idle(std::make_unique<DefaultTopology>());
  EXPECT_EQ(idle.GetPhysicalMemory(), 0u);
}

TEST(SysInfoTest, SurveyHeldPastTheWaitWhileThreadsReadEverything) {
  auto info = QuietSysInfo();
  UseFixture(*info, DxDiagFixture::LoadFile(DxDiagData("windows.json")));
  // The hold is longer than the getter's wait of about four seconds and shorter than the readers'
  // 5500 ms, so the readers see the survey before its end, past a timed-out wait and after it is
  // ready.
  info->mHold = std::chrono::milliseconds(4600);
  info->Start(kSurveyUseDxDiag | kSurveyFullDxDiag | kSurveyNoHardwareMessage);
  std::atomic<int> zeroMemory{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The survey object and the counter are captured by reference, which holds because the readers
    // are joined before both go out of scope. The index is copied, since the loop changes it.
    readers.emplace_back([&info, &zeroMemory, t] {
      const auto end = Clock::now() + std::chrono::milliseconds(5500);
      bool waited = false;
      while (Clock::now() < end) {
        // Just reader 0 makes the blocking call, and once; the other three keep reading during
        // those seconds. That is why exactly one zero is expected at the end.
        if (t == 0 && !waited) {
          waited = true;
          const auto before = Clock::now();
          if (info->GetPhysicalMemory() == 0) {
            ++zeroMemory;
            EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(3900));
          }
        }
        HardwareKeyValueList list;
        info->AppendHardwareKeyValues(list);
        // A reader may see no list or the full one, which has more than 700 entries with this
        // fixture, but not one that is half filled.
        EXPECT_TRUE(list.empty() || list.size() > 700u);
        // The getters have to return non-null text at any moment, also before the survey ends,
        // because a null pointer must not be appended to a std::string.
        const std::string text = std::string(info->GetOsVersionText()) + info->GetCpuName() +
                                 info->GetGpuName() + info->GetGpuDriverVersion();
        EXPECT_FALSE(text.empty());
        (void)info->GetGpuMemory();
        (void)info->GetMeasuredCpuMhz();
        (void)info->GetCpuCoreCount();
        // Readiness has to become visible after the results: a reader that sees true must already
        // find the final name.
        if (info->IsReady()) {
          EXPECT_STREQ(info->GetGpuName(), "display 0 Description");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(zeroMemory.load(), 1);
  EXPECT_TRUE(info->IsReady());
  EXPECT_EQ(info->GetPhysicalMemory(), 17179869184ull);
}

// The process's survey at exit: this test runs itself as a fresh child
// process (so that no other test's threads are about) which starts the
// survey held for a second and exits at once.
TEST(SysInfoTest, ExitWaitsForTheSurveyThread) {
  // The variable tells the two roles apart: the child started below finds it set and takes this
  // branch, the parent does not.
  if (std::getenv("KEST_SYSINFO_EXIT_CHILD") != nullptr) {
    SysInfo& info = SysInfo::Global();
    info.mHold = std::chrono::milliseconds(1000);
    info.mMeasureSpeed = nullptr;
    StartSystemSurvey(kSurveyNoHardwareMessage);
    // std::exit runs the exit handlers and static destructors, which is where the waiting must
    // happen; _exit would skip them.
    std::exit(0);
  }
  const auto start = Clock::now();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KEST_SYSINFO_EXIT_CHILD", "1", 1);
    // Executing the same binary again replaces the forked copy, so the child starts with a fresh
    // global survey. The filter limits it to this one test.
    execl("/proc/self/exe", "services_tests", "--gtest_filter=SysInfoTest.ExitWaitsForTheSurveyThread",
          static_cast<char*>(nullptr));
    // Reached just when execl fails. _exit leaves the exit handlers copied from the parent alone,
    // and 127 makes the check for status 0 fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The clock was started before the fork, so a child that exited without waiting for its one
  // second hold would normally come in below this bound.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace Kest

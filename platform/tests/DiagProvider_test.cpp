/*
 * Tests the video controller query, the system information provider and the UTF-8 to UTF-16
 * conversion. The card tests swap in a substitute system root, run the query through shared
 * helpers and compare the properties with lspci's output or with fixed values. The helpers turn a
 * failed property read into a marker, so a missing value shows up in an ordinary comparison. The
 * provider test uses the running machine instead, so it checks mostly types and the host name.
 */
#include "platform/DiagProvider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "foundation/tests/FilesTestSupport.h"
#include "platform/tests/SystemSourceTestSupport.h"

namespace Kest::Platform {
namespace {

using TestSupport::CommandOutput;
using TestSupport::ScopedSystemRoot;
using TestSupport::SystemTreeData;
using TestSupport::TempDir;

// The cards' answers through the query's steps.
std::vector<std::unique_ptr<VideoControllerObject>> Controllers(uint32_t count) {
  // The steps use EXPECT because ASSERT needs a function that returns void; a failed step is
  // reported and the later ones still run.
  auto source = CreateVideoControllerSource();
  EXPECT_EQ(source->CreateLocator(), kDiagOk);
  EXPECT_EQ(source->ConnectServer(u"ROOT\\CIMV2"), kDiagOk);
  EXPECT_EQ(source->SetProxyBlanket(), kDiagOk);
  EXPECT_EQ(source->ExecQuery(u"WQL", u"SELECT * FROM Win32_VideoController", 0x30), kDiagOk);
  std::vector<std::unique_ptr<VideoControllerObject>> objects;
  // The count is an upper limit: a request for 5 yields the 3 recorded cards, and kDiagOk is
  // expected even when no card is found.
  EXPECT_EQ(source->Next(250, count, &objects), kDiagOk);
  return objects;
}

std::u16string Text(VideoControllerObject& object, const char16_t* name) {
  DiagVariant value;
  // The marker "?" covers both a failed read and a value that is not text.
  if (object.Get(name, &value) != kDiagOk || value.type != DiagVariant::Type::Text) return u"?";
  return value.text;
}

uint64_t Number(VideoControllerObject& object, const char16_t* name) {
  DiagVariant value;
  // The marker 999 means that the read failed; a property that is present but zero gives 0. The
  // value's type is not checked.
  return object.Get(name, &value) == kDiagOk ? value.number : 999;
}

// "vendor device" of each device lspci lists from the tree.
std::vector<std::string> LspciDescriptions(const std::string& tree) {
  // Turning hwdb off makes lspci take its names from pci.ids, the file that the test also links
  // into its root.
  std::istringstream lines(
      CommandOutput("lspci -mm -O hwdb.disable=1 -O sysfs.path=" + tree + "/sys/bus/pci"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    for (size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
      const size_t end = line.find('"', at + 1);
      if (end == std::string::npos) break;
      fields.push_back(line.substr(at + 1, end - at - 1));
      // Moves to the closing quote, so the next search finds the next opening one. A line such as
      // 01:00.0 "VGA" "V" "D" gives the fields VGA, V and D, and the result "V D".
      at = end;
    }
    if (fields.size() >= 3) out.push_back(fields[1] + " " + fields[2]);
  }
  return out;
}

TEST(LinuxVideoControllers, CardsOfTheRecordedTreeAgreeWithLspci) {
  // The recorded tree with the system's pci.ids beside it.
  TempDir root;
  // Linking the recorded sys directory into a temporary root allows pci.ids to be added without
  // touching the recorded data.
  std::filesystem::create_directory_symlink(SystemTreeData("drm-two-cards") + "/sys", root / "sys");
  std::filesystem::create_directories(root / "usr/share/misc");
  std::filesystem::create_symlink("/usr/share/misc/pci.ids", root / "usr/share/misc/pci.ids");
  ScopedSystemRoot scoped(root.path(), {"6.1.0-test", "x86_64"});

  const std::vector<std::string> lspci = LspciDescriptions(SystemTreeData("drm-two-cards"));
  ASSERT_EQ(lspci.size(), 3u);
  auto cards = Controllers(5);
  ASSERT_EQ(cards.size(), 3u);  // card0, card1, card10 by number
  EXPECT_EQ(Text(*cards[0], u"Description"), ToDiagText(lspci[0]));
  EXPECT_EQ(Text(*cards[1], u"Description"), ToDiagText(lspci[1]));
  EXPECT_EQ(Text(*cards[2], u"Description"), u"PCI 1234:abcd");  // not in pci.ids
  EXPECT_EQ(Number(*cards[0], u"AdapterRAM"), 0u);
  // This is 8 GiB, 8 * 1024^3, which does not fit in 32 bits, so the number must stay 64 bits wide
  // all the way.
  EXPECT_EQ(Number(*cards[1], u"AdapterRAM"), 8589934592u);
  EXPECT_EQ(Text(*cards[0], u"DriverVersion"), u"1.3.1");
  EXPECT_EQ(Text(*cards[1], u"DriverVersion"), u"6.1.0-test");  // no module version
  EXPECT_EQ(Number(*cards[0], u"CurrentHorizontalResolution"), 1920u);  // HDMI-A-1, DP-1 is off
  EXPECT_EQ(Number(*cards[0], u"CurrentVerticalResolution"), 1080u);
  EXPECT_EQ(Number(*cards[1], u"CurrentHorizontalResolution"), 2560u);  // DP-2 before DP-3
  EXPECT_EQ(Number(*cards[2], u"CurrentHorizontalResolution"), 999u);   // no connector
  // A limit below the number of cards cuts the list short.
  EXPECT_EQ(Controllers(2).size(), 2u);
}

TEST(LinuxVideoControllers, NoPciIdsNoCardsAndBrokenFiles) {
  {
    // The recorded tree is itself the root here, without the link to pci.ids, so descriptions fall
    // back to the hexadecimal ids.
    ScopedSystemRoot scoped(SystemTreeData("drm-two-cards"));
    EXPECT_EQ(PciDescription(0x10de, 0x1c82), "PCI 10de:1c82");
    auto cards = Controllers(2);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(Text(*cards[0], u"Description"), u"PCI 10de:1c82");
  }
  TempDir root;
  ScopedSystemRoot scoped(root.path());
  // An empty root is not an error: the query steps succeed and give no cards. The files written
  // below go into this same root, and the next query picks them up.
  EXPECT_TRUE(Controllers(2).empty());
  root.Write("sys/class/drm/card0/device/vendor", "");
  root.Write("sys/class/drm/card0/device/device", std::string(100000, 'f'));
  root.Write("sys/class/drm/card0/device/mem_info_vram_total", "junk");
  root.Write("sys/class/drm/card0/card0-X/status", "connected");
  root.Write("sys/class/drm/card0/card0-X/modes", "");
  // A name without a card number is skipped, which is why one card is expected below although two
  // directories exist.
  root.Write("sys/class/drm/cardX/device/vendor", "0x10de");
  root.Write("usr/share/misc/pci.ids", "10de  Vendor without newline");
  auto cards = Controllers(2);
  ASSERT_EQ(cards.size(), 1u);
  // An empty vendor file leaves the card in the list but without a readable description.
  EXPECT_EQ(Text(*cards[0], u"Description"), u"?");
  // Junk in the memory file reads as 0, not as the 999 of a failed read.
  EXPECT_EQ(Number(*cards[0], u"AdapterRAM"), 0u);
  // The connector is connected but lists no mode, so there is no resolution to report.
  EXPECT_EQ(Number(*cards[0], u"CurrentHorizontalResolution"), 999u);
  // The names file has the vendor but no such device, and the whole text falls back to the ids,
  // padded to four digits.
  EXPECT_EQ(PciDescription(0x10de, 0x0001), "PCI 10de:0001");
}

TEST(LinuxDiagProvider, SystemRecordFromTheSystemAndNothingElse) {
  std::unique_ptr<DiagProvider> provider;
  ASSERT_EQ(CreateDiagProvider(&provider), kDiagOk);
  std::shared_ptr<DiagContainer> root;
  EXPECT_EQ(provider->GetRootContainer(&root), kDiagFail);  // not initialised
  EXPECT_EQ(provider->Initialize({}), kDiagOk);
  ASSERT_EQ(provider->GetRootContainer(&root), kDiagOk);
  std::shared_ptr<DiagContainer> system;
  ASSERT_EQ(root->GetChildContainer(u"DxDiag_SystemInfo", &system), kDiagOk);
  std::shared_ptr<DiagContainer> other;
  EXPECT_EQ(root->GetChildContainer(u"DxDiag_DirectMusic", &other), kDiagNotFound);

  DiagVariant value;
  ASSERT_EQ(system->GetProp(u"szProcessorEnglish", &value), kDiagOk);
  const std::u16string processor = value.text;
  // The processor's name depends on the machine, so only the fixed part of the text is checked.
  EXPECT_NE(processor.find(u" CPUs)"), std::u16string::npos);
  ASSERT_EQ(system->GetProp(u"szMachineNameEnglish", &value), kDiagOk);
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(value.text, ToDiagText(host));
  ASSERT_EQ(system->GetProp(u"bNECPC98", &value), kDiagOk);
  EXPECT_EQ(value.type, DiagVariant::Type::Bool);
  ASSERT_EQ(system->GetProp(u"nD3DDebugLevel", &value), kDiagOk);
  EXPECT_EQ(value.type, DiagVariant::Type::Int32);
  ASSERT_EQ(system->GetProp(u"ExtendedCPUFunctionBitmasks_0x80000018_bits96_127", &value), kDiagOk);
  EXPECT_EQ(value.type, DiagVariant::Type::UInt32);
  EXPECT_EQ(system->GetProp(u"unknownName", &value), kDiagNotFound);
}

TEST(DiagText, Utf8BecomesUtf16) {
  EXPECT_EQ(ToDiagText("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
  // A byte that cannot start a sequence and a sequence cut off by the end each become one
  // replacement character.
  EXPECT_EQ(ToDiagText("\xff\xc3"), u"\ufffd\ufffd");
  // The surrogate is rejected byte by byte, hence three replacement characters rather than one.
  EXPECT_EQ(ToDiagText("\xed\xa0\x80"), u"\ufffd\ufffd\ufffd");  // an encoded surrogate
}

}  // namespace
}  // namespace Kest::Platform

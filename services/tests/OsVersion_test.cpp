/*
 * Checks how version figures become a system name, service pack, edition and architecture index.
 * The Windows half is pure data: a filled query goes through MapWindowsVersion, so it runs on any
 * host. The Linux half reads the real host once and compares it with Python's platform module,
 * then reads release files from a temporary root with a kernel release and machine chosen by the
 * test.
 */
#include "services/OsVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "foundation/tests/FilesTestSupport.h"
#include "platform/tests/SystemSourceTestSupport.h"

namespace Kest {
namespace {

using TestSupport::CommandOutput;
using TestSupport::ScopedSystemRoot;
using TestSupport::TempDir;

// The defaults stand for a common machine: processor 9 gives architecture index 0, and product 48
// gives "Professional" from major version 6 up. For 5.x the edition comes from the product type
// and suite bits instead, so the product number has no effect there.
WindowsVersionQuery Windows(uint32_t major, uint32_t minor, uint8_t productType,
                            uint16_t suite = 0, uint16_t processor = 9, uint32_t product = 48) {
  WindowsVersionQuery query;
  query.versionEx.majorVersion = major;
  query.versionEx.minorVersion = minor;
  // Platform id 2 is the NT family. The case with id 1 expects the mapping to refuse.
  query.versionEx.platformId = 2;
  query.versionEx.productType = productType;
  query.versionEx.suiteMask = suite;
  query.processorArchitecture = processor;
  query.productInfoType = product;
  return query;
}

TEST(WindowsVersionMapping, RecordedSystemsGiveTheirNames) {
  struct Case {
    const char* name;
    WindowsVersionQuery query;
    bool ok;
    const char* versionName;
    const char* edition;
    uint32_t architecture;
  };
  // The two sources disagree on purpose: versionEx says 6.2, as Windows tells programs that do not
  // declare support for later systems, while RtlGetVersion says 10.0. The second must win and give
  // "10".
  WindowsVersionQuery rtl = Windows(6, 2, 1);
  rtl.hasRtlGetVersion = true;
  rtl.rtlMajor = 10;
  rtl.rtlMinor = 0;
  rtl.rtlPlatformId = 2;
  WindowsVersionQuery rtlFails = rtl;
  // A negative status means the call failed, so its 10.0 is ignored and 6.2 from versionEx gives
  // "8".
  rtlFails.rtlStatus = -1;
  WindowsVersionQuery r2 = Windows(5, 2, 3, 0x80);
  r2.serverR2Metric = 1;
  WindowsVersionQuery failing = Windows(10, 0, 1);
  failing.versionExSucceeds = false;
  WindowsVersionQuery nine = Windows(10, 0, 1);
  nine.versionEx.platformId = 1;

  // Several rows pin an order of tests. Suite 0x4080 holds both the cluster and the datacenter bit
  // and must give "Compute Cluster"; 0x82 holds the datacenter and the advanced server bit and
  // must give "Datacenter Server". Product types 2 and 3 both count as servers. A 5.2 workstation
  // is "XP" on processor 9 but "Server 2003" on processor 0. The blank at the end of "Server 2008
  // " is part of the expected name. An unnamed 5.x or 6.x version is spelled out as unknown,
  // whereas 7.0 and 11.0 succeed with an empty name.
  const Case cases[] = {
      {"10 pro x64", Windows(10, 0, 1), true, "10", "Professional", 0},
      {"10 server", Windows(10, 0, 3, 0, 9, 7), true, "10 Server Technical Preview", "Standard", 0},
      {"2008 keeps its blank", Windows(6, 0, 3, 0, 0, 8), true, "Server 2008 ", "Datacenter", 1},
      {"vista", Windows(6, 0, 1, 0, 0, 3), true, "Vista", "Home Premium", 1},
      {"7 and 2008 R2", Windows(6, 1, 2, 0, 6, 10), true, "Server 2008 R2", "Enterprise", 3},
      {"no RtlGetVersion reports 8", Windows(6, 2, 1), true, "8", "Professional", 0},
      {"RtlGetVersion gives 10", rtl, true, "10", "Professional", 0},
      {"RtlGetVersion failing keeps 8", rtlFails, true, "8", "Professional", 0},
      {"8.1 server", Windows(6, 3, 3), true, "Server 2012 R2", "Professional", 0},
      {"2000 workstation", Windows(5, 0, 1), true, "2000", "Professional", 0},
      {"2000 datacenter", Windows(5, 0, 3, 0x82), true, "2000", "Datacenter Server", 0},
      {"2000 advanced", Windows(5, 0, 3, 0x2), true, "2000", "Advanced Server", 0},
      {"2000 server", Windows(5, 0, 3), true, "2000", "Server", 0},
      {"xp home", Windows(5, 1, 1, 0x200, 0), true, "XP", "Home", 1},
      {"xp pro", Windows(5, 1, 1, 0, 0), true, "XP", "Professional", 1},
      {"5.2 workstation on AMD64", Windows(5, 2, 1), true, "XP", "Professional", 0},
      {"5.2 workstation on x86", Windows(5, 2, 1, 0, 0), true, "Server 2003", "", 1},
      {"compute cluster first", Windows(5, 2, 3, 0x4080), true, "Server 2003", "Compute Cluster", 0},
      {"2003 web", Windows(5, 2, 3, 0x400), true, "Server 2003", "Web", 0},
      {"2003 standard", Windows(5, 2, 3), true, "Server 2003", "Standard", 0},
      {"2003 R2", r2, true, "Server 2003 R2", "Datacenter", 0},
      {"storage server", Windows(5, 2, 3, 0x2002), true, "Storage Server 2003", "Enterprise", 0},
      {"home server workstation", Windows(5, 2, 1, 0x8000), true, "Home Server", "", 0},
      {"6.4", Windows(6, 4, 1), true, "<Unknown Version 6.4>", "Professional", 0},
      {"5.3", Windows(5, 3, 1), true, "<Unknown Version 5.3>", "", 0},
      {"product 57", Windows(10, 0, 1, 0, 9, 57), true, "10", "", 0},
      {"product 200", Windows(10, 0, 1, 0, 9, 200), true, "10", "", 0},
      {"ARM64", Windows(10, 0, 1, 0, 12), true, "10", "Professional", 4},
      {"ARM", Windows(10, 0, 1, 0, 5), true, "10", "Professional", 2},
      {"10.1", Windows(10, 1, 1), true, "10.1", "Professional", 0},
      {"10.1 server", Windows(10, 1, 3), true, "10.1 Server", "Professional", 0},
      {"11.0", Windows(11, 0, 1, 0, 9, 4), true, "", "Enterprise", 0},
      {"7.0", Windows(7, 0, 1), true, "", "Professional", 0},
      {"GetVersionExA failing", failing, false, "", "", 77},
      {"platform id 1", nine, false, "", "", 77},
      {"major 4", Windows(4, 0, 1), false, "", "", 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OsVersionRecord record;
    // The outputs start with marker values to show what each call writes. A refused query clears
    // the three strings but leaves the architecture at 77; an accepted one overwrites all four.
    std::string name = "x", servicePack = "x", edition = "x";
    uint32_t architecture = 77;
    EXPECT_EQ(MapWindowsVersion(c.query, &record, &name, &servicePack, &edition, &architecture),
              c.ok);
    EXPECT_EQ(name, c.versionName);
    EXPECT_EQ(edition, c.edition);
    EXPECT_EQ(servicePack, "");
    EXPECT_EQ(architecture, c.architecture);
  }
}

TEST(WindowsVersionMapping, ServicePackTextIsCopiedOrReplacedByRtlGetVersion) {
  WindowsVersionQuery query = Windows(6, 1, 1);
  std::strcpy(query.versionEx.csdVersion, "Service Pack 1");
  OsVersionRecord record;
  std::string name, servicePack, edition;
  uint32_t architecture = 4;
  ASSERT_TRUE(MapWindowsVersion(query, &record, &name, &servicePack, &edition, &architecture));
  EXPECT_EQ(servicePack, "Service Pack 1");
  // The size of OSVERSIONINFOEXA: five 32-bit fields, 128 bytes of text, three 16-bit fields and
  // two single bytes make 20 + 128 + 6 + 2 = 156.
  EXPECT_EQ(record.osVersionInfoSize, 156u);

  query.hasRtlGetVersion = true;
  query.rtlMajor = 6;
  query.rtlMinor = 1;
  query.rtlPlatformId = 2;
  // 216 UTF-16 units become 217 bytes of UTF-8, since the accented letter takes two. The result is
  // cut to 127 bytes, which leaves room for the terminator in a 128-byte field. The first 17 bytes
  // are the 15 plain characters and that letter.
  query.rtlServicePack = u"Service Pack 2 \u00e9" + std::u16string(200, u'x');
  ASSERT_TRUE(MapWindowsVersion(query, &record, &name, &servicePack, &edition, &architecture));
  EXPECT_EQ(servicePack.size(), 127u);
  EXPECT_EQ(servicePack.substr(0, 17), "Service Pack 2 \xc3\xa9");
}

TEST(WindowsVersionMapping, ProductAndArchitectureTables) {
  EXPECT_STREQ(GetProductTypeName(0), "An unknown product");
  EXPECT_STREQ(GetProductTypeName(48), "Professional");
  EXPECT_STREQ(GetProductTypeName(56), "Windows MultiPoint Server");
  EXPECT_STREQ(GetProductTypeName(59), "Windows Essential Server Solution Management");
  EXPECT_STREQ(GetProductTypeName(101), "Home");
  EXPECT_STREQ(GetProductTypeName(121), "Education");
  EXPECT_STREQ(GetProductTypeName(133), "Mobile Enterprise");
  // Numbers in the gaps between listed products and past their end. They give an empty text,
  // unlike product 0, which has a text of its own.
  for (uint32_t unlisted : {57u, 58u, 65u, 73u, 85u, 102u, 120u, 132u, 134u, 0xFFFFFFFFu})
    EXPECT_STREQ(GetProductTypeName(unlisted), "") << unlisted;

  struct Machine {
    const char* machine;
    uint32_t index;
  };
  // Index 4 takes every machine not recognised, the empty name included. "i786" lands there too,
  // so the 32-bit names are not matched by a general i?86 pattern.
  for (const Machine& m : {Machine{"x86_64", 0}, Machine{"i386", 1}, Machine{"i686", 1},
                           Machine{"i786", 4}, Machine{"armv7l", 2}, Machine{"ia64", 3},
                           Machine{"aarch64", 4}, Machine{"riscv64", 4}, Machine{"", 4}}) {
    EXPECT_EQ(ArchitectureIndexOfMachine(m.machine), m.index) << m.machine;
  }
  // One past the last index the mapping gives. The text function must answer here instead of
  // reading beyond its table.
  EXPECT_STREQ(ArchitectureText(5), "unknown");
}

TEST(LinuxOsVersion, AgreesWithPythonsPlatformModule) {
  // Prints four lines in a fixed order. VERSION_ID may be absent from a release file, so it falls
  // back to an empty line, which keeps the other three in place.
  std::istringstream lines(CommandOutput(
      "/usr/bin/python3 -c 'import platform; r = platform.freedesktop_os_release(); "
      "print(r.get(\"VERSION_ID\", \"\")); print(r[\"NAME\"]); print(platform.release()); "
      "print(platform.machine())'"));
  std::string versionId, osName, release, machine;
  ASSERT_TRUE(std::getline(lines, versionId) && std::getline(lines, osName) &&
              std::getline(lines, release) && std::getline(lines, machine));
  std::string platform, version, servicePack, edition;
  ASSERT_TRUE(GetOsPlatformName(&platform, &version, &servicePack, &edition));
  EXPECT_EQ(platform, "Linux");
  EXPECT_EQ(version, versionId);
  EXPECT_EQ(servicePack, release);
  EXPECT_EQ(edition, osName + ", " + ArchitectureText(ArchitectureIndexOfMachine(machine)));

  OsVersionRecord record;
  uint32_t architecture = 4;
  ASSERT_TRUE(GetOsVersionInfo(&record, &version, &servicePack, &edition, &architecture));
  // The inner find gives the first dot and the outer one the second, so "5.10.0-test" is cut at
  // position 4 to "5.10". Without a second dot the whole release is compared.
  EXPECT_EQ(std::to_string(record.majorVersion) + "." + std::to_string(record.minorVersion),
            release.substr(0, release.find('.', release.find('.') + 1)));
  // On Linux the service pack field carries the full kernel release.
  EXPECT_STREQ(record.csdVersion, release.c_str());
}

TEST(LinuxOsVersion, FixtureFilesAndMachines) {
  struct Case {
    const char* name;
    const char* etc;     // null: no /etc/os-release
    const char* usrLib;  // null: no /usr/lib/os-release
    const char* machine;
    const char* version;
    const char* edition;
  };
  // The rows fix the fallbacks: the codename stands in for a missing VERSION_ID, "Linux" for a
  // missing NAME, and the /usr/lib copy for a missing /etc file. Lines without a key and value are
  // skipped, and the call succeeds even with no file at all.
  const Case cases[] = {
      {"quoted", "NAME=\"My \\\"OS\\\"\"\nVERSION_ID='1.2'\n", nullptr, "x86_64", "1.2",
       "My \"OS\", x64"},
      {"codename only", "NAME=Rolling\nVERSION_CODENAME=edge\n", nullptr, "i686", "edge",
       "Rolling, x86"},
      {"nothing but junk", "garbage\n", nullptr, "armv7l", "", "Linux, ARM"},
      {"usr lib copy", nullptr, "NAME=Lib\nVERSION_ID=3\n", "aarch64", "3", "Lib, unknown"},
      {"both absent", nullptr, nullptr, "riscv64", "", "Linux, unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.etc) root.Write("etc/os-release", c.etc);
    if (c.usrLib) root.Write("usr/lib/os-release", c.usrLib);
    // Declared after the directory, so it is undone first and the redirected root never points at
    // a directory already removed.
    ScopedSystemRoot scoped(root.path(), {"5.10.0-test", c.machine});
    std::string platform, version, servicePack, edition;
    ASSERT_TRUE(GetOsPlatformName(&platform, &version, &servicePack, &edition));
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(servicePack, "5.10.0-test");
    EXPECT_EQ(edition, c.edition);
  }
  TempDir root;
  // A release without leading numbers is no failure: the major version reads 0, and the
  // architecture still comes from the machine name.
  ScopedSystemRoot scoped(root.path(), {"garbage", "x86_64"});
  OsVersionRecord record;
  std::string version, servicePack, edition;
  uint32_t architecture = 4;
  ASSERT_TRUE(GetOsVersionInfo(&record, &version, &servicePack, &edition, &architecture));
  EXPECT_EQ(record.majorVersion, 0u);
  EXPECT_EQ(architecture, 0u);
}

}  // namespace
}  // namespace Kest

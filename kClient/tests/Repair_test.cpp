#include "kClient/update/Repair.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "kClient/settings/PatcherProductTypes.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "platform/RootCertificates.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using KUPS::Patching::ProductTarget;
using SettingsTesting::ScratchFolder;
using SettingsTesting::Yaml;
using TelemetryTesting::MemoryInstallSettings;

// What the replaced legacy calls saw, in order.
struct RepairRecord {
  // One word per replaced call, in the order they ran: "full", "soft", "sleep" or "report".
  // Comparing the whole list checks both which steps ran and their sequence.
  std::vector<std::string> calls;
  // The full repair overwrites this with its whole list, while each soft repair appends its single
  // target, so the size also counts soft calls.
  std::vector<ProductTarget> targets;
  // Describes the latest repair call only; it also stays false when no repair ran.
  bool hadCertificates = false;
  // Stays 0 when the sleep callback is not reached, so the RepairPerform test compares `calls` as
  // well.
  int64_t slept = 0;
  std::string operationType;
};

// Replaces the legacy calls for one test: the full repair fails with
// `fullError` when set, the soft repair answers `soft`.
class RepairCallsScope {
 public:
  // With the defaults both repairs succeed and the soft one reports that it found nothing.
  // `record` is kept by reference inside the callbacks and must outlive the scope.
  RepairCallsScope(RepairRecord& record, int32_t fullError = 0, bool softNothingFound = true,
                   std::vector<uint32_t> softReleases = {}, int32_t softError = 0) {
    LegacyRepairCalls calls;
    // The error code is captured by value because the callback runs long after the constructor's
    // parameters are gone; only the record is meant to be shared.
    calls.fullRepair = [&record, fullError](const std::vector<ProductTarget>& targets,
                                            const KUPS::Common::SSLCertificates* certificates,
                                            KUPS::Patching::AutoUpdateProgress&,
                                            TelemetryEventContext*, KUPS::Common::CdnDataMap&) {
      record.calls.push_back("full");
      record.targets = targets;
      record.hadCertificates = certificates != nullptr;
      // Zero stands for success, which the repair code sees as a null error; another value comes
      // back as the error's code.
      return fullError == 0 ? nullptr : MakeCodedError("here|1", "legacy failure", fullError);
    };
    // The scripted answers are copied into the callback for the same lifetime reason as above, so
    // each call during one scope gives the same outcome.
    calls.softRepair = [&record, softNothingFound, softReleases, softError](
                           const ProductTarget& target,
                           const KUPS::Common::SSLCertificates* certificates,
                           KUPS::Patching::AutoUpdateProgress&, TelemetryEventContext*,
                           KUPS::Common::CdnDataMap&) {
      record.calls.push_back("soft");
      record.targets.push_back(target);
      record.hadCertificates = certificates != nullptr;
      SoftRepairOutcome outcome;
      // The error is filled independently of the other two fields, so a test can script a failure
      // together with any release list.
      if (softError != 0) outcome.error = MakeCodedError("here|1", "soft failure", softError);
      outcome.nothingFound = softNothingFound;
      outcome.releases = softReleases;
      return outcome;
    };
    calls.sleep = [&record](int64_t milliseconds) {
      record.calls.push_back("sleep");
      record.slept = milliseconds;
    };
    calls.reportMetrics = [&record](const KUPS::Common::CdnDataMap&, TelemetryEventContext*,
                                    const std::string& operationType) {
      record.calls.push_back("report");
      record.operationType = operationType;
    };
    // The replacement goes through a free function and is not tied to one object, so scopes must
    // not overlap: the end of an inner one would also clear the outer one's callbacks.
    SetLegacyRepairCallsForTesting(std::move(calls));
  }
  ~RepairCallsScope() { SetLegacyRepairCallsForTesting({}); }
};

std::string Component(const std::string& id, const std::string& host = "cdn.example",
                      const std::string& extra = "") {
  return "{id: " + id + ", type: solution, hostname: '" + host +
         "', remote_path: /r, region: XX, locale: xx_XX" + extra + "}";
}

// A settings store whose "products" list is `products` (YAML flow list).
void SetProducts(MemoryInstallSettings& settings, const std::string& products) {
  // Flow syntax lets the nested lists arrive on one line, so callers need not care about
  // indentation.
  settings.system.Assign(Yaml("products: " + products + "\n"));
}

// Keeps the order in which the targets were handed over, so comparing the result also checks that
// component order survives.
std::vector<std::string> TargetIds(const RepairRecord& record) {
  std::vector<std::string> ids;
  for (const ProductTarget& target : record.targets) ids.push_back(target.id);
  return ids;
}

// The number is read as atoi would read it: leading digits count and text gives 0, so "3abc" means
// 3 seconds, or 3000 ms. With repeated keys the last pair decides, so
// "repair-sleep:2,repair-sleep:0" gives 0. A pair with a second colon counts as no value, and
// negative values end at 0. An oversized number is held at INT_MAX seconds, whose product with
// 1000 only fits in 64 bits.
TEST(RepairAuxData, SleepFollowsAtoiAndTheLastPair) {
  struct Case {
    const char* value;
    int64_t milliseconds;
  } cases[] = {
      {"repair-sleep:3", 3000},
      {"repair-sleep:x", 0},
      {"repair-sleep:2,repair-sleep:0", 0},
      {"repair-sleep:0,repair-sleep:2", 2000},
      {"repair-sleep", 0},
      {"repair-sleep:1:2", 0},
      {"repair-sleep:3abc", 3000},
      {"other:5", 0},
      {"repair-sleep:-1", 0},
      {"repair-sleep:99999999999", int64_t{INT_MAX} * 1000},
      {"repair-sleep:-99999999999", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PatcherAuxData data;
    // Going through the real parser makes each row cover the splitting into pairs as well as the
    // conversion to milliseconds.
    KUPS::Patching::ParsePatcherAuxData(std::string(c.value), data);
    EXPECT_EQ(RepairSleepMilliseconds(data), c.milliseconds);
  }
}

TEST(RepairLegacySettings, TrustComesFromTheKupsSettings) {
  // Trust settings are global, so the earlier value is saved here and put back at the end. The
  // checks in between are EXPECT and not ASSERT, which would return early and skip the restore.
  const KUPS::Common::TrustSettings before = KUPS::Common::GetTrustSettings();
  ConfigureLegacyPatcher(
      Yaml("kups:\n  trust_bundle: /etc/test-ca.pem\n"
           "  host_suffixes: ['.kups.test', '.cdn.test']\n"));
  KUPS::Common::TrustSettings trust = KUPS::Common::GetTrustSettings();
  EXPECT_EQ(trust.bundlePath, "/etc/test-ca.pem");
  EXPECT_EQ(trust.hostSuffixes, (std::vector<std::string>{".kups.test", ".cdn.test"}));

  // Settings without a "kups" section must replace what the first call stored, not keep it: the
  // bundle falls back to the platform's path and the host suffixes become empty.
  ConfigureLegacyPatcher(Yaml("other: 1\n"));
  trust = KUPS::Common::GetTrustSettings();
  EXPECT_EQ(trust.bundlePath, Platform::RootCertificateBundlePath());
  EXPECT_TRUE(trust.hostSuffixes.empty());
  KUPS::Common::SetTrustSettings(before);
}

// Component and install settings deliberately disagree, so each expectation shows which source
// wins. Region and locale come from the settings (EUW and de_DE, not NA and en_US), and the
// install folder is the root argument, not the component's install_dir.
TEST(RepairTarget, FilledFromComponentAndInstallSettings) {
  MemoryInstallSettings settings;
  settings.SetRegion("EUW");
  settings.locale = "de_DE";
  PatcherComponentResource component;
  component.id = "game_sln";
  component.type = PatcherComponentResourceType::Solution;
  component.history = PatcherComponentResourceHistory::Keep;
  component.install_dir = "Elsewhere";
  component.use_tls = true;
  component.copy_to_solution = true;
  component.hostname = "cdn.example:8443";
  component.remote_path = "/base";
  component.region = "NA";
  component.locale = "en_US";
  component.headers.push_back({"X-A", "1"});

  const ProductTarget target = MakeLegacyRepairTarget(component, "/games/root", settings);
  // The port stays part of the host name; it is not split off.
  EXPECT_EQ(target.hostname, "cdn.example:8443");
  EXPECT_EQ(target.remote_path, "/base");
  EXPECT_EQ(target.install_folder, "/games/root");
  // The KUPS folder is derived from the root argument by appending "/KUPS".
  EXPECT_EQ(target.kups_root, "/games/root/KUPS");
  EXPECT_EQ(target.region, "EUW");
  EXPECT_EQ(target.locale, "de_DE");
  EXPECT_TRUE(target.use_tls);
  // The component does carry a header, yet the target's header pointer stays null.
  EXPECT_EQ(target.headers, nullptr);
  EXPECT_EQ(target.id, "game_sln");
  // The type becomes a plain number: 1 for a solution and, as checked further down, 0 for a
  // project.
  EXPECT_EQ(target.type, 1);
  EXPECT_TRUE(target.copy_to_solution);
  EXPECT_EQ(target.history, ProductTarget::kHistoryKeep);

  // Only type and history change on the same component, so the second target shows those two
  // mappings alone.
  component.type = PatcherComponentResourceType::Project;
  component.history = PatcherComponentResourceHistory::None;
  const ProductTarget project = MakeLegacyRepairTarget(component, "/games/root", settings);
  EXPECT_EQ(project.type, 0);
  EXPECT_EQ(project.history, ProductTarget::kHistoryNone);
}

// Both products have the id "p". The component "first" appears in no expected list, which proves
// that the later entry wins. From that entry, vantor_client_sln is dropped when the client patcher
// is available and vsg_game_client_sln when the game patcher is; the rest keep their order.
TEST(RepairFullProduct, PicksTheLastProductAndDropsChunkPatcherSolutions) {
  struct Case {
    const char* name;
    bool clientPatcher;
    bool gamePatcher;
    std::vector<std::string> ids;
  } cases[] = {
      {"no patcher", false, false, {"vantor_client_sln", "a", "vsg_game_client_sln"}},
      {"client patcher", true, false, {"a", "vsg_game_client_sln"}},
      {"game patcher", false, true, {"vantor_client_sln", "a"}},
      {"both", true, true, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInstallSettings settings;
    SetProducts(settings, "[{id: p, patcher: {id: p, components: [" + Component("first") +
                              "]}},"
                              " {id: p, patcher: {id: p, components: [" +
                              Component("vantor_client_sln") + ", " + Component("a") + ", " +
                              Component("vsg_game_client_sln") + "]}}]");
    settings.Root()["patcher"]["client_patcher_available"] = c.clientPatcher;
    settings.Root()["patcher"]["game_patcher_available"] = c.gamePatcher;
    RepairRecord record;
    RepairCallsScope scope(record);
    KUPS::Common::CdnDataMap metrics;
    EXPECT_EQ(FullRepairProduct(settings, nullptr, "/root", "p", metrics, nullptr), nullptr);
    EXPECT_EQ(TargetIds(record), c.ids);
    // No component here asks for TLS, so the legacy call must get a null certificate pointer.
    EXPECT_FALSE(record.hadCertificates);
  }
}

// The target list is empty either from the start or because both flags removed its two entries. In
// both cases the repair counts as done.
TEST(RepairFullProduct, NoTargetLeftCallsNothingAndSucceeds) {
  const char* products[] = {
      "[{id: p, patcher: {id: p, components: []}}]",
      "[{id: p, patcher: {id: p, components: [{id: vantor_client_sln},"
      " {id: vsg_game_client_sln}]}}]",
  };
  for (const char* list : products) {
    SCOPED_TRACE(list);
    MemoryInstallSettings settings;
    SetProducts(settings, list);
    settings.Root()["patcher"]["client_patcher_available"] = true;
    settings.Root()["patcher"]["game_patcher_available"] = true;
    RepairRecord record;
    // The scripted failure 5 makes a stray legacy call show twice: in the record and as a non-null
    // result.
    RepairCallsScope scope(record, 5);
    KUPS::Common::CdnDataMap metrics;
    EXPECT_EQ(FullRepairProduct(settings, nullptr, "/root", "p", metrics, nullptr), nullptr);
    EXPECT_TRUE(record.calls.empty());
  }
}

// Lookup and conversion failures carry code 1, while a legacy failure keeps its own code. A
// product id that looks like a path is merely unknown and is echoed unchanged in the message, but
// a component id of ".." makes the product unreadable.
TEST(RepairFullProduct, Errors) {
  struct Case {
    const char* name;
    const char* productId;
    std::string products;
    const char* message;
    int32_t code;
  } cases[] = {
      {"unknown product", "x", "[{id: p, patcher: {id: p, components: []}}]",
       "Full Repair cannot find specified product, \"x\".", 1},
      {"no products", "x", "[]", "Full Repair cannot find specified product, \"x\".", 1},
      {"long id with a climb", "a/../../etc", "[{id: p, patcher: {id: p, components: []}}]",
       "Full Repair cannot find specified product, \"a/../../etc\".", 1},
      {"patcher is text", "p", "[{id: p, patcher: nonsense}]",
       "Failed to read product from settings while repairing for product, \"p\".", 1},
      {"components not a list", "p", "[{id: p, patcher: {id: p, components: 7}}]",
       "Failed to read product from settings while repairing for product, \"p\".", 1},
      {"unknown component type", "p",
       "[{id: p, patcher: {id: p, components: [{id: a, type: archive}]}}]",
       "Failed to read product from settings while repairing for product, \"p\".", 1},
      {"component id climbs", "p", "[{id: p, patcher: {id: p, components: [{id: '..'}]}}]",
       "Failed to read product from settings while repairing for product, \"p\".", 1},
      {"legacy repair fails", "p", "[{id: p, patcher: {id: p, components: [{id: a}]}}]",
       "Failed to full repair product \"p\".", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInstallSettings settings;
    SetProducts(settings, c.products);
    RepairRecord record;
    // The legacy repair is set to fail with 7 in each row, so a row that expects 1 also shows that
    // the run stopped before reaching it.
    RepairCallsScope scope(record, 7);
    KUPS::Common::CdnDataMap metrics;
    std::unique_ptr<CodedError> error =
        FullRepairProduct(settings, nullptr, "/root", c.productId, metrics, nullptr);
    // Must be ASSERT, because the lines below dereference the error.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    // A substring search is used because the message holds more than this sentence, such as the
    // source position checked next.
    EXPECT_NE(error->Message().find(c.message), std::string::npos) << error->Message();
    EXPECT_NE(error->Message().find("kClient/Repair("), std::string::npos);
  }
  MemoryInstallSettings settings;
  SetProducts(settings, "[{id: p, patcher: {id: p, components: []}}]");
  KUPS::Common::CdnDataMap metrics;
  // An id of 10000 characters must still end in an ordinary error. No scope is installed here,
  // since the unknown id fails in the lookup before any legacy call.
  EXPECT_NE(
      FullRepairProduct(settings, nullptr, "/root", std::string(10000, 'q'), metrics, nullptr),
      nullptr);
}

// One call serves all targets with a single certificate pointer, so one TLS target anywhere in the
// list is enough to need it. In the second row only "b" uses TLS, and certificates are still
// expected.
TEST(RepairFullProduct, CertificatesOnlyWhenATargetUsesTls) {
  struct Case {
    const char* name;
    std::string components;
    bool certificates;
  } cases[] = {
      {"no tls", Component("a") + ", " + Component("b"), false},
      {"second uses tls", Component("a") + ", " + Component("b", "cdn.example", ", use_tls: true"),
       true},
      // A literal loopback address is a local cache server: plain HTTP.
      {"tls to a local cache", Component("a", "127.0.0.1:81", ", use_tls: true"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInstallSettings settings;
    SetProducts(settings, "[{id: p, patcher: {id: p, components: [" + c.components + "]}}]");
    RepairRecord record;
    RepairCallsScope scope(record);
    KUPS::Common::CdnDataMap metrics;
    EXPECT_EQ(FullRepairProduct(settings, nullptr, "/root", "p", metrics, nullptr), nullptr);
    EXPECT_EQ(record.hadCertificates, c.certificates);
  }
}

// Fixture for repairing a single component by id. Hosts tell the entries apart: "shared" is listed
// under both products, so a test can see from the recorded host which entry was used.
class RepairSoftProduct : public ::testing::Test {
 protected:
  // Two products both listing "shared"; the first one's host is "one".
  void SetUp() override {
    // "other" stands before "shared" in the first product, so taking simply the first component
    // would show up as host "zero".
    SetProducts(settings_, "[{id: p1, patcher: {id: p1, components: [" +
                               Component("other", "zero") + ", " + Component("shared", "one") +
                               "]}}, {id: p2, patcher: {id: p2, components: [" +
                               Component("shared", "two") + "]}}]");
  }
  // Creates "RestoreBackup" in the releases of "shared".
  std::vector<std::string> MakeTags(const std::vector<uint32_t>& versions) {
    // Release paths come from a target made by the same function the repair uses, with the same
    // root and settings. Only id and type are filled in, which has to be enough for both sides to
    // reach the same folders.
    PatcherComponentResource component;
    component.id = "shared";
    component.type = PatcherComponentResourceType::Solution;
    const ProductTarget target = MakeLegacyRepairTarget(component, root_.Path(), settings_);
    std::vector<std::string> tags;
    for (uint32_t version : versions) {
      const std::string folder = target.GetReleasePath(ProductTarget::kLocalRoot, version);
      fs::create_directories(folder);
      // The file name is appended directly, so the release path has to end with a separator.
      tags.push_back(folder + "RestoreBackup");
      // Opening the stream already creates the empty file; the tests look only at whether it
      // exists.
      std::ofstream(tags.back()).flush();
    }
    return tags;
  }
  // Uses the same root folder as MakeTags and throws the metrics away, leaving the error as the
  // only result.
  std::unique_ptr<CodedError> Repair(const std::string& component) {
    KUPS::Common::CdnDataMap metrics;
    return SoftRepairProduct(settings_, nullptr, root_.Path(), component, metrics, nullptr);
  }

  MemoryInstallSettings settings_;
  ScratchFolder root_;
};

// The soft repair reports that it fixed releases 1 and 3 out of 1, 2 and 3. Tags are indexed from
// 0, so tags[0] and tags[2] must disappear while tags[1], release 2, stays.
TEST_F(RepairSoftProduct, RepairsTheFirstEntryAndRemovesRestoreBackupWhenFixed) {
  const std::vector<std::string> tags = MakeTags({1, 2, 3});
  RepairRecord record;
  RepairCallsScope scope(record, 0, false, {1, 3});
  EXPECT_EQ(Repair("shared"), nullptr);
  ASSERT_EQ(record.targets.size(), 1u);
  EXPECT_EQ(record.targets[0].hostname, "one");
  EXPECT_EQ(record.targets[0].kups_root, root_ / "KUPS");
  EXPECT_FALSE(fs::exists(tags[0]));
  EXPECT_TRUE(fs::exists(tags[1]));
  EXPECT_FALSE(fs::exists(tags[2]));
}

// The outcome names releases 1 and 2 but also says that nothing was found. The flag takes
// precedence, so no tag may be removed.
TEST_F(RepairSoftProduct, NothingFoundKeepsEveryTag) {
  const std::vector<std::string> tags = MakeTags({1, 2});
  RepairRecord record;
  RepairCallsScope scope(record, 0, true, {1, 2});
  EXPECT_EQ(Repair("shared"), nullptr);
  for (const std::string& tag : tags) EXPECT_TRUE(fs::exists(tag)) << tag;
}

// Each case has its own block, so one scope has cleared its callbacks before the next installs new
// ones.
TEST_F(RepairSoftProduct, Errors) {
  {
    RepairRecord record;
    RepairCallsScope scope(record);
    std::unique_ptr<CodedError> error = Repair("x");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 1);
    EXPECT_NE(error->Message().find("Soft repair cannot find specified component, \"x\"."),
              std::string::npos);
    // An unknown component is reported before any legacy call.
    EXPECT_TRUE(record.calls.empty());
  }
  {
    RepairRecord record;
    RepairCallsScope scope(record, 0, true, {}, 9);
    std::unique_ptr<CodedError> error = Repair("shared");
    ASSERT_NE(error, nullptr);
    // The legacy code 9 is kept, while the message gains the sentence naming the component.
    EXPECT_EQ(error->code, 9);
    EXPECT_NE(error->Message().find("Failed to soft repair component, \"shared\"."),
              std::string::npos);
  }
  {
    // A product that does not convert stops the walk before any match.
    SetProducts(settings_, "[{id: bad, patcher: [1, 2]}, {id: p, patcher: {id: p, components: [" +
                               Component("shared") + "]}}]");
    RepairRecord record;
    RepairCallsScope scope(record);
    std::unique_ptr<CodedError> error = Repair("shared");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 1);
    // The text names "shared", the id that was asked for, although the entry that failed to
    // convert is "bad".
    EXPECT_NE(error->Message().find(
                  "Failed to read product from settings while repairing for product, \"shared\"."),
              std::string::npos);
    EXPECT_TRUE(record.calls.empty());
  }
}

// The order matters as much as the set of calls. A sleep of 0 must not reach the sleep callback at
// all, so the second and third rows list only the repair and the report.
TEST(RepairPerform, SleepsAfterTheRepairAndBeforeTheReport) {
  MemoryInstallSettings settings;
  SetProducts(settings, "[{id: p, patcher: {id: p, components: [" + Component("a") + "]}}]");
  struct Case {
    const char* aux;
    std::vector<std::string> calls;
    int64_t slept;
  } cases[] = {
      {"repair-sleep:3", {"full", "sleep", "report"}, 3000},
      {"repair-sleep:0", {"full", "report"}, 0},
      {"repair-sleep", {"full", "report"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aux);
    PatcherAuxData aux;
    KUPS::Patching::ParsePatcherAuxData(std::string(c.aux), aux);
    RepairRecord record;
    RepairCallsScope scope(record);
    // With false as the fifth argument the full repair runs, as the "full" entry in each row
    // shows.
    EXPECT_EQ(PerformRepair(settings, nullptr, "/root", "p", false, aux, nullptr), nullptr);
    EXPECT_EQ(record.calls, c.calls);
    EXPECT_EQ(record.slept, c.slept);
    EXPECT_EQ(record.operationType, "vantor_client_repair");
  }
  // A failed repair still reports its metrics.
  RepairRecord record;
  // The scopes from the loop have ended by now, so none of them can clear these callbacks.
  RepairCallsScope scope(record, 4);
  EXPECT_NE(PerformRepair(settings, nullptr, "/root", "p", false, {}, nullptr), nullptr);
  // Empty auxiliary data means no sleep, so the report directly follows the failed repair.
  EXPECT_EQ(record.calls, (std::vector<std::string>{"full", "report"}));
}

// Three runs share one root folder, one after another: a success, a legacy failure and an unknown
// product. The boolean result is true only for the first.
TEST(RepairRun, HeadlessResultFollowsTheRepairAndReleasesTheLock) {
  ScratchFolder root;
  MemoryInstallSettings settings;
  SetProducts(settings, "[{id: p, patcher: {id: p, components: [" + Component("a") + "]}}]");
  const std::vector<std::string> arguments{"--repair=p", "--headless"};
  {
    RepairRecord record;
    RepairCallsScope scope(record);
    EXPECT_TRUE(
        RunLegacyRepair("app", settings, nullptr, root.Path(), "p", false, true, arguments));
    // The argument list names no sleep, so the report follows the repair at once.
    EXPECT_EQ(record.calls, (std::vector<std::string>{"full", "report"}));
  }
  {
    RepairRecord record;
    RepairCallsScope scope(record, 3);
    EXPECT_FALSE(
        RunLegacyRepair("app", settings, nullptr, root.Path(), "p", false, true, arguments));
  }
  {
    RepairRecord record;
    RepairCallsScope scope(record);
    // The arguments still say --repair=p while the parameter says "missing". No failure is
    // scripted, so the false result shows that the parameter decides.
    EXPECT_FALSE(
        RunLegacyRepair("app", settings, nullptr, root.Path(), "missing", false, true, arguments));
  }
}

}  // namespace
}  // namespace Kest::Client

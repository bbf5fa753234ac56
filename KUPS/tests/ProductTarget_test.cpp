/*
 * Checks how a ProductTarget turns its fields into remote and local paths, and how a StatReporter
 * settles one outcome and sends it once. The path tests start from the target built by Project()
 * and change single fields, so each expected string can be traced to that helper. The reporter
 * tests drive SetOutcome inside scoped StatStage objects and count the resulting virtual calls in
 * CountingReporter. Cases that end the process are death tests matched on their report code.
 */
#include "KUPS/Patching/Install/ProductTarget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/Patching/Install/Operation.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest::KUPS::Patching {
namespace {

// Leaves type unset, so the paths below rely on its default giving "projects". Each call makes its
// own headers object, which lets a test check an exact share count.
ProductTarget Project() {
  ProductTarget target;
  target.hostname = "cdn.kups.test:8080";
  target.remote_path = "/remote";
  target.install_folder = "/games/x";
  target.kups_root = "/games/x/KUPS";
  target.region = "EUW";
  target.locale = "en_GB";
  target.use_tls = true;
  target.headers = std::make_shared<Common::HTTPHeaders>();
  target.id = "game";
  target.history = ProductTarget::kHistoryKeep;
  return target;
}

TEST(ProductTargetTest, PathsOnBothRoots) {
  ProductTarget target = Project();
  EXPECT_EQ(target.GetReleasesPath(0), "/remote/projects/game/releases/");
  // Root 0 starts at remote_path and root 1 at kups_root. A version holds one part per byte,
  // highest first: 0x01000007 becomes 1.0.0.7.
  EXPECT_EQ(target.GetReleasePath(1, 0x01000007), "/games/x/KUPS/projects/game/releases/1.0.0.7/");
  EXPECT_EQ(target.GetOkFilePath(1, 0x01000007),
            "/games/x/KUPS/projects/game/releases/1.0.0.7/S_OK");
  EXPECT_EQ(target.GetDeployPath(0, 0x01000007), "/remote/projects/game/releases/1.0.0.7/deploy/");
  EXPECT_EQ(target.GetReleaseListingPath(0), "/remote/projects/game/releases/releaselisting_EUW");
  // The first version names the release folder and the second the manifest file, so swapping the
  // arguments gives a different valid-looking path.
  EXPECT_EQ(target.GetPatchManifestPath(0x01000007, 0x01000005),
            "/remote/projects/game/releases/1.0.0.7/patchmanifests/1.0.0.5.patchmanifest");
  // With no region the listing name loses its underscore as well as the suffix, and type 1
  // switches "projects" to "solutions".
  target.region.clear();
  target.type = 1;
  EXPECT_EQ(target.GetReleaseListingPath(1), "/games/x/KUPS/solutions/game/releases/releaselisting");
}

TEST(ProductTargetTest, ForProductCopiesTheLocationAndSharesTheHeaders) {
  const ProductTarget solution = Project();
  const ProductTarget project = solution.ForProduct("member", 0, false);
  EXPECT_EQ(project.hostname, solution.hostname);
  EXPECT_EQ(project.kups_root, solution.kups_root);
  EXPECT_EQ(project.locale, solution.locale);
  EXPECT_TRUE(project.use_tls);
  EXPECT_EQ(project.headers.get(), solution.headers.get());
  // Exactly two owners, the solution and the project made from it. The count is read before the
  // OperationContext is built, so that object cannot affect it.
  EXPECT_EQ(solution.headers.use_count(), 2);
  EXPECT_EQ(project.id, "member");
  EXPECT_EQ(project.type, 0);
  EXPECT_FALSE(project.copy_to_solution);
  // The source target has kHistoryKeep, so this shows that history is reset and not copied along
  // with the location.
  EXPECT_EQ(project.history, ProductTarget::kHistoryNone);
  const OperationContext context(project, 0x01000000, nullptr, nullptr, nullptr);
  EXPECT_EQ(context.id, "member");
  EXPECT_EQ(context.requested_version, 0x01000000u);
  EXPECT_EQ(context.GetReleasesPath(0), "/remote/projects/member/releases/");
}

TEST(ProductTargetTest, UseTlsIsOffOnlyForALocalCacheServer) {
  ProductTarget target = Project();
  EXPECT_TRUE(target.UseTls());
  // use_tls is still true here, so the false result comes from the hostname alone. The next case
  // restores a normal host and turns the flag off instead.
  target.hostname = "192.168.1.2:80";
  EXPECT_FALSE(target.UseTls());
  target.hostname = "cdn.kups.test";
  target.use_tls = false;
  EXPECT_FALSE(target.UseTls());
}

TEST(ProductTargetTest, EmptyRootsAreReportedAndReturned) {
  const struct {
    int root;
    const char* report;
  } cases[] = {{0, "ALE-4A32FD60"}, {1, "ALE-4A32FD61"}};
  for (const auto& c : cases) {
    ProductTarget target;
    target.id = "p";
    // The capture must exist before GetRoot runs, and a new one per case keeps the first root's
    // report out of the second search.
    CapturedLog log;
    EXPECT_EQ(target.GetRoot(c.root), "");
    EXPECT_EQ(target.GetReleasesPath(c.root), "/projects/p/releases/");
    CapturedLog::Line line;
    // ASSERT stops the test when no report is found, so the level is not read from an unfilled
    // line.
    ASSERT_TRUE(log.Find(c.report, &line)) << c.report;
    EXPECT_EQ(line.level, kLogError);
  }
  CapturedLog log;
  ProductTarget target = Project();
  target.GetRoot(1);
  CapturedLog::Line line;
  // The search text is the shared start of both codes above, so one lookup covers either root.
  EXPECT_FALSE(log.Find("ALE-4A32FD6", &line));
}

TEST(ProductTargetDeathTest, OtherRootIndexEndsTheProcess) {
  // In this style the child process runs the test again from its start, so the setup before
  // EXPECT_DEATH must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ProductTarget target = Project();
  EXPECT_DEATH(target.GetRoot(2), "ALE-4A32FD70");
}

// --- stats reporter ---

class CountingReporter : public StatReporter {
 public:
  void BeginStage(const char* stage) override { stages.push_back(stage); }
  void EndStage() override { ++ends; }
  void Send() override { ++sends; }
  std::vector<std::string> stages;
  int ends = 0;
  int sends = 0;
};

// An error takes priority over both booleans, and its code separates Cancelled from Failed.
// Without an error, executed decides whether anything is settled, and flag only chooses between
// the two success values. The table holds raw pointers, so the two ErrorPtr owners must outlive
// the loop.
TEST(StatReporterTest, SetOutcomeSettlesOnce) {
  Common::ErrorPtr cancelled = Common::MakeFailure("f", "c", PatchResult::Cancelled);
  Common::ErrorPtr failed = Common::MakeFailure("f", "x", PatchResult::FileNotFound);
  const struct {
    const CodedError* error;
    bool executed;
    bool flag;
    StatOutcome outcome;
  } cases[] = {
      {cancelled.get(), false, false, StatOutcome::Cancelled},
      {cancelled.get(), true, true, StatOutcome::Cancelled},
      {failed.get(), true, false, StatOutcome::Failed},
      {nullptr, true, false, StatOutcome::Succeeded},
      {nullptr, true, true, StatOutcome::SucceededFlagged},
      {nullptr, false, false, StatOutcome::None},
  };
  for (const auto& c : cases) {
    CountingReporter reporter;
    reporter.SetOutcome(c.error, c.executed, c.flag);
    EXPECT_EQ(reporter.GetOutcome(), c.outcome);
    // Only the last row is still None at this point, so only there does the second call take
    // effect and give Failed.
    reporter.SetOutcome(failed.get(), true, false);  // a settled outcome stays
    EXPECT_EQ(reporter.GetOutcome(),
              c.outcome == StatOutcome::None ? StatOutcome::Failed : c.outcome);
  }
}

TEST(StatReporterTest, SentOnceAtTheEndOfTheFirstSettlingStage) {
  CountingReporter reporter;
  EXPECT_EQ(reporter.mSourceVersion, kNoVersion);
  EXPECT_EQ(reporter.mTargetVersion, kNoVersion);
  {
    // The braces matter: the stage ends when this object is destroyed. Nothing was executed, so
    // the outcome stays None and ending the stage sends nothing.
    StatStage stage(&reporter, "discover");
    reporter.SetOutcome(nullptr, false, false);
  }
  EXPECT_EQ(reporter.sends, 0);
  {
    StatStage stage(&reporter, "execute");
    reporter.SetOutcome(nullptr, true, false);
    // Settling alone does not send; the count rises to 1 only after the closing brace ends the
    // stage.
    EXPECT_EQ(reporter.sends, 0);
  }
  EXPECT_EQ(reporter.sends, 1);
  EXPECT_TRUE(reporter.IsSent());
  { StatStage stage(&reporter, "unexpected_shutdown"); }
  EXPECT_EQ(reporter.sends, 1);
  EXPECT_EQ(reporter.stages, (std::vector<std::string>{"discover", "execute", "unexpected_shutdown"}));
  // Later stages are still begun and ended after the send, so ends reaches 3 while sends stays at
  // 1.
  EXPECT_EQ(reporter.ends, 3);
  StatStage none(nullptr, "select");  // no reporter: nothing to do
}

TEST(StatReporterTest, NullReporterFollowingTheProtocolEndsQuietly) {
  auto reporter = std::make_unique<NullStatReporter>();
  {
    StatStage stage(reporter.get(), "execute");
    reporter->SetOutcome(nullptr, true, false);
  }
  // Destroys the reporter inside the test body, after an outcome was settled and its stage ended;
  // a report here would end the test process.
  reporter.reset();
}

TEST(StatReporterDeathTest, NullReporterOutsideTheProtocolEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Construction alone is harmless, as the previous test shows, so the process ends when the block
  // destroys a reporter with no outcome. The second block settles one but opens no StatStage,
  // which gives a different code.
  EXPECT_DEATH({ NullStatReporter reporter; }, "ALE-4A32FD7A");
  EXPECT_DEATH(
      {
        NullStatReporter reporter;
        reporter.SetOutcome(nullptr, true, false);
      },
      "ALE-4A32FD7B");
}

}  // namespace
}  // namespace Kest::KUPS::Patching

/*
 * Tests the repair window from progress reports down to single pixels. Reports enter through
 * Ux::Progress, directly or from a RepairProgressTracker, and change only the stored state;
 * Repaint then brings the picture up to date if the window is active. The cases read the result
 * back from the window's frame, from the recorded UI items or from a recorded image file, and feed
 * mouse input through the window procedure or a script file. Locale, recorded items and input
 * settings are process-wide, so the fixture and the cases reset them.
 */
#include "kClient/update/RepairUI.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KUPS/Common/KupsErrors.h"
#include "foundation/LogTargets.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/ChildCase.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/BrowserOpener.h"
#include "platform/UiInput.h"
#include "platform/UiRecorder.h"
#include "platform/WindowHelpers.h"

namespace Kest::Client::RepairUI {
namespace {

using Platform::UiItem;

// Large enough that a plain done * 425 would wrap around in 64 bits.
constexpr uint64_t kMax = ~uint64_t{0};

// Looks the text up in the locale set at the time of the call, so when it is called matters
// wherever a case switches locales.
std::string Text(uint32_t code) { return KUPS::GetKupsErrorText(static_cast<int>(code)); }

// Writes every entry to standard error (death tests match it there).
class StderrLog : public LogTarget {
 public:
  StderrLog() {
    // Set before Attach, so the level already holds when the first entry can arrive.
    SetLevel(kLogOkay);
    Attach();
  }
  bool Write(const LogEntry& entry) override {
    std::fprintf(stderr, "%s\n", entry.message);
    return true;
  }
};

class RepairUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KUPS::SetKupsErrorLocale("en_US");
    // Windows of earlier cases leave their records behind; without this the counts taken through
    // Items would include them.
    Platform::ClearRecordedUiItems();
  }
  void TearDown() override { KUPS::SetKupsErrorLocale("en_US"); }

  // The window's records with that action.
  static std::vector<UiItem> Items(const std::string& action) {
    std::vector<UiItem> out;
    for (UiItem& item : Platform::RecordedUiItems()) {
      if (item.kind == kRepairWindowKind && item.action == action) out.push_back(std::move(item));
    }
    return out;
  }
  // The picture's pixel as 0xAARRGGBB.
  static uint32_t Pixel(Ux& ux, int32_t x, int32_t y) {
    const uint8_t* p = ux.Window().TakeFrame().pixels.data() + (size_t(y) * 500 + x) * 4;
    // The bytes lie in memory as blue, green, red, alpha: 22 99 CC FF reads as 0xFFCC9922.
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  // Whether bar column `column` shows the filled (true) or empty colours in
  // every row; fails when it shows neither.
  static bool Filled(Ux& ux, int32_t column) {
    // Both flags start true and a row can only clear them, so one survives only if all rows match
    // its colours. A half-drawn column clears both, which the check below reports, since the
    // returned false alone would look like an empty column.
    bool filled = true;
    bool empty = true;
    for (int row = 0; row < kBarRows; ++row) {
      const uint32_t pixel = Pixel(ux, kBarLeft + column, kBarTop + row);
      filled = filled && pixel == FilledBarColours()[row];
      empty = empty && pixel == EmptyBarColours()[row];
    }
    EXPECT_TRUE(filled != empty) << "column " << column;
    return filled;
  }
  // Sends a mouse message as the window would get it.
  static int32_t Send(Ux& ux, SplashMessage message, int16_t x, int16_t y) {
    // Calls the window procedure directly, so the result is back at once and no message pump is
    // needed.
    return SplashWindowProc(ux.Window().Window()->Id(), message, x, y);
  }
  static Platform::ScreenPoint Position(Ux& ux) { return ux.Window().Window()->Position(); }
};

TEST_F(RepairUiTest, BarColoursInterpolateTheStops) {
  // The colour stops lie at rows 0, 2 and 6. Rows 0 and 2 therefore show a stop unmixed, while the
  // last stop is only approached, as the bar ends with row 5.
  EXPECT_EQ(FilledBarColours()[0], 0xFFCC9922u);
  EXPECT_EQ(FilledBarColours()[2], 0xFFDDDDDDu);
  EXPECT_EQ(EmptyBarColours()[0], 0xFF666666u);
  EXPECT_EQ(EmptyBarColours()[2], 0xFFCCCCCCu);
  // 0xCC + (0xDD - 0xCC) / 2 = 212.5 rounds to the even 212.
  EXPECT_EQ(FilledBarColours()[1] >> 16 & 0xFF, 212u);
  EXPECT_EQ(EmptyBarColours()[5], 0xFF595959u);  // 0xCC + (0x33 - 0xCC) * 3 / 4 = 89.25
}

TEST_F(RepairUiTest, ProgressMapsOntoTheBarAndTheStageOntoTheStatus) {
  // The widths follow from two truncating steps, first to 0..255 and then to 425 pixels: 1/2 gives
  // 127, and 127 * 425 / 255 = 211, not the 212 of a single step. A total of 0 leaves the bar
  // empty and done above total fills it. Stage names match exactly, so "DISCOVER", "repair" and ""
  // share the remaining status.
  struct Case {
    uint64_t done;
    uint64_t total;
    const char* stage;
    uint32_t pixels;
    uint32_t status;
  } const cases[] = {
      {0, 0, "discover", 0, 0x21E90019},
      {1, 2, "update", 211, 0x21E9001A},
      {5, 4, "", 425, 0x21E9001B},
      {uint64_t{1} << 40, uint64_t{1} << 41, "repair", 211, 0x21E9001B},
      {kMax, kMax, "DISCOVER", 425, 0x21E9001B},
      {kMax, 0, "discover", 0, 0x21E90019},
      {1, kMax, "update", 0, 0x21E9001A},
  };
  Ux ux("en_US");
  ux.SetActive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total) + " " + c.stage);
    ux.Progress({c.done, c.total, c.stage});
    // The width follows the report at once, while the shown status and the picture change only
    // with the repaint below.
    EXPECT_EQ(ux.ProgressPixels(), c.pixels);
    ux.Repaint();
    EXPECT_EQ(ux.ShownStatus(), Text(c.status));
    // Checks both sides of the edge: the last filled column is pixels - 1 and the first empty one
    // is pixels. The two conditions leave out column -1 of an empty bar and column 425 of a full
    // one.
    if (c.pixels > 0) {
      EXPECT_TRUE(Filled(ux, static_cast<int32_t>(c.pixels) - 1));
    }
    if (c.pixels < 425) {
      EXPECT_FALSE(Filled(ux, static_cast<int32_t>(c.pixels)));
    }
  }
}

TEST_F(RepairUiTest, RepaintsRecomposeOnlyChangedColumns) {
  Ux ux("en_US");
  ux.Progress({0, 0, "discover"});
  ux.Repaint();
  EXPECT_TRUE(Items("text").empty()) << "an inactive window repaints nothing";
  ux.SetActive(true);
  ux.Progress({3, 255, "discover"});  // 5 pixels
  ux.Repaint();
  // The report made while inactive was not painted, so this is the first time the status is drawn.
  EXPECT_EQ(Items("text").size(), 1u);
  EXPECT_TRUE(Filled(ux, 4));
  EXPECT_FALSE(Filled(ux, 5));
  size_t frames = Items("frame").size();
  ux.Repaint();  // the same value: nothing
  EXPECT_EQ(Items("frame").size(), frames);
  ux.Progress({4, 255, "discover"});  // 6 pixels
  ux.Repaint();
  EXPECT_EQ(Items("frame").size(), frames + 1);
  EXPECT_TRUE(Filled(ux, 5));
  EXPECT_FALSE(Filled(ux, 6));
  ux.Progress({1, 1, "discover"});
  ux.Repaint();
  EXPECT_TRUE(Filled(ux, 424));
  // The bar shrinks from 425 to 423 pixels, so columns 423 and 424 must get their empty colours
  // back; painting only newly filled columns would leave them lit.
  ux.Progress({254, 255, "discover"});  // 423 pixels
  ux.Repaint();
  EXPECT_TRUE(Filled(ux, 422));
  EXPECT_FALSE(Filled(ux, 423));
  EXPECT_FALSE(Filled(ux, 424));
  // A new status clears the picture; the bar is drawn on it again.
  ux.Progress({254, 255, "update"});
  ux.Repaint();
  EXPECT_EQ(ux.ShownStatus(), "Updating");
  EXPECT_TRUE(Filled(ux, 422));
  EXPECT_FALSE(Filled(ux, 423));
}

TEST_F(RepairUiTest, RecordedFrameShowsTheBarAndTheTexts) {
  TestSupport::TempDir dir;
  ::setenv("KEST_UI_RECORD", dir.path().c_str(), 1);
  {
    Ux ux("en_US");
    ux.SetActive(true);
    ux.Progress({1, 2, "discover"});
    ux.Repaint();
    ux.ShowFailed();
    const size_t frames = Items("frame").size();
    // After ShowFailed a report still changes the stored width but no longer the picture, so the
    // last frame keeps the 211 columns of the 1/2 report.
    ux.Progress({2, 2, "update"});
    ux.Repaint();
    EXPECT_EQ(Items("frame").size(), frames) << "a failed window's bar stays";
    EXPECT_EQ(ux.ProgressPixels(), 425u);
  }
  ::unsetenv("KEST_UI_RECORD");
  std::vector<UiItem> texts = Items("text");
  // The status, the failure text and the link line. "Updating" is missing because its report came
  // after the failure.
  ASSERT_EQ(texts.size(), 3u);
  const struct {
    const char* text;
    const char* y;
    const char* height;
    uint32_t colour;
  } expected[] = {{"Checking for corruption", "184", "22", 0xC08E3B},
                  {"Repair Failed", "184", "22", 0xC08E3B},
                  {"Click here for more information.", "215", "18", 0x007AC7}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(texts[i].Get("text"), expected[i].text);
    EXPECT_EQ(texts[i].Get("x"), "39");
    EXPECT_EQ(texts[i].Get("y"), expected[i].y);
    EXPECT_EQ(texts[i].Get("fontHeight"), expected[i].height);
    EXPECT_EQ(texts[i].Get("colour"), std::to_string(expected[i].colour));
  }
  std::vector<UiItem> frames = Items("frame");
  ASSERT_FALSE(frames.empty());
  const std::string last = frames.back().Get("file");
  ASSERT_FALSE(last.empty());
  // The script works out the colours on its own and compares all 425 * 6 bar pixels of the image,
  // starting at x 39, y 172. Exact fractions matter: Python's round takes halves to the even
  // number, so 212.5 becomes 212 as in the window, where a floating-point error could tip it over.
  const std::string script =
      dir.Write("bar.py",
                "import png, sys\n"
                "from fractions import Fraction\n"
                "def rows(top, middle, bottom):\n"
                "    stops = {0: top, 2: middle, 6: bottom}\n"
                "    out = []\n"
                "    for i in range(6):\n"
                "        a, b = (0, 2) if i < 2 else (2, 6)\n"
                "        colour = []\n"
                "        for shift in (16, 8, 0):\n"
                "            s, e = stops[a] >> shift & 255, stops[b] >> shift & 255\n"
                "            colour.append(round(s + Fraction(e - s) * (i - a) / (b - a)))\n"
                "        out.append(colour + [255])\n"
                "    return out\n"
                "filled = rows(0xFFCC9922, 0xFFDDDDDD, 0xFF886600)\n"
                "empty = rows(0xFF666666, 0xFFCCCCCC, 0xFF333333)\n"
                "assert filled[0] == [0xCC, 0x99, 0x22, 255], filled[0]\n"
                "w, h, data, info = png.Reader(filename=sys.argv[1]).asRGBA8()\n"
                "data = [bytes(r) for r in data]\n"
                "progress = int(sys.argv[2])\n"
                "for j in range(6):\n"
                "    for i in range(425):\n"
                "        want = filled[j] if i < progress else empty[j]\n"
                "        got = list(data[172 + j][(39 + i) * 4:(39 + i) * 4 + 4])\n"
                "        assert got == want, (j, i, got, want)\n");
  // Passes 211, the width painted before the failure, and not the 425 that ProgressPixels reports
  // by then.
  const std::string command = "/usr/bin/python3 " + script + " " + last + " 211";
  // A failed assert ends Python with a non-zero status, so 0 means that each pixel matched.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(RepairUiTest, MouseDragsMinimizesClosesAndOpensTheLink) {
  Ux ux("en_US");
  const Platform::ScreenPoint start = Position(ux);
  // A drag from the title area moves the window with the pointer.
  EXPECT_EQ(Send(ux, SplashMessage::kLeftButtonDown, 100, 10), 0);
  EXPECT_EQ(Send(ux, SplashMessage::kMouseMove, 150, 25), 1);
  EXPECT_EQ(Position(ux).x, start.x + 50);
  EXPECT_EQ(Position(ux).y, start.y + 15);
  EXPECT_EQ(Send(ux, SplashMessage::kLeftButtonUp, 150, 25), 0);
  Send(ux, SplashMessage::kMouseMove, 170, 25);
  EXPECT_EQ(Position(ux).x, start.x + 50) << "the drag ended";

  // Presses that must not start a drag: just below the title area, right of the 500-pixel window,
  // on the close and minimize buttons, and in the body. They return 1 and leave the mouse
  // uncaptured, so the move after them does not shift the window.
  struct Down {
    int16_t x, y;
  } const noDrag[] = {{100, 31}, {501, 10}, {486, 10}, {460, 10}, {100, 200}};
  for (const Down& d : noDrag) {
    SCOPED_TRACE(std::to_string(d.x) + "," + std::to_string(d.y));
    const Platform::ScreenPoint before = Position(ux);
    EXPECT_EQ(Send(ux, SplashMessage::kLeftButtonDown, d.x, d.y), 1);
    Send(ux, SplashMessage::kMouseMove, d.x + 20, d.y + 5);
    EXPECT_EQ(Position(ux).x, before.x);
    EXPECT_EQ(SplashMouseCapture(), 0u);
  }
  Send(ux, SplashMessage::kLeftButtonUp, 300, 100);

  // Drops the records of the drags above, so the minimize count and the cursor lookups below start
  // from nothing.
  Platform::ClearRecordedUiItems();
  // The buttons act on the release; no press has to come first.
  EXPECT_EQ(Send(ux, SplashMessage::kLeftButtonUp, 460, 10), 0);
  EXPECT_EQ(Items("minimize").size(), 1u);
  EXPECT_FALSE(ux.CloseRequest().IsCancelled());
  EXPECT_EQ(Send(ux, SplashMessage::kLeftButtonUp, 486, 10), 0);
  EXPECT_TRUE(ux.CloseRequest().IsCancelled());
  EXPECT_EQ(Send(ux, SplashMessage::kLeftButtonUp, 300, 100), 1) << "nothing there";

  // The hand over the buttons, and over the link only while it is shown.
  const int32_t linkX = 45, linkY = 220;
  // Returns the cursor recorded last, which may stem from an earlier move. No record at all counts
  // as the arrow.
  auto cursor = [&](int16_t x, int16_t y) {
    Send(ux, SplashMessage::kMouseMove, x, y);
    std::vector<UiItem> cursors = Items("cursor");
    return cursors.empty() ? std::string("arrow") : cursors.back().Get("cursor");
  };
  EXPECT_EQ(cursor(460, 10), "hand");
  EXPECT_EQ(cursor(200, 10), "arrow");
  EXPECT_EQ(cursor(490, 18), "hand");
  EXPECT_EQ(cursor(linkX, linkY), "arrow");
  ux.ShowFailed();
  EXPECT_EQ(cursor(linkX, linkY), "hand");
  // The link's text begins at x 39, so 38 is just outside. At 8 pixels for each of 32 characters
  // it ends before 39 + 256 = 295, the column tested next.
  EXPECT_EQ(cursor(38, linkY), "arrow");
  EXPECT_EQ(cursor(39 + 8 * 32, linkY), "arrow") << "past the link's 32 characters";

  TestSupport::TempDir dir;
  const std::string output = dir / "argv.txt";
  // Writes the argument count and then each argument on its own line. The output goes to a ".part"
  // file that is renamed when complete, so the wait below, which only looks for the final name,
  // cannot read a half-written file.
  const std::string opener =
      dir.Write("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + output +
                                 ".part\"\nmv \"" + output + ".part\" \"" + output + "\"\n");
  ::chmod(opener.c_str(), 0755);
  ::setenv("KEST_BROWSER_OPENER", opener.c_str(), 1);
  Platform::SetBrowserOpener("");
  EXPECT_EQ(Send(ux, SplashMessage::kLeftButtonUp, linkX, linkY), 0);
  ::unsetenv("KEST_BROWSER_OPENER");
  std::vector<UiItem> opened;
  for (UiItem& item : Platform::RecordedUiItems()) {
    if (item.kind == "browser" && item.action == "open") opened.push_back(item);
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Get("url"), Text(0x21E90017));
  // The opener is a process of its own and may finish after the click returned, so its output is
  // polled for, up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(output) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(output);
  std::stringstream argv;
  argv << in.rdbuf();
  // A count of 1 shows that the address arrived as one argument and was not split on the way.
  EXPECT_EQ(argv.str(), "1\n" + Text(0x21E90017) + "\n");
}

TEST_F(RepairUiTest, SecondCloseRequestEndsTheProcess) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // The first release on the close button only requests the close; the second must end the process
  // with 0. The exit with 3 is reached only if it does not, so the status tells the two apart. The
  // log target is there because a death test matches the child's standard error.
  EXPECT_EXIT(
      {
        StderrLog log;
        Ux ux("en_US");
        Send(ux, SplashMessage::kLeftButtonUp, 486, 10);
        Send(ux, SplashMessage::kLeftButtonUp, 486, 10);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "Kest::Client::RepairUI::Ux::MouseUpCallback: Second Repair close request detected, "
      "exiting.");
}

TEST_F(RepairUiTest, ScriptedInputReachesTheWindowThroughThePump) {
  TestSupport::TempDir dir;
  // Holds a whole drag with another reader's line in between, then lines to be skipped (a
  // coordinate that is no number, an unknown action, text that is no JSON), a click on the close
  // button and a quit. The press behind the quit begins the drag that the second pump continues.
  const std::string input =
      dir.Write("input.jsonl",
                "{\"kind\":\"repair-window\",\"action\":\"down\",\"x\":100,\"y\":10}\n"
                "{\"kind\":\"message-box\",\"action\":\"click\",\"button\":\"ok\"}\n"
                "{\"kind\":\"repair-window\",\"action\":\"move\",\"x\":150,\"y\":25}\n"
                "{\"kind\":\"repair-window\",\"action\":\"up\",\"x\":150,\"y\":25}\n"
                "{\"kind\":\"repair-window\",\"action\":\"up\",\"x\":\"near\",\"y\":10}\n"
                "{\"kind\":\"repair-window\",\"action\":\"wave\",\"x\":1,\"y\":1}\n"
                "not json\n"
                "{\"kind\":\"repair-window\",\"action\":\"up\",\"x\":486,\"y\":65546}\n"
                "{\"kind\":\"repair-window\",\"action\":\"quit\"}\n"
                "{\"kind\":\"repair-window\",\"action\":\"down\",\"x\":100,\"y\":10}\n");
  ::setenv("KEST_UI_INPUT", input.c_str(), 1);
  // Called after the variable is set, and again once it is cleared, so that no input state passes
  // from one case to another.
  Platform::ResetUiInput();
  CapturedLog log;
  {
    Ux ux("en_US");
    const Platform::ScreenPoint start = Position(ux);
    EXPECT_FALSE(Platform::PumpWindowMessages()) << "the quit line";
    EXPECT_EQ(Position(ux).x, start.x + 50);
    EXPECT_EQ(Position(ux).y, start.y + 15);
    // y 65546 arrives as its low 16 bits, 10: on the close button.
    EXPECT_TRUE(ux.CloseRequest().IsCancelled());
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find("Skipping input", &line));
    // More input may be appended while the program runs.
    std::ofstream(input, std::ios::app)
        << "{\"kind\":\"repair-window\",\"action\":\"move\",\"x\":-20,\"y\":5}\n";
    EXPECT_TRUE(Platform::PumpWindowMessages());
    // The press was at x 100 and the appended move goes to -20, so the window shifts by -120. The
    // coordinate has to keep its sign on the way.
    EXPECT_EQ(Position(ux).x, start.x + 50 - 120) << "the drag after quit went on";
  }
  // The pump left the line of the other kind in place, so its own reader can still take it.
  std::optional<UiItem> other = Platform::TakeUiInput("message-box");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Get("button"), "ok");
  ::unsetenv("KEST_UI_INPUT");
  Platform::ResetUiInput();
}

// The window is process-wide: the case runs in a child process, where the
// first call creates it.
TEST_F(RepairUiTest, OneWindowPerProcessInItsLocale) {
  if (!TestSupport::InChildCase("KEST_REPAIR_WINDOW_CHILD")) {
    TestSupport::ExpectChildCasePasses("KEST_REPAIR_WINDOW_CHILD");
    return;
  }
  Ux& first = GetRepairWindow("de_DE");
  // Relies on GetRepairWindow having switched the locale to German; the comparison after the
  // switch to en_US shows that it did.
  const std::string german = Text(0x21E90019);
  KUPS::SetKupsErrorLocale("en_US");
  EXPECT_NE(german, Text(0x21E90019));
  KUPS::SetKupsErrorLocale("de_DE");
  // Set so that the next call can be seen to clear it. That call returns the same window, and its
  // "fr_FR" does not change the language, as the German status below shows.
  first.SetDone(true);
  Ux& second = GetRepairWindow("fr_FR");
  EXPECT_EQ(&first, &second);
  EXPECT_FALSE(second.Done());
  RepairProgressTracker tracker(first);
  RepairWindowProgress({1, 4, "discover"});
  RepaintRepairWindow();
  EXPECT_EQ(first.ShownStatus(), german);
  // 1/4 scales to 63 of 255, and 63 * 425 / 255 = 105.
  EXPECT_EQ(first.ProgressPixels(), 105u);
  ShowRepairFailed();
  EXPECT_EQ(first.ShownStatus(), Text(0xE1E90012));
}

// Counts the reports on their way to the window.
class CountingTracker : public RepairProgressTracker {
 public:
  using RepairProgressTracker::RepairProgressTracker;
  // Must pass the report on to the base class, or the window would get nothing.
  void OnProgress(const KUPS::Patching::AutoUpdateProgress::Status& status) override {
    ++reports;
    RepairProgressTracker::OnProgress(status);
  }
  std::atomic<int> reports{0};
};

TEST_F(RepairUiTest, TrackerFeedsTheWindowAtMostEveryInterval) {
  using Progress = KUPS::Patching::AutoUpdateProgress;
  Ux ux("en_US");
  int reports = 0;
  {
    // Nothing in this case calls SetActive, and a fresh window is inactive, so the repaint below
    // works only because the tracker activates it.
    CountingTracker tracker(ux);
    Progress& progress = tracker.Progress();
    const auto started = std::chrono::steady_clock::now();
    std::thread worker([&] {
      progress.SetPhase("discover");
      progress.DeltaTotalBytes(1, 1000).Tick(Progress::kForceReport);
      Progress::AutoTimer timer(progress, 1, Progress::kCodeDiscovery);
      for (int i = 0; i < 300; ++i) {
        timer.DeltaBytesCompleted(1);
        progress.Tick(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The new phase and the final 300 bytes are forced out; an ordinary tick inside the interval
      // could leave the window with older numbers.
      progress.SetPhase("update");
      progress.Tick(Progress::kForceReport);
    });
    worker.join();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The division below drops the interval in progress, hence the extra 1: after 300 ms at most 2
    // + 1 + 1 = 4 reports are allowed.
    reports = tracker.reports.load();
    // Two forced reports, and the rest at most one per 250 ms.
    EXPECT_LE(reports, 2 + elapsed.count() / 250 + 1);
    EXPECT_GE(reports, 2);
    ux.Repaint();
    EXPECT_EQ(ux.ShownStatus(), "Updating");
    EXPECT_EQ(ux.ProgressPixels(), BarPixels(300, 1000));
    EXPECT_FALSE(progress.GetCancelRequested());
    // The close button's request must travel back from the window through the tracker to the
    // worker's progress object.
    Send(ux, SplashMessage::kLeftButtonUp, 486, 10);
    EXPECT_TRUE(progress.GetCancelRequested());
  }
}

// A worker reports a million times while the main thread repaints every
// millisecond (scripts/tsan.sh runs this under ThreadSanitizer).
TEST_F(RepairUiTest, WorkerReportsWhileTheMainThreadRepaints) {
  Ux ux("en_US");
  ux.SetActive(true);
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    const RepairProgress stages[] = {{0, 1, "discover"}, {0, 1, "update"}};
    RepairProgress report = stages[0];
    for (uint64_t i = 1; i <= 1000000; ++i) {
      report.done = i;
      report.total = 1000000;
      ux.Progress(report);
      // Switches the stage halfway, after report 500000 went out, so repaints also meet a change
      // of status text while reports keep coming.
      if (i == 500000) report.stage = stages[1].stage;
    }
    finished = true;
  });
  while (!finished) {
    ux.Repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  // The loop can end before the last report was painted, so the checks need one more repaint after
  // the worker is done.
  ux.Repaint();
  EXPECT_EQ(ux.ProgressPixels(), 425u);
  EXPECT_TRUE(Filled(ux, 424));
  EXPECT_EQ(ux.ShownStatus(), "Updating");
}

}  // namespace
}  // namespace Kest::Client::RepairUI

/*
 * Drives the splash window on the headless platform and checks what it leaves behind: recorded UI
 * items, captured log lines and the bytes of the current frame. A picture is looked up by name and
 * decoded to four bytes per pixel; Create then records a window and a frame, and later text, moves
 * and frames add further items. The item list is shared by the whole process, so the fixture
 * empties it before a test and the tests count from zero. TakeFrame and SetFrame work as a pair,
 * the first marking a frame as pending and the second clearing the mark. Mouse handlers are kept
 * outside the window object, by window id.
 */
#include "kClient/ux/SplashScreen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/PngCodec.h"
#include "platform/UiRecorder.h"

namespace Kest::Client {
namespace {

using Platform::UiItem;

class SplashTest : public ::testing::Test {
 protected:
  // Items left by an earlier test, including the "destroy" of its window, would otherwise upset
  // the exact counts below.
  void SetUp() override { Platform::ClearRecordedUiItems(); }

  // The recorded items of the splash stand-in, with the given action.
  static std::vector<UiItem> Items(const std::string& action) {
    // Matching items are moved out, which is right only while RecordedUiItems hands out a fresh
    // list: tests ask for the same action twice and expect the items to be there still.
    std::vector<UiItem> out;
    for (UiItem& item : Platform::RecordedUiItems()) {
      if (item.kind == "splash" && item.action == action) out.push_back(std::move(item));
    }
    return out;
  }

  // The whole message and its level must match; a message that merely contains the text does not
  // count.
  static bool Logged(const CapturedLog& log, const std::string& text, int32_t level) {
    for (const CapturedLog::Line& line : log.Lines()) {
      if (line.message == text && line.level == level) return true;
    }
    return false;
  }
};

TEST_F(SplashTest, BuiltInPicturesHaveTheirSizesAndDecode) {
  struct Case {
    const char* name;
    int32_t width;
    int32_t height;
  } cases[] = {{"vsg", 300, 111}, {"kest", 300, 198}, {"repair", 500, 271}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SplashImage* image = FindSplashImage(c.name);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    std::optional<std::vector<uint8_t>> pixels = DecodeImageToPixels(image->png, c.width, c.height);
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->size(), size_t(c.width) * c.height * 4);
    // The corner is transparent and, premultiplied, black; the middle is opaque.
    EXPECT_EQ((*pixels)[3], 0);
    EXPECT_EQ((*pixels)[0], 0);
    // For the 300 by 111 picture this is row 55, column 150: (55 * 300 + 150) * 4 = 66600, so the
    // alpha byte checked below is at 66603.
    size_t middle = (size_t(c.height / 2) * c.width + c.width / 2) * 4;
    EXPECT_EQ((*pixels)[middle + 3], 255);
  }
  // Names are matched with regard to case.
  EXPECT_EQ(FindSplashImage("VSG"), nullptr);
}

TEST_F(SplashTest, CreateDrawsThePictureCentredOnceOnly) {
  SplashScreen splash;
  ASSERT_TRUE(splash.ChooseImage("vsg"));
  splash.Create(true);
  // The second call asks for no taskbar button, so the "true" read below shows that the first
  // call's window was kept unchanged.
  splash.Create(false);
  EXPECT_TRUE(splash.IsCreated());
  std::vector<UiItem> created = Items("create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Get("className"), "SplashScreenClassName");
  EXPECT_EQ(created[0].Get("taskbarButton"), "true");
  std::vector<UiItem> frames = Items("frame");
  ASSERT_EQ(frames.size(), 1u);
  // Gives x = 810; y below is 929 / 2 = 464, as integer division drops the half.
  EXPECT_EQ(frames[0].Get("x"), std::to_string((1920 - 300) / 2));
  EXPECT_EQ(frames[0].Get("y"), std::to_string((1040 - 111) / 2));
  EXPECT_EQ(frames[0].Get("width"), "300");
  EXPECT_EQ(frames[0].Get("height"), "111");
}

TEST_F(SplashTest, WithoutAPictureSizesReadMinusOneAndNoBitmapIsBuilt) {
  CapturedLog log;
  SplashScreen splash;
  EXPECT_FALSE(splash.ChooseImage("nope"));
  EXPECT_TRUE(Logged(log, "Unrecognized splash screen 'nope'.", kLogAlways));
  EXPECT_EQ(splash.ImageWidth(), -1);
  EXPECT_EQ(splash.ImageHeight(), -1);
  // Create goes ahead without a picture: a frame is still recorded, but with zero width and no
  // file.
  splash.Create(false);
  EXPECT_TRUE(splash.TakeFrame().pixels.empty());
  std::vector<UiItem> frames = Items("frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Get("width"), "0");
  EXPECT_EQ(frames[0].Get("file"), "");
}

TEST_F(SplashTest, ShowSplashChoosesByNameAndNothingForAnEmptyName) {
  // An empty name means no splash at all, so not even a window creation is recorded.
  EXPECT_EQ(ShowSplash(""), nullptr);
  EXPECT_TRUE(Platform::RecordedUiItems().empty());
  std::unique_ptr<SplashScreen> splash = ShowSplash("repair");
  ASSERT_NE(splash, nullptr);
  EXPECT_TRUE(splash->IsCreated());
  EXPECT_EQ(splash->ImageWidth(), 500);
  // Destroying the object is what closes the window and records "destroy".
  splash.reset();
  EXPECT_EQ(Items("destroy").size(), 1u);
}

TEST_F(SplashTest, TextAlignmentMovesTheLeftEdge) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("kest");
  constexpr int32_t w = 4 * Platform::kHeadlessCharWidth;
  // Alignment 0 starts the text at x, 1 ends it there and 2 centres it on x. Values outside these,
  // here 7 and -1, behave like 0.
  struct Case {
    int32_t alignment;
    int32_t left;
  } cases[] = {{0, 150}, {1, 150 - w}, {2, 150 - w / 2}, {7, 150}, {-1, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    // The size is passed as -20, yet the rectangle runs from 40 to 60: its magnitude gives the
    // height.
    SplashTextRect rect = splash->DrawText(150, 40, -20, "abcd", 0xFF8000, c.alignment);
    EXPECT_EQ(rect, (SplashTextRect{c.left, 40, c.left + w, 60}));
  }
  SplashTextRect centred = splash->DrawText(150, 0, 12, "odd", 0, kSplashAlignCentre);
  // The product is halved, not the character width, so with an odd width the rounding happens once
  // for the whole text.
  EXPECT_EQ(centred.left, 150 - 3 * Platform::kHeadlessCharWidth / 2);
  // Centred on column 150 of the 300-pixel picture.
  SplashTextRect even = splash->DrawText(150, 0, 12, "abcd", 0, kSplashAlignCentre);
  EXPECT_EQ((even.left + even.right) / 2, 150);
  std::vector<UiItem> texts = Items("text");
  // Five texts from the table and the two centred ones after it; index 2 is the table's centred
  // case.
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[2].Get("text"), "abcd");
  EXPECT_EQ(texts[2].Get("alignment"), "2");
  EXPECT_EQ(texts[2].Get("colour"), std::to_string(0xFF8000));
  // A text frame does not move the window.
  std::vector<UiItem> frames = Items("frame");
  EXPECT_EQ(frames.back().Get("x"), frames.front().Get("x"));
}

TEST_F(SplashTest, UnicodeTextIsMeasuredInUtf16Units) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("kest");
  // One unit for U+00E9, two for U+1F600.
  SplashTextRect rect = splash->DrawText(0, 0, 10, "\xC3\xA9\xF0\x9F\x98\x80", 0, 0);
  // The text is six bytes and two code points but three UTF-16 units, so a width of three
  // characters rules out the other two ways of counting.
  EXPECT_EQ(rect.right, 3 * Platform::kHeadlessCharWidth);
}

TEST_F(SplashTest, InvalidUtf8LeavesThePictureAsItWas) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("kest");
  std::vector<uint8_t> before(splash->TakeFrame().pixels.begin(), splash->TakeFrame().pixels.end());
  // Handing the same pixels back clears the pending mark set by the TakeFrame calls above. Without
  // this, wasPending below would be true whatever DrawText did.
  splash->SetFrame(before);
  size_t framesBefore = Items("frame").size();
  CapturedLog log;
  // The byte 0xFF cannot occur in UTF-8, so conversion fails before anything is drawn and the
  // result is an empty rectangle.
  EXPECT_EQ(splash->DrawText(10, 10, 12, "bad \xFF text", 0, 0), SplashTextRect{});
  EXPECT_TRUE(Logged(log, "Failed to convert utf-8 string to wide string, 'bad \xFF text'.", kLogError));
  SplashScreen::Frame frame = splash->TakeFrame();
  EXPECT_FALSE(frame.wasPending);  // the failed text does not hold up frames
  EXPECT_TRUE(std::equal(before.begin(), before.end(), frame.pixels.begin(), frame.pixels.end()));
  EXPECT_EQ(Items("frame").size(), framesBefore);
  EXPECT_TRUE(Items("text").empty());
}

TEST_F(SplashTest, TextMakesEveryPixelOpaque) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("vsg");
  // The corner starts out transparent, which shows that the opaque alpha found afterwards comes
  // from drawing the text.
  EXPECT_EQ(splash->TakeFrame().pixels[3], 0);
  splash->DrawText(0, 0, 12, "x", 0, 0);
  std::span<uint8_t> pixels = splash->TakeFrame().pixels;
  // Alpha is the fourth byte of a pixel, hence the start at 3 and the step of 4. Pixels far from
  // the single letter are covered too.
  for (size_t i = 3; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], 255) << i;
}

TEST_F(SplashTest, CoordinatesBeyondThirtyTwoBitsFailTheMeasurement) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("vsg");
  CapturedLog log;
  // The three calls leave the 32-bit range at different edges: the right edge passes INT_MAX, the
  // right-aligned left edge falls below INT_MIN, and the bottom passes INT_MAX.
  EXPECT_EQ(splash->DrawText(INT_MAX - 10, 0, 12, "abcd", 0, 0), SplashTextRect{});
  EXPECT_EQ(splash->DrawText(INT_MIN + 10, 0, 12, "abcd", 0, kSplashAlignRight), SplashTextRect{});
  EXPECT_EQ(splash->DrawText(0, INT_MAX, 12, "abcd", 0, 0), SplashTextRect{});
  EXPECT_TRUE(Logged(log, "Failed to get text pixel extent, 'abcd'.", kLogError));
  EXPECT_FALSE(splash->TakeFrame().wasPending);
}

TEST_F(SplashTest, MegabyteTextIsDrawnAndRecorded) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("vsg");
  std::string text(1 << 20, 'm');
  SplashTextRect rect = splash->DrawText(150, 0, 12, text, 0, kSplashAlignCentre);
  // The left edge lies far outside the picture, and the rectangle is not clipped to it. As the
  // character count is even, the centre stays at exactly 150.
  EXPECT_EQ(rect.right - rect.left, (1 << 20) * Platform::kHeadlessCharWidth);
  EXPECT_EQ((rect.left + rect.right) / 2, 150);
  ASSERT_EQ(Items("text").size(), 1u);
  EXPECT_EQ(Items("text")[0].Get("text").size(), text.size());
}

TEST_F(SplashTest, FramesFlagAndMoves) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("vsg");
  // The flag tells whether an earlier frame was still out when this one was taken: false for the
  // first call, true for the second, as no SetFrame came between them.
  SplashScreen::Frame first = splash->TakeFrame();
  EXPECT_FALSE(first.wasPending);
  EXPECT_EQ(first.pixels.size(), 300u * 111u * 4u);
  EXPECT_TRUE(splash->TakeFrame().wasPending);

  splash->MoveTo(5, 7);
  // Client coordinates are offset by the window position: 5 + 10 = 15 and 7 + 20 = 27.
  EXPECT_EQ(splash->ClientToScreen(10, 20).x, 15);
  EXPECT_EQ(splash->ClientToScreen(10, 20).y, 27);
  std::vector<uint8_t> red(300 * 111 * 4);
  // Sets bytes 2 and 3 of a pixel, the latter being alpha; byte 2 is read back below to prove that
  // the new frame is in place.
  for (size_t i = 0; i < red.size(); i += 4) red[i + 2] = red[i + 3] = 255;
  splash->SetFrame(red);
  EXPECT_FALSE(splash->TakeFrame().wasPending);
  std::vector<UiItem> frames = Items("frame");
  EXPECT_EQ(frames.back().Get("x"), "5");
  EXPECT_EQ(frames.back().Get("y"), "7");
  EXPECT_EQ(splash->TakeFrame().pixels[2], 255);

  CapturedLog log;
  size_t framesBefore = Items("frame").size();
  // A frame must hold 300 * 111 * 4 = 133200 bytes; these 16 are turned down and no frame is
  // recorded.
  splash->SetFrame(std::span<const uint8_t>(red.data(), 16));  // short: refused
  EXPECT_EQ(Items("frame").size(), framesBefore);
}

TEST_F(SplashTest, AFrameProducerMayRunBesideText) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("vsg");
  // The producer replaces frames while this thread draws text on the same splash, so both paths
  // must tolerate each other. The count at the end shows that no text is lost.
  std::thread producer([&splash] {
    std::vector<uint8_t> frame(300 * 111 * 4, 0x40);
    for (int i = 0; i < 100; ++i) {
      splash->TakeFrame();
      splash->SetFrame(frame);
    }
  });
  for (int i = 0; i < 100; ++i) splash->DrawText(10, 10, 12, "progress", 0xFFFFFF, 0);
  // The thread uses the splash by reference, so it must end before the splash is destroyed, and
  // before the items are counted.
  producer.join();
  EXPECT_EQ(Items("text").size(), 100u);
}

TEST_F(SplashTest, ATruncatedPictureTakesTheDecodeFailurePath) {
  const SplashImage* real = FindSplashImage("repair");
  // Half of the data keeps the PNG header but lacks the later pixel rows, so the failure comes
  // while decoding. The declared size stays that of the real picture.
  SplashImage cut{"cut", real->width, real->height, real->png.first(real->png.size() / 2)};
  CapturedLog log;
  EXPECT_FALSE(DecodeImageToPixels(cut.png, cut.width, cut.height));
  EXPECT_TRUE(Logged(log, "Could not unlock bitmap bits.", kLogAlways));
  // Asking for more pixels than the picture has fails the same way.
  EXPECT_FALSE(DecodeImageToPixels(real->png, real->width + 1, real->height));

  SplashScreen splash;
  // The splash is given a pointer to the local picture; declared after it, the splash is destroyed
  // first.
  splash.SetImage(&cut);
  splash.Create(false);
  std::span<uint8_t> pixels = splash.TakeFrame().pixels;
  // A failed decode still leaves a buffer of the declared size, 542000 bytes, all zero and
  // therefore fully transparent.
  ASSERT_EQ(pixels.size(), 500u * 271u * 4u);
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(SplashTest, MouseHandlersServeTheirWindowOnly) {
  std::unique_ptr<SplashScreen> splash = ShowSplash("vsg");
  uint32_t id = splash->Window()->Id();
  int32_t seenX = 0;
  int32_t seenY = 0;
  // A handler's result decides what the window procedure returns: true gives 0, for handled, and
  // false gives 1, as does a message without a handler.
  SetSplashMouseHandler(SplashMouseEvent::kButtonDown, id, [&](int32_t x, int32_t y) {
    seenX = x;
    seenY = y;
    return true;
  });
  SetSplashMouseHandler(SplashMouseEvent::kMove, id, [](int32_t, int32_t) { return false; });
  EXPECT_EQ(SplashWindowProc(id, SplashMessage::kLeftButtonDown, -3, 12), 0);
  EXPECT_EQ(seenX, -3);
  EXPECT_EQ(seenY, 12);
  // Pressing the button captures the mouse for this window; after the button is released the
  // capture reads 0.
  EXPECT_EQ(SplashMouseCapture(), id);
  EXPECT_EQ(SplashWindowProc(id, SplashMessage::kMouseMove, 1, 1), 1);
  EXPECT_EQ(SplashWindowProc(id, SplashMessage::kLeftButtonUp, 1, 1), 1);
  EXPECT_EQ(SplashMouseCapture(), 0u);
  EXPECT_EQ(SplashWindowProc(id + 1000, SplashMessage::kLeftButtonDown, 0, 0), 1);
  EXPECT_EQ(SplashWindowProc(id, SplashMessage::kOther, 0, 0), 1);
  // A null handler removes the entry. The button handler refers to locals of this test, so it must
  // not stay registered after the test ends.
  SetSplashMouseHandler(SplashMouseEvent::kButtonDown, id, nullptr);
  SetSplashMouseHandler(SplashMouseEvent::kMove, id, nullptr);
  EXPECT_EQ(SplashWindowProc(id, SplashMessage::kLeftButtonDown, 0, 0), 1);
}

TEST_F(SplashTest, ARecordKindNamesRecordsAndFramesMinimizeAndCursorAreRecorded) {
  TestSupport::TempDir dir;
  ::setenv("KEST_UI_RECORD", dir.path().c_str(), 1);
  auto splash = std::make_unique<SplashScreen>();
  splash->ChooseImage("repair");
  splash->SetRecordKind("repair-window");
  // The record kind has to be set before this call, or "create" and the first frame would be
  // recorded as "splash". The environment variable is still set here, so the frame is given a
  // file.
  splash->Create(false);
  ::unsetenv("KEST_UI_RECORD");
  Platform::HeadlessWindow& window = *splash->Window();
  window.Minimize();
  window.SetCursor(Platform::HeadlessCursor::kArrow);  // shown already: nothing
  window.SetCursor(Platform::HeadlessCursor::kHand);
  // Setting the cursor already shown records nothing, so the two hand calls yield one item.
  window.SetCursor(Platform::HeadlessCursor::kHand);
  window.SetCursor(Platform::HeadlessCursor::kArrow);
  splash.reset();
  std::vector<std::string> actions;
  std::string file;
  for (const UiItem& item : Platform::RecordedUiItems()) {
    ASSERT_EQ(item.kind, "repair-window");
    actions.push_back(item.action + (item.Has("cursor") ? " " + item.Get("cursor") : ""));
    if (item.action == "frame") file = item.Get("file");
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "frame", "minimize", "cursor hand",
                                               "cursor arrow", "destroy"}));
  const std::string stem = dir.path() + "/repair-window-" + std::to_string(::getpid()) + "-";
  // A match at position 0 means that the file name starts with the folder, the record kind and the
  // process id.
  EXPECT_EQ(file.rfind(stem, 0), 0u) << file;
  EXPECT_TRUE(Items("frame").empty());
}

// With KEST_UI_RECORD set, items go to ui.jsonl and frames to PNG files that
// another PNG reader (python3-png) reads back as the picture.
TEST_F(SplashTest, RecordFolderHoldsJsonLinesAndReadableFrames) {
  TestSupport::TempDir dir;
  ::setenv("KEST_UI_RECORD", dir.path().c_str(), 1);
  {
    // The inner block destroys the splash while the record folder is still set, so "destroy"
    // reaches ui.jsonl, where the script expects it as the fifth action.
    std::unique_ptr<SplashScreen> splash = ShowSplash("repair");
    // The quotes, line break, control character and non-ASCII sign would break the
    // one-object-per-line format if they were not escaped properly.
    splash->DrawText(250, 200, 16, "Repairing \"game\"\n\x01 \xE2\x9C\x93", 0xFFFFFF, 2);
  }
  ::unsetenv("KEST_UI_RECORD");
  std::vector<UiItem> frames = Items("frame");
  ASSERT_EQ(frames.size(), 2u);
  std::string first = frames[0].Get("file");
  ASSERT_FALSE(first.empty());

  Platform::PngImage source;
  ASSERT_TRUE(Platform::DecodePng(FindSplashImage("repair")->png, source));
  std::string pixel;
  // Row 135, column 250: byte 271000. The pixel there is opaque, so premultiplied and plain colour
  // are the same and can be compared directly.
  size_t middle = (size_t{135} * 500 + 250) * 4;
  for (int i = 0; i < 4; ++i) pixel += std::to_string(source.rgba[middle + i]) + (i < 3 ? "," : "");
  std::string script = dir.Write("check.py",
      "import json, png, sys\n"
      "kinds = [json.loads(l)['action'] for l in open(sys.argv[1] + '/ui.jsonl')]\n"
      "assert kinds == ['create', 'frame', 'text', 'frame', 'destroy'], kinds\n"
      "w, h, rows, info = png.Reader(filename=sys.argv[2]).asRGBA8()\n"
      "rows = [bytes(r) for r in rows]\n"
      "assert (w, h) == (500, 271), (w, h)\n"
      "p = rows[135][250 * 4:250 * 4 + 4]\n"
      "assert ','.join(map(str, p)) == sys.argv[3], (list(p), sys.argv[3])\n"
      "assert rows[0][3] == 0\n");
  // The shell splits the command at spaces; the pixel's four values are joined by commas so that
  // they arrive as one argument.
  std::string command = "/usr/bin/python3 " + script + " " + dir.path() + " " + first + " " + pixel;
  // A failed assert makes Python exit with a non-zero status, which shows up here.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace Kest::Client

/*
 * Drives scripted user input through a real file: each line is a JSON object whose kind says who
 * may take it. Tests append lines and then either take them by kind with TakeUiInput or let
 * PumpWindowMessages pass them to a handler. Lines that cannot be used go to the refusal handler,
 * which the fixture collects. Reading position and handlers outlast a single call, so the fixture
 * resets the input before and after each test.
 */
#include "platform/UiInput.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/WindowHelpers.h"

namespace Kest::Platform {
namespace {

// An input file named by KEST_UI_INPUT while the test runs; the refused
// lines are collected.
class UiInputTest : public ::testing::Test {
 protected:
  // The variable is set before ResetUiInput, so the reset input starts on this test's new, empty
  // file.
  void SetUp() override {
    // A writable array, because mkstemp puts the chosen name over the X characters.
    char name[] = "/tmp/kest-ui-input-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    ::setenv("KEST_UI_INPUT", path_.c_str(), 1);
    ResetUiInput();
    SetUiInputRefusalHandler([this](std::string_view line, std::string_view reason) {
      refused_.push_back(std::string(reason) + ": " + std::string(line));
    });
  }
  // The refusal handler holds this fixture's address and has to go before the fixture does.
  void TearDown() override {
    SetUiInputRefusalHandler(nullptr);
    ::unsetenv("KEST_UI_INPUT");
    ResetUiInput();
    ::unlink(path_.c_str());
  }
  // The stream is a temporary that flushes and closes at the end of the statement, so the next
  // read sees all the bytes. They are added as given, without a newline, which lets a test leave a
  // line half written.
  void Append(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
  }

  std::string path_;
  std::vector<std::string> refused_;
};

// Eight of the lines are bad and give eight refusals in file order; the blank line is skipped
// without one. The two good repair-window lines come out in order around them.
TEST_F(UiInputTest, EachKindTakesItsOwnLinesInOrderAndBadLinesAreRefused) {
  // Just over 70000 bytes, which is too long, while the line of 60000 brackets passes the length
  // check and is refused as bad JSON. That deep nesting must not exhaust the stack.
  const std::string longLine = "{\"kind\":\"repair-window\",\"x\":\"" + std::string(70000, 'x') + "\"}";
  Append(
      "{\"kind\":\"message-box\",\"button\":2}\n"
      "{\"kind\":\"repair-window\",\"action\":\"down\",\"x\":100,\"y\":-10}\r\n"
      "\n"
      "not json\n"
      "[\"kind\",\"repair-window\"]\n"
      "{\"kind\":\"repair-window\",\"at\":{\"x\":1}}\n"
      "{\"action\":\"up\"}\n"
      "{\"kind\":7}\n"
      "{\"kind\":\"repair-window\"} junk\n" +
      longLine + "\n" + std::string(60000, '[') + "\n" +
      "{\"kind\":\"repair-window\",\"action\":\"up\",\"x\":1.5,\"big\":18446744073709551615,"
      "\"on\":true,\"none\":null,\"note\":\"\\u00e9\"}\n");
  std::optional<UiItem> down = TakeUiInput("repair-window");
  ASSERT_TRUE(down.has_value());
  // The CR before the newline is not part of the line, and members keep their order and their
  // numbers as written.
  EXPECT_EQ(down->ToJson(), R"({"kind":"repair-window","action":"down","x":100,"y":-10})");
  std::optional<UiItem> up = TakeUiInput("repair-window");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->ToJson(),
            "{\"kind\":\"repair-window\",\"action\":\"up\",\"x\":1.5,\"big\":18446744073709551615,"
            "\"on\":true,\"none\":null,\"note\":\"\xC3\xA9\"}");
  EXPECT_FALSE(TakeUiInput("repair-window").has_value());
  // The other kind's line stayed.
  std::optional<UiItem> box = TakeUiInput("message-box");
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->Get("button"), "2");
  EXPECT_TRUE(box->action.empty());
  EXPECT_FALSE(TakeUiInput("message-box").has_value());

  const std::vector<std::string> reasons = {"not JSON",
                                            "not a JSON object",
                                            "member \"at\" is not a text, number or literal",
                                            "no \"kind\"",
                                            "\"kind\" is not a text",
                                            "not JSON",
                                            "line too long",
                                            "not JSON"};
  ASSERT_EQ(refused_.size(), reasons.size());
  for (size_t i = 0; i < reasons.size(); ++i) {
    // Comparing one character more than the reason, the colon, proves that the reason ends there.
    EXPECT_EQ(refused_[i].substr(0, reasons[i].size() + 1), reasons[i] + ":") << refused_[i];
    // The 2 is for the colon and space, so at most 200 bytes of the refused line are reported,
    // even of the 70000.
    EXPECT_LE(refused_[i].size(), reasons[i].size() + 2 + 200);
  }
}

// A line counts only once its newline is there. The unfinished rest is neither given out nor
// refused, and is read again when more bytes arrive.
TEST_F(UiInputTest, AGrowingFileGivesOnlyCompleteLines) {
  Append("{\"kind\":\"repair-window\",\"action\":\"do");
  EXPECT_FALSE(TakeUiInput("repair-window").has_value());
  Append("wn\"}\n{\"kind\":\"repair-window\",");
  std::optional<UiItem> first = TakeUiInput("repair-window");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->action, "down");
  EXPECT_FALSE(TakeUiInput("repair-window").has_value());
  Append("\"action\":\"up\"}\n");
  std::optional<UiItem> second = TakeUiInput("repair-window");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->action, "up");
  EXPECT_TRUE(refused_.empty());

  // Without the variable there is no input.
  Append("{\"kind\":\"repair-window\",\"action\":\"move\"}\n");
  ::unsetenv("KEST_UI_INPUT");
  EXPECT_FALSE(TakeUiInput("repair-window").has_value());
}

// A quit line makes the pump return false at once and does not reach the handler. The up line
// behind it waits for the next call.
TEST_F(UiInputTest, ThePumpHandsLinesToTheirKindsHandlerUntilQuit) {
  Append(
      "{\"kind\":\"repair-window\",\"action\":\"down\",\"x\":100,\"y\":10}\n"
      "{\"kind\":\"message-box\",\"button\":1}\n"
      "{\"kind\":\"repair-window\",\"action\":\"move\",\"x\":150,\"y\":25}\n"
      "{\"kind\":\"repair-window\",\"action\":\"quit\"}\n"
      "{\"kind\":\"repair-window\",\"action\":\"up\",\"x\":150,\"y\":25}\n");
  std::vector<std::string> seen;
  SetWindowInputHandler("repair-window", [&seen](const UiItem& line) {
    seen.push_back(line.action + " " + line.Get("x") + "," + line.Get("y"));
  });
  EXPECT_FALSE(PumpWindowMessages());
  EXPECT_EQ(seen, (std::vector<std::string>{"down 100,10", "move 150,25"}));
  EXPECT_TRUE(PumpWindowMessages());
  EXPECT_EQ(seen.back(), "up 150,25");
  // With nothing left to hand out the pump still returns true; only quit gives false.
  EXPECT_TRUE(PumpWindowMessages());
  EXPECT_EQ(seen.size(), 3u);
  SetWindowInputHandler("repair-window", nullptr);
  // Without a handler for its kind even a quit line is left alone, so the pump returns true.
  Append("{\"kind\":\"repair-window\",\"action\":\"quit\"}\n");
  EXPECT_TRUE(PumpWindowMessages());  // no handler: the line waits
  // The message box's line was left for its stand-in.
  std::optional<UiItem> box = TakeUiInput("message-box");
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->Get("button"), "1");
}

}  // namespace
}  // namespace Kest::Platform

#include "remoting/server/MessageDispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "remoting/binding/JsonReader.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/Wamp.h"
#include "remoting/server/tests/DispatchFixture.h"

namespace Kest {
namespace {

using Testing::RecordingTransport;

class MessageDispatchTest : public ::testing::Test {
 protected:
  MessageDispatchTest() {
    server_.SetAdmitWithoutSettings(true);
    server_.AddNativeFunction("Echo", [](BindingProperty value) { return value; })
        .AddArgument("value");
    server_.AddNativeFunction("Add", [](int64_t a, int64_t b) { return a + b; })
        .AddArgument("a")
        .AddArgument("b");
    server_.AddNativeFunction("Fail", [] { return MakeBindingError("it broke"); });
    server_.AddNativeFunction("Pair", [](std::string b, std::string a) { return b + a; })
        .AddArgument("b")
        .AddArgument("a");
    server_.AddNativeFunction("Maybe", [](std::optional<std::string> text) {
             return text.value_or("none");
           })
        .AddArgument("text");
  }

  RemotingServer server_;
  RecordingTransport transport_{server_};
};

// How often what stands in text, not overlapping.
size_t Occurrences(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// The most heap bytes held past a base, noted at chosen moments.
struct MostHeld {
  // From now on.
  void Restart() {
    base = Testing::AllocatedBytes();
    most = 0;
  }
  void Note() {
    const size_t now = Testing::AllocatedBytes();
    most = std::max(most, now > base ? now - base : 0);
  }
  size_t base = 0;
  size_t most = 0;
};

std::string Error(int code, const std::string& message, const std::string& data,
                  const std::string& id) {
  return std::string(R"({"error":{"code":)")
      .append(std::to_string(code))
      .append(R"(,"data":")" + data + R"(","message":")" + message + R"("},"id":)" + id +
              R"(,"jsonrpc":"2.0"})");
}

// The batch of calls, written in format (a body of that format).
std::string BatchText(const BindingProperty& batch, int32_t format) {
  if (format == kMessageFormatYaml) return WriteYaml(batch, nullptr, "\n", true);
  if (format == kMessageFormatMsgPack) {
    const std::vector<uint8_t> packed = WriteMessagePack(batch, nullptr, true);
    return {packed.begin(), packed.end()};
  }
  return WriteJson(batch, nullptr, nullptr);
}

// A batch of calls of method, ids 0 up; none for notifications.
BindingProperty CallsOf(const char* method, size_t count, bool notifications = false) {
  BindingProperty batch;
  batch.MakeCollection();
  for (size_t i = 0; i < count; ++i) {
    BindingProperty& call = batch.Append();
    call["jsonrpc"] = "2.0";
    call["method"] = method;
    if (!notifications) call["id"] = static_cast<int64_t>(i);
  }
  return batch;
}

TEST_F(MessageDispatchTest, JsonRpcAnswersAndErrorObjects) {
  struct Case {
    const char* name;
    const char* message;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"single call", R"({"jsonrpc":"2.0","method":"Echo","params":{"value":5},"id":1})", true,
       R"({"id":1,"jsonrpc":"2.0","result":5})"},
      {"positional params", R"({"jsonrpc":"2.0","method":"Add","params":[2,3],"id":"x"})", true,
       R"({"id":"x","jsonrpc":"2.0","result":5})"},
      {"leading spaces are JSON", R"(   {"jsonrpc":"2.0","method":"Add","params":[1,1],"id":2})",
       true, R"({"id":2,"jsonrpc":"2.0","result":2})"},
      {"empty object", "{}", false, Error(-32600, "Invalid Request", "Invalid 'jsonrpc' property", "null")},
      {"wrong version", R"({"jsonrpc":"1.0","method":"Echo","id":1})", false,
       Error(-32600, "Invalid Request", "Invalid JSON-RPC version", "null")},
      {"numeric version", R"({"jsonrpc":2,"method":"Echo","id":1})", false,
       Error(-32600, "Invalid Request", "Invalid 'jsonrpc' property", "null")},
      {"numeric method", R"({"jsonrpc":"2.0","method":5,"id":1})", false,
       Error(-32600, "Invalid Request", "Invalid 'method' property", "null")},
      {"bool id", R"({"jsonrpc":"2.0","method":"Echo","id":true})", false,
       Error(-32600, "Invalid Request", "Invalid 'id' property", "null")},
      {"id escaped into a lone surrogate", R"({"jsonrpc":"2.0","method":"Echo","id":"\udcff"})",
       false, Error(-32600, "Invalid Request", "Invalid 'id' property", "null")},
      {"id with a raw byte that is not UTF-8",
       "[{\"jsonrpc\":\"2.0\",\"method\":\"Echo\",\"params\":[1],\"id\":1},"
       "{\"jsonrpc\":\"2.0\",\"method\":\"Echo\",\"params\":[2],\"id\":\"a\xff\"}]",
       false, Error(-32700, "Parse error", "A text of the message is not UTF-8", "null")},
      {"method with a raw byte that is not UTF-8",
       "{\"jsonrpc\":\"2.0\",\"method\":\"Ech\xffo\",\"params\":[1],\"id\":1}", false,
       Error(-32700, "Parse error", "A text of the message is not UTF-8", "null")},
      {"batch method with a raw byte that is not UTF-8",
       "[{\"jsonrpc\":\"2.0\",\"method\":\"Echo\",\"params\":[1],\"id\":1},"
       "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\",\"id\":2}]",
       false, Error(-32700, "Parse error", "A text of the message is not UTF-8", "null")},
      {"method escaped into a lone surrogate",
       R"({"jsonrpc":"2.0","method":"E\udcff","id":4})", false,
       Error(-32601, "Method not found", "Unknown function: E%ED%B3%BF", "4")},
      {"unknown method", R"({"jsonrpc":"2.0","method":"Nope","id":4})", false,
       Error(-32601, "Method not found", "Unknown function: Nope", "4")},
      {"text params", R"({"jsonrpc":"2.0","method":"Echo","params":"x","id":4})", false,
       Error(-32600, "Invalid Request", "Invalid 'params' property", "null")},
      {"unknown named argument", R"({"jsonrpc":"2.0","method":"Add","params":{"c":1},"id":5})",
       false, Error(-32602, "Invalid params", "Unknown argument 'c' for 'Add'.", "5")},
      {"required in name order", R"({"jsonrpc":"2.0","method":"Pair","params":{},"id":5})", false,
       Error(-32602, "Invalid params", "Argument 'a' for 'Pair' is required.", "5")},
      {"null member leaves it unset",
       R"({"jsonrpc":"2.0","method":"Pair","params":{"a":"x","b":null},"id":5})", false,
       Error(-32602, "Invalid params", "Argument 'b' for 'Pair' is required.", "5")},
      {"too many positional", R"({"jsonrpc":"2.0","method":"Add","params":[1,2,3],"id":6})", false,
       Error(-32602, "Invalid params", "Too many parameters specified for 'Add'.", "6")},
      {"null positional", R"({"jsonrpc":"2.0","method":"Add","params":[1,null],"id":6})", false,
       Error(-32602, "Invalid params", "Argument 'b' for 'Add' is required.", "6")},
      {"optional argument", R"({"jsonrpc":"2.0","method":"Maybe","id":7})", true,
       R"({"id":7,"jsonrpc":"2.0","result":"none"})"},
      {"failing call", R"({"jsonrpc":"2.0","method":"Fail","id":8})", false,
       Error(-32603, "Internal error", "it broke", "8")},
      {"failing notification", R"({"jsonrpc":"2.0","method":"Fail"})", false,
       Error(-32603, "Internal error", "it broke", "null")},
      {"notification", R"({"jsonrpc":"2.0","method":"Echo","params":[1]})", true, ""},
      {"empty batch", "[]", false, Error(-32600, "Invalid Request", "RPC batch can't be empty", "null")},
      {"batch answers in order",
       R"([{"jsonrpc":"2.0","method":"Echo","params":[1],"id":1},)"
       R"({"jsonrpc":"2.0","method":"Echo","params":[9]},)"
       R"({"jsonrpc":"2.0","method":"Echo","params":[2],"id":2}])",
       true, R"([{"id":1,"jsonrpc":"2.0","result":1},{"id":2,"jsonrpc":"2.0","result":2}])"},
      {"failing call does not stop the batch",
       R"([{"jsonrpc":"2.0","method":"Fail","id":1},)"
       R"({"jsonrpc":"2.0","method":"Echo","params":[2],"id":2}])",
       true,
       std::string("[")
           .append(Error(-32603, "Internal error", "it broke", "1"))
           .append(R"(,{"id":2,"jsonrpc":"2.0","result":2}])")},
      {"batch of notifications", R"([{"jsonrpc":"2.0","method":"Echo","params":[1]}])", true, ""},
      {"batch element not an object", R"([{"jsonrpc":"2.0","method":"Echo","params":[1]},3])", true,
       std::string("[")
           .append(Error(-32600, "Invalid Request", "Invalid 'jsonrpc' property", "null"))
           .append("]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RecordingTransport::Answer> answer = transport_.Send(c.message);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, kJsonRpcResponseMessage);
    EXPECT_EQ(answer->format, kMessageFormatJson);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.json);
  }
}

TEST_F(MessageDispatchTest, UndecodableBodyIsAnsweredWithTheDecoderText) {
  std::string bomb = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'k'; ++level) {
    bomb += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(level - 1);
    bomb += "]\n";
  }
  const struct {
    const char* name;
    std::string message;
    std::string error = "";
  } cases[] = {
      {"cut JSON", "{\"jsonrpc\":"},
      {"MessagePack array of four billion", std::string("\xdd\xff\xff\xff\xff\xc1", 6)},
      {"YAML alias bomb", bomb},
      // A message is read whole: bytes after a NUL are not ignored.
      {"WAMP call and a NUL", std::string("[2,\"c1\",\"Help\"]\0[8]", 20),
       "The document root must not be followed by other values. at offset 15."},
      {"JSON-RPC call and a NUL",
       std::string("{\"jsonrpc\":\"2.0\",\"method\":\"Echo\",\"id\":1}\0{", 43),
       "The document root must not be followed by other values. at offset 40."},
      {"NUL first: not JSON", std::string("\0[2,\"c1\",\"Help\"]", 17), "Expected identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = transport_.Send(c.message, 1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, kPlainResultMessage);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json.rfind("{\"error\":\"", 0), 0u) << answer->json;
    EXPECT_NE(answer->json.find(c.error), std::string::npos) << answer->json;
  }
}

TEST_F(MessageDispatchTest, YamlAndMessagePackAreAnsweredInTheirFormat) {
  auto yaml = transport_.Send("---\njsonrpc: \"2.0\"\nmethod: Add\nparams: [1, 2]\nid: 3\n");
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(yaml->format, kMessageFormatYaml);
  EXPECT_EQ(yaml->json, R"({"id":3,"jsonrpc":"2.0","result":3})");

  BindingProperty call;
  call["jsonrpc"] = "2.0";
  call["method"] = "Add";
  call["params"].Append() = int64_t{4};
  call["params"].Append() = int64_t{5};
  call["id"] = int64_t{1};
  const std::vector<uint8_t> packed = WriteMessagePack(call, nullptr, true);
  auto msgpack = transport_.Send(
      std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
  ASSERT_TRUE(msgpack.has_value());
  EXPECT_EQ(msgpack->format, kMessageFormatMsgPack);
  EXPECT_EQ(msgpack->json, R"({"id":1,"jsonrpc":"2.0","result":9})");
}

TEST_F(MessageDispatchTest, LargestBatchAnswersEveryCallALargerOneNone) {
  auto batchOf = [](size_t calls) {
    std::string batch = "[";
    for (size_t i = 0; i < calls; ++i) {
      if (i > 0) batch += ",";
      batch += R"({"jsonrpc":"2.0","method":"Add","params":[)" + std::to_string(i) +
               ",1],\"id\":" + std::to_string(i) + "}";
    }
    return batch + "]";
  };
  const auto answer = transport_.Send(batchOf(kMaxRpcBatchCalls));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  const BindingResult read = ParseJson(answer->json);
  ASSERT_TRUE(read.Succeeded()) << read.GetErrorMessage();
  const std::span<const BindingProperty> items = read.value.Elements();
  ASSERT_EQ(items.size(), kMaxRpcBatchCalls);
  for (uint64_t i = 0; i < kMaxRpcBatchCalls; ++i) {
    const BindingProperty& item = items[i];
    ASSERT_EQ(item.GetMember("id").AsUInt64(~0ull), i) << "item " << i;
    ASSERT_EQ(item.GetMember("result").AsUInt64(~0ull), i + 1) << "item " << i;
  }

  const auto refused = transport_.Send(batchOf(kMaxRpcBatchCalls + 1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json,
            R"({"error":{"code":-32600,"data":"RPC batch is too large: a batch holds at most )"
            R"(1,000 calls","message":"Invalid Request"},)"
            R"("id":null,"jsonrpc":"2.0"})");
}

// Every call of a batch runs, but the batch keeps no more answer than the
// bound: a result that does not fit is replaced by an error item at once.
TEST_F(MessageDispatchTest, BatchPastTheAnswerBoundRunsEveryCallAndHoldsTheBound) {
  // The first result fills the bound but for 2 MiB, so that those after it
  // do not fit; kept, they would make the batch hold 3 bounds by the last.
  constexpr size_t kFirst = kMaxAnswerBytes - (size_t{2} << 20);
  constexpr size_t kPiece = kMaxAnswerBytes / 4;
  constexpr size_t kCalls = 8;
  size_t calls = 0;
  MostHeld held;
  server_.AddNativeFunction("Big", [&] {
    held.Note();
    return std::string(calls++ == 0 ? kFirst : kPiece, 'x');
  });
  BindingProperty batch;
  batch.MakeCollection();
  for (size_t i = 0; i < kCalls; ++i) {
    BindingProperty& call = batch.Append();
    call["jsonrpc"] = "2.0";
    call["method"] = "Big";
    call["id"] = static_cast<int64_t>(i);
  }
  held.Restart();
  const auto answer = transport_.Send(WriteJson(batch, nullptr, nullptr));
  EXPECT_EQ(calls, kCalls);
  EXPECT_LT(held.most, 2 * kMaxAnswerBytes);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_TRUE(answer->writable);
  // The first item whole, then error items (reading the answer back would
  // take long).
  EXPECT_LE(answer->made.size(), kMaxAnswerBytes);
  const size_t first = answer->made.find(std::string(kFirst, 'x'));
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(answer->made.find("\"result\""), answer->made.rfind("\"result\"", first));
  EXPECT_EQ(Occurrences(answer->made, "\"result\""), 1u);
  EXPECT_EQ(Occurrences(answer->made, kBatchItemTooLargeMessage), kCalls - 1);
  EXPECT_EQ(Occurrences(answer->made, "-32603"), kCalls - 1);
}

// Error items count against the bound as they are kept, whatever made
// them: after seven calls that become error items, a result that fills the
// bound but for 512 bytes no longer fits, and the answer stays within it.
TEST_F(MessageDispatchTest, BatchErrorItemsCountAgainstTheBound) {
  constexpr size_t kLast = kMaxAnswerBytes - 512;
  constexpr size_t kBefore = 7;
  server_.AddNativeFunction("Last", [] { return std::string(kLast, 'x'); });
  server_.AddNativeFunction("Raw", [] { return std::string(64, '\xFF'); });
  struct Row {
    const char* name;
    const char* before;  // the method of the first seven calls
    int32_t format;
    const char* each;    // stands once in each of their items
    size_t tooLarge;     // items replaced for room, the last call's included
  };
  const Row rows[] = {
      {"replaced for room", "Last", kMessageFormatMsgPack, "Internal error", kBefore + 1},
      {"results YAML cannot write", "Raw", kMessageFormatYaml,
       "A text that is not UTF-8 cannot be written as YAML", 1},
      {"calls refused before they run", "Nope", kMessageFormatMsgPack, "Unknown function: Nope",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BindingProperty batch = CallsOf(row.before, kBefore + 1);
    batch[kBefore]["method"] = "Last";
    const auto answer = transport_.Send(BatchText(batch, row.format));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->writable);
    EXPECT_LE(answer->made.size(), kMaxAnswerBytes);
    EXPECT_GE(Occurrences(answer->made, row.each), kBefore);
    EXPECT_EQ(Occurrences(answer->made, kBatchItemTooLargeMessage), row.tooLarge);
    EXPECT_EQ(answer->made.find(std::string(1024, 'x')), std::string::npos);
  }
}

// Batches running together share the host's pool: a batch takes the room
// of its frame and of an error item for each call before the first runs,
// an item that fits in its own batch but not in what the pool has left is
// replaced, and what a batch took is given back once it is answered.
TEST_F(MessageDispatchTest, BatchItemsPastWhatTheHostPoolHasLeftAreReplaced) {
  constexpr size_t kPiece = size_t{600} << 10;
  BatchAnswerPool& pool = server_.BatchAnswers();
  // What the pool holds as each call runs.
  std::vector<size_t> poolHeld;
  server_.AddNativeFunction("Piece", [&] {
    poolHeld.push_back(pool.Held());
    return std::string(kPiece, 'p');
  });
  const std::string batch =
      R"([{"jsonrpc":"2.0","method":"Piece","id":0},{"jsonrpc":"2.0","method":"Piece","id":1},)"
      R"({"jsonrpc":"2.0","method":"Piece","id":2}])";
  const std::string item =
      R"({"id":0,"jsonrpc":"2.0","result":")" + std::string(kPiece, 'p') + "\"}";
  auto kept = [&](const std::string& json) {
    std::vector<bool> kept;
    for (int i = 0; i < 3; ++i) {
      std::string one = item;
      one[6] = static_cast<char>('0' + i);
      kept.push_back(json.find(one) != std::string::npos);
    }
    return kept;
  };
  // Other batches hold all of the pool but room for one item (and for the
  // batch's first small buffer beside the one it grows into, and the part
  // kept for batches to start).
  const size_t others = kHostBatchAnswerBytes - kBatchStartReserve - kPiece - 2048;
  ASSERT_TRUE(pool.Take(others));
  const auto squeezed = transport_.Send(batch);
  ASSERT_TRUE(squeezed.has_value());
  EXPECT_EQ(kept(squeezed->json), (std::vector<bool>{true, false, false}));
  EXPECT_NE(squeezed->json.find(Error(-32603, "Internal error", std::string(kBatchItemPoolMessage), "2")),
            std::string::npos);
  EXPECT_EQ(pool.Held(), others);
  pool.Give(others);
  poolHeld.clear();
  const auto whole = transport_.Send(batch);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(kept(whole->json), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(pool.Held(), 0u);
  // Each error item holds at least its message.
  const BatchAnswerText text(kMessageFormatJson, false, &server_, 3);
  ASSERT_EQ(poolHeld.size(), 3u);
  EXPECT_GE(poolHeld[0], text.FrameBytes() + 3 * kBatchItemTooLargeMessage.size());
}

// A batch's answer is joined from the bytes of its items as each call
// returned; in every format it is the text that writing the whole answer
// makes.
TEST_F(MessageDispatchTest, BatchAnswerJoinedFromItsItemsIsTheWholeAnswersText) {
  const BindingResult calls = ParseJson(
      R"([{"jsonrpc":"2.0","method":"Add","params":[1,2],"id":1},)"
      R"({"jsonrpc":"2.0","method":"Echo","params":[{"a":[1,{"b":"c d"}],"e":{},"f":[]}],"id":"two"},)"
      R"({"jsonrpc":"2.0","method":"Fail","id":3},)"
      R"({"jsonrpc":"2.0","method":"Nope","id":4},)"
      R"({"jsonrpc":"2.0","method":"Add","params":[5,6]},)"
      R"({"jsonrpc":"2.0","method":"Add","params":["x"],"id":5},)"
      R"({"jsonrpc":"2.0","method":"Echo","params":["two\nlines"],"id":6}])");
  ASSERT_TRUE(calls.Succeeded());
  struct Row {
    const char* name;
    int32_t format;
  };
  for (const Row& row : {Row{"JSON", kMessageFormatJson}, Row{"YAML", kMessageFormatYaml},
                         Row{"MessagePack", kMessageFormatMsgPack}}) {
    SCOPED_TRACE(row.name);
    const std::string message = BatchText(calls.value, row.format);
    const auto plain = transport_.Send(message);
    ASSERT_TRUE(plain.has_value());
    ASSERT_FALSE(plain->made.empty());
    ASSERT_TRUE(plain->writable) << plain->made;
    const BindingResult value = ParseJson(plain->json);
    ASSERT_EQ(value.value.Size(), 6u) << plain->json;
    EXPECT_EQ(value.value.GetElement(1).GetMember("result").GetMember("a").GetElement(1)
                  .GetMember("b").AsString(), "c d");
    for (bool console : {false, true}) {
      SCOPED_TRACE(console ? "console" : "plain");
      const auto answer = transport_.Send(message, 0, console);
      ASSERT_TRUE(answer.has_value());
      RemotingResult whole(value.value);
      const WrittenResult expected = WriteResult(whole, row.format, console, &server_);
      EXPECT_EQ(answer->made, expected.text + std::string(expected.binary.begin(),
                                                          expected.binary.end()));
    }
  }
}

// Batches of 16 calls and more (a longer MessagePack header), some calls
// notifications: the joined answer is what writing the whole answer makes,
// and no larger than the frame and its items' costs, separators included.
TEST_F(MessageDispatchTest, BatchOfManyCallsIsTheWholeAnswersTextWithinItsCosts) {
  struct Row {
    const char* name;
    size_t calls;
    size_t answered;
  };
  const Row rows[] = {{"20 of 20 answered", 20, 20}, {"10 of 20 answered", 20, 10}};
  for (const Row& row : rows) {
    BindingProperty batch;
    batch.MakeCollection();
    for (size_t i = 0; i < row.calls; ++i) {
      BindingProperty& call = batch.Append();
      call["jsonrpc"] = "2.0";
      call["method"] = "Echo";
      call["params"].Append() = "item " + std::to_string(i);
      if (i % (row.calls / row.answered) == 0) call["id"] = static_cast<int64_t>(i);
    }
    for (int32_t format : {kMessageFormatJson, kMessageFormatYaml, kMessageFormatMsgPack}) {
      const std::string message = BatchText(batch, format);
      const auto plain = transport_.Send(message);
      ASSERT_TRUE(plain.has_value());
      const BindingResult value = ParseJson(plain->json);
      ASSERT_EQ(value.value.Size(), row.answered) << plain->json;
      for (bool console : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + ", format " + std::to_string(format) +
                     (console ? ", console" : ""));
        const auto answer = transport_.Send(message, 0, console);
        ASSERT_TRUE(answer.has_value());
        RemotingResult whole(value.value);
        const WrittenResult expected = WriteResult(whole, format, console, &server_);
        EXPECT_EQ(answer->made, std::string(expected.Bytes()));
        BatchAnswerText text(format, console, &server_, row.calls);
        size_t bound = text.FrameBytes();
        for (const BindingProperty& item : value.value.Elements()) {
          BindingProperty one;
          one.MakeCollection();
          one.Append() = item;
          RemotingResult alone(one);
          bound += text.Cost(WriteResult(alone, format, console, &server_));
        }
        EXPECT_LE(answer->made.size(), bound);
      }
    }
  }
}

// A call refused before it runs gets its item in every format; a path value
// that is not UTF-8 is quoted as %XX, so every format can write its error.
TEST_F(MessageDispatchTest, BatchCallsRefusedBeforeTheyRunKeepTheirItems) {
  server_
      .AddRestEndpoint("PostProcess",
                       [](RemotingRequestContext*, int32_t id) {
                         RemotingResult result;
                         result.status.value = static_cast<int64_t>(id);
                         return result;
                       })
      .Method(HttpMethod::Post)
      .Path("/process/{id}")
      .PathParameter("id", "");
  const BindingResult calls = ParseJson(
      R"([{"jsonrpc":"2.0","method":"Add","params":[1,2],"id":1},)"
      R"({"jsonrpc":"2.0","method":"POST /process/%FF","id":2},)"
      R"({"jsonrpc":"2.0","method":"POST /process/12x","id":3}])");
  ASSERT_TRUE(calls.Succeeded());
  for (int32_t format : {kMessageFormatJson, kMessageFormatYaml, kMessageFormatMsgPack}) {
    SCOPED_TRACE("format " + std::to_string(format));
    const auto answer = transport_.Send(BatchText(calls.value, format));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->writable) << answer->made;
    const BindingResult items = ParseJson(answer->json);
    ASSERT_EQ(items.value.Size(), 3u) << answer->json;
    for (int64_t i = 0; i < 3; ++i) {
      const BindingProperty& item = items.value.GetElement(static_cast<size_t>(i));
      EXPECT_EQ(item.GetMember("id").ToInt64(), i + 1) << answer->json;
      EXPECT_EQ(item.HasMember("error"), i != 0) << answer->json;
    }
    EXPECT_EQ(items.value.GetElement(1).GetMember("error").GetMember("data").AsString(),
              "Value %FF for 'id' of type int32 is in an incorrect format");
  }
}

// What a batch keeps of a result is the bytes it counted, not the result's
// value: many small elements take a few bytes each as MessagePack, and
// tens as values. Of a notification's result it keeps nothing, not even
// the table of its texts.
TEST_F(MessageDispatchTest, BatchKeepsTheBytesOfItsItemsNotTheirValues) {
  constexpr size_t kElements = 400'000;
  constexpr size_t kTexts = 100'000;
  constexpr size_t kCalls = 12;
  MostHeld held;
  server_.AddNativeFunction("Ints", [&] {
    held.Note();
    BindingProperty list;
    list.MakeCollection();
    for (size_t i = 0; i < kElements; ++i) list.Append() = int64_t{1};
    return list;
  });
  // Texts distinct across every call: each value's table of texts is its own.
  size_t next = 0;
  server_.AddNativeFunction("Texts", [&] {
    held.Note();
    BindingProperty list;
    list.MakeCollection();
    char text[16];
    for (size_t i = 0; i < kTexts; ++i) {
      std::snprintf(text, sizeof text, "%06zx", next++);
      list.Append() = std::string_view(text);
    }
    return list;
  });
  struct Row {
    const char* name;
    const char* method;
    int32_t format;
    // Other batches hold all of the pool but this.
    size_t poolLeft;
    // Only the last call has an id: the others are notifications.
    bool notifications;
    std::string_view each;
    size_t most;
  };
  // As each call runs, the bytes of the items before it; kept, the values
  // (or the tables their texts left) would be several times that.
  const Row rows[] = {
      {"MessagePack, arrays of small integers", "Ints", kMessageFormatMsgPack,
       kHostBatchAnswerBytes, false, "result", kMaxAnswerBytes / 2},
      {"JSON, arrays of distinct texts, kept", "Texts", kMessageFormatJson,
       kHostBatchAnswerBytes, false, "\"result\"", kMaxAnswerBytes / 2},
      {"JSON, arrays of distinct texts, replaced for the pool", "Texts", kMessageFormatJson, 4096,
       false, kBatchItemPoolMessage, kMaxAnswerBytes / 4},
      {"JSON, notifications of arrays of distinct texts, a call last", "Texts", kMessageFormatJson,
       kHostBatchAnswerBytes, true, "\"result\"", kMaxAnswerBytes / 4},
  };
  BatchAnswerPool& pool = server_.BatchAnswers();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BindingProperty calls = CallsOf(row.method, kCalls, row.notifications);
    if (row.notifications) calls[kCalls - 1]["id"] = int64_t{0};
    const std::string message = BatchText(calls, row.format);
    const size_t others = kHostBatchAnswerBytes - row.poolLeft;
    ASSERT_TRUE(pool.Take(others));
    held.Restart();
    const auto answer = transport_.Send(message);
    pool.Give(others);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->writable);
    EXPECT_EQ(Occurrences(answer->made, row.each), row.notifications ? size_t{1} : kCalls);
    EXPECT_LT(held.most, row.most);
  }
}

// A result the answer's format cannot write is replaced at once by an error
// item that says why; nothing of it is kept.
TEST_F(MessageDispatchTest, BatchItemsTheFormatCannotWriteAreReplacedAtOnce) {
  constexpr size_t kText = size_t{2} << 20;
  constexpr size_t kCalls = 40;
  MostHeld held;
  server_.AddNativeFunction("Raw", [&] {
    held.Note();
    return std::string(kText, '\xFF');
  });
  const std::string message = BatchText(CallsOf("Raw", kCalls), kMessageFormatYaml);
  held.Restart();
  const auto answer = transport_.Send(message);
  // Kept, the texts would be held until the answer is refused whole.
  EXPECT_LT(held.most, 4 * kText);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  ASSERT_TRUE(answer->writable) << answer->made.substr(0, 200);
  EXPECT_EQ(Occurrences(answer->json, "A text that is not UTF-8 cannot be written as YAML"),
            kCalls);
}

// What each call of a batch leaves for the answer: a notification nothing,
// a failed call its error object, a result that fits after one that did
// not its item; the answer holds each result once.
TEST_F(MessageDispatchTest, BatchCountsEachCallAsTheItemItBecomes) {
  constexpr size_t kKiB = 1024;
  MostHeld held;
  server_.AddNativeFunction("Sized", [&](int64_t kibibytes) {
    held.Note();
    return std::string(static_cast<size_t>(kibibytes) * kKiB, 's');
  }).AddArgument("kibibytes");
  server_.AddNativeFunction("FailSized", [&](int64_t kibibytes) {
    held.Note();
    return MakeBindingError(std::string(static_cast<size_t>(kibibytes) * kKiB, 'f'));
  }).AddArgument("kibibytes");
  // Calls of (method, KiB); ids on all, or only on calls of 1 KiB.
  auto send = [&](std::initializer_list<std::pair<const char*, int64_t>> calls, bool ids) {
    BindingProperty batch;
    batch.MakeCollection();
    int64_t id = 0;
    for (const auto& [method, size] : calls) {
      BindingProperty& call = batch.Append();
      call["jsonrpc"] = "2.0";
      call["method"] = method;
      call["params"].Append() = size;
      if (ids || size == 1) call["id"] = id;
      ++id;
    }
    held.Restart();
    return transport_.Send(WriteJson(batch, nullptr, nullptr));
  };
  {
    SCOPED_TRACE("notifications");
    const auto answer = send({{"Sized", 4096}, {"Sized", 4096}, {"Sized", 4096},
                              {"Sized", 4096}, {"Sized", 4096}, {"Sized", 4096},
                              {"Sized", 4096}, {"Sized", 4096}, {"Sized", 1}},
                             false);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Occurrences(answer->json, "\"result\""), 1u);
    EXPECT_LT(held.most, 2 * 4096 * kKiB);
  }
  {
    SCOPED_TRACE("failed calls, and a result after a dropped one");
    // Other batches leave 4.5 MiB of the host's pool for results: two
    // failures of 1 MiB fit (the buffer of the first beside the one of both
    // as it grows), the third does not, the small result after it does.
    BatchAnswerPool& pool = server_.BatchAnswers();
    const size_t others = kHostBatchAnswerBytes - kBatchStartReserve - 4608 * kKiB;
    ASSERT_TRUE(pool.Take(others));
    const auto answer = send({{"FailSized", 1024}, {"FailSized", 1024}, {"FailSized", 1024},
                              {"Sized", 256}},
                             true);
    pool.Give(others);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Occurrences(answer->made, "-32603"), 3u);
    EXPECT_EQ(Occurrences(answer->made, std::string(1024 * kKiB, 'f')), 2u);
    EXPECT_EQ(Occurrences(answer->made, kBatchItemPoolMessage), 1u);
    EXPECT_EQ(Occurrences(answer->made, std::string(256 * kKiB, 's')), 1u);
  }
  {
    SCOPED_TRACE("each result held once");
    const auto answer = send({{"Sized", 4096}, {"Sized", 4096}, {"Sized", 4096},
                              {"Sized", 4096}, {"Sized", 4096}},
                             true);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Occurrences(answer->made, "\"result\""), 5u);
    // Before the last call the bytes of four items; with their values kept
    // too, about twice that.
    EXPECT_LT(held.most, 4 * 4096 * kKiB);
  }
}

TEST_F(MessageDispatchTest, RecognitionByFirstElement) {
  // An integer 0..8 is WAMP, anything else the console language.
  auto wamp = transport_.Send(R"([2,"c1","Add",1,2])");
  ASSERT_TRUE(wamp.has_value());
  EXPECT_EQ(wamp->kind, kWampMessage);
  EXPECT_EQ(wamp->json, R"([3,"c1",3])");

  auto nine = transport_.Send("[9]");
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->kind, kPlainResultMessage);
  EXPECT_EQ(nine->json, R"({"error":"Expected identifier near: [9]"})");

  auto tab = transport_.Send("\t{}");
  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->json, "{\"error\":\"Expected identifier near: \\t{}\"}");
}

TEST_F(MessageDispatchTest, WampCallsAndCallErrors) {
  struct Case {
    const char* name;
    const char* message;
    std::string json;
  };
  const Case cases[] = {
      {"call", R"([2,"c1","Add",1,2])", R"([3,"c1",3])"},
      {"numeric call id", R"([2,5,"Add"])", R"([4,"","InvalidRequest","Invalid WAMP call ID."])"},
      // Its bytes are not UTF-8: not echoed.
      {"call id escaped into a lone surrogate", R"([2,"\udcff","Add",1,2])",
       R"([4,"","InvalidRequest","Invalid WAMP call ID."])"},
      {"numeric procedure", R"([2,"c2",5])",
       R"([4,"c2","InvalidRequest","Invalid WAMP call procedure URI."])"},
      {"unknown procedure", R"([2,"c3","x:Nope"])",
       R"([4,"c3","MethodNotFound","Unknown function: x:Nope"])"},
      {"too many arguments", R"([2,"c4","Add",1,2,3])",
       R"([4,"c4","InvalidParams","Too many parameters specified for 'Add'."])"},
      {"missing argument", R"([2,"c5","Add",1])",
       R"([4,"c5","InvalidParams","Argument 'b' for 'Add' is required."])"},
      {"failing call", R"([2,"c6","Fail"])", R"([4,"c6","InternalError","it broke"])"},
      {"short call", R"([2])", R"([4,"","InvalidRequest","Invalid WAMP call ID."])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = transport_.Send(c.message);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, kWampMessage);
    EXPECT_EQ(answer->json, c.json);
  }
}

TEST_F(MessageDispatchTest, WampPrefixesExpandTheLastColon) {
  server_.AddNativeFunction("c", [] { return int64_t{1}; });
  server_.AddNativeFunction("a:b:c", [] { return int64_t{2}; });
  // Only "a" declared: a:b:c is looked up unchanged.
  ASSERT_TRUE(transport_.Send(R"([1,"a","http://x/"])").has_value());
  EXPECT_EQ(transport_.Send(R"([2,"1","a:b:c"])")->json, R"([3,"1",2])");
  // "a:b" declared: the name after the last colon alone.
  ASSERT_TRUE(transport_.Send(R"([1,"a:b","http://y/"])").has_value());
  EXPECT_EQ(transport_.Send(R"([2,"2","a:b:c"])")->json, R"([3,"2",1])");
  // A PREFIX with a non-text URI changes nothing.
  transport_.Send(R"([1,"z",5])");
  EXPECT_EQ(transport_.WampPrefixes().count("z"), 0u);
  EXPECT_EQ(transport_.WampPrefixes().at("a"), "http://x/");
}

TEST_F(MessageDispatchTest, WampSubscriptionsAndIgnoredTypes) {
  server_.AddEvent("OnTestEvent", nullptr);
  transport_.Send(R"([5,"OnTestEvent"])", 0);
  transport_.Send(R"([5,"OnNothing"])", 0);
  transport_.Send(R"([6,"OnTestEvent"])", 0);
  transport_.Send(R"([6,7])", 0);
  EXPECT_EQ(transport_.subscribed, std::vector<std::string>{"OnTestEvent/1/1"});
  EXPECT_EQ(transport_.unsubscribed, std::vector<std::string>{"OnTestEvent"});
  // PUBLISH and other client types are answered with the empty plain result.
  for (const char* message : {R"([7,"OnTestEvent",1])", "[0]", "[8]", "[6]", "[5]"}) {
    SCOPED_TRACE(message);
    const auto answer = transport_.Send(message);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, kPlainResultMessage);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, "");
  }
}

TEST_F(MessageDispatchTest, MethodPathsMatchRestRoutes) {
  server_
      .AddRestEndpoint("PostThing",
                       [](RemotingRequestContext*, int32_t id, std::string name) {
                         RemotingResult result;
                         result.status.value = name + ":" + std::to_string(id);
                         return result;
                       })
      .Method(HttpMethod::Post)
      .Path("/things/{id}")
      .PathParameter("id", "")
      .Parameter("name", "", ArgumentLocation::Query);
  struct Case {
    const char* name;
    const char* message;
    std::string json;
  };
  const Case cases[] = {
      {"method and path, positional",
       R"({"jsonrpc":"2.0","method":"POST /things/5","params":["x"],"id":1})",
       R"({"id":1,"jsonrpc":"2.0","result":"x:5"})"},
      {"path alone, named", R"({"jsonrpc":"2.0","method":"/things/7","params":{"name":"z"},"id":2})",
       R"({"id":2,"jsonrpc":"2.0","result":"z:7"})"},
      {"other method", R"({"jsonrpc":"2.0","method":"GET /things/5","id":3})",
       Error(-32601, "Method not found", "Unknown function: GET /things/5", "3")},
      {"too many after the path argument",
       R"({"jsonrpc":"2.0","method":"/things/5","params":["x","y"],"id":4})",
       Error(-32602, "Invalid params", "Too many parameters specified for 'PostThing'.", "4")},
      {"by name", R"({"jsonrpc":"2.0","method":"PostThing","params":{"id":3,"name":"n"},"id":5})",
       R"({"id":5,"jsonrpc":"2.0","result":"n:3"})"},
      {"WAMP call of a path", R"([2,"w","POST /things/6","y"])", R"([3,"w","y:6"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = transport_.Send(c.message);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->json, c.json);
  }
}

TEST_F(MessageDispatchTest, ServerActionsOfACallRunAtCompletion) {
  // A call asks for a subscription from its job thread; the transport applies
  // it on the server thread before the answer.
  server_.AddEvent("OnTestEvent", nullptr);
  server_.AddRestEndpoint("Watch", [this](RemotingRequestContext* context) {
    const EventDescription* event = server_.FindEvent("OnTestEvent");
    context->serverActions.push_back([event](RemotingTransport& transport) {
      transport.Subscribe(*event, SubscriptionOptions{0, 1});
    });
    context->serverActions.push_back([](RemotingTransport& transport) { transport.StopReading(); });
    return RemotingResult();
  });
  const auto answer = transport_.Send("Watch");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(transport_.subscribed, std::vector<std::string>{"OnTestEvent/0/1"});
  EXPECT_FALSE(transport_.IsReading());
}

TEST(WampWelcomeTest, Shape) {
  BindingProperty welcome;
  MakeWampWelcome(welcome, "0000abcd", "WAMP-1.0-KestRemoting");
  EXPECT_EQ(WriteJson(welcome, nullptr, nullptr), R"([0,"0000abcd",1,"WAMP-1.0-KestRemoting"])");
  EXPECT_EQ(welcome.GetElement(0).GetKind(), BindingPropertyKind::Signed);
}

}  // namespace
}  // namespace Kest

// The codec against an outside HPACK implementation (python3-hpack, run with
// Debian's /usr/bin/python3): the Huffman and static tables compared entry by
// entry, and random header lists in both directions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "foundation/Process.h"
#include "foundation/StringUtil.h"
#include "remoting/transports/Http2Codec.h"
#include "remoting/transports/tests/HpackTestBytes.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;
using HpackTesting::Bytes;
using HpackTesting::Hex;

// Gives each field as hex name, colon, hex value, with one space between fields: {"a", "1"}
// becomes "61:31", and an empty list becomes an empty string. Values may hold spaces, colons, tabs
// or newlines, and hex keeps these from being taken for separators.
std::string FieldsText(const HpackHeaderList& headers) {
  std::string text;
  for (const HpackHeader& field : headers) {
    // Empty text marks the first field reliably, because even a field with empty name and value
    // leaves a colon behind.
    if (!text.empty()) text += ' ';
    text += Hex({field.first.begin(), field.first.end()}) + ":" +
            Hex({field.second.begin(), field.second.end()});
  }
  return text;
}

class HpackPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests that run at the same time in separate processes out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("hpack_peer_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the peer script; its exit code, or -1 when it could not run in time.
  int RunPeer(const std::vector<std::string>& arguments) {
    // The interpreter takes the script as its first argument; the mode and its operands follow.
    std::vector<std::string> argv = {std::string(KEST_SOURCE_DIR) +
                                     "/remoting/transports/tests/hpack_peer.py"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnResult spawned = SpawnProcess("/usr/bin/python3", dir_.string(), argv);
    if (spawned.IsFailure()) return -1;
    ProcessHandle& handle = *spawned.GetValue();
    if (WaitForProcessExit(handle, 60000) != kProcessWaitExited) {
      // A peer that overruns the wait is stopped, so it does not go on using the directory that
      // TearDown removes.
      TerminateProcessHandle(handle);
      return -1;
    }
    int32_t code = -1;
    GetProcessExitCode(handle, &code);
    return code;
  }

  // Writes blocks with their expected lists in the peer's block file format.
  void WriteBlocks(const fs::path& path, const std::vector<std::vector<uint8_t>>& blocks,
                   const std::vector<HpackHeaderList>& lists) {
    // Needs at least as many lists as blocks, since both are read at the same index. The stream
    // closes on return, so the file is complete before a following RunPeer.
    std::ofstream out(path);
    for (size_t i = 0; i < blocks.size(); ++i)
      out << Hex(blocks[i]) << '\t' << FieldsText(lists[i]) << '\n';
  }

  fs::path dir_;
};

TEST_F(HpackPeerTest, HuffmanAndStaticTablesMatchThePeer) {
  ASSERT_EQ(RunPeer({"constants", (dir_ / "constants.txt").string()}), 0);
  std::ifstream in(dir_ / "constants.txt");
  // 256 octets plus the end-of-string symbol, number 256.
  for (int symbol = 0; symbol < 257; ++symbol) {
    uint64_t code = 0;
    int bits = 0;
    ASSERT_TRUE(in >> code >> bits);
    EXPECT_EQ(HpackHuffmanCodes[symbol].code, code) << symbol;
    EXPECT_EQ(HpackHuffmanCodes[symbol].bits, bits) << symbol;
  }
  std::string line;
  // Extraction with >> stops before the newline of the last pair. Without this read, the first
  // static entry would be read as an empty line.
  std::getline(in, line);
  for (uint32_t index = 0; index < kHpackStaticEntries; ++index) {
    ASSERT_TRUE(std::getline(in, line));
    std::string name = line.substr(0, line.find(' '));
    // An entry with an empty value still needs its space: without one, npos + 1 wraps to 0 and the
    // value would repeat the name.
    std::string value = line.substr(line.find(' ') + 1);
    std::vector<uint8_t> n = Bytes(name), v = Bytes(value);
    // The array counts from 0 but HPACK indexes count from 1, hence the index + 1 in the message.
    EXPECT_EQ(HpackStaticTable[index].name, std::string(n.begin(), n.end())) << index + 1;
    EXPECT_EQ(HpackStaticTable[index].value, std::string(v.begin(), v.end())) << index + 1;
  }
}

// Up to 15 fields from nine names, so names recur within a list and between lists. Some are in
// mixed case to exercise lowering.
HpackHeaderList RandomList(std::mt19937& random) {
  static const char* const names[] = {":status",       "content-type", "Content-Length",
                                      "cache-control", "set-cookie",   "x-request-id",
                                      "Vary",          "x-binary",     "etag"};
  HpackHeaderList headers;
  int count = static_cast<int>(random() % 16);
  for (int i = 0; i < count; ++i) {
    std::string name = names[random() % std::size(names)];
    std::string value;
    // About one value in three may reach 199 octets; the rest stay below 12.
    int length = static_cast<int>(random() % 3 == 0 ? random() % 200 : random() % 12);
    for (int j = 0; j < length; ++j) {
      // Only x-binary gets arbitrary octets, including zero; the others stay in 0x20 to 0x7E.
      value.push_back(
          static_cast<char>(name == "x-binary" ? random() % 256 : 0x20 + random() % 95));
    }
    headers.emplace_back(name, value);
  }
  return headers;
}

// Works on a copy. The encoder is expected to send names in lower case, so the expected lists must
// be lowered too.
HpackHeaderList Lowered(HpackHeaderList headers) {
  for (HpackHeader& field : headers) ToLowerInPlace(field.first);
  return headers;
}

TEST_F(HpackPeerTest, PeerDecodesOwnBlocks) {
  std::mt19937 random(7);
  // One codec for the whole run: its dynamic table carries over, so a block can refer to fields of
  // earlier ones and the file must keep their order.
  Http2Codec codec;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<HpackHeaderList> lists;
  for (int i = 0; i < 400; ++i) {
    HpackHeaderList headers = RandomList(random);
    blocks.push_back(codec.EncodeHeaderBlock(headers, 4096));
    lists.push_back(Lowered(headers));
  }
  WriteBlocks(dir_ / "blocks.txt", blocks, lists);
  EXPECT_EQ(RunPeer({"decode", "4096", (dir_ / "blocks.txt").string()}), 0);
}

TEST_F(HpackPeerTest, PeerThatAdvertisedZeroDecodesConsecutiveBlocks) {
  const HpackHeaderList headers = {{"content-type", "application/json"}, {"x-a", "b"}};
  for (uint32_t passed : {0u, 4096u}) {
    SCOPED_TRACE(passed);
    // A fresh codec for each size, so that no table entries or size changes carry over.
    Http2Codec codec;
    // The same list twice: a second block could refer to entries stored by the first, which a peer
    // with a zero-sized table does not have.
    std::vector<std::vector<uint8_t>> blocks = {codec.EncodeHeaderBlock(headers, passed),
                                                codec.EncodeHeaderBlock(headers, passed)};
    WriteBlocks(dir_ / "zero.txt", blocks, {headers, headers});
    int code = RunPeer({"decode", "0", (dir_ / "zero.txt").string()});
    // Ignoring the peer's size is what the peer refuses.
    if (passed == 0) {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_NE(code, 0);
    }
  }
}

TEST_F(HpackPeerTest, OwnDecoderReadsPeerBlocks) {
  ASSERT_EQ(RunPeer({"encode", "11", "400", (dir_ / "peer.txt").string()}), 0);
  std::ifstream in(dir_ / "peer.txt");
  // Shared by the 400 blocks, as the dynamic table builds up from one to the next.
  Http2Codec codec;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(number++);
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::vector<uint8_t> block = Bytes(line.substr(0, tab));
    auto decoded = codec.DecodeHeaderBlock(block, 4096, 0xFFFFFFFFu);
    ASSERT_FALSE(decoded.IsFailure()) << decoded.GetFailure().GetMessage();
    // Stops at the first mismatch, since tables that have drifted apart would make later failures
    // meaningless. An empty list leaves nothing after the tab, and substr at the line's end is
    // then an empty string.
    ASSERT_EQ(FieldsText(decoded.GetValue()), line.substr(tab + 1));
  }
  // Without this count, an empty or short file would pass.
  EXPECT_EQ(number, 400);
}

}  // namespace
}  // namespace Kest

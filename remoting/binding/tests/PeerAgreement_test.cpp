// Outside peers agree with the readers and writers: random trees written here
// are read by Python's json, yaml.safe_load and msgpack and written back by
// them, and what they wrote reads here into the same tree. jq checks that
// the JSON written parses. Trees keep to what both sides preserve.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/BindingWriter.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/binding/tests/CodecCheck.h"

// POSIX leaves this declaration to the program. It must stay outside the namespaces, or it would
// name a different variable.
extern char** environ;

namespace Kest {
namespace {

namespace fs = std::filesystem;

// The numeric value is added to the seed in RoundTrip, so reordering the entries changes which
// trees a given seed produces.
enum class Format { kJson, kYaml, kMsgPack };

constexpr int kTrees = 1000;
// Python's parsers recurse; keep well inside their limits.
constexpr int kMaxDepth = 100;

// Random trees with only what a format and its Python peer both preserve.
class TreeGenerator {
public:
  // The engine is the sole source of randomness, so the same seed and format repeat the same
  // trees. A different standard library may map the numbers to ranges differently.
  TreeGenerator(Format format, uint64_t seed) : format_(format), rng_(seed) {}

  BindingProperty Tree() {
    BindingProperty root;
    // Limits random nesting for the whole tree. Each child uses up one unit, and at zero no
    // further random containers are opened, though those already open are still filled.
    budget_ = Pick(1, 60);
    // About one tree in twenty gets a forced path of nested containers, up to the full depth.
    int chain = Chance(5) ? Pick(2, kMaxDepth) : 0;
    Container(root, 1, chain);
    return root;
  }

private:
  // Both bounds are included, which is why callers pass size - 1 for table indexes.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }
  uint64_t Bits() { return rng_(); }

  // A collection or structure at depth; chain > depth forces one nested path.
  void Container(BindingProperty& node, int depth, int chain) {
    bool structure = Chance(50);
    int count = Pick(0, 6);
    // A forced path needs at least one child to continue through.
    if (chain > depth && count == 0) count = 1;
    if (structure) {
      node.MakeStructure();
    } else {
      node.MakeCollection();
    }
    for (int i = 0; i < count; ++i) {
      // A repeated key returns the member already there, so a structure can end up with fewer
      // members than count. The reference is finished with before the next child is added.
      BindingProperty& child = structure ? node[Key()] : node.Append();
      // With chain 3 the first child nests at depth 1 and again at depth 2; at depth 3 the
      // condition 3 > 3 fails and the forced path ends.
      bool nest = (i == 0 && chain > depth) ||
                  (depth < kMaxDepth && budget_ > 0 && Chance(25));
      --budget_;
      if (nest) {
        // Just the first child carries the path on. Giving it to the siblings too would multiply
        // the deep branches.
        Container(child, depth + 1, i == 0 ? chain : 0);
      } else {
        Scalar(child);
      }
    }
  }

  void Scalar(BindingProperty& node) {
    // Blobs are left to MessagePack, since JSON writes them as base64 text and would read them
    // back as strings.
    switch (Pick(0, format_ == Format::kMsgPack ? 6 : 5)) {
      case 0: break;  // empty
      case 1: node = Chance(50); break;
      case 2: node = SignedValue(); break;
      case 3: node = UnsignedValue(); break;
      case 4: node = DoubleValue(); break;
      case 5: node = format_ == Format::kYaml ? YamlText() : Text(Pick(0, 40)); break;
      case 6: {
        std::vector<uint8_t> bytes(Pick(0, 300));
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(Bits());
        node.SetBlob(std::move(bytes));
        break;
      }
    }
  }

  int64_t SignedValue() {
    // Gives -1 down to -2^53. Doubles hold these integers exactly, and YAML numbers are compared
    // as doubles.
    if (format_ == Format::kYaml) return -static_cast<int64_t>(Bits() % (uint64_t{1} << 53)) - 1;
    static const int64_t kEdges[] = {-1, -32, -33, -128, -129, -32768, -32769,
                                     std::numeric_limits<int32_t>::min(),
                                     int64_t{std::numeric_limits<int32_t>::min()} - 1,
                                     std::numeric_limits<int64_t>::min(), 0, 127, 128, 200};
    // The edges lie on both sides of the points where the MessagePack writer changes form, such as
    // -32 and -33.
    if (Chance(30)) return kEdges[Pick(0, std::size(kEdges) - 1)];
    // The random shift spreads the values over all widths; unshifted bits would nearly always need
    // the full 64. A shift by 63 leaves 0 or -1.
    return static_cast<int64_t>(Bits()) >> Pick(0, 63);
  }

  uint64_t UnsignedValue() {
    // The added 1 makes 2^53 itself possible, the end of the range in which doubles hold every
    // integer.
    if (format_ == Format::kYaml) return Bits() % ((uint64_t{1} << 53) + 1);
    static const uint64_t kEdges[] = {0, 127, 128, 255, 256, 65535, 65536, 4294967295u,
                                      4294967296u, std::numeric_limits<uint64_t>::max()};
    if (Chance(30)) return kEdges[Pick(0, std::size(kEdges) - 1)];
    return Bits() >> Pick(0, 63);
  }

  double DoubleValue() {
    if (format_ == Format::kYaml) {
      // Non-integral, |x| < 1e15.
      for (;;) {
        // Dropping 11 bits leaves 53, and dividing by 2^53 gives a fraction from 0 up to but not
        // including 1. ldexp then scales it by a power of two.
        double x = std::ldexp(static_cast<double>(Bits() >> 11) / 9007199254740992.0, Pick(-30, 49));
        if (Chance(50)) x = -x;
        // Whole numbers, zero among them, are drawn again, so the YAML trees hold doubles with a
        // fraction.
        if (std::fabs(x) < 1e15 && std::trunc(x) != x) return x;
      }
    }
    static const double kEdges[] = {0.0, -0.0, 0.5, 0.1, 1.0 / 3.0, 3.0, 1e300, -1e-300, 5e-324,
                                    std::numeric_limits<double>::max(), 2.5e15};
    if (Chance(20)) return kEdges[Pick(0, std::size(kEdges) - 1)];
    // JSON would turn an infinity into null, so only MessagePack gets them. NaN is not generated,
    // because SameToken compares with == and a NaN differs from itself.
    if (format_ == Format::kMsgPack && Chance(3)) return Chance(50) ? INFINITY : -INFINITY;
    if (Chance(30)) return static_cast<float>(static_cast<int32_t>(Bits())) / 64.0f;  // fits float
    // Random bit patterns reach every magnitude, subnormals included. Patterns for NaN and
    // infinity, about one in 2048, are drawn again.
    for (;;) {
      uint64_t bits = Bits();
      double x;
      std::memcpy(&x, &bits, sizeof x);
      if (std::isfinite(x)) return x;
    }
  }

  // Each branch puts the high bits into the lead byte and six bits into each following one. For
  // 0xE9 the lead is 0xC0 | 3 = 0xC3 and the second byte is 0x80 | 0x29 = 0xA9.
  void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Valid UTF-8 without NUL: mostly printable ASCII, some controls, BMP
  // characters (no surrogates or non-characters) and astral ones.
  uint32_t CodePoint() {
    // The shares are 70 percent printable ASCII, 5 percent controls, 15 percent from 0x80 to
    // 0xFFFD and 10 percent above the BMP.
    int kind = Pick(1, 100);
    if (kind <= 70) return static_cast<uint32_t>(Pick(0x20, 0x7E));
    // Starts at 1 because texts of values end at their first NUL.
    if (kind <= 75) return static_cast<uint32_t>(Pick(1, 0x1F));
    if (kind <= 90) {
      uint32_t cp = static_cast<uint32_t>(Pick(0x80, 0xFFFD));
      // Surrogates have no valid UTF-8 form, so a hit in their range becomes 0xE9.
      return (cp >= 0xD800 && cp <= 0xDFFF) ? 0xE9 : cp;
    }
    return static_cast<uint32_t>(Pick(0x10000, 0x10FFFF));
  }

  // The length counts characters, so 40 of them can take up to 160 bytes.
  std::string Text(int length) {
    std::string out;
    for (int i = 0; i < length; ++i) AppendUtf8(out, CodePoint());
    return out;
  }

  // YAML texts and keys start with a letter and are no YAML 1.1 bool or null
  // word, nan or inf: plain scalars written by the peer must read as texts.
  std::string YamlText() {
    // Kept in lower case, as candidates are lowered before the comparison.
    static const char* const kWords[] = {"y", "yes", "n", "no", "true", "false", "on", "off", "null"};
    for (;;) {
      std::string out(1, static_cast<char>(Chance(50) ? Pick('a', 'z') : Pick('A', 'Z')));
      out += Text(Pick(0, 20));
      std::string lower;
      // The cast matters for UTF-8 bytes: as negative chars they would be outside what tolower
      // accepts.
      for (char c : out) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool word = false;
      for (const char* w : kWords) word |= lower == w;
      // The words must match whole, but nan and inf are refused as beginnings, which also drops
      // harmless texts such as "info". A refused text is replaced by a newly drawn one.
      if (!word && lower.rfind("nan", 0) != 0 && lower.rfind("inf", 0) != 0) return out;
    }
  }

  // JSON and MessagePack keys may be empty, and short ones can repeat within a structure.
  std::string Key() { return format_ == Format::kYaml ? YamlText() : Text(Pick(0, 12)); }

  Format format_;
  std::mt19937_64 rng_;
  int budget_ = 0;
};

// A tree as a flat list of tokens for comparison.
struct Token {
  // kClose ends lists and maps alike; the opening token has already told which it is.
  enum Kind { kEmpty, kBool, kInteger, kDouble, kString, kBlob, kOpenList, kOpenMap, kName, kClose };
  Kind kind = kEmpty;
  bool negative = false;  // of an integer
  // An opening token keeps its number of elements or members here.
  uint64_t magnitude = 0; // of an integer; bool value
  double number = 0;
  std::string text;       // string, blob bytes, member name
};

// Value.Write calls these methods in tree order, so nesting turns into matching open and close
// tokens and two trees can be compared without recursion here.
class Tokenizer final : public BindingWriter {
public:
  std::vector<Token> tokens;
  void WriteEmpty() override { Add(Token::kEmpty); }
  void WriteBool(bool v) override { Add(Token::kBool, false, v); }
  void WriteSigned(int64_t v) override {
    // Negating in unsigned arithmetic also works for the smallest value: it gives 2^63, where -v
    // would overflow.
    Add(Token::kInteger, v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  }
  // Signed 5 and unsigned 5 make the same token, so a peer may return a number in the other
  // integer kind.
  void WriteUnsigned(uint64_t v) override { Add(Token::kInteger, false, v); }
  void WriteDouble(double v) override { Add(Token::kDouble, false, 0, v); }
  void WriteString(std::string_view v) override { Add(Token::kString, false, 0, 0, std::string(v)); }
  void WriteBlob(const std::vector<uint8_t>& v) override {
    Add(Token::kBlob, false, 0, 0, std::string(v.begin(), v.end()));
  }
  // Enum values are compared by their number alone.
  void WriteEnum(const BindingEnumValue& v) override { WriteSigned(v.value); }
  void BeginCollection(uint32_t n) override { Add(Token::kOpenList, false, n); }
  void EndCollection() override { Add(Token::kClose); }
  void BeginStructure(uint32_t n) override { Add(Token::kOpenMap, false, n); }
  void BeginMember(std::string_view name) override {
    Add(Token::kName, false, 0, 0, std::string(name));
  }
  void EndStructure() override { Add(Token::kClose); }

private:
  void Add(Token::Kind kind, bool negative = false, uint64_t magnitude = 0, double number = 0,
           std::string text = {}) {
    Token t;
    t.kind = kind;
    t.negative = negative;
    t.magnitude = magnitude;
    t.number = number;
    t.text = std::move(text);
    tokens.push_back(std::move(t));
  }
};

std::vector<Token> Tokens(const BindingProperty& value) {
  Tokenizer t;
  value.Write(t);
  return t.tokens;
}

// Expects a number token; the YAML comparison checks the kind before calling it.
double AsNumber(const Token& t) {
  if (t.kind == Token::kDouble) return t.number;
  double m = static_cast<double>(t.magnitude);
  return t.negative ? -m : m;
}

// YAML writes doubles with six decimals and reads whole numbers as integers,
// so its numbers compare by value within 5e-7.
bool SameToken(const Token& a, const Token& b, Format format) {
  bool aNumber = a.kind == Token::kInteger || a.kind == Token::kDouble;
  bool bNumber = b.kind == Token::kInteger || b.kind == Token::kDouble;
  if (format == Format::kYaml && aNumber && bNumber) {
    double x = AsNumber(a), y = AsNumber(b);
    // The second term allows for rounding in large numbers: at 1e14 it adds 0.1 to the fixed
    // tolerance.
    return std::fabs(x - y) <= 5e-7 + 1e-15 * std::fabs(x);
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Token::kInteger:
      return a.magnitude == b.magnitude && (a.negative == b.negative || a.magnitude == 0);
    case Token::kDouble:
      // Exact comparison, so JSON and MessagePack have to preserve each double. The sign of a zero
      // does not count, as 0.0 == -0.0.
      return a.number == b.number;
    case Token::kBool:
    case Token::kOpenList:
    case Token::kOpenMap:
      // For containers this compares the counts, so a lost element already shows at the opening
      // token.
      return a.magnitude == b.magnitude;
    case Token::kString:
    case Token::kBlob:
    case Token::kName:
      return a.text == b.text;
    default:
      // Empty values and closing tokens carry nothing beyond their kind.
      return true;
  }
}

// Returns an empty string when the trees agree and otherwise a text for the failure message,
// naming the first differing token.
std::string SameTree(const BindingProperty& expected, const BindingProperty& actual, Format format) {
  std::vector<Token> a = Tokens(expected), b = Tokens(actual);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (!SameToken(a[i], b[i], format))
      return "token " + std::to_string(i) + " differs: expected " + test::Describe(expected) +
             "\nactual " + test::Describe(actual);
  }
  // Needed after the loop, which stops at the end of the shorter list and would miss a tree that
  // merely begins like the other.
  if (a.size() != b.size()) return "token counts differ";
  return "";
}

// Runs argv with a bounded wait; returns the exit status (-1 on time-out).
int RunTool(const std::vector<std::string>& argv, const std::string& outputFile) {
  std::vector<char*> args;
  // posix_spawn wants a null-terminated array of mutable pointers. They point into argv, whose
  // strings outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above, so that errors go to the same file as normal output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  // Takes the program as a path without searching PATH, so callers pass absolute ones.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Distinct from the -1 of a time-out, so a tool that could not be started can be told apart.
  if (rc != 0) return -2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int status = 0;
  // With WNOHANG a result of 0 means that the child is still running.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Death by a signal maps to 128 plus its number, as shells do: signal 11 gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Binary mode keeps CR LF and MessagePack bytes as they are. A file that cannot be opened reads as
// an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test a directory of its own, through which trees and echoes pass between this process
// and the tools.
class PeerAgreementTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("peer-agreement-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Base 0 accepts decimal as well as 0x notation.
    if (const char* s = std::getenv("KEST_PEER_SEED")) seed_ = std::strtoull(s, nullptr, 0);
    std::printf("seed %llu (set KEST_PEER_SEED to repeat)\n", static_cast<unsigned long long>(seed_));
  }
  void TearDown() override {
    // After a failure the files stay, so the tree that caused it can be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Trees go to the ".in" files, and the peer's echoes are expected in the ".out" files with the
  // same number.
  fs::path In(int i) const { return dir_ / (Name(i) + ".in"); }
  fs::path Out(int i) const { return dir_ / (Name(i) + ".out"); }
  static std::string Name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", i);
    return buf;
  }

  // Writes every tree, has the peer echo them, reads the echoes back.
  void RoundTrip(Format format, const char* name,
                 const std::function<std::string(const BindingProperty&, int)>& write,
                 const std::function<BindingResult(const std::string&)>& read) {
    // Adding the format gives each format its own sequence from one printed seed.
    TreeGenerator generator(format, seed_ + static_cast<uint64_t>(format));
    std::vector<BindingProperty> trees;
    for (int i = 0; i < kTrees; ++i) {
      // The trees are kept in memory, since the echoes are compared only after the peer has
      // handled the whole directory.
      trees.push_back(generator.Tree());
      WriteFile(In(i), write(trees.back(), i));
    }
    std::string log = (dir_ / "peer.log").string();
    int rc = RunTool({"/usr/bin/python3", std::string(KEST_SOURCE_DIR) + "/remoting/binding/tests/peer_codec.py",
                  name, dir_.string()},
                 log);
    // ASSERT leaves RoundTrip but not the test that called it, so a caller with more to do has to
    // check HasFailure.
    ASSERT_EQ(rc, 0) << ReadFile(log);
    int failures = 0;
    // Five failures are enough to show a pattern; the descriptions of whole trees would flood the
    // output.
    for (int i = 0; i < kTrees && failures < 5; ++i) {
      SCOPED_TRACE(In(i).string());
      BindingResult back = read(ReadFile(Out(i)));
      if (!back.Succeeded()) {
        ADD_FAILURE() << back.GetErrorMessage();
        ++failures;
        continue;
      }
      std::string difference = SameTree(trees[i], back.value, format);
      if (!difference.empty()) {
        ADD_FAILURE() << difference;
        ++failures;
      }
    }
  }

  fs::path dir_;
  uint64_t seed_ = 20261212;
};

TEST_F(PeerAgreementTest, JsonTreesSurviveTheOutsideParsers) {
  RoundTrip(
      Format::kJson, "json",
      [](const BindingProperty& tree, int i) {
        // Trees take turns between CR LF, LF and compact output: 0, 1 and 2 get one each, then 3
        // starts again.
        return WriteJson(tree, nullptr, i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : nullptr);
      },
      [](const std::string& text) { return ParseJson(text); });
  // Without this, jq would also run on files the first peer has already failed on.
  if (HasFailure()) return;

  // jq reads every text written (its numbers are doubles, so it only parses).
  std::vector<std::string> argv = {"/usr/bin/jq", "-e", "."};
  // One run gets all the files, which saves starting a process for each tree.
  for (int i = 0; i < kTrees; ++i) argv.push_back(In(i).string());
  std::string log = (dir_ / "jq.log").string();
  // With -e jq also fails if its last output is null or false; the root of each tree is a
  // container, so that cannot happen here.
  int rc = RunTool(argv, log);
  // The log also holds jq's echo of the trees, hence the cut.
  EXPECT_EQ(rc, 0) << ReadFile(log).substr(0, 2000);
}

TEST_F(PeerAgreementTest, YamlTreesSurviveTheOutsideParser) {
  RoundTrip(
      Format::kYaml, "yaml",
      [](const BindingProperty& tree, int i) {
        // The last argument is true for every fourth tree; those indexes are even, so they go with
        // the LF line break.
        return WriteYaml(tree, nullptr, i % 2 ? "\r\n" : "\n", i % 4 == 0);
      },
      [](const std::string& text) { return ParseYaml(text); });
}

// Words that YAML readers take for something other than a text when they
// stand plain, and words near them that stay texts.
constexpr const char* kTrickyWords[] = {
    "", "true", "True", "TRUE", "false", "False", "yes", "Yes", "YES", "no", "No", "NO", "on",
    "On", "off", "OFF", "y", "Y", "n", "N", "null", "Null", "NULL", "~", "12", "-12", "+12",
    "012", "09", "0o17", "0b101", "0x1F", "0x_1F", "1_000", "1.5", "-1.5", ".5", "1.", "1e5",
    "1.0e+5", "6.8523015e+5", "190:20:30", "1:30", "1:30.5", ".inf", "-.Inf", "+.INF", ".NaN",
    "2001-01-01", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "<<", "=",
    "a: b", "a:b", "a:", "- a", "-", "-a", "--", "---", "...", "#", "#a", "a #b", "a#b", "&a",
    "*a", "!a", "!!str", "|", ">", "'a", "\"a", "%a", "@a", "`a", "?", "? a", ":", ":a", "[a]",
    "{a}", "a, b", " a", "a ", "a\nb", "tab\there", "\\", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC",
    "\xF0\x9F\x98\x80", "1.2.3", "12ab", "nan", "inf", "yess", "name", "two words",
};

// Names and texts drawn from the tricky words, alone or two joined.
class TrickyTreeGenerator {
public:
  explicit TrickyTreeGenerator(uint64_t seed) : rng_(seed) {}

  BindingProperty Tree() {
    BindingProperty root;
    Container(root, 1);
    return root;
  }

private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // One word in five gets a second one attached, which makes new cases: "-" and "12" join into
  // "-12".
  std::string Word() {
    std::string word = kTrickyWords[Pick(0, std::size(kTrickyWords) - 1)];
    if (Pick(1, 100) <= 20) word += kTrickyWords[Pick(0, std::size(kTrickyWords) - 1)];
    return word;
  }
  // Nesting stops at depth 4, and at least one child is made, so no container here is empty.
  void Container(BindingProperty& node, int depth) {
    const bool structure = Pick(1, 100) <= 70;
    if (structure) {
      node.MakeStructure();
    } else {
      node.MakeCollection();
    }
    const int count = Pick(1, 8);
    for (int i = 0; i < count; ++i) {
      BindingProperty& child = structure ? node[Word()] : node.Append();
      if (depth < 4 && Pick(1, 100) <= 20) {
        Container(child, depth + 1);
      } else {
        // Leaves are texts without exception, so any number, bool or null read back is a
        // difference.
        child = Word();
      }
    }
  }

  std::mt19937_64 rng_;
};

// Names and texts read back as the same texts by Python's yaml.safe_load and
// by this project's reader, whatever words they are.
TEST_F(PeerAgreementTest, YamlNamesAndTextsReadBackAsTexts) {
  TrickyTreeGenerator generator(seed_);
  std::vector<BindingProperty> trees;
  for (int i = 0; i < kTrees; ++i) {
    trees.push_back(generator.Tree());
    WriteFile(In(i), WriteYaml(trees.back(), nullptr, i % 2 ? "\r\n" : "\n", i % 4 == 0));
  }
  std::string log = (dir_ / "peer.log").string();
  // In this mode the peer's answers are read as JSON, where a text is quoted and cannot be
  // mistaken for another kind.
  int rc = RunTool({"/usr/bin/python3",
                    std::string(KEST_SOURCE_DIR) + "/remoting/binding/tests/peer_codec.py",
                    "yaml-texts", dir_.string()},
                   log);
  ASSERT_EQ(rc, 0) << ReadFile(log);
  int failures = 0;
  for (int i = 0; i < kTrees && failures < 5; ++i) {
    SCOPED_TRACE(In(i).string());
    const BindingResult python = ParseJson(ReadFile(Out(i)));
    // Reads the file written here and not the peer's answer, so both readers are tested on the
    // same YAML.
    const BindingResult ours = ParseYaml(ReadFile(In(i)));
    ASSERT_TRUE(python.Succeeded()) << python.GetErrorMessage();
    ASSERT_TRUE(ours.Succeeded()) << ours.GetErrorMessage();
    const std::string byPython = SameTree(trees[i], python.value, Format::kYaml);
    const std::string byUs = SameTree(trees[i], ours.value, Format::kYaml);
    if (!byPython.empty()) ADD_FAILURE() << "yaml.safe_load: " << byPython;
    if (!byUs.empty()) ADD_FAILURE() << "ParseYaml: " << byUs;
    // Counts a tree once even if both readers got it wrong.
    failures += !byPython.empty() || !byUs.empty();
  }
}

TEST_F(PeerAgreementTest, MessagePackTreesSurviveTheOutsideCodec) {
  RoundTrip(
      Format::kMsgPack, "msgpack",
      [](const BindingProperty& tree, int) {
        std::vector<uint8_t> bytes = WriteMessagePack(tree, nullptr, false);
        // The bytes travel in a std::string because RoundTrip handles all formats through one
        // signature.
        return std::string(bytes.begin(), bytes.end());
      },
      [](const std::string& bytes) {
        BindingResult result;
        uint32_t consumed = 0;
        ParseMessagePack(result, consumed, reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()));
        // ParseMessagePack stops after one item, so bytes left behind it have to be turned into an
        // error here.
        if (result.Succeeded() && consumed != bytes.size()) result.SetError("not all bytes read");
        return result;
      });
}

}  // namespace
}  // namespace Kest

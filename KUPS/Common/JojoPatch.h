// The core of the JojoDiff patch tool "jpatch.exe": an incremental applier of
// JojoDiff patches. A patch is a stream of operations, each ESC (0xA7)
// followed by an opcode:
//   MOD 0xA6  data bytes follow; each is written and moves the source on by one
//   INS 0xA5  data bytes follow; each is written, the source stays
//   DEL 0xA4 n  skip n source bytes
//   EQL 0xA3 n  copy n source bytes
//   BKT 0xA2 n  move the source back n bytes
// In data, ESC ESC is one 0xA7 and ESC before a byte that is no opcode
// stands for both bytes. A length n starts with a byte b: b < 252 is b + 1,
// 252 is 253 + the next byte, 253, 254 and 255 take the next 2, 4 or 8 bytes
// big-endian. The source position starts at 0. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "KUPS/Common/PatchStreams.h"

namespace Kest::KUPS::Common {

namespace Jojo {
inline constexpr uint8_t kEscape = 0xA7;
inline constexpr uint8_t kMod = 0xA6;
inline constexpr uint8_t kIns = 0xA5;
inline constexpr uint8_t kDel = 0xA4;
inline constexpr uint8_t kEql = 0xA3;
inline constexpr uint8_t kBkt = 0xA2;
}  // namespace Jojo

// The tool's exit codes.
enum JPatchExit : int {
  kJPatchSuccess = 0,
  kJPatchBadArguments = 1,
  kJPatchSourceOpen = 2,
  kJPatchPatchOpen = 3,
  kJPatchOutputOpen = 4,
  kJPatchSeek = 5,       // a move before the source's start (or past 2^63 - 1)
  kJPatchLength64 = 6,   // an 8-byte length over 2^63 - 1
  kJPatchRead = 7,       // an EQL past the source's end, a malformed patch, a read failure
  kJPatchWrite = 8,      // a failed write
};

class JojoPatchDecoder {
 public:
  // Both are borrowed for the decoder's life.
  JojoPatchDecoder(PatchSource& source, PatchSink& sink) : source_(source), sink_(sink) {}

  // Applies what `patch` holds; keeps a partial length or escape for the next
  // call. Returns 0, or the exit code of the first failure (every later call
  // returns it too).
  int Feed(std::span<const uint8_t> patch);
  // The patch has ended: kJPatchRead when it ended inside a length or an
  // escape, else what Feed last returned.
  int Finish();

 private:
  enum class State {
    kOperation,  // expecting ESC and an opcode (no data operation is running)
    kOpcode,     // after ESC where an opcode must follow
    kData,       // in the data of MOD or INS
    kDataEscape, // after ESC in data
    kLength,     // reading the length of DEL, EQL or BKT
  };

  // Takes the opcode after ESC; false (with exit_ set) for a malformed patch.
  bool StartOperation(uint8_t opcode);
  // Runs DEL, EQL or BKT with the length read.
  bool RunCounted(uint64_t length);
  bool WriteData(const uint8_t* bytes, size_t count);
  bool Fail(int code) {
    exit_ = code;
    return false;
  }

  PatchSource& source_;
  PatchSink& sink_;
  State state_ = State::kOperation;
  uint8_t operation_ = 0;       // the running MOD/INS, or the counted one
  uint64_t position_ = 0;       // source position, at most 2^63 - 1
  uint8_t lengthBytes_[9] = {}; // the length read so far
  int lengthHave_ = 0;
  int lengthNeed_ = 0;          // bytes of the whole length, known after its first
  int exit_ = kJPatchSuccess;
  std::unique_ptr<uint8_t[]> copyBuffer_;  // EQL's piece of source, made on first use
};

// The tool: argv = {program, source, patch, output}. Returns its exit code;
// the output's final close is checked, so a full disk never returns 0.
int RunJPatch(int argc, const char* const* argv);

}  // namespace Kest::KUPS::Common

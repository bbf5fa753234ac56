// jpatch.exe <source> <patch> <output>: applies a JojoDiff patch. Exit codes:
// 0 done, 1 wrong argument count, 2/3/4 source/patch/output cannot be opened,
// 5 a move before the source's start, 6 an 8-byte length over 2^63 - 1,
// 7 an EQL past the source's end or a malformed patch, 8 a failed write.
#include "KUPS/Common/JojoPatch.h"

int main(int argc, char** argv) { return Kest::KUPS::Common::RunJPatch(argc, argv); }

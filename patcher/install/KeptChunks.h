// The files an update keeps old chunks in: before it writes over (or cuts
// off) a range of a file whose old chunks a later slice reads, the plan
// executor copies those chunks, back to back in file order, into a file at
// the install root named after the file they come from. Rechunked with that
// file's chunking, as the update's repair does after a killed run, the copy
// gives the same chunks, so the next run's plan finds them there.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "patcher/rechunk/FileChunker.h"

namespace Kest {

inline constexpr std::string_view kKeptChunksPrefix = ".kept-chunks.";

// ".kept-chunks.<path id of the source, 16 hex digits>.<number>".
inline std::string KeptChunksName(uint64_t sourcePathId, uint32_t number) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(sourcePathId));
  return std::string(kKeptChunksPrefix) + hex + "." + std::to_string(number);
}

// The source's path id of a file at the root with such a name.
inline bool ParseKeptChunksName(std::string_view path, uint64_t* sourcePathId) {
  if (path.substr(0, kKeptChunksPrefix.size()) != kKeptChunksPrefix) return false;
  path.remove_prefix(kKeptChunksPrefix.size());
  if (path.size() < 18 || path[16] != '.') return false;
  uint64_t id = 0;
  for (char c : path.substr(0, 16)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    id = id << 4 | static_cast<uint64_t>(digit);
  }
  for (char c : path.substr(17)) {
    if (c < '0' || c > '9') return false;
  }
  *sourcePathId = id;
  return true;
}

// Whether a rechunk of chunks of a file of this type, put back to back in
// file order, cuts them where they were cut: content-defined and fixed-size
// chunking do; the archive splitters follow the file's own layout.
inline bool RechunkFindsKeptChunks(uint32_t type) {
  return type == FileChunker::kPlainFile || type == FileChunker::kFixedFile4 || type == FileChunker::kFixedFile5 ||
         type > FileChunker::kUnityFile;
}

}  // namespace Kest

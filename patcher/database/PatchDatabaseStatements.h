// The patch database's persistent statements, prepared at open in this order
// and finalized together. Internal to patcher/database.
#pragma once

#include <sqlite3.h>

#include "patcher/database/PatchDatabase.h"

namespace Kest {

struct PatchDatabase::Statements {
  enum Index {
    kBegin,
    kCommit,
    kRollback,
    kSelectFile,
    kReplaceFile,
    kDeleteFile,
    kDeleteChunks,
    kDeleteChunkRange,
    kReplaceChunk,
    kSelectHashableFiles,
    kSelectHashableChunks,
    kCount,
  };

  Statements() = default;
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;
  ~Statements() {
    for (sqlite3_stmt*& statement : items) {
      sqlite3_finalize(statement);
      statement = nullptr;
    }
  }

  sqlite3_stmt* items[kCount] = {};
};

}  // namespace Kest

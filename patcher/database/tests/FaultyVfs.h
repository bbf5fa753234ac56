// A VFS over "unix" for the tests of the patch database and its callers:
// it fails the call a plan names (a write or a sync of the main database, a
// write or a truncation of its journal, an exclusive lock), as a disk that
// fills or fails would. One plan at a time, for the whole process; set it
// with a PlanGuard around the calls that should meet it.
#pragma once

#include <sqlite3.h>

namespace Kest::DatabaseTesting::FaultyVfsPlans {

enum class FaultPoint { None, MainWrite, MainSync, JournalWrite, JournalTruncate, ExclusiveLock };

struct FaultPlan {
  FaultPoint point = FaultPoint::None;
  int result = SQLITE_OK;  // what the failing call returns
  int err = 0;             // the errno it leaves
  int skip = 0;            // matching calls that pass before the failure
  int failures = 1;        // how many matching calls fail
};

inline FaultPlan g_plan;
inline int g_faultErrno = 0;  // the errno of the last failed call, as a VFS keeps it

struct FaultyFile {
  sqlite3_file base;
  bool mainDatabase;
  bool mainJournal;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline sqlite3_vfs* UnixVfs() { return sqlite3_vfs_find("unix"); }

inline bool Trips(FaultPoint point) {
  if (g_plan.point != point || g_plan.failures <= 0) return false;
  if (g_plan.skip > 0) {
    --g_plan.skip;
    return false;
  }
  --g_plan.failures;
  g_faultErrno = g_plan.err;
  return true;
}

inline FaultyFile* AsFaulty(sqlite3_file* file) { return reinterpret_cast<FaultyFile*>(file); }

// Calls the real file's method.
template <auto Method, class... Args>
int Forward(sqlite3_file* f, Args... args) {
  sqlite3_file* real = AsFaulty(f)->real();
  return (real->pMethods->*Method)(real, args...);
}

using Io = sqlite3_io_methods;

// Version 1: no shared memory (no WAL) and no memory mapping, neither of
// which the database uses.
inline const sqlite3_io_methods kFaultyMethods = {
    1,
    Forward<&Io::xClose>,
    Forward<&Io::xRead, void*, int, sqlite3_int64>,
    [](sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
      if (AsFaulty(f)->mainDatabase && Trips(FaultPoint::MainWrite)) return g_plan.result;
      if (AsFaulty(f)->mainJournal && Trips(FaultPoint::JournalWrite)) return g_plan.result;
      return Forward<&Io::xWrite>(f, data, size, offset);
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
      if (AsFaulty(f)->mainJournal && Trips(FaultPoint::JournalTruncate)) return g_plan.result;
      return Forward<&Io::xTruncate>(f, size);
    },
    [](sqlite3_file* f, int flags) {
      if (AsFaulty(f)->mainDatabase && Trips(FaultPoint::MainSync)) return g_plan.result;
      return Forward<&Io::xSync>(f, flags);
    },
    Forward<&Io::xFileSize, sqlite3_int64*>,
    [](sqlite3_file* f, int level) {
      if (AsFaulty(f)->mainDatabase && level == SQLITE_LOCK_EXCLUSIVE &&
          Trips(FaultPoint::ExclusiveLock)) {
        return g_plan.result;
      }
      return Forward<&Io::xLock>(f, level);
    },
    Forward<&Io::xUnlock, int>,
    Forward<&Io::xCheckReservedLock, int*>,
    Forward<&Io::xFileControl, int, void*>,
    Forward<&Io::xSectorSize>,
    Forward<&Io::xDeviceCharacteristics>,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

inline constexpr char kFaultyVfsName[] = "kest-faulty";

// Registers the VFS once; its name goes into the options.
inline const char* FaultyVfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs copy = *UnixVfs();
    copy.zName = kFaultyVfsName;
    copy.pNext = nullptr;
    copy.szOsFile = static_cast<int>(sizeof(FaultyFile)) + UnixVfs()->szOsFile;
    copy.xGetLastError = [](sqlite3_vfs*, int, char*) { return g_faultErrno; };
    copy.xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
                    int* outFlags) {
      auto* faulty = AsFaulty(file);
      faulty->base.pMethods = nullptr;
      faulty->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
      faulty->mainJournal = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
      sqlite3_vfs* unix = UnixVfs();
      const int result = unix->xOpen(unix, name, faulty->real(), flags, outFlags);
      if (faulty->real()->pMethods != nullptr) faulty->base.pMethods = &kFaultyMethods;
      return result;
    };
    return copy;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? kFaultyVfsName : nullptr;
}

struct PlanGuard {
  explicit PlanGuard(const FaultPlan& plan) { g_plan = plan; }
  ~PlanGuard() {
    g_plan = FaultPlan{};
    g_faultErrno = 0;
  }
};

}  // namespace Kest::DatabaseTesting::FaultyVfsPlans

// A guard that closes a C stream held in a variable when it ends. One
// thread; the variable must outlive the guard.
#pragma once

#include <cstdio>

namespace Kest::KUPS::Common {

class ScopedFileClose {
 public:
  // Guards *file (which may be or become null).
  explicit ScopedFileClose(FILE** file) : mFile(file) {}
  ~ScopedFileClose() {
    if (mArmed && *mFile != nullptr) std::fclose(*mFile);
  }
  ScopedFileClose(const ScopedFileClose&) = delete;
  ScopedFileClose& operator=(const ScopedFileClose&) = delete;

  // Closes now and returns fclose's result (0 for no stream); the variable
  // becomes null and the guard does nothing more.
  int Close() {
    mArmed = false;
    if (*mFile == nullptr) return 0;
    const int result = std::fclose(*mFile);
    *mFile = nullptr;
    return result;
  }
  // The guard no longer closes the stream.
  void Disarm() { mArmed = false; }

 private:
  FILE** mFile;       // borrowed
  bool mArmed = true;
};

}  // namespace Kest::KUPS::Common

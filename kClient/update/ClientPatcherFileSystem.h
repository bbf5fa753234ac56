// The chunk patcher's file system for a self-update, confined to the
// install root. A running executable cannot be rewritten in place: it is
// renamed to "<name>~" and a fresh copy is opened; deleting it leaves it.
#pragma once

#include <string>

#include "patcher/base/PosixFileSystem.h"

namespace Kest::Client {

class SelfUpdateFileSystem final : public PosixFileSystem {
 public:
  explicit SelfUpdateFileSystem(const std::string& installRoot);

  MaybeType<Failure, FileHandle> OpenForWrite(const std::string& path) override;
  MaybeType<Failure, void> RemoveFile(const std::string& path) override;
};

}  // namespace Kest::Client

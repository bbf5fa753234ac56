// The JojoDiff decoder of the patch step: runs "jpatch.exe" through
// JojoDiff::JPatchRunner. It keeps no state; each Decode runs its own child
// process, so any number of threads may decode at once.
#pragma once

#include <string>

#include "KUPS/Common/IDecoder.h"
#include "foundation/Cancellation.h"

namespace Kest::KUPS::Common {

class JojoDecoder : public IDecoder {
 public:
  // `tool` names the program to run in place of "jpatch.exe" beside the
  // running program (empty: beside it); `cancel` (borrowed, may be null)
  // ends a running tool once set.
  explicit JojoDecoder(std::string tool = {}, const CancellationToken* cancel = nullptr)
      : tool_(std::move(tool)), cancel_(cancel) {}

  // Fails "Error creating patch" unless the tool reports success and wrote
  // at most `outputLimit` bytes (the tool is stopped at its first write past
  // the limit); the log tells its exit code and meaning.
  DecodeResult Decode(const char* source, const char* patch, const char* patched,
                      uint64_t outputLimit = kNoOutputLimit) override;

 private:
  std::string tool_;
  const CancellationToken* cancel_;
};

}  // namespace Kest::KUPS::Common

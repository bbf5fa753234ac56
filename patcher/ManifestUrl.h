// The check of a release URL taken in from outside before any request is
// made for it: only http and https reach libcurl, which would otherwise read
// file:// and other schemes as well. Pure; any thread.
#pragma once

#include <string>

#include "foundation/Failure.h"

namespace Kest {

// Success when `url` starts with "http://" or "https://" (the scheme in any
// case); else {Unspecified, "Unsupported manifest URL: {url}"}.
MaybeType<Failure, void> CheckManifestUrl(const std::string& url);

}  // namespace Kest

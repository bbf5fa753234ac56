// The self-update's fetch of the published release information, apart from
// the plugin tests' headers: the patcher's file system, which the client
// patcher needs, names its own FileHandle.
#pragma once

#include <functional>
#include <string>

namespace Kest::Client::TestSupport {

// FetchPublishedRelease of the client from channel (patchline "live") over
// a scratch install in folder, which holds a "Config" folder; beforeFetch
// runs once the patcher is made. The manifest URL or the failure's text.
std::string FetchPublishedReleaseFrom(const std::string& channel, const std::string& folder,
                                      const std::function<void()>& beforeFetch);

}  // namespace Kest::Client::TestSupport

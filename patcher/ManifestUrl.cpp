/*
 * Judges a release URL by its prefix alone; what follows "://" is not looked at.
 */
#include "patcher/ManifestUrl.h"

#include <strings.h>

#include <string_view>

namespace Kest {

namespace {

bool HasScheme(const std::string& url, std::string_view scheme) {
  return url.size() >= scheme.size() + 3 && strncasecmp(url.c_str(), scheme.data(), scheme.size()) == 0 &&
         url.compare(scheme.size(), 3, "://") == 0;
}

}  // namespace

MaybeType<Failure, void> CheckManifestUrl(const std::string& url) {
  if (HasScheme(url, "http") || HasScheme(url, "https")) return kSuccess;
  return Failure("Unsupported manifest URL: {url}", url);
}

}  // namespace Kest

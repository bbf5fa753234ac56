// Where the system's trusted root certificates live.
//
// Stands in for the current user's "ROOT" certificate store: on Linux the
// distribution's CA bundle, a PEM file of concatenated certificates.
// Thread-safe.
#pragma once

#include <string>

namespace Kest::Platform {

// Path of the root certificate bundle ("/etc/ssl/certs/ca-certificates.crt"
// unless a test replaced it).
std::string RootCertificateBundlePath();

// Replaces the bundle path for tests; an empty path restores the default.
void SetRootCertificateBundlePathForTesting(std::string path);

}  // namespace Kest::Platform

// The reader of the installation's "system.yaml". Called once at start on the
// main thread.
#pragma once

#include <span>
#include <string>

#include "remoting/binding/BindingProperty.h"

namespace Kest::Client {

// Parses fileName ("--system-yaml-override" replaces it), applies the server
// overrides of the command line to every record of region_data and the
// "landing-url" option to landing_url, and returns the tree. A file that
// cannot be read or parsed ends the process with the fatal report
// "ALE-CA900FE5".
BindingProperty LoadSystemSettings(const std::string& fileName,
                                   std::span<const std::string> arguments);

}  // namespace Kest::Client

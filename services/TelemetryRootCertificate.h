// The root certificate the telemetry sender trusts besides the system's:
// the default of the "telemetry root certificate" setting.
#pragma once

#include <cstdint>
#include <span>

namespace Kest {

// The DER bytes (969) of the analytics service's public root.
std::span<const uint8_t> DefaultTelemetryRootCertificate();

}  // namespace Kest

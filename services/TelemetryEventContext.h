// The telemetry event context is in foundation/ (the legacy patcher sends
// through it below the services); its users here get it with the host's
// sink, TelvarEventSink.
#pragma once

#include "foundation/TelemetryEventContext.h"
#include "services/AnalyticsEventSink.h"

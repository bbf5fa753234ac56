// The run's UX steps over the Application: its UX supervision (main loop,
// exit actions, UX watch and control), the real MainLoop, LaunchUxProcess,
// PublishProcessState and ShowSwagger steps, and the UX's start settings.
//
// Main thread.
#pragma once

#include <memory>

#include "kClient/Application.h"
#include "kClient/ux/UxProcess.h"
#include "kClient/ux/UxSupervisor.h"

namespace Kest::Client {

// The supervisor of app: its hooks reach app's scheduler, server, options,
// settings and telemetry. app must outlive it.
std::unique_ptr<UxSupervisor> MakeUxSupervisor(Application& app);

// The UX's start settings from app's options and run state.
UxLaunchSettings MakeUxLaunchSettings(const Application& app);

// Fills the MainLoop, LaunchUxProcess, PublishProcessState and ShowSwagger
// steps of seams that are still empty with the real ones (the Application's
// defaults).
void InstallUxSteps(Application::Seams& seams);

}  // namespace Kest::Client

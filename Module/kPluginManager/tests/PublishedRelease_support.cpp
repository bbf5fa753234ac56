/*
 * Builds a ClientPatcher on in-memory settings and returns the outcome of one release fetch as
 * text.
 */
#include "Module/kPluginManager/tests/PublishedRelease.h"

#include "kClient/update/ClientPatcher.h"
#include "kClient/update/ClientPatcherFileSystem.h"
#include "kClient/update/PatcherOperationTelemetry.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/YamlReader.h"
#include "services/tests/TelemetryDoubles.h"

namespace Kest::Client::TestSupport {

std::string FetchPublishedReleaseFrom(const std::string& channel, const std::string& folder,
                                      const std::function<void()>& beforeFetch) {
  TelemetryTesting::MemoryInstallSettings settings;
  settings.system = ParseYaml("patcher: {channel: \"" + channel + "\", patchline: live}\n").value;
  ClientPatcherContext context;
  // The context holds only a pointer, so settings is declared before the patcher and outlives it.
  context.settings = &settings;
  context.applicationName = "VantorClient";
  context.workingDirectory = folder;
  SelfUpdateFileSystem fileSystem(folder);
  ClientPatcher patcher(fileSystem, context);
  // Runs between construction and fetch, so a test can change the surroundings after the patcher
  // has been set up from the old ones.
  beforeFetch();
  auto fetched = patcher.FetchPublishedRelease(kPatcherOperationClient, {}, {}, nullptr);
  return fetched.IsFailure() ? fetched.GetFailure().GetMessage() : fetched.GetValue();
}

}  // namespace Kest::Client::TestSupport

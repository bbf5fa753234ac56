/*
 * Scoped phases begin on construction and end on destruction through one shared recorder, which
 * forwards to PhaseStack until it is replaced.
 */
#include "Module/kPluginManager/PluginPhase.h"

#include <utility>

#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "kClient/Application.h"

namespace Kest::Client {
namespace {

PluginPhaseRecorder& PhaseRecorder() {
  static PluginPhaseRecorder recorder{
      [](const std::string& name, bool major) { return PhaseStack::Begin(name, major); },
      [](int32_t id) { PhaseStack::End(id); }};
  return recorder;
}

}  // namespace

// Replace the recorder only while no ScopedPhase is open: a destructor passes its id to whichever
// recorder is current then.
void SetPluginPhaseRecorder(PluginPhaseRecorder recorder) {
  PhaseRecorder() = std::move(recorder);
}

ScopedPhase::ScopedPhase(const std::string& name, bool major)
    : id_(PhaseRecorder().begin(name, major)) {}

ScopedPhase::~ScopedPhase() { PhaseRecorder().end(id_); }

}  // namespace Kest::Client

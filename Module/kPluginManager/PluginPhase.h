// The named phases of the plugin host's steps, recorded through the
// recorder that SetPluginPhaseRecorder installed (PhaseStack by default;
// defined with the module).
// Main thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kest::Client {

// A named phase, closed on every exit of its scope.
class ScopedPhase {
 public:
  explicit ScopedPhase(const std::string& name, bool major = false);
  ~ScopedPhase();
  ScopedPhase(const ScopedPhase&) = delete;
  ScopedPhase& operator=(const ScopedPhase&) = delete;
  // The recorder's identifier; 0 when the phase was not recorded.
  int32_t Id() const { return id_; }

 private:
  int32_t id_;
};

}  // namespace Kest::Client

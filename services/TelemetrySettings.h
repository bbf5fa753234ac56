// What the telemetry sender reads and writes of the install settings.
// Implemented by the settings store; the sender keeps a reference and asks
// for the region and the locale at every event, on the sending thread.
#pragma once

#include <string>

#include "remoting/binding/BindingProperty.h"

namespace Kest {

class IInstallSettings {
 public:
  virtual ~IInstallSettings() = default;
  // The system settings tree (whose member "build" holds the build ids).
  virtual const BindingProperty& SystemSettings() const = 0;
  // The "install" member of the install settings tree, created when missing.
  virtual BindingProperty& Root() = 0;
  // install.globals.region and install.globals.locale (xx_YY).
  virtual std::string GetRegion() const = 0;
  virtual std::string GetLocale() const = 0;
  // Writes the install settings file; false (after reporting the failure
  // itself) when it cannot.
  virtual bool Save() = 0;
};

}  // namespace Kest

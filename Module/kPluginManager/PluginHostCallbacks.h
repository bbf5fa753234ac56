// The host callbacks of a backend plugin: the C table (PluginHostCallbacks of
// kest_plugin_abi.h) through which a plugin makes remoting requests and
// outbound HTTP requests, fires and subscribes to events, schedules jobs,
// waits, logs and writes trace records. One table per plugin lives in its
// PluginBinding; its two host words lead back to the plugin manager and the
// binding.
//
// Threads: plugins call the table from any thread (their jobs on dispatcher
// threads and threads of their own). Every function pointer of the plugin
// that the host keeps is called through the binding's CallGuard, so nothing
// calls into a plugin once its guard is disabled.
#pragma once

#include "remoting/binding/kest_plugin_abi.h"

namespace Kest::Client {

class PluginManagerAppModule;
struct PluginBinding;

// Fills binding.hostCallbacks: the 20 slots, slot 13 (reserved) null, then
// hostModule = &module and hostBinding = &binding. The HTTP slot is the
// bridge's (PluginHttpBridge.h). Both objects outlive the table's use.
void FillHostCallbacks(PluginManagerAppModule& module, PluginBinding& binding);

// The two host words of a filled table.
PluginManagerAppModule& HostModuleOf(const PluginHostCallbacks& callbacks);
PluginBinding& HostBindingOf(const PluginHostCallbacks& callbacks);

// The binding on whose behalf the calling thread fires an event, null when
// none. Set for the duration of a plugin's FireEvent.
PluginBinding* CurrentPluginSlot();

// Makes binding the calling thread's current plugin for its lifetime and
// restores the previous value afterwards.
class CurrentPluginScope {
 public:
  explicit CurrentPluginScope(PluginBinding* binding);
  ~CurrentPluginScope();
  CurrentPluginScope(const CurrentPluginScope&) = delete;
  CurrentPluginScope& operator=(const CurrentPluginScope&) = delete;

 private:
  PluginBinding* previous_;
};

// Clears the calling thread's slot when it names binding (before the binding
// is destroyed).
void ForgetCurrentPlugin(const PluginBinding* binding);

}  // namespace Kest::Client

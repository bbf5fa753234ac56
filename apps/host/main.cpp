// kest-host: the background host process. SIGINT and SIGTERM ask the host to
// quit once it runs; before that they end the process.
#include "apps/host/ClientMain.h"
#include "apps/host/SignalWatcher.h"

int main() {
  Kest::Host::SignalWatcher::Block();
  Kest::Host::SignalWatcher watcher;
  watcher.Start();
  const int code = Kest::Host::ClientMain();
  watcher.Stop();
  return code;
}

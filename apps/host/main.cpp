// kest-host: the background host process. SIGINT and SIGTERM ask the host to
// quit once the Application exists; before that they end the process.
#include "apps/host/ClientMain.h"
#include "apps/host/SignalWatcher.h"

int main() {
  using Kest::Host::SignalWatcher;
  SignalWatcher::Block();
  SignalWatcher watcher;
  watcher.Start();
  Kest::Host::ClientMainSeams seams;
  seams.applicationChanged = [&watcher](Kest::Client::Application* application) {
    if (application == nullptr) {
      watcher.SetHandler(nullptr);
      return;
    }
    watcher.SetHandler([application](int) { application->RequestQuit(); });
  };
  const int code = Kest::Host::ClientMain(seams);
  watcher.Stop();
  return code;
}

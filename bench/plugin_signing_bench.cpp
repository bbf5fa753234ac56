// A small program for bench/plugin_signing.sh, run as a process beside the
// reference tools:
//   plugin_signing_bench verify LIBRARY ROOT_PEM FINGERPRINT...
//   plugin_signing_bench warm FILE
// Exits 0 when the library is accepted or the file was warmed.
#include <cstdio>
#include <cstring>
#include <string>

#include "Module/kPluginManager/CodeSigning.h"
#include "Module/kPluginManager/PluginFileWarming.h"
#include "foundation/Logger.h"
#include "remoting/binding/BindingProperty.h"

int main(int argc, char** argv) {
  using namespace Kest;
  if (argc >= 3 && std::strcmp(argv[1], "warm") == 0) {
    SetMinimumLogLevel(kLogAlways + 1);
    double elapsed = 0;
    return Client::WarmPluginFile(argv[2], elapsed) ? 0 : 1;
  }
  if (argc < 5 || std::strcmp(argv[1], "verify") != 0) {
    std::fprintf(stderr, "usage: %s verify LIBRARY ROOT_PEM FINGERPRINT... | warm FILE\n", argv[0]);
    return 2;
  }
  BindingProperty system;
  system["plugins"]["code_signing_roots"] = argv[3];
  BindingProperty& signers = system["plugins"]["code_signing_signers"];
  for (int i = 4; i < argc; ++i) signers[static_cast<size_t>(i - 4)] = argv[i];
  Client::CodeSigningTrust trust;
  if (!Client::LoadCodeSigningTrust(system, "", trust)) return 2;
  return Client::VerifyCodeSignature(argv[2], trust) ? 0 : 1;
}

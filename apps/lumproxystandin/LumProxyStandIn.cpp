// LumProxy.so: plays the regional launcher proxy for tests of the host.
//
// Answers (members of the KEST_REGIONAL_STANDIN file, all optional):
//   "invokeNone": Invoke yields no object
//   "initializeFails": slot 1 answers false
//   "fail": the one getter call that answers false: "serverIndex", "xmNumber",
//       or "<value>Length" / "<value>" for the length or the bytes of the
//       byte values "appData", "signature", "loginKey"
//   "serverIndex" (default 0), "xmNumber" (default 12345)
//   "appData", "signature", "loginKey" (texts) or "<value>Hex" (bytes)
//   "<value>ReportedLength": the length the length call reports
//   "<value>FilledLength": the length the bytes call reports (it fills at
//       most the buffer)
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "apps/regionalstandin/StandInConfig.h"
#include "kClient/regional/RegionalLoginSdk.h"

#define KEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Kest::StandIn::Config;
using namespace Kest::Client;

bool Fails(const std::string& step) { return Config().Text("fail", "") == step; }

// The byte values: id, answer member, default bytes.
struct ByteValueAnswer {
  int32_t id;
  const char* name;
  const char* fallback;
};
constexpr ByteValueAnswer kByteValues[] = {
    {kMoxaServerAppData, "appData", "-standin-app-data"},
    {kMoxaGameSignature, "signature", "SIG"},
    {kMoxaLoginKey, "loginKey", "standin-login-key"},
};

bool ByteValue(int32_t id, uint8_t* buffer, uint32_t* length) {
  const auto* answer = std::find_if(std::begin(kByteValues), std::end(kByteValues),
                                    [id](const ByteValueAnswer& a) { return a.id == id; });
  if (answer == std::end(kByteValues) || length == nullptr) return false;
  const std::string value = answer->name;
  const std::vector<uint8_t> bytes = Config().Bytes(value, answer->fallback);
  if (buffer == nullptr) {
    if (Fails(value + "Length")) return false;
    *length = static_cast<uint32_t>(
        Config().Int((value + "ReportedLength").c_str(), static_cast<int64_t>(bytes.size())));
    return true;
  }
  if (Fails(value)) return false;
  const size_t filled = std::min<size_t>(bytes.size(), *length);
  if (filled > 0) std::memcpy(buffer, bytes.data(), filled);
  *length = static_cast<uint32_t>(
      Config().Int((value + "FilledLength").c_str(), static_cast<int64_t>(filled)));
  return true;
}

class Proxy final : public MoxaProxy {
 public:
  void Unused0() override { Config().Record("Unused", 0); }
  bool Initialize() override {
    Config().Record("Initialize", 1);
    return !Config().Bool("initializeFails");
  }
  void Unused2() override { Config().Record("Unused", 2); }
  void CloseSession() override { Config().Record("CloseSession", 3); }
  void Unused4() override { Config().Record("Unused", 4); }
  void Release() override { Config().Record("Release", 5); }
  void ConfirmLogin() override { Config().Record("ConfirmLogin", 6); }
  void Uninitialize() override { Config().Record("Uninitialize", 7); }
  void Unused8() override { Config().Record("Unused", 8); }
  bool GetDword(int32_t id, uint32_t* value) override {
    Config().Record("GetDword", 9, id);
    if (id == kMoxaServerInfoIndex && !Fails("serverIndex")) {
      *value = static_cast<uint32_t>(Config().Int("serverIndex", 0));
      return true;
    }
    if (id == kMoxaXmNumber && !Fails("xmNumber")) {
      *value = static_cast<uint32_t>(Config().Int("xmNumber", 12345));
      return true;
    }
    return false;
  }
  bool GetByte(int32_t id, uint8_t* buffer, uint32_t* length) override {
    Config().Record("GetByte", 10, id);
    return id != kMoxaServerAppData && ByteValue(id, buffer, length);
  }
  void Unused11() override { Config().Record("Unused", 11); }
  bool GetServerInfoByte(int32_t id, uint8_t* buffer, uint32_t* length,
                         uint32_t serverIndex) override {
    Config().Record("GetServerInfoByte", 12, id);
    return id == kMoxaServerAppData &&
           serverIndex == static_cast<uint32_t>(Config().Int("serverIndex", 0)) &&
           ByteValue(id, buffer, length);
  }
};

#ifndef KEST_LUMPROXY_WITHOUT_INVOKE
Proxy g_proxy;
#endif

}  // namespace

#ifndef KEST_LUMPROXY_WITHOUT_INVOKE
KEST_EXPORT void Invoke(int32_t requestId, MoxaProxy** proxy) {
  Config().Load();
  Config().Record("Invoke", -1, requestId);
  *proxy = requestId == kMoxaProxyRequestId && !Config().Bool("invokeNone") ? &g_proxy : nullptr;
}
#else
// A library must export something to be one.
KEST_EXPORT int LumProxyVersion() { return 1; }
#endif

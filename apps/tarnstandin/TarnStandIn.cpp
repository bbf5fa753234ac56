// tarn_api.so: plays the regional platform SDK for tests of the host.
//
// Answers (members of the KEST_REGIONAL_STANDIN file, all optional):
//   "launchError", "authenticateError", "appIdError": error codes of the
//       launch query (slot 8), slot 3 and slot 2 (default 0)
//   "factoryNone", "serviceNone": TarnFactory or the factory yields null
//   "appId", "launchTexts" (array), "launchNumber", "launchBytes[Hex]"
//   "noEvent": the login event is never delivered
//   "eventOnAuthenticate": delivered inside slot 3 instead of TarnFireEvents
//   "eventAfterFires": TarnFireEvents calls before it is delivered (default 1)
//   "otherEventsFirst": events 30002 and (30001 with no data) come first
//   "accountType" (default 1), "userId", "sessionKey", "gameSignature[Hex]"
//       (the block the event carries, its last byte included)
// Blocks handed to the host are malloc'd, as the host frees them.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/regionalstandin/StandInConfig.h"
#include "kClient/regional/RegionalLoginSdk.h"

#define KEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Kest::StandIn::Config;
using namespace Kest::Client;

TarnEventHandler* g_handler = nullptr;
int g_fires = 0;
bool g_delivered = false;

template <typename T>
T* CopyBlock(const void* data, size_t length) {
  if (length == 0) return nullptr;
  auto* block = static_cast<T*>(std::malloc(length));
  std::memcpy(block, data, length);
  return block;
}

TarnText MakeText(const std::string& text) {
  return TarnText{CopyBlock<char>(text.data(), text.size()), static_cast<uint32_t>(text.size())};
}

void DeliverLogin() {
  if (g_handler == nullptr || g_delivered || Config().Bool("noEvent")) return;
  if (Config().Bool("otherEventsFirst")) {
    g_handler->OnEvent(kTarnLoginEventId + 1, nullptr);
    g_handler->OnEvent(kTarnLoginEventId, nullptr);
  }
  const std::string userId = Config().Text("userId", "standin-user");
  const std::string sessionKey = Config().Text("sessionKey", "standin-session-key");
  std::vector<uint8_t> signature = Config().Bytes("gameSignature", "SIG");
  TarnLoginEvent event;
  event.accountType = static_cast<int32_t>(Config().Int("accountType", 1));
  event.userId = TarnText{const_cast<char*>(userId.data()), static_cast<uint32_t>(userId.size())};
  event.sessionKey =
      TarnText{const_cast<char*>(sessionKey.data()), static_cast<uint32_t>(sessionKey.size())};
  event.gameSignature = TarnBytes{signature.data(), static_cast<uint32_t>(signature.size())};
  g_delivered = true;
  g_handler->OnEvent(kTarnLoginEventId, &event);
}

class Service final : public TarnService {
 public:
  void Unused0() override { Config().Record("Unused", 0); }
  void Unused1() override { Config().Record("Unused", 1); }
  int32_t GetAppId(TarnText* appId) override {
    Config().Record("GetAppId", 2);
    if (const auto error = static_cast<int32_t>(Config().Int("appIdError", 0))) return error;
    *appId = MakeText(Config().Text("appId", "standin-app"));
    return 0;
  }
  int32_t GetAuthenticatedInfo(const uint8_t* request, uint32_t length) override {
    Config().Record("GetAuthenticatedInfo", 3);
    if (length != 9 || std::memcmp(request, "anything", 9) != 0) return 87;
    if (const auto error = static_cast<int32_t>(Config().Int("authenticateError", 0))) {
      return error;
    }
    if (Config().Bool("eventOnAuthenticate")) DeliverLogin();
    return 0;
  }
  void Unused4() override { Config().Record("Unused", 4); }
  void Unused5() override { Config().Record("Unused", 5); }
  void Unused6() override { Config().Record("Unused", 6); }
  void Unused7() override { Config().Record("Unused", 7); }
  int32_t GetLaunchInfo(TarnLaunchRecord* record) override {
    Config().Record("GetLaunchInfo", 8);
    if (record->number != -1) return 88;  // the caller did not start it empty
    if (const auto error = static_cast<int32_t>(Config().Int("launchError", 0))) return error;
    record->number = static_cast<int32_t>(Config().Int("launchNumber", 1));
    const std::vector<uint8_t> bytes = Config().Bytes("launchBytes", "");
    record->buffer =
        TarnBytes{CopyBlock<uint8_t>(bytes.data(), bytes.size()), static_cast<uint32_t>(bytes.size())};
    const std::vector<std::string> texts = Config().Texts("launchTexts");
    record->textCount = static_cast<uint32_t>(texts.size());
    record->texts = texts.empty() ? nullptr
                                  : static_cast<TarnText*>(std::calloc(texts.size(), sizeof(TarnText)));
    for (size_t i = 0; i < texts.size(); ++i) record->texts[i] = MakeText(texts[i]);
    return 0;
  }
};

class Factory final : public TarnServiceFactory {
 public:
  TarnService* GetService() override {
    Config().Record("GetService", 0);
    return Config().Bool("serviceNone") ? nullptr : &service_;
  }

 private:
  Service service_;
};

#ifndef KEST_TARN_WITHOUT_FACTORY
Factory g_factory;
#endif

}  // namespace

#ifndef KEST_TARN_WITHOUT_FACTORY
KEST_EXPORT TarnServiceFactory* TarnFactory() {
  Config().Load();
  g_handler = nullptr;
  g_fires = 0;
  g_delivered = false;
  Config().Record("TarnFactory");
  return Config().Bool("factoryNone") ? nullptr : &g_factory;
}
#endif

KEST_EXPORT void TarnRegisterEvent(int32_t eventId, TarnEventHandler* handler) {
  Config().Record("TarnRegisterEvent", -1, eventId);
  if (eventId == kTarnLoginEventId) g_handler = handler;
}

#ifndef KEST_TARN_WITHOUT_OPTIONAL
KEST_EXPORT void TarnInitialize() { Config().Record("TarnInitialize"); }

KEST_EXPORT void TarnFireEvents() {
  Config().Record("TarnFireEvents");
  if (++g_fires >= Config().Int("eventAfterFires", 1) && !Config().Bool("eventOnAuthenticate")) {
    DeliverLogin();
  }
}

KEST_EXPORT void TarnFinalize() {
  Config().Record("TarnFinalize");
  g_handler = nullptr;
}
#endif

/*
 * Obtains login data from a library in the program's folder and appends it to the start arguments
 * as "--login." options. ObtainTarnLogin drives an SDK that delivers the login through an event;
 * once its library file exists, a failed step ends the process. ObtainMoxaLogin asks a launcher
 * proxy for single values; there a failure is logged or passed over and the arguments stay as they
 * were. Without the library file, both return without adding anything. Each success leaves the
 * moxa option in the arguments, and ObtainTarnLogin refuses to start when it finds that option.
 */
#include "kClient/regional/RegionalLogin.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>

#include "foundation/CommandLineOptions.h"
#include "foundation/Crypto.h"
#include "foundation/FatalReport.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/StringUtil.h"
#include "kClient/regional/RegionalLoginSdk.h"
#include "platform/DynamicLibrary.h"

namespace Kest::Client {
namespace {

constexpr const char* kMoxaOption = "--moxa";
constexpr const char* kMoxaGivenTwice = "ALE-A5008F28";
constexpr const char* kTarnFailed = "ALE-1031FFEF";
// The request of the SDK's slot 3: these nine bytes, the NUL included.
constexpr uint8_t kAuthenticateRequest[] = "anything";
// The login event wait: one poll per step, fatal after the limit.
constexpr std::chrono::milliseconds kEventPollStep{100};
constexpr std::chrono::milliseconds kEventWaitLimit{40'000};

double g_timeScale = 1.0;  // main thread only

// The library's path in the program's folder; empty when that folder cannot
// be read.
std::string LibraryPath(const char* name) {
  char directory[kMaxPath];
  if (!GetExecutableDirectory(sizeof directory, directory)) return {};
  return JoinPath({directory, name});
}

// The text of a block: up to its first NUL, since no argument holds one.
std::string TextOf(const void* data, size_t length) {
  if (data == nullptr) return {};
  const auto* begin = static_cast<const char*>(data);
  // The search is bounded by length because a block may lack a terminator: "abc" with length 3
  // gives "abc", while 'a', 'b', NUL, 'c' with length 4 gives "ab".
  const void* nul = std::memchr(begin, '\0', length);
  return std::string(begin, nul ? static_cast<const char*>(nul) : begin + length);
}

// For text that carries several arguments: "--a=1 --b=2" is appended as two entries. A value that
// may hold a blank belongs in AppendValued, which keeps it whole.
void AppendPieces(std::string_view text, std::vector<std::string>& arguments) {
  for (std::string& piece : SplitByAny(text, " ")) arguments.push_back(std::move(piece));
}

void AppendValued(std::vector<std::string>& arguments, std::string_view prefix,
                  std::string_view value) {
  std::string argument;
  argument.reserve(prefix.size() + value.size());
  argument += prefix;
  argument += value;
  arguments.push_back(std::move(argument));
}

// Callers go on to use their pointers without a further test, so this must not return.
// TarnFatal("GetAppID", 5) adds the description "GetAppID call failed with errcode: 5"; without a
// call name only the fixed code is reported.
[[noreturn]] void TarnFatal(const char* call = nullptr, int32_t code = 0) {
  if (call == nullptr) FatalAssertionFailure(kTarnFailed);
  const std::string description = std::string(call) + " call failed with errcode: " +
                                  std::to_string(code);
  FatalAssertionFailure(kTarnFailed, description.c_str());
}

// The cast checks nothing, so Function must match the export's real signature. Callers test the
// result for null before calling it.
template <typename Function>
Function Export(void* library, const char* name) {
  return reinterpret_cast<Function>(Platform::FindLibrarySymbol(library, name));
}

// ---- Platform SDK ----

struct TarnLogin {
  // Points only at string literals, so it needs no owner.
  const char* accountType = "Unknown";
  std::string userId;
  std::string gameSignature;  // upper-case hex
  std::string sessionKey;
  bool received = false;
};

// An unlisted value does not refuse the login; it is passed on as "Unknown".
const char* AccountTypeName(int32_t publisherValue) {
  switch (publisherValue) {
    case 1:
      return "XM";
    case 2:
      return "Voxtel";
    default:
      return "Unknown";
  }
}

class TarnLoginHandler final : public TarnEventHandler {
 public:
  void OnEvent(int32_t eventId, const void* data) override {
    // Other events and a login event without data are ignored, so the wait simply goes on.
    if (eventId != kTarnLoginEventId || data == nullptr) return;
    const auto& event = *static_cast<const TarnLoginEvent*>(data);
    login.accountType = AccountTypeName(event.accountType);
    login.userId = TextOf(event.userId.data, event.userId.length);
    const TarnBytes& signature = event.gameSignature;
    // The block's last byte is not part of the signature.
    const size_t length = signature.data && signature.length > 0 ? signature.length - 1 : 0;
    // A block of 65 bytes gives 128 hex digits. A null or empty block gives empty text, where
    // subtracting one unchecked would spoil the length.
    login.gameSignature = HexEncodeUpper(std::span<const uint8_t>(signature.data, length));
    login.sessionKey = TextOf(event.sessionKey.data, event.sessionKey.length);
    // Set last, once every field is copied, because WaitForLogin takes it as the sign that login
    // is complete.
    login.received = true;
  }

  TarnLogin login;
};

// Frees the blocks the SDK handed over.
class TarnBlocks {
 public:
  TarnBlocks() = default;
  TarnBlocks(const TarnBlocks&) = delete;
  TarnBlocks& operator=(const TarnBlocks&) = delete;
  ~TarnBlocks() {
    // The texts go before the array that holds their pointers. Null blocks need no test of their
    // own, as free ignores null.
    for (uint32_t i = 0; launch.texts && i < launch.textCount; ++i) std::free(launch.texts[i].data);
    std::free(launch.texts);
    std::free(launch.buffer.data);
    std::free(appId.data);
  }

  TarnLaunchRecord launch;
  TarnText appId;
};

// The service object of a loaded SDK; fatal when there is none.
TarnService* TarnServiceOf(void* library) {
  const auto factory = Export<TarnFactoryFunction>(library, kTarnFactoryExport);
  // Each step tolerates a null from the one before, so a missing export, factory or service all
  // end in the same fatal report.
  TarnServiceFactory* factoryObject = factory ? factory() : nullptr;
  TarnService* service = factoryObject ? factoryObject->GetService() : nullptr;
  if (service == nullptr) TarnFatal();
  return service;
}

std::chrono::steady_clock::duration Scaled(std::chrono::milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration * g_timeScale);
}

// Polls the SDK's events until the login event arrived; fatal after the
// limit.
void WaitForLogin(TarnFireEventsFunction fireEvents, const TarnLoginHandler& handler) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = Scaled(kEventWaitLimit);
  const auto step = Scaled(kEventPollStep);
  for (;;) {
    // Events are fired and checked before the clock is read, so a login that arrives in the last
    // poll still counts. The steady clock keeps changes of the system time out of the limit.
    if (fireEvents) fireEvents();
    if (handler.login.received) return;
    if (std::chrono::steady_clock::now() - start > limit) TarnFatal();
    std::this_thread::sleep_for(step);
  }
}

// ---- Launcher proxy ----

// The proxy library, loaded once per path; never closed.
void* LoadProxyLibrary(const std::string& path) {
  static std::string loadedPath;
  static void* loaded = nullptr;
  // A failed load is not remembered, so the next call tries again. A different path replaces the
  // remembered handle, while the earlier library stays loaded.
  if (loaded == nullptr || loadedPath != path) {
    void* library = Platform::OpenLibrary(path.c_str());
    if (library == nullptr) return nullptr;
    loaded = library;
    loadedPath = path;
  }
  return loaded;
}

bool LogProxyError(const char* message) {
  LogPrintf(kLogError, kLogDbg, "%s", message);
  return false;
}

// Reads one byte value through `get(buffer, length)`: the length first
// (refused over kMaxMoxaValueSize), then the bytes, of which the proxy may
// fill fewer. A failure logs its line and returns false.
template <typename Get>
bool ReadProxyValue(Get get, std::vector<uint8_t>& out, const char* noLength,
                    const char* noBytes) {
  uint32_t length = 0;
  if (!get(nullptr, &length) || length > kMaxMoxaValueSize) return LogProxyError(noLength);
  // At least one byte, so data() is not null for a length of 0 and the second call cannot look
  // like another length query.
  out.assign(std::max<uint32_t>(length, 1), 0);
  uint32_t filled = length;
  // A filled count above the length is refused, as the buffer has no such bytes. With length 16
  // and filled 12, out ends up with 12 bytes.
  if (!get(out.data(), &filled) || filled > length) return LogProxyError(noBytes);
  out.resize(filled);
  return true;
}

// Steps 4 to 7 of a proxy whose initialisation succeeded: true when the
// login arguments were appended.
bool AppendProxyLogin(MoxaProxy& proxy, std::vector<std::string>& arguments) {
  uint32_t serverIndex = 0;
  // Read first, because the app data below is requested for this server index.
  if (!proxy.GetDword(kMoxaServerInfoIndex, &serverIndex)) {
    return LogProxyError(
        "MoxaProxy GetDWORD Fail - Unable to get SM_DWORD_SERVERINFO_INDEX.");
  }
  const auto byteValue = [&proxy](int32_t id) {
    // The inner lambda copies id, since the outer call's parameter is gone by the time the proxy
    // is asked.
    return [&proxy, id](uint8_t* buffer, uint32_t* length) {
      return proxy.GetByte(id, buffer, length);
    };
  };
  std::vector<uint8_t> appData, signature, loginKey;
  // The chain stops at the first failure, so one line is logged and the later values are not
  // requested.
  const bool read =
      ReadProxyValue(
          [&](uint8_t* buffer, uint32_t* length) {
            return proxy.GetServerInfoByte(kMoxaServerAppData, buffer, length, serverIndex);
          },
          appData,
          "MoxaProxy GetServerInfoBYTE Fail - Unable to get length of "
          "SM_BYTE_SERVERINFO_APPDATA.",
          "MoxaProxy GetServerInfoBYTE Fail - Unable to get SM_BYTE_SERVERINFO_APPDATA.") &&
      ReadProxyValue(
          byteValue(kMoxaGameSignature), signature,
          "MoxaProxy GetBYTE Fail - Unable to get length of SM_BYTE_GAMESIGNATURE_SIGNATURE.",
          "MoxaProxy GetBYTE Fail - Unable to get SM_BYTE_GAMESIGNATURE_SIGNATURE.") &&
      ReadProxyValue(
          byteValue(kMoxaLoginKey), loginKey,
          "MoxaProxy GetBYTE Fail - Unable to get length of SM_BYTE_GAMESIGNATURE_LOGINKEY.",
          "MoxaProxy GetServerInfoBYTE Fail - Unable to get SM_BYTE_GAMESIGNATURE_LOGINKEY.");
  if (!read) return false;
  uint32_t xmNumber = 0;
  if (!proxy.GetDword(kMoxaXmNumber, &xmNumber)) {
    return LogProxyError("MoxaProxy GetDWORD Fail - Unable to get SM_DWORD_XMNUM.");
  }

  // Nothing is appended until every value has been read, so a failure above leaves the arguments
  // unchanged.
  AppendPieces(TextOf(appData.data(), appData.size()), arguments);
  AppendValued(arguments, "--login.userId=", std::to_string(xmNumber));
  AppendValued(arguments, "--login.sessionKey=", TextOf(loginKey.data(), loginKey.size()));
  AppendValued(arguments, "--login.gameSignature=", HexEncodeUpper(signature));
  arguments.emplace_back("--login.appId=NIL");
  arguments.emplace_back("--login.accountType=XM");
  arguments.push_back(NormalizeOptionName(kMoxaOption));
  return true;
}

}  // namespace

// Zero, negative and NaN scales fall back to 1.0, which keeps the wait from having no limit or
// step.
void SetTarnLoginTimeScale(double scale) { g_timeScale = scale > 0 ? scale : 1.0; }

void ObtainTarnLogin(std::vector<std::string>& arguments, bool& regional) {
  // Tested before the library is looked for, so a repeated option is fatal even where the library
  // is absent.
  if (HasOption(kMoxaOption, arguments)) FatalAssertionFailure(kMoxaGivenTwice);
  const std::string path = LibraryPath(kTarnLibraryName);
  // This return leaves regional untouched, so the caller must have given it a value.
  if (path.empty() || !FileExists(path.c_str())) return;

  // Added before anything has succeeded, which needs no undoing because each later failure ends
  // the process.
  arguments.push_back(NormalizeOptionName(kMoxaOption));
  void* library = Platform::OpenLibrary(path.c_str());
  if (library == nullptr) TarnFatal();
  TarnService* service = TarnServiceOf(library);
  const auto initialize = Export<TarnInitializeFunction>(library, kTarnInitializeExport);
  const auto registerEvent = Export<TarnRegisterEventFunction>(library, kTarnRegisterEventExport);
  const auto fireEvents = Export<TarnFireEventsFunction>(library, kTarnFireEventsExport);
  const auto finalize = Export<TarnFinalizeFunction>(library, kTarnFinalizeExport);

  TarnBlocks blocks;
  if (initialize) initialize();
  if (const int32_t code = service->GetLaunchInfo(&blocks.launch); code != 0) {
    TarnFatal("GetAppID", code);
  }
  TarnLoginHandler handler;
  // Registered before the login is requested, so an event raised at once is not missed. The
  // handler lives on this stack frame and must outlast the polling. Without this export no event
  // can reach it, and the wait ends fatally.
  if (registerEvent) registerEvent(kTarnLoginEventId, &handler);
  if (const int32_t code =
          service->GetAuthenticatedInfo(kAuthenticateRequest, sizeof kAuthenticateRequest);
      code != 0) {
    TarnFatal("GetAuthenticatedInfo", code);
  }
  WaitForLogin(fireEvents, handler);
  if (const int32_t code = service->GetAppId(&blocks.appId); code != 0) {
    TarnFatal("GetAppID", code);
  }
  if (finalize) finalize();

  // The handler's strings are copies and the blocks are freed only at the end of this function, so
  // both can still be read after finalize.
  const TarnLogin& login = handler.login;
  AppendValued(arguments, "--login.appId=", TextOf(blocks.appId.data, blocks.appId.length));
  AppendValued(arguments, "--login.userId=", login.userId);
  AppendValued(arguments, "--login.gameSignature=", login.gameSignature);
  AppendValued(arguments, "--login.sessionKey=", login.sessionKey);
  AppendValued(arguments, "--login.accountType=", login.accountType);
  for (uint32_t i = 0; blocks.launch.texts && i < blocks.launch.textCount; ++i) {
    const TarnText& text = blocks.launch.texts[i];
    AppendPieces(TextOf(text.data, text.length), arguments);
  }
  regional = true;
}

void ObtainMoxaLogin(std::vector<std::string>& arguments, bool& regional) {
  regional = false;
  const std::string path = LibraryPath(kMoxaLibraryName);
  if (path.empty() || !FileExists(path.c_str())) return;

  // Set as soon as the file exists, so it stays true even when the proxy cannot be obtained or the
  // login fails.
  regional = true;
  void* library = LoadProxyLibrary(path);
  const auto invoke = Export<MoxaInvokeFunction>(library, kMoxaInvokeExport);
  MoxaProxy* proxy = nullptr;
  if (invoke) invoke(kMoxaProxyRequestId, &proxy);
  if (proxy == nullptr) return;

  LogPrintf(kLogAlways, kLogDbg, "Loaded MOXA Proxy.");
  if (!proxy->Initialize()) {
    LogPrintf(kLogError, kLogDbg, "MoxaProxy Initialize Failed");
  } else {
    // The login is confirmed only when all its arguments were appended, but the session is closed
    // either way. Uninitialize and Release follow even a failed Initialize, with Release last
    // because the proxy must not be used after it.
    if (AppendProxyLogin(*proxy, arguments)) proxy->ConfirmLogin();
    proxy->CloseSession();
  }
  proxy->Uninitialize();
  proxy->Release();
}

}  // namespace Kest::Client

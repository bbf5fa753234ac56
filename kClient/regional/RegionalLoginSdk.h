// The calls of the two regional publishers' libraries, as this host makes
// them: the platform SDK "tarn_api.so" and the launcher proxy "LumProxy.so".
//
// The libraries are reached through C exports looked up by name and through
// objects whose virtual functions are called by slot. Each class below puts
// its named functions at the slot the publisher's object has them (Itanium
// C++ ABI: declaration order, no virtual destructor); unnamed slots are
// placeholders that the host never calls. Records the SDK fills hold blocks
// that the library allocated with malloc; whoever receives the record frees
// them with free. Main thread only.
#pragma once

#include <cstdint>

namespace Kest::Client {

// ---- Platform SDK ("tarn_api.so") ----

// A text block (not NUL-terminated; may hold a NUL, which ends the text).
struct TarnText {
  char* data = nullptr;  // malloc'd by the library; null when empty
  uint32_t length = 0;   // bytes
};

// A byte block.
struct TarnBytes {
  uint8_t* data = nullptr;  // malloc'd by the library; null when empty
  uint32_t length = 0;      // bytes
};

// What the launch query fills. The caller frees every block.
struct TarnLaunchRecord {
  int32_t number = -1;
  TarnBytes buffer;
  TarnText* texts = nullptr;  // malloc'd array of textCount texts
  uint32_t textCount = 0;
};

// The data of the login event. Borrowed: the library owns it and its blocks,
// which stay valid only during the handler's call.
struct TarnLoginEvent {
  int32_t accountType = 0;  // publisher value: 1, 2 or another
  TarnText userId;
  TarnBytes gameSignature;  // the last byte is not part of the signature
  TarnText sessionKey;
};

// Event id of the login event; its data is a TarnLoginEvent.
inline constexpr int32_t kTarnLoginEventId = 30001;

// The host's event handler; the library calls it on the thread that calls
// TarnFireEvents (or the SDK call that delivers). `data` may be null.
class TarnEventHandler {
 public:
  virtual void OnEvent(int32_t eventId, const void* data) = 0;  // slot 0

 protected:
  ~TarnEventHandler() = default;
};

// The SDK's service object. Calls return 0 on success, else an error code.
class TarnService {
 public:
  virtual void Unused0() = 0;
  virtual void Unused1() = 0;
  // Slot 2: fills `appId` with the application id.
  virtual int32_t GetAppId(TarnText* appId) = 0;
  // Slot 3: asks for the login event; `request` holds `length` bytes.
  virtual int32_t GetAuthenticatedInfo(const uint8_t* request, uint32_t length) = 0;
  virtual void Unused4() = 0;
  virtual void Unused5() = 0;
  virtual void Unused6() = 0;
  virtual void Unused7() = 0;
  // Slot 8: fills the launch record.
  virtual int32_t GetLaunchInfo(TarnLaunchRecord* record) = 0;

 protected:
  ~TarnService() = default;
};

// What TarnFactory returns; slot 0 yields the service object (or null).
class TarnServiceFactory {
 public:
  virtual TarnService* GetService() = 0;

 protected:
  ~TarnServiceFactory() = default;
};

// Exports. TarnFactory is required; the others may be missing.
using TarnInitializeFunction = void (*)();
using TarnFactoryFunction = TarnServiceFactory* (*)();
using TarnRegisterEventFunction = void (*)(int32_t eventId, TarnEventHandler* handler);
using TarnFireEventsFunction = void (*)();
using TarnFinalizeFunction = void (*)();

inline constexpr const char* kTarnInitializeExport = "TarnInitialize";
inline constexpr const char* kTarnFactoryExport = "TarnFactory";
inline constexpr const char* kTarnRegisterEventExport = "TarnRegisterEvent";
inline constexpr const char* kTarnFireEventsExport = "TarnFireEvents";
inline constexpr const char* kTarnFinalizeExport = "TarnFinalize";

// ---- Launcher proxy ("LumProxy.so") ----

// Value ids of the proxy's getters.
inline constexpr int32_t kMoxaXmNumber = 2;           // SM_DWORD_XMNUM
inline constexpr int32_t kMoxaGameSignature = 4;      // SM_BYTE_GAMESIGNATURE_SIGNATURE
inline constexpr int32_t kMoxaLoginKey = 5;           // SM_BYTE_GAMESIGNATURE_LOGINKEY
inline constexpr int32_t kMoxaServerAppData = 8;      // SM_BYTE_SERVERINFO_APPDATA
inline constexpr int32_t kMoxaServerInfoIndex = 18;   // SM_DWORD_SERVERINFO_INDEX

// The proxy object. Byte getters called with a null buffer store the
// value's length in *length; with a buffer of *length bytes they fill it and
// store how many bytes they wrote.
class MoxaProxy {
 public:
  virtual void Unused0() = 0;
  virtual bool Initialize() = 0;  // slot 1
  virtual void Unused2() = 0;
  virtual void CloseSession() = 0;  // slot 3
  virtual void Unused4() = 0;
  virtual void Release() = 0;       // slot 5
  virtual void ConfirmLogin() = 0;  // slot 6
  virtual void Uninitialize() = 0;  // slot 7
  virtual void Unused8() = 0;
  virtual bool GetDword(int32_t id, uint32_t* value) = 0;                   // slot 9
  virtual bool GetByte(int32_t id, uint8_t* buffer, uint32_t* length) = 0;  // slot 10
  virtual void Unused11() = 0;
  virtual bool GetServerInfoByte(int32_t id, uint8_t* buffer, uint32_t* length,
                                 uint32_t serverIndex) = 0;  // slot 12

 protected:
  ~MoxaProxy() = default;
};

// The proxy's one export: stores the object for `requestId` (or null).
using MoxaInvokeFunction = void (*)(int32_t requestId, MoxaProxy** proxy);
inline constexpr const char* kMoxaInvokeExport = "Invoke";
inline constexpr int32_t kMoxaProxyRequestId = 1382;

}  // namespace Kest::Client

/*
 * The plugin C interface: every record, code and function type through which
 * a backend plugin library and the host talk to each other. Plugins are built
 * against this one header, so it is plain C11 (and valid C++).
 *
 * Layout: every record is byte-packed (no padding), little-endian, with
 * pointers at the platform's natural width; on i386 the sizes below are those
 * plugins were first built with (asserted at the end of this file). Texts are
 * NUL-terminated 8-bit strings (UTF-8 where the host writes them). Lists are
 * singly linked records whose first word points to the next one, with a
 * separate count that bounds the walk.
 *
 * Memory: a block is released by the side that allocated it. Every record one
 * side fills for the other carries its own release function. A record that
 * is only read by the callee (a call, an event, an HTTP request handed to a
 * callback) stays the caller's.
 *
 * Calling convention: every function is a C function whose caller removes
 * the arguments (cdecl on i386). A u64 argument takes two argument words,
 * low word first; a u8 argument takes one word of which the callee reads the
 * low byte.
 *
 * Plugin authors: build with unwind tables (-fasynchronous-unwind-tables, the
 * default on x86_64): the host reports a fault in a plugin function with the
 * plugin's own frames, and it cannot walk a frame without them. A library of
 * the plugin's own folder that the plugin needs through an "$ORIGIN" run path
 * must carry a SONAME equal to the name the plugin links against (its NEEDED
 * entry; -Wl,-soname,<that name>): the host loads a checked copy of it and
 * binds it to the plugin by that name alone, and refuses the plugin when the
 * names differ or the SONAME is missing.
 */
#ifndef KEST_PLUGIN_ABI_H
#define KEST_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__)
#define KEST_PLUGIN_CALL __attribute__((cdecl))
#else
#define KEST_PLUGIN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codes ---------------------------------------------------------- */

/* The interface version the host writes into the interface record before
 * it calls the plugin's entry function. */
enum PluginInterfaceVersion {
  kPluginInterfaceMajor = 18,
  kPluginInterfaceMinor = 1,
  kPluginInterfacePatch = 0
};

/* Type codes of a PluginVariant. Codes 5 and 7 are borrowed payloads that
 * the receiving side never frees; 6, 8, 9 and 10 own theirs. */
enum PluginVariantType
#ifdef __cplusplus
    : uint32_t
#endif
{
  kPluginVariantNull = 0,
  kPluginVariantBool = 1,
  kPluginVariantSigned = 2,
  kPluginVariantUnsigned = 3,
  kPluginVariantFloat = 4,
  kPluginVariantBorrowedString = 5,
  kPluginVariantString = 6,
  kPluginVariantBorrowedBlob = 7,
  kPluginVariantBlob = 8,
  kPluginVariantCollection = 9,
  kPluginVariantStructure = 10
};

/* Method codes of a call, an HTTP request and a route. Any other value
 * counts as kPluginMethodNone. */
enum PluginMethod {
  kPluginMethodNone = 0,
  kPluginMethodDelete = 1,
  kPluginMethodGet = 2,
  kPluginMethodHead = 3,
  kPluginMethodOptions = 4,
  kPluginMethodPatch = 5,
  kPluginMethodPost = 6,
  kPluginMethodPut = 7,
  /* The method named by the record's methodText. */
  kPluginMethodOther = 8
};

/* Serialised formats of an answer (PluginResponse.format); any other value
 * counts as none. */
enum PluginResponseFormat {
  kPluginFormatNone = 0,
  kPluginFormatJson = 1,
  kPluginFormatYaml = 2,
  kPluginFormatMessagePack = 3
};

/* PluginHttpResponse.result. */
enum PluginHttpResult {
  kPluginHttpRefused = -1, /* refused, or the host is shutting down */
  kPluginHttpAnswered = 0,
  kPluginHttpTransportFailure = 1,
  kPluginHttpTimedOut = 2
};

/* Kinds of a PluginTypeRef; any other code reads as kPluginTypeNone. */
enum PluginTypeKind {
  kPluginTypeNone = 0,
  kPluginTypeBool = 1,
  kPluginTypeInt8 = 2,
  kPluginTypeUInt8 = 3,
  kPluginTypeInt16 = 4,
  kPluginTypeUInt16 = 5,
  kPluginTypeInt32 = 6,
  kPluginTypeUInt32 = 7,
  kPluginTypeInt64 = 8,
  kPluginTypeUInt64 = 9,
  kPluginTypeFloat = 10,
  kPluginTypeDouble = 11,
  kPluginTypeString = 12,
  kPluginTypeObject = 13,
  kPluginTypeBlob = 14,
  kPluginTypeVector = 15,
  kPluginTypeEnum = 16,
  kPluginTypeStruct = 17,
  kPluginTypeCallback = 18,
  kPluginTypeMap = 19
};

/* REST locations of an argument (PluginArgumentLocation.location); any other
 * value is the default location. A function receives a request's body only
 * through an argument at kPluginArgumentBody: the host parses the body by its
 * Content-Type (JSON, YAML, MessagePack; application/octet-stream gives a
 * blob, any other type is answered 415) into that argument's value. */
enum PluginArgumentPlace {
  kPluginArgumentDefault = 0,
  kPluginArgumentQuery = 1,
  kPluginArgumentPath = 2,
  kPluginArgumentFormField = 3,
  kPluginArgumentHeader = 4,
  kPluginArgumentBody = 5
};

/* Privilege a caller needs for a route (PluginFunctionRecord.privilege). */
enum PluginPrivilege {
  kPluginPrivilegeNone = 0,
  kPluginPrivilegeUser = 127,
  kPluginPrivilegeAdmin = 254,
  kPluginPrivilegeLocal = 255
};

/* Levels of the Log callback. */
enum PluginLogLevel {
  kPluginLogOkay = 0,
  kPluginLogWarn = 1,
  kPluginLogError = 2,
  kPluginLogAlways = 3
};

/* ---- Records -------------------------------------------------------- */

typedef struct PluginVariant PluginVariant;
typedef struct PluginResponse PluginResponse;
typedef struct PluginCall PluginCall;
typedef struct PluginEvent PluginEvent;
typedef struct PluginEventDelivery PluginEventDelivery;
typedef struct PluginHttpRequest PluginHttpRequest;
typedef struct PluginHttpResponse PluginHttpResponse;
typedef struct PluginHostCallbacks PluginHostCallbacks;
typedef struct PluginAllocationCounters PluginAllocationCounters;
typedef struct PluginApiTable PluginApiTable;
typedef struct PluginInterface PluginInterface;

/* Streamed body reader: copies at most *length bytes into buffer, stores the
 * count in *length, sets *more to 0 after the last piece and returns 1;
 * returning 0 aborts the answer. */
typedef uint8_t(KEST_PLUGIN_CALL* PluginReadBodyFunction)(void* context, uint8_t* buffer,
                                                          uint32_t* length, uint8_t* more);
/* Called once by the side that consumes a streamed body. */
typedef void(KEST_PLUGIN_CALL* PluginCloseBodyFunction)(void* context);
/* Frees what the filler of a PluginResponse allocated. */
typedef void(KEST_PLUGIN_CALL* PluginReleaseFunction)(PluginResponse* response);
/* Frees what the host allocated for a PluginHttpResponse. */
typedef void(KEST_PLUGIN_CALL* PluginHttpReleaseFunction)(PluginHttpResponse* response);
/* Completion of an asynchronous HTTP request; the response then belongs to
 * the plugin, which releases it with its release function. */
typedef void(KEST_PLUGIN_CALL* PluginHttpCompletion)(void* context, PluginHttpResponse* response);
/* Delivery of a subscribed event; the record and its payload are the host's
 * and are freed when the callback returns. */
typedef void(KEST_PLUGIN_CALL* PluginEventCallback)(PluginEventDelivery* delivery);
/* A job scheduled through ScheduleJob. */
typedef void(KEST_PLUGIN_CALL* PluginJobFunction)(void* context);
/* A plugin function serving calls of one remoting function: fills out (and
 * sets out->release), never frees call. */
typedef void(KEST_PLUGIN_CALL* PluginFunctionHandler)(PluginResponse* out, const PluginCall* call);

#pragma pack(push, 1)

/* Payload of a text, blob, collection or structure. */
typedef struct PluginPointerPayload {
  const void* pointer;
  /* Bytes of a text (without the NUL) or blob; elements or members. */
  uint32_t count;
} PluginPointerPayload;

/* The 64-bit scalars overlap the count of a pointer payload on i386. */
typedef union PluginVariantPayload {
  uint8_t boolean; /* 0 false, anything else true */
  int64_t signedValue;
  uint64_t unsignedValue;
  double floatValue;
  PluginPointerPayload data;
} PluginVariantPayload;

/* A tagged value (type: PluginVariantType). Collections point at `count`
 * PluginVariant records, structures at `count` PluginStructMember records. */
struct PluginVariant {
  uint32_t type;
  PluginVariantPayload payload;
};

typedef struct PluginStructMember {
  const char* name;
  PluginVariant value;
  uint8_t nameOwned; /* 1: name is freed with the member */
} PluginStructMember;

/* A value and the error text of a conversion (null: no error). */
typedef struct PluginValueResult {
  PluginVariant value;
  const char* errorText;
  uint8_t errorOwned;
} PluginValueResult;

typedef struct PluginNamedValue {
  const char* name; /* null: positional */
  PluginVariant value;
} PluginNamedValue;

typedef struct PluginHeader {
  const char* name;
  const char* value;
} PluginHeader;

/* One call of a remoting function. */
struct PluginCall {
  int32_t method;   /* PluginMethod */
  const char* path; /* may carry "?" and a query */
  const PluginNamedValue* arguments;
  uint32_t argumentCount;
  void* userData; /* the called function's PluginFunctionRecord.userData */
  const PluginHeader* headers;
  uint32_t headerCount;
  /* The body a plugin hands to the host's Request, bound there to the called
   * function's body argument. In a call the host makes to a plugin function
   * they are null and 0: the function takes its body from an argument at
   * kPluginArgumentBody. */
  const char* contentType; /* of body; may be null */
  const uint8_t* body;     /* may be null */
  uint32_t bodyLength;
  uint32_t connectionId; /* 0: no connection */
  const char* methodText; /* when method is kPluginMethodOther */
};

/* The answer to a PluginCall. */
struct PluginResponse {
  PluginVariant body;
  const char* errorText; /* non-null: the call failed and body is ignored */
  uint8_t errorOwned;
  uint8_t hasFormat; /* 1: format chooses the serialised format */
  int32_t format;    /* PluginResponseFormat */
  int32_t httpStatus;
  const char* contentType; /* an empty text may be static and is never freed */
  PluginHeader* headers;   /* owned, names and values owned */
  uint32_t headerCount;
  PluginReadBodyFunction readBody; /* null: no streamed body */
  PluginCloseBodyFunction closeBody;
  uint64_t bodySize; /* bytes of the streamed body */
  void* bodyContext;
  PluginReleaseFunction release; /* null: nothing to release */
};

/* An outbound HTTP request of a plugin. */
struct PluginHttpRequest {
  int32_t method;  /* PluginMethod */
  const char* url; /* absolute */
  const PluginHeader* headers;
  uint32_t headerCount;
  const uint8_t* body; /* may be null */
  uint32_t bodyLength;
  int32_t timeout; /* total time-out handed to the HTTP client */
  uint8_t followRedirects;
  PluginHttpCompletion completion; /* null: synchronous */
  void* completionContext;
};

struct PluginHttpResponse {
  int32_t result; /* PluginHttpResult */
  int32_t httpStatus;
  PluginHeader* headers; /* owned */
  uint32_t headerCount;
  char* body; /* owned NUL-terminated copy of the body, or the error text */
  uint32_t bodyLength;
  PluginHttpReleaseFunction release;
};

struct PluginEvent {
  const char* name;
  PluginVariant payload;
  uint32_t target; /* connection id of the one receiving client; 0 all */
};

struct PluginEventDelivery {
  PluginEvent event; /* target is 0 */
  void* context;     /* the context given to Subscribe */
};

/* The host's services, one table per plugin, valid until it is unloaded.
 * Every slot takes the table's own address first. */
struct PluginHostCallbacks {
  void(KEST_PLUGIN_CALL* Request)(PluginHostCallbacks* self, PluginResponse* out,
                                  const PluginCall* call);
  void(KEST_PLUGIN_CALL* HttpRequest)(PluginHostCallbacks* self, PluginHttpResponse* out,
                                      const PluginHttpRequest* request);
  void(KEST_PLUGIN_CALL* FireEvent)(PluginHostCallbacks* self, const PluginEvent* event);
  void(KEST_PLUGIN_CALL* Subscribe)(PluginHostCallbacks* self, const char* eventName,
                                    uint32_t subscriptionId, PluginEventCallback callback,
                                    void* context, uint8_t queue);
  void(KEST_PLUGIN_CALL* Unsubscribe)(PluginHostCallbacks* self, const char* eventName,
                                      uint32_t subscriptionId);
  /* Returns the job id, 0 when the job was not queued. */
  uint32_t(KEST_PLUGIN_CALL* ScheduleJob)(PluginHostCallbacks* self, const char* jobName,
                                          PluginJobFunction function, void* context,
                                          double delaySeconds, uint8_t queue);
  void(KEST_PLUGIN_CALL* YieldToScheduler)(PluginHostCallbacks* self);
  int32_t(KEST_PLUGIN_CALL* BeginWait)(PluginHostCallbacks* self, const char* reason,
                                       uint32_t awaitedJobId);
  int32_t(KEST_PLUGIN_CALL* EndWait)(PluginHostCallbacks* self);
  void(KEST_PLUGIN_CALL* Log)(PluginHostCallbacks* self, uint32_t level, const char* message);
  void(KEST_PLUGIN_CALL* TraceEvent)(PluginHostCallbacks* self, const char* name,
                                     const char* source, const char* destination,
                                     const char* tags, const char* details);
  void(KEST_PLUGIN_CALL* TracePhaseBegin)(PluginHostCallbacks* self, const char* name,
                                          uint32_t importance);
  void(KEST_PLUGIN_CALL* TracePhaseEnd)(PluginHostCallbacks* self, const char* name);
  void* reserved; /* left null by the host */
  void(KEST_PLUGIN_CALL* TraceSubscribe)(PluginHostCallbacks* self, const char* eventName,
                                         uint32_t moduleId);
  void(KEST_PLUGIN_CALL* TraceUnsubscribe)(PluginHostCallbacks* self, const char* eventName,
                                           uint32_t moduleId);
  void(KEST_PLUGIN_CALL* TraceEventFired)(PluginHostCallbacks* self, const char* eventName,
                                          uint32_t moduleId);
  void(KEST_PLUGIN_CALL* TraceLocalRequest)(PluginHostCallbacks* self, uint64_t requestId,
                                            uint32_t moduleId, const char* destination,
                                            const char* methodName, uint32_t parameterCount);
  void(KEST_PLUGIN_CALL* TraceLocalResponse)(PluginHostCallbacks* self, uint64_t requestId,
                                             const char* resultType, uint32_t isError,
                                             int32_t status, const char* message);
  void(KEST_PLUGIN_CALL* TraceProxyRequest)(PluginHostCallbacks* self, uint64_t requestId,
                                            uint32_t moduleId, const char* service,
                                            const char* methodName);
  void(KEST_PLUGIN_CALL* TraceProxyResponse)(PluginHostCallbacks* self, uint64_t requestId,
                                             uint32_t payloadSize, const char* status,
                                             const char* error);
  /* The host's own words: the plugin manager and the plugin's record. */
  void* hostModule;
  void* hostBinding;
};

/* Allocation counts a plugin reports through getStats (zeroed by the host
 * before the call). */
struct PluginAllocationCounters {
  uint64_t maxOutstandingBytes;
  uint64_t maxOutstandingCount;
  uint64_t allocatedBytes;
  uint64_t allocatedCount;
  uint64_t freedBytes;
  uint64_t freedCount;
  uint64_t reserved; /* kept by the host, not used */
};

/* The plugin's lifecycle functions, owned by the plugin. */
typedef struct PluginLifecycle {
  /* Once, on the plugin's own queue. `host` points at the interface record's
   * callbacks word, which the plugin's id (u32) follows. */
  void(KEST_PLUGIN_CALL* init)(void* context, PluginHostCallbacks* const* host);
  /* Once at stop, on the plugin's queue; may be null. */
  void(KEST_PLUGIN_CALL* fini)(void* context);
  /* Asked for allocation counts when the plugin reports interface 16.1.0 or
   * later; may be null. */
  void(KEST_PLUGIN_CALL* getStats)(void* context, PluginAllocationCounters* counters);
} PluginLifecycle;

/* The record through which plugin and host introduce themselves. The host
 * writes the version words, calls the entry function with the record's
 * address, then fills callbacks and pluginId. */
struct PluginInterface {
  uint32_t major; /* the plugin may overwrite the three version words */
  uint32_t minor;
  uint32_t patch;
  const PluginLifecycle* lifecycle; /* null: the plugin is not initialized */
  void* context;                    /* passed back to every lifecycle function */
  void* reserved;                   /* neither read nor written by the host */
  const PluginApiTable* apiTable;
  PluginHostCallbacks* callbacks;
  uint32_t pluginId;
};

/* The library's entry: exported as "load_<short name with '-' as '_'>" or
 * "Create". */
typedef void(KEST_PLUGIN_CALL* PluginEntryFunction)(PluginInterface* record);

/* ---- API description tables ---------------------------------------- */

typedef struct PluginTypeRef {
  uint32_t kind;        /* PluginTypeKind */
  uint32_t elementKind; /* of vectors and maps */
  const char* typeName; /* the registered type named; null or empty: none */
} PluginTypeRef;

typedef struct PluginArgumentRecord {
  const struct PluginArgumentRecord* next;
  const char* name;
  const char* description;
  PluginTypeRef type;
  uint8_t optional; /* 1: may be absent */
} PluginArgumentRecord;

typedef struct PluginArgumentLocation {
  const struct PluginArgumentLocation* next;
  int32_t location; /* PluginArgumentPlace */
} PluginArgumentLocation;

typedef struct PluginIdentityList {
  const struct PluginIdentityList* next;
  const char* const* names;
  uint32_t count;
} PluginIdentityList;

typedef struct PluginFunctionRecord {
  const struct PluginFunctionRecord* next;
  uint32_t reserved; /* 0 in host-built tables, never read */
  void* userData;    /* handed back in every PluginCall to this function */
  const char* name;
  const char* nameSpace;
  const PluginArgumentRecord* arguments;
  uint32_t argumentCount;
  PluginTypeRef returnType;
  const char* description;
  const char* usage;
  uint8_t threadSafe;
  const char* asyncTypeName; /* written in host-built tables only */
  const char* const* tags;
  uint32_t tagCount;
  PluginFunctionHandler handler;
  const PluginArgumentLocation* argumentLocations; /* one per argument */
  const char* path;
  int32_t method;    /* PluginMethod */
  uint8_t privilege; /* PluginPrivilege */
  const PluginIdentityList* identityLists;
  uint32_t identityListCount;
  const char* methodText; /* when method is kPluginMethodOther */
} PluginFunctionRecord;

typedef struct PluginFieldRecord {
  const struct PluginFieldRecord* next;
  const char* name;
  const char* description;
  int32_t offset; /* in the native structure */
  PluginTypeRef type;
  uint8_t optional;
} PluginFieldRecord;

typedef struct PluginEnumeratorRecord {
  const struct PluginEnumeratorRecord* next;
  const char* name;
  const char* description;
  int32_t value;
} PluginEnumeratorRecord;

/* An enum when enumerators is not null, else a structure. */
typedef struct PluginTypeRecord {
  const struct PluginTypeRecord* next;
  const char* name;
  const char* nameSpace;
  int32_t size; /* native size in bytes */
  const char* description;
  const char* const* tags;
  uint32_t tagCount;
  const PluginFieldRecord* fields;
  const PluginEnumeratorRecord* enumerators;
  uint32_t memberCount; /* fields or enumerators */
} PluginTypeRecord;

typedef struct PluginEventRecord {
  const struct PluginEventRecord* next;
  const char* name;
  const char* nameSpace;
  const char* payloadTypeName; /* must not be null */
  const char* description;
  const char* const* tags;
  uint32_t tagCount;
} PluginEventRecord;

struct PluginApiTable {
  const PluginFunctionRecord* functions;
  uint32_t functionCount;
  const PluginTypeRecord* types;
  uint32_t typeCount;
  const PluginEventRecord* events;
  uint32_t eventCount;
};

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#if defined(__i386__) && !defined(__cplusplus)
/* The sizes and offsets plugins were first built with. */
_Static_assert(sizeof(PluginVariant) == 12, "PluginVariant");
_Static_assert(offsetof(PluginVariant, payload.data.count) == 8, "PluginVariant.count");
_Static_assert(sizeof(PluginStructMember) == 17, "PluginStructMember");
_Static_assert(sizeof(PluginValueResult) == 17, "PluginValueResult");
_Static_assert(sizeof(PluginNamedValue) == 16, "PluginNamedValue");
_Static_assert(sizeof(PluginHeader) == 8, "PluginHeader");
_Static_assert(sizeof(PluginCall) == 48, "PluginCall");
_Static_assert(offsetof(PluginCall, methodText) == 44, "PluginCall.methodText");
_Static_assert(sizeof(PluginResponse) == 62, "PluginResponse");
_Static_assert(offsetof(PluginResponse, format) == 18, "PluginResponse.format");
_Static_assert(offsetof(PluginResponse, bodySize) == 46, "PluginResponse.bodySize");
_Static_assert(offsetof(PluginResponse, release) == 58, "PluginResponse.release");
_Static_assert(sizeof(PluginHostCallbacks) == 92, "PluginHostCallbacks");
_Static_assert(offsetof(PluginHostCallbacks, TraceSubscribe) == 56, "TraceSubscribe");
_Static_assert(offsetof(PluginHostCallbacks, hostModule) == 84, "hostModule");
_Static_assert(offsetof(PluginHostCallbacks, hostBinding) == 88, "hostBinding");
_Static_assert(sizeof(PluginHttpRequest) == 37, "PluginHttpRequest");
_Static_assert(offsetof(PluginHttpRequest, completion) == 29, "PluginHttpRequest.completion");
_Static_assert(sizeof(PluginHttpResponse) == 28, "PluginHttpResponse");
_Static_assert(sizeof(PluginEvent) == 20, "PluginEvent");
_Static_assert(sizeof(PluginEventDelivery) == 24, "PluginEventDelivery");
_Static_assert(sizeof(PluginApiTable) == 24, "PluginApiTable");
_Static_assert(sizeof(PluginTypeRef) == 12, "PluginTypeRef");
_Static_assert(sizeof(PluginFunctionRecord) == 90, "PluginFunctionRecord");
_Static_assert(offsetof(PluginFunctionRecord, returnType) == 28, "returnType");
_Static_assert(offsetof(PluginFunctionRecord, handler) == 61, "PluginFunctionRecord.handler");
_Static_assert(offsetof(PluginFunctionRecord, privilege) == 77, "privilege");
_Static_assert(offsetof(PluginFunctionRecord, methodText) == 86, "methodText");
_Static_assert(sizeof(PluginArgumentRecord) == 25, "PluginArgumentRecord");
_Static_assert(sizeof(PluginArgumentLocation) == 8, "PluginArgumentLocation");
_Static_assert(sizeof(PluginIdentityList) == 12, "PluginIdentityList");
_Static_assert(sizeof(PluginTypeRecord) == 40, "PluginTypeRecord");
_Static_assert(sizeof(PluginFieldRecord) == 29, "PluginFieldRecord");
_Static_assert(sizeof(PluginEnumeratorRecord) == 16, "PluginEnumeratorRecord");
_Static_assert(sizeof(PluginEventRecord) == 28, "PluginEventRecord");
_Static_assert(sizeof(PluginLifecycle) == 12, "PluginLifecycle");
_Static_assert(sizeof(PluginInterface) == 36, "PluginInterface");
_Static_assert(offsetof(PluginInterface, apiTable) == 24, "PluginInterface.apiTable");
_Static_assert(offsetof(PluginInterface, callbacks) == 28, "PluginInterface.callbacks");
_Static_assert(offsetof(PluginInterface, pluginId) == 32, "PluginInterface.pluginId");
_Static_assert(sizeof(PluginAllocationCounters) == 56, "PluginAllocationCounters");
#endif

#endif /* KEST_PLUGIN_ABI_H */

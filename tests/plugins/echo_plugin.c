/*
 * The echo fixture plugin: a backend plugin written against the plugin C
 * interface only. Its functions (under /echo/v1/) answer a ping, echo their
 * arguments and headers, stream a generated body, answer with an error, a
 * chosen format, status, content type and headers, and block until
 * released; its types include a structure whose field names a structure
 * declared later, and it declares one event.
 *
 * Built into the test host; built as a library it exports load_echo.
 */
#include "tests/plugins/echo_plugin.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* ---- Small helpers ------------------------------------------------------ */

static char* CopyText(const char* text) {
  /* The terminator is left out of length, hence the extra byte in both the allocation and the
     copy. A failed malloc comes back as NULL; otherwise the copy belongs to the answer that stores
     it, and ReleaseAnswer frees it. */
  size_t length = strlen(text);
  char* copy = malloc(length + 1);
  if (copy != NULL) memcpy(copy, text, length + 1);
  return copy;
}

/* Stores the pointer without copying, so the text must outlive the answer, and it must not be NULL
   because of strlen. The count leaves out the terminator: "yes" gives 3. */
static void SetBorrowedText(PluginVariant* value, const char* text) {
  memset(value, 0, sizeof *value);
  value->type = kPluginVariantBorrowedString;
  value->payload.data.pointer = text;
  value->payload.data.count = (uint32_t)strlen(text);
}

static void SetSigned(PluginVariant* value, int64_t number) {
  memset(value, 0, sizeof *value);
  value->type = kPluginVariantSigned;
  value->payload.signedValue = number;
}

static void SetBool(PluginVariant* value, int flag) {
  memset(value, 0, sizeof *value);
  value->type = kPluginVariantBool;
  value->payload.boolean = flag ? 1 : 0;
}

/* A structure of count members whose array the answer owns. */
static PluginStructMember* SetStructure(PluginVariant* value, uint32_t count) {
  /* A count of 0 still allocates one member, because calloc of nothing may return NULL and callers
     read NULL as out of memory. The zero fill leaves a member that is never set with a zeroed
     value. */
  PluginStructMember* members = calloc(count != 0 ? count : 1, sizeof *members);
  memset(value, 0, sizeof *value);
  value->type = kPluginVariantStructure;
  value->payload.data.pointer = members;
  value->payload.data.count = members != NULL ? count : 0;
  return members;
}

static PluginVariant* SetCollection(PluginVariant* value, uint32_t count) {
  PluginVariant* elements = calloc(count != 0 ? count : 1, sizeof *elements);
  memset(value, 0, sizeof *value);
  value->type = kPluginVariantCollection;
  value->payload.data.pointer = elements;
  value->payload.data.count = elements != NULL ? count : 0;
  return elements;
}

/* Frees the member or element array of a flat answer value. */
static void FreeArray(PluginVariant* value) {
  /* Strings and numbers own nothing here and are left alone. Nested arrays are not followed, so a
     caller with deeper values has to free those first, as ReleaseEchoArguments does. */
  if (value->type == kPluginVariantCollection || value->type == kPluginVariantStructure) {
    free((void*)value->payload.data.pointer);
  }
  memset(value, 0, sizeof *value);
}

/* The release of every answer of this plugin. */
static void ReleaseAnswer(PluginResponse* response) {
  FreeArray(&response->body);
  /* Stream answers with a literal and leaves the flag unset, while Answer stores a copy and sets
     it; without this test a literal would be handed to free. */
  if (response->errorOwned) free((void*)response->errorText);
  if (response->contentType != NULL && response->contentType[0] != '\0') {
    free((void*)response->contentType);
  }
  for (uint32_t i = 0; i < response->headerCount; ++i) {
    free((void*)response->headers[i].name);
    free((void*)response->headers[i].value);
  }
  free(response->headers);
  memset(response, 0, sizeof *response);
}

/* Linear search for an exact, case-sensitive name; the first match wins and unnamed arguments are
   skipped. The result points into the call and is valid only as long as the call's arguments are. */
static const PluginNamedValue* Argument(const PluginCall* call, const char* name) {
  for (uint32_t i = 0; i < call->argumentCount; ++i) {
    if (call->arguments[i].name != NULL && strcmp(call->arguments[i].name, name) == 0) {
      return &call->arguments[i];
    }
  }
  return NULL;
}

/* Takes both integer types; any other type, such as the text "5", yields the fallback just as a
   missing argument does. An unsigned value above the signed maximum turns negative here, and
   Stream's cast to uint64_t turns it back. */
static int64_t NumberArgument(const PluginCall* call, const char* name, int64_t fallback) {
  const PluginNamedValue* value = Argument(call, name);
  if (value == NULL) return fallback;
  if (value->value.type == kPluginVariantSigned) return value->value.payload.signedValue;
  if (value->value.type == kPluginVariantUnsigned)
    return (int64_t)value->value.payload.unsignedValue;
  return fallback;
}

static const char* TextArgument(const PluginCall* call, const char* name) {
  const PluginNamedValue* value = Argument(call, name);
  if (value == NULL) return NULL;
  if (value->value.type != kPluginVariantString &&
      value->value.type != kPluginVariantBorrowedString) {
    return NULL;
  }
  return (const char*)value->value.payload.data.pointer;
}

static void SleepMilliseconds(long ms) {
  /* nanosleep wants the nanoseconds below one second, hence the split: 1500 ms becomes 1 s and
     500000000 ns. A signal can end the wait early, as the remaining time is not asked for. */
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&wait, NULL);
}

/* ---- Functions ------------------------------------------------------------ */

/* {"pong": n}, n defaulting to 1. */
static void Ping(PluginResponse* out, const PluginCall* call) {
  PluginStructMember* members = SetStructure(&out->body, 1);
  out->release = ReleaseAnswer;
  if (members == NULL) return;
  members[0].name = "pong";
  SetSigned(&members[0].value, NumberArgument(call, "n", 1));
}

/* The first record of a repeated name: never registered. */
static void PingAgain(PluginResponse* out, const PluginCall* call) {
  (void)call;
  /* Also the handler of EchoPurge, EchoSlash and EchoSecret, which differ in their records and not
     in what they answer. The body is a literal, so the release frees nothing for it. */
  SetBorrowedText(&out->body, "second ping");
  out->release = ReleaseAnswer;
}

/* The release of EchoArguments' answer: the nested arrays are this
 * plugin's, the argument values inside them the call's. */
static void ReleaseEchoArguments(PluginResponse* response) {
  /* Works from the inside out: the pairs, then the list and the header array, then the outer
     members. Each pointer is read from an array that is freed later, so the order cannot be turned
     round. */
  PluginStructMember* members = (PluginStructMember*)response->body.payload.data.pointer;
  if (members != NULL) {
    PluginVariant* list = (PluginVariant*)members[0].value.payload.data.pointer;
    for (uint32_t i = 0; list != NULL && i < members[0].value.payload.data.count; ++i) {
      /* Frees the two-member pair but not the argument value inside it, which was copied from the
         call and may point to the call's own data. */
      FreeArray(&list[i]);
    }
    FreeArray(&members[0].value);
    FreeArray(&members[1].value);
  }
  ReleaseAnswer(response);
}

/* Its address is the only thing used: FillTable stores it in the EchoArguments record and the
   handler compares it with what the call carries. */
static int echoUserData;

/* {"arguments": [{"name", "value"}...], "headers": {...}, "method", "path",
 * "userData"}: the call as the plugin sees it. */
static void EchoArguments(PluginResponse* out, const PluginCall* call) {
  PluginStructMember* members = SetStructure(&out->body, 5);
  /* ReleaseAnswer alone would free just the outer array and lose the nested ones. */
  out->release = ReleaseEchoArguments;
  if (members == NULL) return;
  members[0].name = "arguments";
  PluginVariant* list = SetCollection(&members[0].value, call->argumentCount);
  for (uint32_t i = 0; list != NULL && i < call->argumentCount; ++i) {
    PluginStructMember* pair = SetStructure(&list[i], 2);
    if (pair == NULL) continue;
    pair[0].name = "name";
    if (call->arguments[i].name != NULL) {
      SetBorrowedText(&pair[0].value, call->arguments[i].name);
    }
    pair[1].name = "value";
    pair[1].value = call->arguments[i].value; /* borrowed from the call */
  }
  members[1].name = "headers";
  PluginStructMember* headers = SetStructure(&members[1].value, call->headerCount);
  for (uint32_t i = 0; headers != NULL && i < call->headerCount; ++i) {
    headers[i].name = call->headers[i].name;
    SetBorrowedText(&headers[i].value, call->headers[i].value);
  }
  members[2].name = "method";
  SetSigned(&members[2].value, call->method);
  members[3].name = "path";
  SetBorrowedText(&members[3].value, call->path != NULL ? call->path : "");
  members[4].name = "userData";
  SetBool(&members[4].value, call->userData == &echoUserData);
}

/* A streamed body of `size` bytes of the 251-byte pattern (i * 31 + 7). */
typedef struct EchoStream {
  uint64_t size;
  /* Bytes handed out so far; ReadStream never moves it past size, which keeps size - offset from
     wrapping. */
  uint64_t offset;
  uint32_t delayMs; /* per read */
} EchoStream;

static atomic_int closedStreams;

/* Streams come from a fixed pool: a stream the host drops after the plugin
 * was unregistered is never closed, and must not count as a leak. */
#define STREAM_SLOTS 64
static EchoStream streamSlots[STREAM_SLOTS];
static atomic_flag streamTaken[STREAM_SLOTS];

static EchoStream* TakeStream(void) {
  for (int i = 0; i < STREAM_SLOTS; ++i) {
    /* The flag's old value is returned, so a clear one means this caller has just taken the slot,
       and two threads cannot both get it. */
    if (!atomic_flag_test_and_set(&streamTaken[i])) {
      memset(&streamSlots[i], 0, sizeof streamSlots[i]);
      return &streamSlots[i];
    }
  }
  return NULL;
}

static uint8_t ReadStream(void* context, uint8_t* buffer, uint32_t* length, uint8_t* more) {
  EchoStream* stream = context;
  uint64_t left = stream->size - stream->offset;
  /* The smaller of what is left and what fits, so the cast cannot lose bits. With size 300 and a
     buffer of 256, the first read gives 256 bytes and more = 1, the second 44 and more = 0. */
  uint32_t count = left < *length ? (uint32_t)left : *length;
  for (uint32_t i = 0; i < count; ++i) {
    /* Depends on the position in the stream alone, so the bytes are the same however the reads are
       split. Positions 0, 1 and 8 give 7, 38 and 255, position 9 wraps to 30, and 251 starts over
       with 7. */
    buffer[i] = (uint8_t)(((stream->offset + i) % 251) * 31 + 7);
  }
  /* Advanced before more is worked out, so the read that hands out the last byte already reports
     the end; a size of 0 ends on the first read with no bytes. */
  stream->offset += count;
  *length = count;
  *more = stream->offset < stream->size ? 1 : 0;
  if (stream->delayMs != 0) SleepMilliseconds(stream->delayMs);
  return 1;
}

static void CloseStream(void* context) {
  /* The distance from the start of the pool is the slot index, so context must be a pointer from
     TakeStream. Once the flag is clear another call may take the slot, hence nothing here reads
     the stream afterwards. */
  atomic_flag_clear(&streamTaken[(EchoStream*)context - streamSlots]);
  atomic_fetch_add(&closedStreams, 1);
}

static void Stream(PluginResponse* out, const PluginCall* call) {
  EchoStream* stream = TakeStream();
  out->release = ReleaseAnswer;
  if (stream == NULL) {
    out->errorText = "Too many streams";
    return;
  }
  stream->size = (uint64_t)NumberArgument(call, "size", 0);
  stream->delayMs = (uint32_t)NumberArgument(call, "delay", 0);
  out->contentType = CopyText("application/octet-stream");
  out->readBody = ReadStream;
  out->closeBody = CloseStream;
  out->bodySize = stream->size;
  out->bodyContext = stream;
}

/* {"closed": streams closed so far}. */
static void Closed(PluginResponse* out, const PluginCall* call) {
  (void)call;
  PluginStructMember* members = SetStructure(&out->body, 1);
  out->release = ReleaseAnswer;
  if (members == NULL) return;
  members[0].name = "closed";
  SetSigned(&members[0].value, atomic_load(&closedStreams));
}

/* An answer shaped by its arguments: error (with a body beside it), format,
 * status, content type; always the header "X-Echo" twice. */
static void Answer(PluginResponse* out, const PluginCall* call) {
  PluginStructMember* members = SetStructure(&out->body, 2);
  out->release = ReleaseAnswer;
  if (members != NULL) {
    members[0].name = "answer";
    SetBorrowedText(&members[0].value, "yes");
    members[1].name = "number";
    SetSigned(&members[1].value, 42);
  }
  const char* error = TextArgument(call, "error");
  if (error != NULL && error[0] != '\0') {
    out->errorText = CopyText(error);
    out->errorOwned = 1;
  }
  int64_t format = NumberArgument(call, "format", 0);
  if (format != 0) {
    out->hasFormat = 1;
    out->format = (int32_t)format;
  }
  out->httpStatus = (int32_t)NumberArgument(call, "status", 0);
  const char* type = TextArgument(call, "type");
  out->contentType = type != NULL ? CopyText(type) : "";
  out->headers = calloc(2, sizeof *out->headers);
  if (out->headers != NULL) {
    out->headerCount = 2;
    out->headers[0].name = CopyText("X-Echo");
    out->headers[0].value = CopyText("first");
    /* HTTP header names ignore case, so this is the same header a second time in another spelling.
       Literals are copied too, because ReleaseAnswer frees each name and value. */
    out->headers[1].name = CopyText("x-echo");
    out->headers[1].value = CopyText("second");
  }
}

static atomic_int blockWaiting;
/* A single-use permit: Release sets it and one Block takes it. Set before any Block waits, it
   stays and lets the next one through at once; two Releases count as one if no Block took the
   permit between them. */
static atomic_int blockReleased;

/* Waits (at most 30 s) until Release; {"released": true or false}. */
static void Block(PluginResponse* out, const PluginCall* call) {
  (void)call;
  atomic_fetch_add(&blockWaiting, 1);
  int released = 0;
  for (int i = 0; i < 30000 && !released; ++i) {
    /* The exchange reads and clears in one step, so with two calls waiting one Release lets just
       one go. A separate load and store could let both through. */
    released = atomic_exchange(&blockReleased, 0);
    if (!released) SleepMilliseconds(1);
  }
  atomic_fetch_sub(&blockWaiting, 1);
  PluginStructMember* members = SetStructure(&out->body, 1);
  out->release = ReleaseAnswer;
  if (members == NULL) return;
  members[0].name = "released";
  SetBool(&members[0].value, released);
}

static void Release(PluginResponse* out, const PluginCall* call) {
  (void)call;
  /* Does not wait for a Block to wake: the bare true in the body says that the permit was set, not
     that a call took it. */
  atomic_store(&blockReleased, 1);
  SetBool(&out->body, 1);
  out->release = ReleaseAnswer;
}

/* {"waiting": calls of Block waiting}. */
static void Waiting(PluginResponse* out, const PluginCall* call) {
  (void)call;
  PluginStructMember* members = SetStructure(&out->body, 1);
  out->release = ReleaseAnswer;
  if (members == NULL) return;
  members[0].name = "waiting";
  SetSigned(&members[0].value, atomic_load(&blockWaiting));
}

/* ---- The table ------------------------------------------------------------ */

#define REF(kind, name) \
  { kind, 0, name }
#define LOCATION(next, where) \
  { next, where }

/* Types: EchoOuter's field names EchoInner, declared after it. */
static const PluginFieldRecord innerFields[] = {
    {&innerFields[1], "x", "A number.", 0, REF(kPluginTypeInt32, NULL), 0},
    {NULL, "label", "A text.", 4, REF(kPluginTypeString, NULL), 1},
};
static const PluginFieldRecord outerFields[] = {
    {&outerFields[1], "inner", "The inner structure.", 0, REF(kPluginTypeStruct, "EchoInner"), 0},
    {NULL, "color", "A color.", 8, REF(kPluginTypeEnum, "EchoColor"), 1},
};
static const PluginEnumeratorRecord colors[] = {
    {&colors[1], "Red", "Red.", 1},
    {&colors[2], "Green", NULL, 2},
    {NULL, "Blue", NULL, 3},
};
static const char* const typeTags[] = {"echo"};
/* The order counts: EchoOuter has to come before EchoInner for its field to name a later type, and
   the repeated EchoInner after the first. typeCount in FillTable is 4 and covers the repeated one. */
static const PluginTypeRecord types[] = {
    {&types[1], "EchoOuter", "echo", 12, "A structure naming a later one.", typeTags, 1,
     outerFields, NULL, 2},
    {&types[2], "EchoInner", "echo", 8, "The later structure.", NULL, 0, innerFields, NULL, 2},
    {&types[3], "EchoColor", "echo", 4, "Colors.", NULL, 0, NULL, colors, 3},
    /* A repeated name: the first record wins. */
    {NULL, "EchoInner", "other", 99, "Never registered.", NULL, 0, NULL, NULL, 0},
};

static const char* const eventTags[] = {"echo"};
static const PluginEventRecord events[] = {
    {&events[1], "OnEchoEvent", "echo", "EchoInner", "Fired by nobody yet.", eventTags, 1},
    {NULL, "OnEchoEvent", "other", "EchoOuter", "Never registered.", NULL, 0},
};

static const PluginArgumentRecord pingArguments[] = {
    {NULL, "n", "The number to answer.", REF(kPluginTypeInt32, NULL), 1},
};
static const PluginArgumentLocation pingLocations[] = {LOCATION(NULL, kPluginArgumentQuery)};

/* The handler finds arguments by walking the call, while echoLocations matches this list by
   position: "id" is first in both and "payload", from the body, last. Move one and the other has
   to follow. */
static const PluginArgumentRecord echoArguments[] = {
    {&echoArguments[1], "id", "From the path.", REF(kPluginTypeString, NULL), 0},
    {&echoArguments[2], "q", "From the query.", REF(kPluginTypeString, NULL), 1},
    {&echoArguments[3], "color", "An enum.", REF(kPluginTypeEnum, "EchoColor"), 1},
    {&echoArguments[4], "x-echo", "From a header.", REF(kPluginTypeString, NULL), 1},
    {NULL, "payload", "The body.", REF(kPluginTypeStruct, "EchoOuter"), 1},
};
static const PluginArgumentLocation echoLocations[] = {
    LOCATION(&echoLocations[1], kPluginArgumentPath),
    LOCATION(&echoLocations[2], kPluginArgumentQuery),
    LOCATION(&echoLocations[3], kPluginArgumentQuery),
    LOCATION(&echoLocations[4], kPluginArgumentHeader),
    LOCATION(NULL, kPluginArgumentBody),
};

static const PluginArgumentRecord streamArguments[] = {
    {&streamArguments[1], "size", "Bytes of the body.", REF(kPluginTypeUInt64, NULL), 0},
    {NULL, "delay", "Milliseconds per read.", REF(kPluginTypeUInt32, NULL), 1},
};
static const PluginArgumentLocation streamLocations[] = {
    LOCATION(&streamLocations[1], kPluginArgumentQuery),
    LOCATION(NULL, kPluginArgumentQuery),
};

static const PluginArgumentRecord answerArguments[] = {
    {&answerArguments[1], "error", "An error text.", REF(kPluginTypeString, NULL), 1},
    {&answerArguments[2], "format", "1 JSON, 2 YAML, 3 MessagePack.", REF(kPluginTypeInt32, NULL),
     1},
    {&answerArguments[3], "status", "The HTTP status.", REF(kPluginTypeInt32, NULL), 1},
    {NULL, "type", "The content type.", REF(kPluginTypeString, NULL), 1},
};
static const PluginArgumentLocation answerLocations[] = {
    LOCATION(&answerLocations[1], kPluginArgumentQuery),
    LOCATION(&answerLocations[2], kPluginArgumentQuery),
    LOCATION(&answerLocations[3], kPluginArgumentQuery),
    LOCATION(NULL, kPluginArgumentQuery),
};

/* An argument of kind 20, which reads as no type. */
static const PluginArgumentRecord secretArguments[] = {
    {NULL, "odd", "Of kind 20.", REF(20, NULL), 1},
};
static const PluginArgumentLocation secretLocations[] = {LOCATION(NULL, kPluginArgumentQuery)};
static const char* const secretIdentity[] = {"a.b"};
static const PluginIdentityList secretIdentities[] = {{NULL, secretIdentity, 1}};

static const char* const functionTags[] = {"echo", "fixture"};

/* The name has to be a string literal, as it is joined into the description: "EchoPing" gives "The
   echo fixture's EchoPing." The tag count of 2 is written out and must match functionTags.
   FillTable sets the few fields that the macro leaves NULL but a record needs. */
#define FUNCTION(next, name, args, count, handler, locations, path, method)                       \
  {                                                                                               \
    next, 0, NULL, name, "echo", args, count, REF(kPluginTypeObject, NULL),                       \
        "The echo fixture's " name ".", NULL, 0, NULL, functionTags, 2, handler, locations, path, \
        method, kPluginPrivilegeNone, NULL, 0, NULL                                               \
  }

/* A template: the API table points to the copy in functionTable. FillTable addresses records by
   index (1, 9 and 11), so inserting or moving one means changing those too. */
static const PluginFunctionRecord functions[] = {
    FUNCTION(&functions[1], "EchoPing", pingArguments, 1, Ping, pingLocations, "/echo/v1/ping",
             kPluginMethodGet),
    FUNCTION(&functions[2], "EchoArguments", echoArguments, 5, EchoArguments, echoLocations,
             "/echo/v1/args/{id}", kPluginMethodPost),
    FUNCTION(&functions[3], "EchoStream", streamArguments, 2, Stream, streamLocations,
             "/echo/v1/stream", kPluginMethodGet),
    FUNCTION(&functions[4], "EchoClosed", NULL, 0, Closed, NULL, "/echo/v1/closed",
             kPluginMethodGet),
    FUNCTION(&functions[5], "EchoAnswer", answerArguments, 4, Answer, answerLocations,
             "/echo/v1/answer", kPluginMethodGet),
    FUNCTION(&functions[6], "EchoBlock", NULL, 0, Block, NULL, "/echo/v1/block", kPluginMethodPost),
    FUNCTION(&functions[7], "EchoRelease", NULL, 0, Release, NULL, "/echo/v1/release",
             kPluginMethodPost),
    FUNCTION(&functions[8], "EchoWaiting", NULL, 0, Waiting, NULL, "/echo/v1/waiting",
             kPluginMethodGet),
    /* A repeated name with another handler and path: never registered. */
    FUNCTION(&functions[9], "EchoPing", NULL, 0, PingAgain, NULL, "/echo/v1/ping-again",
             kPluginMethodGet),
    /* Method 8 with its text. */
    FUNCTION(&functions[10], "EchoPurge", NULL, 0, PingAgain, NULL, "/echo/v1/cache",
             kPluginMethodOther),
    /* A path stored as given, final "/" and all. */
    FUNCTION(&functions[11], "EchoSlash", NULL, 0, PingAgain, NULL, "/echo/v1/slash/",
             kPluginMethodGet),
    FUNCTION(NULL, "EchoSecret", secretArguments, 1, PingAgain, secretLocations, "/echo/v1/secret",
             kPluginMethodGet),
};

static PluginFunctionRecord functionTable[sizeof functions / sizeof functions[0]];
static PluginApiTable apiTable;

/* The records that differ from the macro's: filled once. */
static void FillTable(void) {
  memcpy(functionTable, functions, sizeof functions);
  const size_t count = sizeof functions / sizeof functions[0];
  for (size_t i = 0; i < count; ++i) {
    /* After memcpy the links still point into functions, so a walk along next would leave the copy
       after the first record and miss the fields set below. Relinking keeps it inside; the last
       record gets NULL. */
    functionTable[i].next = i + 1 < count ? &functionTable[i + 1] : NULL;
  }
  /* Index 1 is EchoArguments, 9 is EchoPurge and 11 is EchoSecret. */
  functionTable[1].userData = &echoUserData;
  functionTable[9].methodText = "PURGE";
  functionTable[11].identityLists = secretIdentities;
  functionTable[11].identityListCount = 1;
  apiTable.functions = functionTable;
  apiTable.functionCount = (uint32_t)count;
  apiTable.types = types;
  /* Written by hand, as is eventCount, so both must follow when a type or event is added;
     functionCount is worked out from the array. */
  apiTable.typeCount = 4;
  apiTable.events = events;
  apiTable.eventCount = 2;
}

const PluginApiTable* EchoPluginTable(void) {
  static atomic_flag filled = ATOMIC_FLAG_INIT;
  if (!atomic_flag_test_and_set(&filled)) FillTable();
  return &apiTable;
}

void load_echo(PluginInterface* record) {
  record->lifecycle = NULL;
  record->apiTable = EchoPluginTable();
}

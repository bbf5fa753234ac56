/*
 * The ext fixture plugin (kpf-be-ext): a backend library that one host loads
 * and another reaches through the first one's local API. Its functions:
 *   GET  /ext/v1/thing?name=&status=  {"thing": "thing <name>"}, the header
 *                                     "X-Ext: <name>", status `status` (200
 *                                     when absent)
 *   POST /ext/v1/thing                {"received": <the body argument>}
 *   POST /ext/v1/fire?uri=            fires "OnJsonApiEvent" with {"uri": uri,
 *                                     "eventType": "Update", "data": {"n": 7}}
 *                                     and answers {"fired": uri}
 * Exports load_ext.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "remoting/binding/kest_plugin_abi.h"

#define FIXTURE_EXPORT __attribute__((visibility("default")))

/* NULL until Init has run; Fire tests it before use. */
static PluginHostCallbacks* g_host;

static void SetText(PluginVariant* value, const char* text) {
  memset(value, 0, sizeof *value);
  value->type = kPluginVariantBorrowedString;
  value->payload.data.pointer = text;
  value->payload.data.count = (uint32_t)strlen(text);
}

/* Borrows the array, so it must live as long as the value: Begin passes a member on the heap, Fire
   passes arrays on its own stack. */
static void SetMembers(PluginVariant* value, PluginStructMember* members, uint32_t count) {
  memset(value, 0, sizeof *value);
  value->type = kPluginVariantStructure;
  value->payload.data.pointer = members;
  value->payload.data.count = count;
}

static const PluginVariant* Argument(const PluginCall* call, const char* name) {
  for (uint32_t i = 0; i < call->argumentCount; ++i) {
    if (call->arguments[i].name != NULL && strcmp(call->arguments[i].name, name) == 0) {
      return &call->arguments[i].value;
    }
  }
  return NULL;
}

/* The argument's text, "" when it is absent or not a text. */
static const char* TextArgument(const PluginCall* call, const char* name) {
  const PluginVariant* value = Argument(call, name);
  if (value == NULL || (value->type != kPluginVariantString &&
                        value->type != kPluginVariantBorrowedString)) {
    return "";
  }
  return (const char*)value->payload.data.pointer;
}

/* An answer whose body is one member; `text` (owned by the answer) and the
 * header list are freed with it. */
typedef struct Answer {
  /* Has to stay the first field: the body points at member, and ReleaseAnswer casts that pointer
     back to Answer to free the whole. */
  PluginStructMember member;
  char* text;
} Answer;

static void ReleaseAnswer(PluginResponse* response) {
  /* Begin sets this type together with the Answer it points to, so the type tells whether there is
     one to free. */
  if (response->body.type == kPluginVariantStructure) {
    Answer* answer = (Answer*)response->body.payload.data.pointer;
    free(answer->text);
    free(answer);
  }
  for (uint32_t i = 0; i < response->headerCount; ++i) {
    free((void*)response->headers[i].name);
    free((void*)response->headers[i].value);
  }
  free(response->headers);
  memset(response, 0, sizeof *response);
}

/* Starts out's answer with the one member name; NULL when out of memory. */
static Answer* Begin(PluginResponse* out, const char* name) {
  /* Set before the allocation, so the error answer can be released too; its text is a literal that
     ReleaseAnswer leaves alone. */
  out->release = ReleaseAnswer;
  Answer* answer = calloc(1, sizeof *answer);
  if (answer == NULL) {
    out->errorText = "Out of memory";
    return NULL;
  }
  answer->member.name = name;
  SetMembers(&out->body, &answer->member, 1);
  return answer;
}

static char* CopyText(const char* text) {
  size_t length = strlen(text) + 1;
  char* copy = malloc(length);
  if (copy != NULL) memcpy(copy, text, length);
  return copy;
}

static void GetThing(PluginResponse* out, const PluginCall* call) {
  Answer* answer = Begin(out, "thing");
  if (answer == NULL) return;
  const char* name = TextArgument(call, "name");
  /* sizeof counts the terminator, so the literal gives 7: the name "abc" needs 3 + 7 = 10 bytes
     for "thing abc" and its end. */
  size_t length = strlen(name) + sizeof "thing ";
  answer->text = malloc(length);
  if (answer->text != NULL) snprintf(answer->text, length, "thing %s", name);
  /* Borrowed from answer->text, which lives until the release. When malloc failed, the thing is an
     empty text rather than an error. */
  SetText(&answer->member.value, answer->text != NULL ? answer->text : "");
  const PluginVariant* status = Argument(call, "status");
  /* An integer may arrive as either type, and both are taken; a missing argument or one of another
     type leaves httpStatus as it was. */
  if (status != NULL && status->type == kPluginVariantSigned) {
    out->httpStatus = (int32_t)status->payload.signedValue;
  } else if (status != NULL && status->type == kPluginVariantUnsigned) {
    out->httpStatus = (int32_t)status->payload.unsignedValue;
  }
  out->headers = calloc(1, sizeof *out->headers);
  if (out->headers != NULL) {
    out->headerCount = 1;
    out->headers[0].name = CopyText("X-Ext");
    /* Copied because name belongs to the call or is a literal, while ReleaseAnswer frees every
       header text. */
    out->headers[0].value = CopyText(name);
  }
}

/* The body argument is the call's: borrowed for the answer's lifetime. */
static void PostThing(PluginResponse* out, const PluginCall* call) {
  Answer* answer = Begin(out, "received");
  if (answer == NULL) return;
  const PluginVariant* body = Argument(call, "body");
  /* Copies the struct but not what it points to. text stays NULL, so the release frees the Answer
     and leaves the call's data alone; without a body argument the member keeps its zeroed value. */
  if (body != NULL) answer->member.value = *body;
}

static void Fire(PluginResponse* out, const PluginCall* call) {
  const char* uri = TextArgument(call, "uri");
  /* The event points to these arrays on the stack and to uri in the call, so nothing may use it
     after Fire has returned. */
  PluginStructMember data[1];
  PluginStructMember members[3];
  PluginEvent event;
  memset(data, 0, sizeof data);
  memset(members, 0, sizeof members);
  memset(&event, 0, sizeof event);
  data[0].name = "n";
  data[0].value.type = kPluginVariantSigned;
  data[0].value.payload.signedValue = 7;
  members[0].name = "uri";
  SetText(&members[0].value, uri);
  members[1].name = "eventType";
  SetText(&members[1].value, "Update");
  members[2].name = "data";
  SetMembers(&members[2].value, data, 1);
  event.name = "OnJsonApiEvent";
  SetMembers(&event.payload, members, 3);
  /* Runs before the answer is begun, so the event goes out even if the answer then fails for lack
     of memory. Without a host nothing is fired, yet the uri is still answered. */
  if (g_host != NULL) g_host->FireEvent(g_host, &event);
  Answer* answer = Begin(out, "fired");
  if (answer == NULL) return;
  answer->text = CopyText(uri);
  SetText(&answer->member.value, answer->text != NULL ? answer->text : "");
}

/* ---- The table ------------------------------------------------------------ */

#define REF(kind, name) \
  { kind, 0, name }
#define LOCATION(next, where) \
  { next, where }

/* Matched by position with getLocations, and by name with the lookups in GetThing, so a change
   here has to be carried over to both. */
static const PluginArgumentRecord getArguments[] = {
    {&getArguments[1], "name", "Names the thing.", REF(kPluginTypeString, NULL), 1},
    {NULL, "status", "The answer's status.", REF(kPluginTypeInt32, NULL), 1},
};
static const PluginArgumentLocation getLocations[] = {
    LOCATION(&getLocations[1], kPluginArgumentQuery),
    LOCATION(NULL, kPluginArgumentQuery),
};
static const PluginArgumentRecord postArguments[] = {
    {NULL, "body", "Any JSON value.", REF(kPluginTypeObject, NULL), 0},
};
static const PluginArgumentLocation postLocations[] = {LOCATION(NULL, kPluginArgumentBody)};
static const PluginArgumentRecord fireArguments[] = {
    {NULL, "uri", "The event's resource.", REF(kPluginTypeString, NULL), 0},
};
static const PluginArgumentLocation fireLocations[] = {LOCATION(NULL, kPluginArgumentQuery)};

#define FUNCTION(next, name, args, count, handler, locations, path, method)                     \
  {                                                                                             \
    next, 0, NULL, name, "ext", args, count, REF(kPluginTypeObject, NULL), "The ext fixture's " \
        name ".", NULL, 0, NULL, NULL, 0, handler, locations, path, method,                    \
        kPluginPrivilegeNone, NULL, 0, NULL                                                     \
  }

/* The first two share a path and differ in method. The records are const and linked right here, as
   none needs a field that the macro does not take. */
static const PluginFunctionRecord functions[] = {
    FUNCTION(&functions[1], "GetExtThing", getArguments, 2, GetThing, getLocations,
             "/ext/v1/thing", kPluginMethodGet),
    FUNCTION(&functions[2], "PostExtThing", postArguments, 1, PostThing, postLocations,
             "/ext/v1/thing", kPluginMethodPost),
    FUNCTION(NULL, "PostExtFire", fireArguments, 1, Fire, fireLocations, "/ext/v1/fire",
             kPluginMethodPost),
};

/* The 3 must follow the number of records in functions; the NULL and 0 pairs say that there are no
   types and no events. */
static const PluginApiTable apiTable = {functions, 3, NULL, 0, NULL, 0};

static void KEST_PLUGIN_CALL Init(void* context, PluginHostCallbacks* const* host) {
  (void)context;
  /* The record is byte-packed: the word may be unaligned. */
  memcpy(&g_host, host, sizeof g_host);
}

static const PluginLifecycle kLifecycle = {Init, NULL, NULL};

/* The lifecycle and table handed over are static objects, so their addresses stay valid as long as
   the library is loaded. */
FIXTURE_EXPORT void KEST_PLUGIN_CALL load_ext(PluginInterface* record) {
  record->lifecycle = &kLifecycle;
  record->context = NULL;
  record->apiTable = &apiTable;
}

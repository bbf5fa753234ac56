/*
 * The harness fixture plugin: a backend library that depends on kpf-be-echo
 * and exercises the host's table from its initializer and jobs, logging what
 * it got back, one line each:
 *   "harness ping answered <pong>"      GET /echo/v1/ping?n=5 of its dependency
 *   "harness undeclared <status> failed"  GET of a plugin it does not depend on
 *   "harness bridge <result> <status> <body>"
 *                                       GET of $KEST_HARNESS_BRIDGE_URL through
 *                                       the host's HTTP client (when set)
 *   "harness wait asking", then as Ask logs
 *                                       a job "harness wait", due 0.3 s after
 *                                       the initializer, asking GET
 *                                       $KEST_HARNESS_WAIT_PATH (when set);
 *   "harness wait ended"                logged by a cleanup as that job's frame
 *                                       goes, returned from or unwound (the
 *                                       library is built with -fexceptions)
 *   "harness fired"                     a job polling every 50 ms (up to 30 s)
 *                                       for the file $KEST_HARNESS_FIRE_FILE
 *                                       fires OnJsonApiEvent_harness_v1_x once
 *                                       it exists; it subscribes to that
 *                                       event first (which declares it to
 *                                       the host's clients) and logs
 *   "harness heard <n>"                 for each delivery
 *   "harness fini"                      and, when $KEST_HARNESS_FINI_PATH is
 *                                       set, "harness fini answered <status>"
 *                                       of a GET of that path
 * Its getStats reports 1000 allocated and 400 freed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "remoting/binding/kest_plugin_abi.h"

#define FIXTURE_EXPORT __attribute__((visibility("default")))

static PluginHostCallbacks* g_host;
static int g_polls;

static void Say(const char* line) {
  if (g_host != NULL && g_host->Log != NULL) g_host->Log(g_host, kPluginLogAlways, line);
}

/* The integer of the answer's member name, -1 when there is none. */
static long long Member(const PluginVariant* body, const char* name) {
  if (body->type != kPluginVariantStructure) return -1;
  const PluginStructMember* members = (const PluginStructMember*)body->payload.data.pointer;
  for (uint32_t i = 0; i < body->payload.data.count; ++i) {
    if (members[i].name != NULL && strcmp(members[i].name, name) == 0 &&
        members[i].value.type == kPluginVariantSigned) {
      return (long long)members[i].value.payload.signedValue;
    }
  }
  return -1;
}

static void SetText(PluginVariant* value, const char* text) {
  value->type = kPluginVariantBorrowedString;
  value->payload.data.pointer = text;
  value->payload.data.count = (uint32_t)strlen(text);
}

static void SetMembers(PluginVariant* value, PluginStructMember* members, uint32_t count) {
  value->type = kPluginVariantStructure;
  value->payload.data.pointer = members;
  value->payload.data.count = count;
}

/* GET path through the host; logs "harness <what> answered <pong>" or
 * "harness <what> <status> failed". */
static void Ask(const char* what, const char* path) {
  PluginCall call;
  PluginResponse response;
  char line[256];
  memset(&call, 0, sizeof call);
  memset(&response, 0, sizeof response);
  call.method = kPluginMethodGet;
  call.path = path;
  g_host->Request(g_host, &response, &call);
  if (response.errorText != NULL) {
    snprintf(line, sizeof line, "harness %s %d failed", what, (int)response.httpStatus);
  } else {
    snprintf(line, sizeof line, "harness %s answered %lld", what, Member(&response.body, "pong"));
  }
  Say(line);
  if (response.release != NULL) response.release(&response);
}

static void Bridge(const char* url) {
  PluginHttpRequest request;
  PluginHttpResponse response;
  char line[512];
  memset(&request, 0, sizeof request);
  memset(&response, 0, sizeof response);
  request.method = kPluginMethodGet;
  request.url = url;
  request.timeout = 10;
  g_host->HttpRequest(g_host, &response, &request);
  snprintf(line, sizeof line, "harness bridge %d %d %.200s", (int)response.result,
           (int)response.httpStatus, response.body != NULL ? response.body : "");
  Say(line);
  if (response.release != NULL) response.release(&response);
}

static void WaitEnded(int* marker) {
  (void)marker;
  Say("harness wait ended");
}

static void KEST_PLUGIN_CALL Wait(void* context) {
  int marker __attribute__((cleanup(WaitEnded))) = 0;
  Say("harness wait asking");
  Ask("wait", (const char*)context);
  (void)marker;
}

/* {"uri": "/harness/v1/x", "eventType": "Update", "data": {"n": 7}} */
static void Fire(void) {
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
  SetText(&members[0].value, "/harness/v1/x");
  members[1].name = "eventType";
  SetText(&members[1].value, "Update");
  members[2].name = "data";
  SetMembers(&members[2].value, data, 1);
  event.name = "OnJsonApiEvent_harness_v1_x";
  SetMembers(&event.payload, members, 3);
  g_host->FireEvent(g_host, &event);
  Say("harness fired");
}

static void KEST_PLUGIN_CALL Heard(PluginEventDelivery* delivery) {
  char line[64];
  const PluginVariant* payload = &delivery->event.payload;
  long long n = -1;
  if (payload->type == kPluginVariantStructure) {
    const PluginStructMember* members = (const PluginStructMember*)payload->payload.data.pointer;
    for (uint32_t i = 0; i < payload->payload.data.count; ++i) {
      if (members[i].name != NULL && strcmp(members[i].name, "data") == 0) {
        n = Member(&members[i].value, "n");
      }
    }
  }
  snprintf(line, sizeof line, "harness heard %lld", n);
  Say(line);
}

static void KEST_PLUGIN_CALL Poll(void* context) {
  const char* file = (const char*)context;
  if (access(file, F_OK) == 0) {
    Fire();
  } else if (++g_polls < 600) {
    g_host->ScheduleJob(g_host, "harness poll", Poll, context, 0.05, 0);
  }
}

static void KEST_PLUGIN_CALL Init(void* context, PluginHostCallbacks* const* host) {
  (void)context;
  /* The record is byte-packed: the word may be unaligned. */
  memcpy(&g_host, host, sizeof g_host);
  Ask("ping", "/echo/v1/ping?n=5");
  Ask("undeclared", "/undeclared/v1/thing");
  const char* url = getenv("KEST_HARNESS_BRIDGE_URL");
  if (url != NULL) Bridge(url);
  const char* path = getenv("KEST_HARNESS_WAIT_PATH");
  /* Due a little later: after the host's start has returned. */
  if (path != NULL) g_host->ScheduleJob(g_host, "harness wait", Wait, (void*)path, 0.3, 0);
  const char* file = getenv("KEST_HARNESS_FIRE_FILE");
  if (file != NULL) {
    g_host->Subscribe(g_host, "OnJsonApiEvent_harness_v1_x", 1, Heard, NULL, 0);
    g_host->ScheduleJob(g_host, "harness poll", Poll, (void*)file, 0, 0);
  }
}

static void KEST_PLUGIN_CALL Fini(void* context) {
  (void)context;
  Say("harness fini");
  const char* path = getenv("KEST_HARNESS_FINI_PATH");
  if (path != NULL) Ask("fini", path);
}

static void KEST_PLUGIN_CALL GetStats(void* context, PluginAllocationCounters* counters) {
  (void)context;
  counters->allocatedCount = 1000;
  counters->freedCount = 400;
}

static const PluginLifecycle kLifecycle = {Init, Fini, GetStats};

FIXTURE_EXPORT void KEST_PLUGIN_CALL load_harness(PluginInterface* record) {
  record->lifecycle = &kLifecycle;
  record->context = NULL;
  record->apiTable = NULL;
}

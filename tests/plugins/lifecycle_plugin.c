/*
 * The lifecycle fixture plugin: a backend library that only introduces
 * itself. Its entry fills the interface record, and its initializer and
 * finalizer log a line through the host's table, so the host's order and
 * queues can be seen in the log. Built several times (tests/plugins/
 * CMakeLists.txt), chosen by definitions:
 *   FIXTURE_NAME      the name it logs under ("alpha")
 *   FIXTURE_ENTRY     the exported entry (load_alpha or Create); none: the
 *                     library exports no entry
 *   FIXTURE_NO_FINI   the lifecycle table has no finalizer
 *   FIXTURE_NO_LIFECYCLE  the entry leaves the lifecycle word null
 *   FIXTURE_MAJOR/MINOR/PATCH  version words the entry writes back
 *   FIXTURE_ENTRY2    a second entry of the same kind (two plugins in one
 *                     library)
 *   FIXTURE_HELPER    the initializer also logs the helper library's text
 *   FIXTURE_INIT_REQUEST  the initializer asks the host for
 *                     GET /plugin-manager/v1/status and logs the answer's
 *                     status
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "remoting/binding/kest_plugin_abi.h"

#define FIXTURE_EXPORT __attribute__((visibility("default")))

#ifdef FIXTURE_HELPER
const char* FixtureHelperText(void);
#endif

static PluginHostCallbacks* g_host;

static void Say(const char* what) {
  char line[256];
#ifdef FIXTURE_HELPER
  snprintf(line, sizeof line, "fixture %s %s (%s)", FIXTURE_NAME, what, FixtureHelperText());
#else
  snprintf(line, sizeof line, "fixture %s %s", FIXTURE_NAME, what);
#endif
  if (g_host != NULL && g_host->Log != NULL) g_host->Log(g_host, kPluginLogAlways, line);
}

static void KEST_PLUGIN_CALL Init(void* context, PluginHostCallbacks* const* host) {
  (void)context;
  /* The record is byte-packed: the word may be unaligned. */
  memcpy(&g_host, host, sizeof g_host);
  Say("init");
#ifdef FIXTURE_INIT_REQUEST
  {
    PluginCall call;
    PluginResponse response;
    char line[128];
    memset(&call, 0, sizeof call);
    memset(&response, 0, sizeof response);
    call.method = kPluginMethodGet;
    call.path = "/plugin-manager/v1/status";
    g_host->Request(g_host, &response, &call);
    snprintf(line, sizeof line, "status %d %s", (int)response.httpStatus,
             response.errorText != NULL ? "failed" : "answered");
    Say(line);
    if (response.release != NULL) response.release(&response);
  }
#endif
}

#ifndef FIXTURE_NO_FINI
static void KEST_PLUGIN_CALL Fini(void* context) {
  (void)context;
  Say("fini");
}
#endif

static void KEST_PLUGIN_CALL GetStats(void* context, PluginAllocationCounters* counters) {
  (void)context;
  counters->allocatedCount = 1000;
  counters->freedCount = 400;
}

static const PluginLifecycle kLifecycle = {
    Init,
#ifdef FIXTURE_NO_FINI
    NULL,
#else
    Fini,
#endif
    GetStats};

#ifdef FIXTURE_ENTRY
static void Enter(PluginInterface* record) {
#ifndef FIXTURE_NO_LIFECYCLE
  record->lifecycle = &kLifecycle;
#else
  (void)kLifecycle;
#endif
  record->context = NULL;
  record->apiTable = NULL;
#ifdef FIXTURE_MAJOR
  record->major = FIXTURE_MAJOR;
  record->minor = FIXTURE_MINOR;
  record->patch = FIXTURE_PATCH;
#endif
}

FIXTURE_EXPORT void KEST_PLUGIN_CALL FIXTURE_ENTRY(PluginInterface* record) { Enter(record); }
#ifdef FIXTURE_ENTRY2
FIXTURE_EXPORT void KEST_PLUGIN_CALL FIXTURE_ENTRY2(PluginInterface* record) { Enter(record); }
#endif
#else
/* Referenced so the table is kept; nothing is exported. */
void* FixtureUnusedTable(void) { return (void*)&kLifecycle; }
#endif

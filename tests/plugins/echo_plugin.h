/* The echo fixture plugin's table and entry (see echo_plugin.c). */
#ifndef KEST_TESTS_ECHO_PLUGIN_H
#define KEST_TESTS_ECHO_PLUGIN_H

#include "remoting/binding/kest_plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The plugin's API table; the same object on every call. */
const PluginApiTable* EchoPluginTable(void);
void load_echo(PluginInterface* record);

#ifdef __cplusplus
}
#endif

#endif

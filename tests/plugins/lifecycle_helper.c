/* The helper library of the delta fixture, found through its RUNPATH.
 *   FIXTURE_HELPER_MARKER  its constructor also writes the process id into
 *                          the file that KEST_FIXTURE_MARKER names: merely
 *                          loading it leaves a trace
 *   FIXTURE_HELPER_INNER   its text comes from the inner library, which it
 *                          finds through its own RUNPATH
 *   FIXTURE_INNER          it is that inner library ("inner")
 */
#ifdef FIXTURE_HELPER_MARKER
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void WriteMarker(void) {
  const char* path = getenv("KEST_FIXTURE_MARKER");
  if (path == NULL) return;
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "%d\n", (int)getpid());
  fclose(file);
}
#endif

#if defined(FIXTURE_INNER)
__attribute__((visibility("default"))) const char* FixtureInnerText(void) { return "inner"; }
#elif defined(FIXTURE_HELPER_INNER)
const char* FixtureInnerText(void);
__attribute__((visibility("default"))) const char* FixtureHelperText(void) {
  return FixtureInnerText();
}
#else
__attribute__((visibility("default"))) const char* FixtureHelperText(void) {
  return "helper";
}
#endif

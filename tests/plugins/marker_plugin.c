/* A library whose constructor writes the process id into the file that
   KEST_FIXTURE_MARKER names: merely loading it leaves a trace. Exports only
   "Create", which does nothing. */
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

__attribute__((visibility("default"))) void Create(void* record) { (void)record; }

/* The helper library of the delta fixture, found through its RUNPATH. */
__attribute__((visibility("default"))) const char* FixtureHelperText(void) {
  return "helper";
}

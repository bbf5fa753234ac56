/* The helper library of the delta fixture, found through its RUNPATH.
 *   FIXTURE_HELPER_INNER   its text comes from the inner library, which it
 *                          finds through its own RUNPATH
 *   FIXTURE_INNER          it is that inner library ("inner")
 * Built together with marker_plugin.c, loading it leaves a marker.
 */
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

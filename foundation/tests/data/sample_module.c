/* A small shared library loaded by the dynamic-library tests. */
int kest_sample_answer(void) { return 42; }

/* A library that a test plants where a program must not look for one. */
__declspec(dllexport) int kavri_planted(void) { return 1; }

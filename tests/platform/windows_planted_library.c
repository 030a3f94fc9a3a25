/* A library that lies beside a program, as one planted there would. */
__declspec(dllexport) int QuenlowPlantedLibrary(void) { return 1; }

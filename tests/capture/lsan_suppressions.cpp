// Fontconfig keeps parts of its parsed configuration where the leak checker cannot reach them,
// for as long as the process lives; text drawing loads that configuration. Read by the
// sanitizer runtime only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// A small shared library for the loader tests: an exported function, and a
// flag of the caller's that it raises when it is unloaded.
static int *unload_flag;

extern "C" int fixture_twice(int value) { return 2 * value; }

extern "C" void fixture_watch_unload(int *flag) { unload_flag = flag; }

__attribute__((destructor)) static void raise_unload_flag(void) {
  if (unload_flag != nullptr) *unload_flag = 1;
}

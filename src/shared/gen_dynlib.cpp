#include "gen_dynlib.h"

#include <errno.h>

#include "gen_alloc.h"
#include "gen_format.h"
#include "gen_string.h"
#include "genout.h"
#include "plat_dynlib.h"
#include "rne_log.h"

// The loader's text must be copied when the call fails: reading it consumes
// it. error_text doubles as gen_dlerror's result buffer, so text_pending says
// whether it still holds an unread failure.
static u32 last_error;
static bool text_pending;
static char error_text[100];

static void record_success(void) {
  last_error = 0;
  text_pending = false;
}

// Call right after the failing platform call, before anything can touch errno.
static void record_failure(void) {
  last_error = (u32)errno;
  const char *text = plat_dlerror();
  text_pending = text != NULL;
  if (text_pending) gen_snprintf(error_text, sizeof error_text, "%s", text);
}

static void record(bool succeeded) {
  if (succeeded)
    record_success();
  else
    record_failure();
}

static void *open_recorded(const char *path) {
  errno = 0;
  void *module = plat_dlopen(path);
  record(module != NULL);
  return module;
}

// Keeps the failure of the name as given: it names what the caller asked for.
static void *open_with_suffix(const char *name) {
  char *path = gen_concat2(name, ".so");
  void *module = plat_dlopen(path);
  gen_free_hook(path);
  if (module != NULL) record_success();
  return module;
}

void *gen_dlopen(const char *name, int) {
  void *module = open_recorded(name);
  if (module == NULL && name != NULL && name[0] != '\0') module = open_with_suffix(name);
  rne_library_loaded(module);
  return module;
}

void *gen_dlsym(void *module, const char *name) {
  errno = 0;
  void *address = plat_dlsym(module, name);
  record(address != NULL);
  return address;
}

void *gen_dlsym_report(void *module, const char *name) {
  void *address = gen_dlsym(module, name);
  if (address == NULL) gen_error("Could not resolve \"%s\"", name);
  return address;
}

bool gen_dlclose(void *module) {
  errno = 0;
  bool closed = plat_dlclose(module) == 0;
  record(closed);
  return closed;
}

const char *gen_dlerror(void) {
  if (!text_pending) gen_snprintf(error_text, sizeof error_text, "Unknown dynamic library error: %d", (int)last_error);
  last_error = 0;
  text_pending = false;
  return error_text;
}

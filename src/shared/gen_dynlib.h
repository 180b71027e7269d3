// Libraries loaded at run time. The last failure is kept process-wide, in the
// style of the classic dlopen interface, until gen_dlerror reads it; call
// gen_dlerror from the failing thread before the next call of this module.
#ifndef GEN_DYNLIB_H
#define GEN_DYNLIB_H

#include "gen_types.h"

// Loads name as given, else name followed by ".so"; flags are ignored. When
// both fail, the failure of the name as given is the one kept. Tells the
// event log about every load. Returns NULL on failure.
void *gen_dlopen(const char *name, int flags);

// The address of name in module, or NULL.
void *gen_dlsym(void *module, const char *name);

// gen_dlsym, and a NULL result is also reported as an error naming name.
void *gen_dlsym_report(void *module, const char *name);

// Unloads module; true on success.
bool gen_dlclose(void *module);

// The text of the last failure, or "Unknown dynamic library error: %d" with
// its code when the loader gave none (code 0 when no failure is pending).
// Clears the failure. The buffer is static and overwritten by the next call.
const char *gen_dlerror(void);

#endif

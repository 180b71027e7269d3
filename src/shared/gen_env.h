// Environment variables, search-path lists and the home directory.
#ifndef GEN_ENV_H
#define GEN_ENV_H

// The separator of search-path lists such as PATH.
#define GEN_PATH_LIST_SEPARATOR ':'

// The variable's value when it is set and not empty, else default_value.
// A NULL name is never set.
const char *gen_getenv(const char *name, const char *default_value);
// NULL for a NULL or empty name, else gen_getenv(name, NULL).
const char *gen_getenv_nz(const char *name);

// The variable's value as it is set, "" included; NULL when it is unset.
const char *gen_getenv_exact(const char *name);

// Puts "name=value" (a NULL value reads as "") into the environment; false
// for a NULL or empty name or when the environment refuses it. The string
// belongs to the environment from then on and is never freed.
bool gen_setenv(const char *name, const char *value);
// Removes the variable; false for a NULL or empty name or when the
// environment refuses it.
bool gen_unsetenv(const char *name);

// Copies the next element of a search-path list into buffer (max + 1 bytes),
// skipping empty elements; an element longer than max characters is cut to
// max. Returns the position of the separator or terminator that ended the
// element, to pass as list for the next one; NULL when no element is left.
const char *gen_nextpathelem(const char *list, char *buffer, int max);

// The value of HOME, kept once it has been found; NULL while it is unset.
const char *gen_gethomedir(void);

#endif

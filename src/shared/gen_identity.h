// The user's login name and the host's names, looked up once per process.
#ifndef GEN_IDENTITY_H
#define GEN_IDENTITY_H

// A new copy of the login name; NULL when the system gives none.
char *gen_getusername(void);

// A new copy of a name every user has, for paths that must differ from one
// user to the next: the login name, or the user id in decimal when the
// system has no entry for the user.
char *gen_getuserpathname(void);

// The host name ("" when the system gives none). Owned here; not to be freed.
const char *gen_gethostname(void);

// The fully qualified host name: the host name when it holds a '.', else the
// resolver's canonical name for it when there is one, else the host name.
// With reuse, a name found by an earlier call is returned without asking
// again. Owned here; not to be freed. May wait for DNS.
const char *gen_getfqdn(bool reuse);

#endif

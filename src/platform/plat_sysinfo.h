// What the system tells about the user, the host and itself. Each function
// prints nothing and fills a caller's buffer, always terminated when size is
// at least 1; it returns 0 or an error code.
#ifndef PLAT_SYSINFO_H
#define PLAT_SYSINFO_H

#include <stddef.h>

// The login name of the effective user. ENOENT when the user database has no
// entry, ERANGE when the name does not fit (the buffer is then empty).
int plat_user_name(char *buffer, size_t size);

// The id of the effective user.
unsigned plat_user_id(void);

// The host name, cut to fit.
int plat_host_name(char *buffer, size_t size);

// The canonical name under which the resolver knows the host name, cut to
// fit; a getaddrinfo error code when it knows none. May wait for DNS.
int plat_canonical_host_name(const char *name, char *buffer, size_t size);

// The operating system's name ("Linux") and release, each cut to fit.
int plat_os_release(char *name, size_t name_size, char *release, size_t release_size);

#endif

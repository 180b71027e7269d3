/*
 * Asks the system for the user, the host and the kernel release, and copies the answers into
 * buffers of the caller. Results of 0 mean success, but the failure codes differ: the canonical
 * host name gives getaddrinfo's EAI codes, the others errno values. Host and system names too long
 * for their buffer are cut, while a user name that does not fit is an error.
 */
#include "plat_sysinfo.h"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

namespace {

// Cuts to size - 1 characters and terminates the result: with size 8, "workstation" becomes
// "worksta". With size 0 nothing is written, as there is no room even for the terminator.
void copy_cut(char *buffer, size_t size, const char *text) {
  if (size == 0) return;
  size_t length = strnlen(text, size - 1);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
}

}  // namespace

int plat_user_name(char *buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? (size_t)suggested : 1024);
  struct passwd entry;
  struct passwd *found = NULL;
  int error = 0;
  // The record's strings need room of their own; grow it a bounded number of
  // times.
  for (int attempt = 0; attempt < 8; attempt++) {
    // getpwuid_r returns its error instead of setting errno, and ERANGE means scratch was too
    // small. Starting from 1024 bytes, the eighth and last attempt has 131072.
    error = getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found);
    if (error != ERANGE) break;
    scratch.resize(scratch.size() * 2);
  }
  if (error != 0) return error;
  // A user id without a record is no error to getpwuid_r: it returns 0 and leaves found null.
  if (found == NULL) return ENOENT;
  if (strlen(entry.pw_name) >= size) return ERANGE;
  copy_cut(buffer, size, entry.pw_name);
  return 0;
}

unsigned plat_user_id(void) { return (unsigned)geteuid(); }

int plat_host_name(char *buffer, size_t size) {
  char name[HOST_NAME_MAX + 1];
  if (gethostname(name, sizeof name) != 0) {
    copy_cut(buffer, size, "");
    return errno;
  }
  name[HOST_NAME_MAX] = '\0';
  copy_cut(buffer, size, name);
  return 0;
}

int plat_canonical_host_name(const char *name, char *buffer, size_t size) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo *found = NULL;
  int error = getaddrinfo(name, NULL, &hints, &found);
  if (error != 0) return error;
  // getaddrinfo puts the canonical name in the first result only, so the rest of the list is not
  // searched.
  if (found->ai_canonname != NULL) {
    copy_cut(buffer, size, found->ai_canonname);
  } else {
    error = EAI_NONAME;
  }
  freeaddrinfo(found);
  return error;
}

int plat_os_release(char *name, size_t name_size, char *release, size_t release_size) {
  struct utsname system;
  if (uname(&system) != 0) return errno;
  copy_cut(name, name_size, system.sysname);
  copy_cut(release, release_size, system.release);
  return 0;
}

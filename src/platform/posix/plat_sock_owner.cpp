// Who owns the other end of a connection: the credentials a Unix-domain
// socket carries, or for TCP the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6), which list every socket of this machine's network with
// its own and its peer's address and port, its state and its owner's uid.
// The entry looked for is the one whose own end is the connection's peer and
// whose peer is this end: while this end is open, no other socket can be
// connected between the same two ends.
#include "plat_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An entry is one line of about 150 (tcp) or 180 (tcp6) bytes; a longer line
// is no entry.
const size_t kLineMax = 512;
const size_t kReadChunk = 65536;
// The state of a connected socket; a closed one (time-wait, orphaned) is
// listed under the uid 0 whoever owned it.
const char kEstablished[] = "01";
const char *const kTable4 = "/proc/net/tcp";
const char *const kTable6 = "/proc/net/tcp6";

// An address as IPv6 bytes (IPv4 mapped to ::ffff:a.b.c.d) and its port in
// network order.
struct End {
  unsigned char bytes[16];
  uint16_t port;
};

bool end_of(const struct sockaddr_storage &address, End *end) {
  memset(end, 0, sizeof *end);
  if (address.ss_family == AF_INET) {
    const struct sockaddr_in *in = (const struct sockaddr_in *)&address;
    end->bytes[10] = end->bytes[11] = 0xFF;
    memcpy(end->bytes + 12, &in->sin_addr, 4);
    end->port = in->sin_port;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&address;
    memcpy(end->bytes, &in6->sin6_addr, 16);
    end->port = in6->sin6_port;
    return true;
  }
  return false;
}

bool is_mapped_ipv4(const End &end) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(end.bytes, prefix, sizeof prefix) == 0;
}

// The table's text of an end: each 32-bit word of the address as the
// machine reads it, "%08X", then ":%04X" of the port. IPv4 tables hold the
// last word only.
void table_text(const End &end, bool ipv4, char *text, size_t size) {
  size_t at = 0;
  for (int word = ipv4 ? 3 : 0; word < 4; word++) {
    uint32_t value;
    memcpy(&value, end.bytes + 4 * word, 4);
    at += (size_t)snprintf(text + at, size - at, "%08X", (unsigned)value);
  }
  snprintf(text + at, size - at, ":%04X", (unsigned)ntohs(end.port));
}

// The entry sought: its own end (local_address) and its peer (rem_address).
struct Wanted {
  char own[48];
  char peer[48];
};

// Splits a line at blanks into at most max fields, in place; the count.
int split_fields(char *line, char **fields, int max) {
  int count = 0;
  char *at = line;
  while (count < max) {
    while (*at == ' ' || *at == '\t') at++;
    if (*at == '\0') break;
    fields[count++] = at;
    while (*at != '\0' && *at != ' ' && *at != '\t') at++;
    if (*at != '\0') *at++ = '\0';
  }
  return count;
}

bool parse_uid(const char *text, uint32_t *uid) {
  size_t length = strlen(text);
  if (length == 0 || length > 10 || strspn(text, "0123456789") != length) return false;
  unsigned long long value = strtoull(text, NULL, 10);
  if (value > 0xFFFFFFFFull) return false;
  *uid = (uint32_t)value;
  return true;
}

// "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...".
bool entry_owner(char *line, const Wanted &wanted, uint32_t *uid) {
  char *field[8];
  if (split_fields(line, field, 8) < 8) return false;
  return strcasecmp(field[1], wanted.own) == 0 && strcasecmp(field[2], wanted.peer) == 0 &&
         strcmp(field[3], kEstablished) == 0 && parse_uid(field[7], uid);
}

// Reads the table line by line, at most PLAT_SOCK_TABLE_LIMIT bytes.
bool table_owner(const char *path, const Wanted &wanted, uint32_t *uid) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char *chunk = (char *)malloc(kReadChunk);
  char line[kLineMax];
  size_t used = 0, total = 0;
  bool overlong = false, found = false;
  while (chunk != NULL && !found && total < (size_t)PLAT_SOCK_TABLE_LIMIT) {
    size_t want = (size_t)PLAT_SOCK_TABLE_LIMIT - total;
    ssize_t got = read(fd, chunk, want < kReadChunk ? want : kReadChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += (size_t)got;
    for (ssize_t i = 0; i < got && !found; i++) {
      if (chunk[i] == '\n') {
        line[used] = '\0';
        found = !overlong && entry_owner(line, wanted, uid);
        used = 0;
        overlong = false;
      } else if (used + 1 < kLineMax) {
        line[used++] = chunk[i];
      } else {
        overlong = true;
      }
    }
  }
  free(chunk);
  close(fd);
  return found;
}

// The peer's socket, looked for in the table of its family first; an IPv4
// connection's peer may also be an IPv6 socket using mapped addresses, and
// the other way round.
bool tcp_peer_owner(const End &own, const End &peer, bool ipv4_first, uint32_t *uid) {
  bool ipv4_possible = is_mapped_ipv4(own) && is_mapped_ipv4(peer);
  for (int pass = 0; pass < 2; pass++) {
    bool ipv4 = (pass == 0) == ipv4_first;
    if (ipv4 && !ipv4_possible) continue;
    Wanted wanted;
    table_text(peer, ipv4, wanted.own, sizeof wanted.own);
    table_text(own, ipv4, wanted.peer, sizeof wanted.peer);
    if (table_owner(ipv4 ? kTable4 : kTable6, wanted, uid)) return true;
  }
  return false;
}

}  // namespace

bool plat_sock_peer_owner(int fd, uint32_t *uid) {
  struct sockaddr_storage own_address, peer_address;
  socklen_t own_length = sizeof own_address, peer_length = sizeof peer_address;
  if (getsockname(fd, (struct sockaddr *)&own_address, &own_length) != 0) return false;
  if (own_address.ss_family == AF_UNIX) {
    struct ucred credentials;
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) return false;
    *uid = credentials.uid;
    return true;
  }
  if (getpeername(fd, (struct sockaddr *)&peer_address, &peer_length) != 0) return false;
  End own, peer;
  if (!end_of(own_address, &own) || !end_of(peer_address, &peer)) return false;
  return tcp_peer_owner(own, peer, own_address.ss_family == AF_INET, uid);
}

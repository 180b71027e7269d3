// The small STP codec that the stand-in peers share, written from the wire
// format and sharing no code with the library: the socket, frames, and the
// other side's NEGOTIATE (its field names by tag number and its message ids).
#ifndef PEER_WIRE_H
#define PEER_WIRE_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace peer {

inline int sock = -1;
inline const char *program = "peer";
// What the other side announced.
inline std::map<std::string, unsigned> their_msg_ids;
inline std::map<unsigned, std::string> their_tag_names;  // their tag number -> name

[[noreturn]] inline void die(const char *why) {
  fprintf(stderr, "%s: %s\n", program, why);
  exit(2);
}

// The other side closing ends the peer quietly.
inline void write_all(const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(sock, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exit(0);
    at += (size_t)n;
  }
}

inline bool read_all(void *to, size_t n, int from = sock) {
  size_t at = 0;
  while (at < n) {
    ssize_t got = recv(from, (char *)to + at, n - at, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += (size_t)got;
  }
  return true;
}

inline void le32(std::string *out, unsigned v) {
  for (int i = 0; i < 4; i++) out->push_back((char)((v >> (8 * i)) & 0xFF));
}

// 0 past the end.
inline unsigned get32(const std::string &s, size_t at) {
  if (at + 4 > s.size()) return 0;
  unsigned v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | (unsigned char)s[at + (size_t)i];
  return v;
}

struct Frame {
  unsigned words[11] = {};
  std::string body;
  size_t body_offset = 44;  // where the body starts in its frame, for alignment
  unsigned sender() const { return words[2]; }
  unsigned sequence() const { return words[4]; }
  unsigned answered() const { return words[5]; }
  unsigned type() const { return words[6]; }
  unsigned id() const { return words[7]; }
  unsigned flags() const { return words[8]; }
  unsigned conversation() const { return words[9]; }
  unsigned depth() const { return words[10]; }
};

inline bool read_frame(Frame *frame, int from = sock) {
  unsigned char head[8];
  if (!read_all(head, 8, from)) return false;
  unsigned h = head[0] | head[1] << 8 | head[2] << 16 | (unsigned)head[3] << 24;
  unsigned b = head[4] | head[5] << 8 | head[6] << 16 | (unsigned)head[7] << 24;
  if (h < 32 || h > 128 || h % 4 != 0 || b > (64u << 20)) die("bad frame from the other side");
  std::string rest(h - 8 + b + ((4 - (h + b) % 4) % 4), '\0');
  if (!read_all(&rest[0], rest.size(), from)) return false;
  *frame = Frame();
  frame->words[0] = h;
  frame->words[1] = b;
  for (unsigned i = 2; i < 11 && i < h / 4; i++) frame->words[i] = get32(rest, (i - 2) * 4);
  frame->body = rest.substr(h - 8, b);
  frame->body_offset = h;
  return true;
}

inline std::vector<std::string> split_words(const std::string &text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\0')) at++;
    size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\0') at++;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

inline void read_their_negotiate(const Frame &frame) {
  std::vector<std::string> words = split_words(frame.body);
  their_msg_ids.clear();
  their_tag_names.clear();
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i].rfind("tags:", 0) == 0) {
      while (i < words.size() && words[i].find('[') == std::string::npos) i++;
      unsigned k = 0;
      for (i++; i < words.size() && words[i] != "]"; i++) their_tag_names[k++] = words[i];
    } else if (words[i].rfind("msgs:", 0) == 0) {
      std::string name;
      unsigned id = 0;
      for (; i < words.size(); i++) {
        if (words[i].rfind("id:", 0) == 0) id = (unsigned)strtoul(words[i].c_str() + 3, nullptr, 0);
        if (words[i].rfind("name:", 0) == 0) name = words[i].substr(5);
        if (words[i] == "}") their_msg_ids[name] = id;
      }
    }
  }
}

inline unsigned their_id(const char *name) {
  auto found = their_msg_ids.find(name);
  if (found == their_msg_ids.end()) die("message not announced by the other side");
  return found->second;
}

inline int connect_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (sockaddr *)&address, sizeof address) != 0) {
    char why[160];
    snprintf(why, sizeof why, "cannot connect to 127.0.0.1 port %d: %s", port, strerror(errno));
    die(why);
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A socket listening on 127.0.0.1 at a port of the system's choice.
inline int listen_loopback_at(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, (sockaddr *)&address, sizeof address) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, (sockaddr *)&address, &length) != 0)
    die("cannot listen");
  *port = ntohs(address.sin_port);
  return fd;
}

// The next connection to listen_fd, -1 on failure. Small frames go out at
// once: with Nagle's algorithm every exchange would wait for a delayed
// acknowledgement.
inline int accept_nodelay(int listen_fd) {
  int fd = accept(listen_fd, nullptr, nullptr);
  int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The bytes of a frame read by read_frame, with other RNs.
inline std::string frame_bytes(const Frame &frame, unsigned sender, unsigned receiver) {
  if (frame.words[0] != 44) die("cannot pass on a frame with another header size");
  std::string out;
  for (unsigned i = 0; i < 11; i++) le32(&out, i == 2 ? sender : i == 3 ? receiver : frame.words[i]);
  out += frame.body;
  while (out.size() % 4 != 0) out.push_back('\0');
  return out;
}

}  // namespace peer

#endif

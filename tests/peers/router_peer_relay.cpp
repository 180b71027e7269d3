/*
 * Carries frames between trace servers, each on its own TCP connection, and the plugin's single
 * socket, swapping the RN pair on the way. A relay goes through three states, told by its
 * descriptors: listening, connected, and closed with both at -1. The caller's poll loop drives it:
 * it collects the descriptors, polls, and hands the ready ones back. With back-pressure on, writes
 * go through queues, and a queue that grows too long takes the POLLIN away from the side that
 * fills it.
 */
#include "router_peer_relay.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>

namespace {

// The forwarding limit of the transport: a destination queue above it stops
// its sources.
const size_t kQueueLimit = 10u << 20;
bool back_pressure = false;

// Bytes written as the other side takes them.
struct Outlet {
  // Everything before at has been sent already; the rest is still queued.
  std::string bytes;
  size_t at = 0;
  size_t queued() const { return bytes.size() - at; }
  // False when the other side is gone.
  bool flush(int fd) {
    while (at < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return false;
      at += (size_t)n;
    }
    // Erasing moves the whole remainder, so a sent prefix is kept until it passes 1 MiB or nothing
    // is left. With 3 MiB queued and 512 KiB sent, at just advances; once 1.5 MiB are sent, the
    // prefix goes and at returns to 0.
    if (at == bytes.size() || at > (1u << 20)) {
      bytes.erase(0, at);
      at = 0;
    }
    return true;
  }
};

Outlet plugin_out;

struct Relay {
  unsigned service_rn, remote_rn;  // the plugin's side
  int listen_fd = -1;
  int server_fd = -1;
  // The trace server's own RNs, as its first frame shows them.
  unsigned server_sender = 2, server_receiver = 1;
  // The trace server is read only once the plugin has spoken on the pair:
  // before, the plugin would not know the connection yet.
  bool plugin_spoke = false;
  // What the plugin sent before the trace server was accepted.
  std::string waiting_for_server;
  Outlet server_out;
};

std::vector<std::unique_ptr<Relay>> relays;

void say(const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

bool holding_plugin = false;

// Whether some trace server's queue stops the plugin's frames; said when
// that changes.
bool plugin_held() {
  bool held = false;
  // The plugin has one socket for all relays, so a single queue above the limit stops its frames
  // for every relay.
  for (const auto &relay : relays) held = held || relay->server_out.queued() > kQueueLimit;
  if (held != holding_plugin) say(held ? "relay holds the plugin" : "relay releases the plugin");
  holding_plugin = held;
  return held;
}

// False when the trace server is gone.
bool send_to_server(Relay *relay, const std::string &bytes) {
  if (back_pressure) {
    relay->server_out.bytes += bytes;
    bool open = relay->server_out.flush(relay->server_fd);
    plugin_held();
    return open;
  }
  // Without back-pressure nothing is queued: the loop goes on until the server has taken all
  // bytes. Empty input succeeds at once.
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(relay->server_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += (size_t)n;
  }
  return true;
}

void server_gone(Relay *relay) {
  close(relay->server_fd);
  relay->server_fd = -1;
  // The queue must be emptied, because plugin_held also counts closed relays and leftover bytes
  // would keep the plugin held.
  relay->server_out = Outlet();
  say("relay closed by server");
}

void accept_server(Relay *relay) {
  relay->server_fd = peer::accept_nodelay(relay->listen_fd);
  if (relay->server_fd < 0) peer::die("relay accept failed");
  // Each relay serves one connection only, so the listener goes once that is accepted.
  close(relay->listen_fd);
  relay->listen_fd = -1;
  say("relay accepted");
  // The stored frames go out before any later one, which keeps the plugin's order.
  if (!send_to_server(relay, relay->waiting_for_server)) server_gone(relay);
  relay->waiting_for_server.clear();
}

void pass_server_frame(Relay *relay) {
  peer::Frame frame;
  if (!peer::read_frame(&frame, relay->server_fd)) {
    server_gone(relay);
    return;
  }
  // Later plugin frames are addressed with this pair reversed, so the server sees answers to its
  // own RNs.
  relay->server_sender = frame.sender();
  relay->server_receiver = frame.words[3];
  to_plugin(peer::frame_bytes(frame, relay->remote_rn, relay->service_rn));
}

void server_writable(Relay *relay) {
  if (!relay->server_out.flush(relay->server_fd)) server_gone(relay);
  plugin_held();
}

}  // namespace

bool relay_command(const std::vector<std::string> &words) {
  if (words.size() != 3 || words[0] != "relay") return false;
  auto relay = std::make_unique<Relay>();
  // Base 0 takes decimal as well as 0x-prefixed numbers.
  relay->service_rn = (unsigned)strtoul(words[1].c_str(), nullptr, 0);
  relay->remote_rn = (unsigned)strtoul(words[2].c_str(), nullptr, 0);
  int port = 0;
  relay->listen_fd = peer::listen_loopback_at(&port);
  relays.push_back(std::move(relay));
  say("relay port " + std::to_string(port));
  return true;
}

void relay_poll_fds(std::vector<pollfd> *fds) {
  // The plugin's queue is filled by all trace servers, so above the limit none of them is read.
  bool read_servers = plugin_out.queued() <= kQueueLimit;
  for (const auto &relay : relays) {
    if (relay->listen_fd >= 0) fds->push_back({relay->listen_fd, POLLIN, 0});
    if (relay->server_fd < 0) continue;
    short events = relay->plugin_spoke && read_servers ? POLLIN : 0;
    if (relay->server_out.queued() > 0) events |= POLLOUT;
    // A descriptor without wanted events is left out, since poll reports a hang-up even then and
    // the loop would spin. A server that closes before the plugin has spoken is therefore noticed
    // only later.
    if (events != 0) fds->push_back({relay->server_fd, events, 0});
  }
}

void relay_handle_ready(const std::vector<pollfd> &fds) {
  for (const pollfd &ready : fds) {
    if (ready.revents == 0) continue;
    for (const auto &relay : relays) {
      if (ready.fd == relay->listen_fd) {
        accept_server(relay.get());
        break;
      }
      if (ready.fd == relay->server_fd) {
        if (ready.revents & POLLOUT) server_writable(relay.get());
        // Hang-ups and errors also go to the read, which finds the connection closed. The
        // descriptor is checked again because the write just above may have closed it.
        if ((ready.revents & ~POLLOUT) != 0 && relay->server_fd >= 0) pass_server_frame(relay.get());
        break;
      }
    }
  }
}

bool relay_takes_plugin_frame(const peer::Frame &frame) {
  for (const auto &relay : relays) {
    if (frame.sender() != relay->service_rn || frame.words[3] != relay->remote_rn) continue;
    relay->plugin_spoke = true;
    std::string bytes = peer::frame_bytes(frame, relay->server_receiver, relay->server_sender);
    // Still listening, the frame is stored; connected, it is sent; closed, it is dropped, yet
    // still counts as taken.
    if (relay->listen_fd >= 0)
      relay->waiting_for_server += bytes;
    else if (relay->server_fd >= 0 && !send_to_server(relay.get(), bytes))
      server_gone(relay.get());
    return true;
  }
  return false;
}

void relay_drop(unsigned service_rn, unsigned remote_rn) {
  for (const auto &relay : relays) {
    if (relay->service_rn != service_rn || relay->remote_rn != remote_rn || relay->server_fd < 0) continue;
    close(relay->server_fd);
    relay->server_fd = -1;
    relay->server_out = Outlet();
    plugin_held();
    say("relay dropped the server");
  }
}

void relay_set_back_pressure(bool on) { back_pressure = on; }

void to_plugin(const std::string &bytes) {
  if (!back_pressure) {
    peer::write_all(bytes);
    return;
  }
  plugin_out.bytes += bytes;
  if (!plugin_out.flush(peer::sock)) exit(0);
}

short relay_plugin_events() {
  short events = back_pressure && plugin_held() ? 0 : POLLIN;
  // POLLOUT is asked for only while bytes are queued; an idle socket is nearly always writable and
  // would wake the loop at once.
  if (plugin_out.queued() > 0) events |= POLLOUT;
  return events;
}

void relay_plugin_writable() {
  if (!plugin_out.flush(peer::sock)) exit(0);
}

/*
 * Spawns a peer process, serves it from this process's event loop and collects what it printed.
 * The socket is opened before the spawn, since its port is one of the peer's arguments. run turns
 * the idle loop until waitpid reaps the child, and the functions at the end cut its output into
 * short lines that a test can compare.
 */
#include "trace_server_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stp_dispatch.h"
#include "ut_idle.h"

extern char **environ;

TraceServerSession::TraceServerSession(const char *peer, const std::vector<std::string> &arguments,
                                       ServiceFactory *use) {
  i32 port = 0;
  int listen_fd = STPTransport::getListenSocket(&port, nullptr, true);
  // A file, not a pipe: the peer may write more than a pipe holds before
  // it ends.
  FILE *out = tmpfile();
  EXPECT_NE(out, nullptr);
  peer_out = fileno(out);
  peer_file = out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, peer_out, 1);
  // With arguments {"scenario", "x"} and port 5000 the peer sees: peer, scenario, 5000, x.
  std::vector<std::string> words = {peer, arguments[0], std::to_string(port)};
  words.insert(words.end(), arguments.begin() + 1, arguments.end());
  std::vector<char *> argv;
  // These pointers borrow from words, which must stay unchanged until the spawn is done.
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid, peer, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  STPRetryHandler accept(transport, 1000000 + 60000);
  transport->listenOnFD(listen_fd, true, &accept, nullptr);
  listener = new STPSocketListener(transport);
  service = (TracePluginSTP *)(use != nullptr ? use : &factory)->create(transport, 1, 2);
  service->sendNegotiate(true, nullptr, nullptr);
}

std::string TraceServerSession::run(void (*each_turn)()) {
  IdleNotifier *notifier = IdleNotifier::instance();
  int status = 0;
  // WNOHANG answers 0 while the peer still runs; its pid or an error ends the loop.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (each_turn != nullptr) each_turn();
    notifier->notifyIdlers(false);
    notifier->runTimers(false);
    notifier->wait(1000, true, false);
  }
  // The peer is reaped, so the destructor must not signal a pid the system may reuse.
  pid = -1;
  exit_status = status;
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The peer's descriptor 1 shares this file offset, which its writes have moved.
  lseek(peer_out, 0, SEEK_SET);
  while ((n = read(peer_out, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
  return text;
}

TraceServerSession::~TraceServerSession() {
  // Still positive when run has not reaped the peer; the wait keeps it from staying a zombie.
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  if (peer_file != nullptr) fclose(peer_file);
  service->markDown();
  service->release();
  delete listener;
  transport->disconnect(nullptr);
  transport->release();
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &start) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.compare(0, start.size(), start) == 0) found.push_back(line);
    // Steps over the newline; a last line without one ends the loop here.
    at = end + 1;
  }
  return found;
}

std::vector<std::string> decoded_instructions(const std::string &out) {
  std::vector<std::string> lines;
  for (const std::string &packet : lines_starting(out, "packet type=0 ")) {
    unsigned long long address = 0;
    unsigned opcode = 0;
    if (sscanf(packet.c_str(), "packet type=0 address=0x%llx opcode=0x%x", &address, &opcode) != 2) continue;
    char line[32];
    // Only the low 32 bits of the address are kept: 0x100000010 prints as 00000010.
    snprintf(line, sizeof line, "%08x %08x", (unsigned)address, opcode);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> decoded_data(const std::string &out) {
  std::vector<std::string> lines;
  for (const std::string &packet : lines_starting(out, "packet type=1 ")) {
    unsigned long long address = 0, value = 0;
    unsigned access = 0, size = 0;
    if (sscanf(packet.c_str(), "packet type=1 address=0x%llx value=0x%llx access=0x%x size=%u", &address, &value,
               &access, &size) != 4)
      continue;
    char line[64];
    snprintf(line, sizeof line, "%02x %08x %u %08x", access, (unsigned)address, size, (unsigned)value);
    lines.push_back(line);
  }
  return lines;
}

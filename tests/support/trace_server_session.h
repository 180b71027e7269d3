// One stand-in trace server (tests/peers/trace_server_peer.cpp, a separate
// process) driving a trace-plugin service of this process over a real
// loopback socket: the service runs in the real event loop until the peer
// has ended.
#ifndef TRACE_SERVER_SESSION_H
#define TRACE_SERVER_SESSION_H

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "stp_transport.h"
#include "trace_plugin_factory.h"
#include "trace_plugin_stp.h"

class TraceServerSession {
 public:
  // Starts peer with the scenario and its arguments (arguments[0] is the
  // scenario; the port goes after it). The service comes from factory, or
  // from the trace-plugin service factory when it is NULL.
  TraceServerSession(const char *peer, const std::vector<std::string> &arguments, ServiceFactory *factory = nullptr);
  ~TraceServerSession();
  TraceServerSession(const TraceServerSession &) = delete;
  TraceServerSession &operator=(const TraceServerSession &) = delete;

  // Runs the top level of the event loop until the peer has ended, calling
  // each_turn at the start of every turn; the peer's standard output.
  std::string run(void (*each_turn)() = nullptr);

  TracePlugin_ServiceFactory factory;
  STPTransport *transport = new STPTransport(32768);
  STPSocketListener *listener = nullptr;
  TracePluginSTP *service = nullptr;
  pid_t pid = -1;
  // The peer's standard output.
  FILE *peer_file = nullptr;
  int peer_out = -1;
  int exit_status = -1;
};

// The lines of text that begin with start.
std::vector<std::string> lines_starting(const std::string &text, const std::string &start);

// The instruction packets the stand-in printed ("packet type=0 ..." lines),
// as "%08x %08x" lines: address, opcode.
std::vector<std::string> decoded_instructions(const std::string &out);

// The data packets it printed ("packet type=1 ..." lines) as "%02x %08x %u
// %08x" lines: access, address, size, value.
std::vector<std::string> decoded_data(const std::string &out);

#endif

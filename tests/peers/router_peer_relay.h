// The stand-in router relaying a service connection as the suite's router
// does: a trace server connects to a port of its own, and its frames travel
// over the plugin's router socket on the connection's RN pair, the RNs
// rewritten on the way both ways.
#ifndef ROUTER_PEER_RELAY_H
#define ROUTER_PEER_RELAY_H

#include <poll.h>

#include <string>
#include <vector>

#include "peer_wire.h"

// "relay <serviceRN> <remoteRN>": listens for the trace server of that RN
// pair and prints "relay port N". True when the line was such a command.
bool relay_command(const std::vector<std::string> &words);

// The descriptors the relay waits on, and the handling of what is ready:
// the trace server's connection ("relay accepted"), its frames, and its
// close ("relay closed by server").
void relay_poll_fds(std::vector<pollfd> *fds);
void relay_handle_ready(const std::vector<pollfd> &fds);

// A frame of the plugin on a relayed RN pair goes to its trace server (once
// that has gone, nowhere); false for any other frame.
bool relay_takes_plugin_frame(const peer::Frame &frame);

#endif

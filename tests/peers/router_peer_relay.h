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

// The plugin dropped the connection of that RN pair (its own RN first): the
// relay closes its trace server's connection, as the suite's router does,
// says "relay dropped the server", and passes nothing more either way.
void relay_drop(unsigned service_rn, unsigned remote_rn);

// A frame of the plugin on a relayed RN pair goes to its trace server (once
// that has gone, nowhere); false for any other frame.
bool relay_takes_plugin_frame(const peer::Frame &frame);

// Back-pressure as the suite's router forwards (--back-pressure): what the
// stand-in writes, to the plugin and to each relayed trace server, is
// queued and written as the other side reads, and a queue above 10 MiB
// stops the stand-in reading the source of that queue's frames: the plugin
// while a trace server's queue is above it (said as "relay holds the
// plugin", then "relay releases the plugin"), the trace servers while the
// plugin's queue is. Without it every write waits until it is taken.
void relay_set_back_pressure(bool on);
// Writes to the plugin by the rule above.
void to_plugin(const std::string &bytes);
// The poll events to wait for on the plugin's socket, and the writing of
// its queue when it is writable.
short relay_plugin_events();
void relay_plugin_writable();

#endif

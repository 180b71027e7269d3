// The stand-in router's state manager: plays the service "WhiteBoard" on the
// RN pair the router gave a client's request for it, over the router's own
// socket.
#ifndef ROUTER_PEER_STATE_MANAGER_H
#define ROUTER_PEER_STATE_MANAGER_H

#include <string>
#include <vector>

#include "peer_wire.h"

namespace state_manager {

// How a request for "WhiteBoard" is answered: accepted, refused, or not at
// all.
enum class Behaviour { accept, refuse, silent };

// How an accepted state manager answers a request for a group's values:
// with Changes, not at all, or with SetBoolValue messages (another message
// than the one the client waits for).
enum class Changes { answer, never, other };

// "--whiteboard accept|refuse|silent", "--changes answer|never|other" and
// "--bool group/name=0|1" (a value the state manager starts with); false
// when the option is not one of these. *i moves past the option's value.
bool take_option(int argc, char **argv, int *i);
Behaviour behaviour();

// The client sends from client_rn to own_rn.
void open(unsigned client_rn, unsigned own_rn);
// True when the frame belongs to the state manager; it then handles it.
bool take_frame(const peer::Frame &frame);
// "setbool <group> <name> <0|1>": sends SetBoolValue; false for other
// commands.
bool run_command(const std::vector<std::string> &words);

}  // namespace state_manager

#endif

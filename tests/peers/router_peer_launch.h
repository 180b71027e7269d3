// The stand-in router's launch mode: like the suite's router it starts the
// plugin itself, telling it where to connect, and at the end reports how the
// plugin ended.
#ifndef ROUTER_PEER_LAUNCH_H
#define ROUTER_PEER_LAUNCH_H

#include <sys/types.h>

// The position of "--launch" in argv, or argc when it is not there; the
// program and its arguments follow it.
int launch_option_index(int argc, char **argv);

// Starts argv[0] as "argv[0] -connect_servicerouter <port> argv[1] ...";
// it shares our standard streams and is killed when we die. Prints
// "launched pid=N".
pid_t launch_plugin(int port, char **argv);

// The plugin's connection to port_fd, within 60 s; when the plugin ends
// first, reports its end and exits.
int accept_launched_plugin(int port_fd, pid_t pid);

// Waits for the plugin and prints "exit N", or "signal N" when a signal
// ended it.
void report_plugin_end(pid_t pid);

#endif

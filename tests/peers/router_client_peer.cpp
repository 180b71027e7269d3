// The least a program started by the service router can do: a separate
// process that connects to the port of its "-connect_servicerouter" option,
// negotiates as a plugin that takes only PluginId, waits for its plugin id
// and ends with exit code 0. It is what a plugin's start-up and shutdown are
// compared with.
//
// Usage: router_client_peer -connect_servicerouter <port>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "peer_wire.h"

using namespace peer;

int main(int argc, char **argv) {
  program = "router_client_peer";
  if (argc != 3 || strcmp(argv[1], "-connect_servicerouter") != 0)
    die("usage: router_client_peer -connect_servicerouter <port>");
  sock = connect_tcp(atoi(argv[2]));
  std::string body = "name:plugin vstamp:\"1\" flags:0x0 tags:(0x1 )[ plugin_id  ]  "
                     "msgs:(0x1 )[ { id:0x0 name:PluginId flags:0x12  }  ] ";
  body += std::string(4 - body.size() % 4, '\0') + std::string(4, '\0');
  std::string frame;
  le32(&frame, 44);
  le32(&frame, (unsigned)body.size());
  for (unsigned word : {2u, 1u, 1u, 0u, 12u, 1u, 2u, 0u, 0u}) le32(&frame, word);
  write_all(frame + body);
  Frame reply;
  while (read_frame(&reply))
    if (reply.type() == 15 && reply.id() == 0) return 0;
  die("no plugin id from the router");
}

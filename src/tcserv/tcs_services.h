// The service router proxy and the state-manager client as the feature
// switches use them. The messaging layer implements these interfaces and
// puts its objects in the two pointers, so that this library needs nothing
// of it.
#ifndef TCS_SERVICES_H
#define TCS_SERVICES_H

#include "gen_types.h"

class RetryHandler;

class RouterProxyService {
 public:
  // Non-zero when the command line connected the process to a service router.
  virtual u8 isLaunchedByServiceRouter() = 0;
  // A one-way request: the router sets the variable on its side.
  virtual void setEnvironmentVariable(const char *name, const char *value) = 0;

 protected:
  ~RouterProxyService() {}
};

typedef void (*WhiteBoardBoolListener)(const char *group, const char *name, u8 value);

// The client of the state manager, with a local copy of every group it knows.
class WhiteBoardService {
 public:
  // Appends a listener to the group's Bool listeners, which run in the order
  // added each time a Bool value of the group's local copy changes (a value
  // equal to the stored one runs nothing). Always true.
  virtual bool addBoolListener(const char *group, WhiteBoardBoolListener listener) = 0;
  // Registers the group with the state manager. With requestChanges the
  // group's current values arrive, and reach the listeners, before it
  // returns; false when they could not be asked for.
  virtual bool registerGroup(const char *group, u8 broadcastChanges, u8 useDisk, const char *fileName,
                             u8 requestChanges, u8 quiet) = 0;
  // Asks for the group's current values, which reach the listeners before
  // it returns; the wait for them is bounded by retry (none: the client's
  // own). False when they did not come, with a warning unless quiet.
  virtual bool requestChangesInGroup(const char *group, RetryHandler *retry, u8 quiet) = 0;
  // Stores the value in the local copy (running the listeners) and, with
  // send, sends the change; nothing when the copy holds it already. False
  // only when the send fails.
  virtual bool setBool(const char *group, const char *name, u8 value, u8 send) = 0;

 protected:
  ~WhiteBoardService() {}
};

// The proxy while it exists, else NULL.
extern RouterProxyService *router_proxy_service;
// The process-wide state-manager client, NULL until the messaging layer has
// made it.
extern WhiteBoardService *whiteboard_service;

#endif

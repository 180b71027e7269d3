// An in-memory state manager with the whiteboard client in front of it, as
// the state-manager client behaves: a local copy per group, Bool listeners
// run in insertion order on a real change only, and the batch of current
// values applied before registerGroup returns when it asks for it.
#ifndef IN_MEMORY_WHITEBOARD_H
#define IN_MEMORY_WHITEBOARD_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tcs_services.h"

class InMemoryWhiteBoard : public WhiteBoardService {
 public:
  bool addBoolListener(const char *group, WhiteBoardBoolListener listener) override;
  bool registerGroup(const char *group, u8 broadcastChanges, u8 useDisk, const char *fileName, u8 requestChanges,
                     u8 quiet) override;
  bool setBool(const char *group, const char *name, u8 value, u8 send) override;
  bool requestChangesInGroup(const char *group, RetryHandler *retry, u8 quiet) override;

  // The state manager sends a change of one value to this client.
  void stateManagerSends(const std::string &group, const std::string &name, u8 value);

  // The state manager's own copy of each group, which the batch of current
  // values is made of.
  std::map<std::string, std::map<std::string, u8>> stateManager;
  // Every message to the state manager, as "RegisterGroup XSwitch 0" or
  // "ChangeBoolValue XSwitch name 1", in order.
  std::vector<std::string> sent;
  bool failRequestChanges = false;
  // The retry handler the last request for a group's values waited under.
  RetryHandler *requestRetry = nullptr;

 private:
  struct Group {
    std::map<std::string, u8> values;
    std::vector<WhiteBoardBoolListener> listeners;
  };
  void storeLocal(const std::string &group, const std::string &name, u8 value);

  std::map<std::string, Group> local_;
  std::set<std::string> registered_;
};

// The router proxy: present, launched by the router or not.
class FakeRouterProxy : public RouterProxyService {
 public:
  explicit FakeRouterProxy(u8 launched) : launched_(launched) {}
  u8 isLaunchedByServiceRouter() override { return launched_; }
  void setEnvironmentVariable(const char *, const char *) override {}

 private:
  u8 launched_;
};

#endif

/*
 * Keeps two sets of boolean values per group, one local and one playing the state manager, and
 * logs outgoing requests as text in sent. Values reach the local set through storeLocal, which
 * also calls the group's listeners.
 */
#include "in_memory_whiteboard.h"

#include "genout.h"

bool InMemoryWhiteBoard::addBoolListener(const char *group, WhiteBoardBoolListener listener) {
  local_[group].listeners.push_back(listener);
  return true;
}

bool InMemoryWhiteBoard::registerGroup(const char *group, u8 broadcastChanges, u8, const char *, u8 requestChanges,
                                       u8 quiet) {
  // Indexing alone creates the group if it is new.
  local_[group];
  registered_.insert(group);
  sent.push_back(std::string("RegisterGroup ") + group + " " + std::to_string(broadcastChanges));
  return !requestChanges || requestChangesInGroup(group, nullptr, quiet);
}

bool InMemoryWhiteBoard::requestChangesInGroup(const char *group, RetryHandler *retry, u8 quiet) {
  // Recorded before the failure check, so a refused request sets it too.
  requestRetry = retry;
  if (failRequestChanges) {
    if (!quiet) gen_warning("Unable to request changes for group %s.\n\tReason: %s\n", group, "no connection");
    return false;
  }
  sent.push_back(std::string("RequestChangesInGroup ") + group);
  for (const auto &entry : stateManager[group]) storeLocal(group, entry.first, entry.second);
  return true;
}

bool InMemoryWhiteBoard::setBool(const char *group, const char *name, u8 value, u8 send) {
  auto found = local_[group].values.find(name);
  // An unchanged value is not sent, even with send set; a name not yet stored counts as changed.
  if (found != local_[group].values.end() && found->second == value) return true;
  storeLocal(group, name, value);
  if (send) {
    sent.push_back(std::string("ChangeBoolValue ") + group + " " + name + " " + std::to_string(value));
    stateManager[group][name] = value;
  }
  return true;
}

void InMemoryWhiteBoard::stateManagerSends(const std::string &group, const std::string &name, u8 value) {
  stateManager[group][name] = value;
  // An unregistered group gets the value later, when it requests changes.
  if (registered_.count(group) != 0) storeLocal(group, name, value);
}

void InMemoryWhiteBoard::storeLocal(const std::string &group, const std::string &name, u8 value) {
  Group &copy = local_[group];
  auto found = copy.values.find(name);
  if (found != copy.values.end() && found->second == value) return;
  // Stored before the listeners run, so one that sets the same value again returns early instead
  // of recursing.
  copy.values[name] = value;
  // Copied, so that a listener that adds another does not disturb the walk.
  std::vector<WhiteBoardBoolListener> listeners = copy.listeners;
  for (WhiteBoardBoolListener listener : listeners) listener(group.c_str(), name.c_str(), value);
}

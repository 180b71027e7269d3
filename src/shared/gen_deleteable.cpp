#include "gen_deleteable.h"

#include <stdlib.h>

#include <map>

namespace {

// A multimap keeps equal ranks in the order of insertion.
typedef std::multimap<float, DeleteAble *> Registry;

Registry *registry;
bool handler_installed;

}  // namespace

DeleteAble::~DeleteAble() {}

void DeleteAble::deleteAtExit(DeleteAble *object, float rank) {
  if (registry == nullptr) registry = new Registry();
  registry->emplace(rank, object);
  if (!handler_installed) {
    handler_installed = true;
    atexit(deleteAllAtExit);
  }
}

void DeleteAble::deleteAllAtExit() {
  if (registry == nullptr) return;
  // Each entry leaves the registry before its object is deleted, so that a
  // destructor may register further objects.
  while (!registry->empty()) {
    Registry::iterator first = registry->begin();
    DeleteAble *object = first->second;
    registry->erase(first);
    delete object;
  }
  delete registry;
  registry = nullptr;
}

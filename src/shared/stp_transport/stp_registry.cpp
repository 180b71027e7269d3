// The process-wide registry of transports: every transport gets the next
// id at construction, so that code holding only an id (an in-process
// delivery context) finds it again, or learns that it is gone.
#include <map>
#include <vector>

#include "stp_transport.h"

namespace {

// Freed whenever it becomes empty, so that a process without transports
// holds nothing.
std::map<u32, STPTransport *> *registry = nullptr;
u32 next_registry_id = 0;
// The last lookup, since in-process deliveries look up the same id again
// and again.
u32 cached_id = 0;
STPTransport *cached_transport = nullptr;
// Every live transport, in order of construction.
std::vector<STPTransport *> live_transports;

}  // namespace

void STPTransport::enterRegistry() {
  if (registry == nullptr) registry = new std::map<u32, STPTransport *>();
  // Ids are never given twice, so a stale id finds nothing rather than a
  // newer transport.
  if (++next_registry_id == 0) next_registry_id = 1;
  registryId_ = next_registry_id;
  (*registry)[registryId_] = this;
  live_transports.push_back(this);
}

void STPTransport::leaveRegistry() {
  if (cached_transport == this) {
    cached_transport = nullptr;
    cached_id = 0;
  }
  if (registry != nullptr) {
    registry->erase(registryId_);
    if (registry->empty()) {
      delete registry;
      registry = nullptr;
      freeConversationRecords();
    }
  }
  for (auto it = live_transports.begin(); it != live_transports.end(); ++it) {
    if (*it == this) {
      live_transports.erase(it);
      break;
    }
  }
  if (live_transports.empty()) std::vector<STPTransport *>().swap(live_transports);
}

STPTransport *STPTransport::findRegistered(u32 id) {
  if (id != 0 && id == cached_id) return cached_transport;
  if (registry == nullptr) return nullptr;
  auto found = registry->find(id);
  if (found == registry->end()) return nullptr;
  cached_id = id;
  cached_transport = found->second;
  return cached_transport;
}

std::vector<STPTransport *> STPTransport::liveTransports() { return live_transports; }

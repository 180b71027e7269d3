/*
 * Runs a service out of a shared library and connects an STPSpecClass client to it over an
 * in-process transport. load opens the library, resolves its entry points, starts the service and
 * negotiates, stopping at the first step that fails; the destructor then releases the client and
 * transport held so far. The library's callback carries only a number, so a process-wide registry
 * maps ids to connections, and onHostData uses it to find the transport that has to read.
 */
#include "shared_object_connection.h"

#include <map>

#include "gen_alloc.h"
#include "gen_dynlib.h"
#include "gen_string.h"
#include "genout.h"
#include "stp_specclass.h"
#include "stp_transport.h"

namespace {

const i32 BUFFER_SIZE = 32768;
// The client's end of the in-process pair; the library is the other.
const u32 CLIENT_LOCAL_RN = 1;
const u32 CLIENT_REMOTE_RN = 2;

i32 last_id;

std::map<i32, SharedObjectConnection *> &registry() {
  static std::map<i32, SharedObjectConnection *> connections;
  return connections;
}

}  // namespace

SharedObjectConnection::SharedObjectConnection() = default;

SharedObjectConnection::~SharedObjectConnection() {
  // Taken out of the registry first, so that a callback made during the shutdown finds no
  // connection. Ids start at 1, so a connection that never got one erases nothing with its 0.
  unregisterById(id_);
  gen_free_hook(fileName_);
  if (shutdownService_ != nullptr) shutdownService_(serviceHandle_);
  if (client_ != nullptr) client_->release();
  if (transport_ != nullptr) transport_->release();
}

void SharedObjectConnection::registerById(SharedObjectConnection *connection) {
  registry()[connection->id_] = connection;
}

void SharedObjectConnection::unregisterById(i32 id) { registry().erase(id); }

SharedObjectConnection *SharedObjectConnection::findById(i32 id) {
  auto found = registry().find(id);
  return found == registry().end() ? nullptr : found->second;
}

void SharedObjectConnection::onHostData(i32 id) {
  SharedObjectConnection *connection = findById(id);
  if (connection == nullptr || !connection->transport_->mayReadNow()) return;
  STPTransport *transport = connection->transport_;
  // Handling the read may lead to the connection being destroyed. The extra reference keeps the
  // transport alive until handleRead returns, and the connection is not touched after it.
  transport->addRef();
  transport->handleRead(nullptr);
  transport->release();
}

bool SharedObjectConnection::load(const char *libraryName, const char *serviceName, STPSpecClass *client) {
  // Taken before any step can fail, so the release in the destructor always has its match.
  client->addRef();
  client_ = client;
  return openLibrary(libraryName) && resolveEntryPoints() && startService(serviceName) && negotiateClient();
}

bool SharedObjectConnection::openLibrary(const char *libraryName) {
  if (libraryName == nullptr) return false;
  const char *const suffixes[] = {"", ".dll", ".so"};
  for (const char *suffix : suffixes) {
    char *name = gen_concat2(libraryName, suffix);
    library_ = gen_dlopen(name, 0);
    if (library_ != nullptr) {
      // The name that worked is kept and freed by the destructor; those that failed are freed at
      // once.
      fileName_ = name;
      return true;
    }
    gen_free_hook(name);
  }
  gen_dlerror();
  return false;
}

// Function addresses come out of the loader as object pointers.
template <typename Function>
bool resolve(void *library, const char *name, Function *function) {
  void *address = gen_dlsym(library, name);
  *function = reinterpret_cast<Function>(address);
  if (address == nullptr) gen_dlerror();
  return address != nullptr;
}

bool SharedObjectConnection::resolveEntryPoints() {
  if (!resolve(library_, "initializeService", &initializeService_)) {
    gen_error("Failed to get pointer to initialize function.\n");
  } else if (!resolve(library_, "shutdownService", &shutdownService_)) {
    gen_error("Failed to get pointer to shutdownService function.\n");
  } else if (!resolve(library_, "negotiate", &negotiate_)) {
    gen_error("Failed to get pointer to negotiate function.\n");
  } else if (!resolve(library_, "driveIdle", &driveIdle_)) {
    gen_error("Failed to get pointer to driveIdle function.\n");
  } else {
    return true;
  }
  // A service that never started is not shut down.
  shutdownService_ = nullptr;
  return false;
}

bool SharedObjectConnection::startService(const char *serviceName) {
  transport_ = new STPTransport(BUFFER_SIZE);
  id_ = ++last_id;
  STPInProcessSlots own = transport_->getInProcessSlots();
  if (!STPTransport::findInProcessDelivery(transport_->registryId(), &own.flush, &own.context)) {
    // The service has not been started yet, so the pointer is cleared to keep the destructor from
    // shutting it down.
    shutdownService_ = nullptr;
    return false;
  }
  STPInProcessSlots peer = {};
  // The library gets the id before it is registered, so an onHostData call made during
  // initialization finds nothing and returns. The peer slots are filled by this call, which is why
  // the binding comes after it.
  serviceHandle_ = initializeService_(serviceName, own.readOffset, own.length, own.capacity, own.storage, own.flush,
                                      own.context, &peer.readOffset, &peer.length, &peer.capacity, &peer.storage,
                                      &peer.flush, &peer.context, onHostData, id_, fileName_);
  registerById(this);
  if (serviceHandle_ == -1) {
    gen_error("Unable to get handle to shared object transport.\n");
    return false;
  }
  if (!STPTransport::bindInProcess(transport_, false, peer)) {
    gen_error("Unable to initialize loopback pair.\n");
    return false;
  }
  return true;
}

bool SharedObjectConnection::negotiateClient() {
  client_->attach(transport_, CLIENT_LOCAL_RN, CLIENT_REMOTE_RN, 0);
  STPError error;
  client_->sendNegotiate(true, nullptr, &error);
  if (error.code != STP_ERR_NONE) {
    gen_warning("failed to negotiate - %s\n", error.message);
    return false;
  }
  // The order matters: the client's negotiation is sent first, the library is then told to
  // negotiate, and only after that does the client wait for the tags.
  if (!negotiate_(serviceHandle_)) return false;
  client_->awaitTags(nullptr, &error);
  return error.code == STP_ERR_NONE;
}

/*
 * Holds this process's link to the service router and the records of the service connections made
 * through it. Start-up takes the router options out of the command line and connects at once when
 * the caller insists, a factory is registered or the router launched the program; otherwise the
 * first request for the transport connects. Factories are announced by name and wait in a queue
 * until the router sends their numbers. A connection request then finds its factory by number, and
 * the new connection stays pending until it is established. Shutdown tells the listeners and the
 * router before the proxy is released.
 */
#include "servicerouter_proxy.h"

#include <string.h>

#include <algorithm>

#include "direct_connect_listener.h"
#include "forwarding_stp_log.h"
#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_string.h"
#include "genout.h"
#include "rne_log.h"
#include "service_factory.h"
#include "stp_dispatch.h"
#include "stp_transport.h"

namespace {

// Set by createGlobal and cleared by shutdown and by the destructor.
ServiceRouter_Proxy *global_proxy;
u8 report_abnormal_shutdown;

void create_global_for_factory() { ServiceRouter_Proxy::createGlobal(); }

// A factory made before start-up finds the global proxy in place.
const bool factory_hook_installed = (service_factory_proxy_hook = create_global_for_factory, true);

}  // namespace

// Both router choices start at 0; startup sets the private one from its argument before the
// options are parsed.
ServiceRouter_Proxy::ServiceRouter_Proxy() : options_(0, 0) {
  (void)factory_hook_installed;
  resolvers_.emplace_back(new NameValueResolver("cwd", gen_getcwd(), 1));
}

ServiceRouter_Proxy::~ServiceRouter_Proxy() {
  logRecord("Destroying ServiceRouter_Proxy.\n");
  for (std::vector<ServiceConnectionRecord *> *list : {&pending_, &established_}) {
    for (ServiceConnectionRecord *record : *list) {
      // Marked down before the record goes, so that whoever still holds the connection sees that
      // it has ended.
      record->connection->markDown();
      delete record;
    }
    list->clear();
  }
  // The log belongs to the options, which go after this body.
  STPSpecClass::setLog(nullptr);
  delete routerListener_;
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  if (transport != nullptr) {
    // The owner is cleared before the disconnect, so the transport no longer names this
    // half-destroyed proxy as its owner while it closes.
    transport->setChannelOwner(nullptr);
    transport->disconnect(nullptr);
  }
  releaseLaunchedPlugins();
  // Waits only when shutdown was asked to wait for the children; otherwise the time allowed is 0.
  waitForRouterCommand(waitForChildren_ ? CHILD_WAIT_MS : 0);
  unlockInstance();
  gen_free_hook(name_);
  gen_free_hook(routerHost_);
  if (global_proxy == this) global_proxy = nullptr;
  // tellShutdownListeners sets shutdownNotified_, so the message is for a proxy that goes without
  // that step, and only when reporting was switched on.
  if (!shutdownNotified_ && report_abnormal_shutdown) {
    const char *program = gen_getprogname();
    gen_fprintf(stderr, "%s: Abnormal servicerouter proxy shutdown.\n", program != nullptr ? program : "");
  }
}

void ServiceRouter_Proxy::setReportAbnormalShutdown(u8 report) { report_abnormal_shutdown = report; }

ServiceRouter_Proxy *ServiceRouter_Proxy::global() { return global_proxy; }

// Makes the proxy on the first call and returns the same one afterwards, until the pointer is
// cleared; a call after that makes a new one.
ServiceRouter_Proxy *ServiceRouter_Proxy::createGlobal() {
  if (global_proxy == nullptr) global_proxy = new ServiceRouter_Proxy();
  return global_proxy;
}

namespace {

bool is_connect_option(const char *arg) {
  return strcmp(arg, "-connect_servicerouter") == 0 || strcmp(arg, "-sr_connect_servicerouter_host") == 0 ||
         strcmp(arg, "-sr_connect_servicerouter_port") == 0;
}

}  // namespace

// argv[0] is the program, never an option.
bool ServiceRouter_Proxy::launchedByServiceRouter(int argc, char **argv) {
  // Ends before the last argument, because a connect option there has no value. With argc 3 only
  // argv[1] is tested; connectOptionLacksValue looks at the last one.
  for (int i = 1; i < argc - 1; i++) {
    if (is_connect_option(argv[i])) return true;
  }
  return false;
}

bool ServiceRouter_Proxy::connectOptionLacksValue(int argc, char **argv) {
  // argc > 1 keeps the program name out of the test and covers an empty argument list.
  return argc > 1 && is_connect_option(argv[argc - 1]);
}

// Works once per proxy. The flag is set before the work, so a later call returns true without
// reading its arguments, even when the first attempt to connect failed.
bool ServiceRouter_Proxy::startup(u8 persistent, int *argc, char **argv, const char *name, u8 privateRouter,
                                  RetryHandler *handler, u8 mustConnect, u8 mayLaunch) {
  ServiceRouter_Proxy *proxy = createGlobal();
  if (proxy->startupDone_) return true;
  proxy->startupDone_ = 1;
  proxy->persistent_ = persistent;
  // Must come before parsing, so that -sr_shared or -sr_private on the command line overrides the
  // caller's choice.
  proxy->options_.privateRouter = privateRouter;
  proxy->mustConnect_ = mustConnect;
  proxy->mayLaunch_ = mayLaunch;
  proxy->options_.parseOptions(argc, argv);
  // Only now can the record reach a log, since parsing -sr_log is what opens it.
  proxy->logRecord("Created global ServiceRouter_Proxy.\n");
  proxy->options_.startDebuggerForStartup();
  proxy->name_ = gen_strdup(name);
  // Factories need the router to be reached at all, and a router that launched this program waits
  // for it; either overrules a caller that did not insist on connecting.
  if (!ServiceFactory::globalFactories().empty() || proxy->options_.launchedByRouter) proxy->mustConnect_ = 1;
  bool result = true;
  if (proxy->mustConnect_) result = proxy->connectOrLaunch(handler);
  // Set even when the connect failed. From here on registerServiceFactory connects by itself;
  // before, it only queues the factory.
  proxy->started_ = 1;
  return result;
}

void ServiceRouter_Proxy::shutdown(u8 waitForChildren) {
  ServiceRouter_Proxy *proxy = global_proxy;
  if (proxy == nullptr) return;
  // After ShutdownNowEvent the router expects nothing more.
  if (!proxy->shutdownNow_) proxy->disconnect(nullptr);
  // The destructor reads this, so it has to be set before the release.
  proxy->waitForChildren_ = waitForChildren;
  // The destructor's report on a router that will not end still reaches
  // the proxy.
  proxy->release();
  // Repeats what the destructor does, for the case that the release did not destroy the proxy.
  global_proxy = nullptr;
}

// A proxy that has not connected yet counts as alive, as it has no connection to lose. Once
// connected, a missing or disconnected transport or a proxy marked down ends it.
bool ServiceRouter_Proxy::isAlive() {
  if (!connected_) return true;
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  return !(transport == nullptr || transport->isDisconnected() || isDown());
}

// Unlike isAlive, false while there is no transport, and it does not ask whether the proxy was
// marked down.
bool ServiceRouter_Proxy::isTransportAlive() const {
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  return transport != nullptr && !transport->isDisconnected();
}

// Connects on demand, so this may block or launch; nullptr when no connection could be had.
STPTransport *ServiceRouter_Proxy::getTransport(RetryHandler *handler) {
  return ensureConnected(handler) ? ServiceRouter_plugin_Impl::getTransport() : nullptr;
}

ServiceFactory *ServiceRouter_Proxy::getServiceFactory(u32 serviceRN) const {
  // Uses find, as operator[] would leave an empty entry behind for an unknown number.
  auto found = factoryOfRN_.find(serviceRN);
  return found == factoryOfRN_.end() ? nullptr : found->second;
}

// With a connection the one name is sent at once. Without one the factory waits for
// announceFactories, and true before start-up has finished only means that it was queued.
bool ServiceRouter_Proxy::registerServiceFactory(ServiceFactory *factory, RetryHandler *handler) {
  mustConnect_ = 1;
  if (connected_) {
    char *names[] = {(char *)factory->getName()};
    STPError error;
    sendRegisterServiceList(StringArray{1, names}, 1, handler, &error);
    if (error.code != STP_ERR_NONE) return false;
    awaitingRN_.push_back(factory);
    return true;
  }
  preConnection_.push_back(factory);
  return started_ ? connectOrLaunch(handler) : true;
}

bool ServiceRouter_Proxy::ensureConnected(RetryHandler *handler) { return connected_ || connectOrLaunch(handler); }

// The listeners hear first, while the router has not yet been told, and can still use the
// connection if it stands.
void ServiceRouter_Proxy::disconnect(RetryHandler *handler) {
  tellShutdownListeners();
  sendRequestServiceRouterDisconnect(1, handler, nullptr);
}

void ServiceRouter_Proxy::tellShutdownListeners() {
  std::vector<SRProxyShutdownListener *> listeners;
  // Emptied before the calls, so a listener that changes the list cannot disturb the loop, and a
  // second round tells nobody twice.
  listeners.swap(shutdownListeners_);
  for (SRProxyShutdownListener *listener : listeners) listener->proxyShuttingDown(this);
  shutdownNotified_ = 1;
}

STPLog *ServiceRouter_Proxy::getLog() const { return options_.log; }

bool ServiceRouter_Proxy::setPersistent(u8 persistent, RetryHandler *handler, STPError *error) {
  // Kept even without a connection, where nothing can be sent yet and the call succeeds.
  persistent_ = persistent;
  if (!connected_) return true;
  STPError local;
  // The result is read from an error record, so a local one serves when the caller passes none.
  STPError *record = error != nullptr ? error : &local;
  sendPersistentService(persistent, 1, handler, record);
  return record->code == STP_ERR_NONE;
}

// The global factories, then those registered before the connection stood.
StartOutcome ServiceRouter_Proxy::announceFactories(RetryHandler *handler) {
  std::vector<ServiceFactory *> factories;
  for (ServiceFactory *factory : ServiceFactory::globalFactories()) factories.push_back(factory);
  factories.insert(factories.end(), preConnection_.begin(), preConnection_.end());
  // Emptied so that another announcement does not send these factories a second time.
  preConnection_.clear();
  if (factories.empty()) return StartOutcome::done();
  std::vector<char *> names;
  for (ServiceFactory *factory : factories) {
    names.push_back((char *)factory->getName());
    // Must follow the order of the names, because numbers are handed out by position: with an
    // empty queue, names {a, b} and numbers {7, 8} give a number 7 and b number 8.
    awaitingRN_.push_back(factory);
  }
  STPError error;
  sendRegisterServiceList(StringArray{(u32)names.size(), names.data()}, 1, handler, &error);
  if (error.code == STP_ERR_NONE) return StartOutcome::done();
  return notDone().say(GEN_LEVEL_ERROR, "Failed to send list of available services.\n");
}

// The id is -1 until PluginId arrives. It is tested again after the wait, which may also have
// ended by a disconnect or a handler that gave up.
bool ServiceRouter_Proxy::waitForPluginId(RetryHandler *handler) {
  routerWait(handler, [this] { return pluginId_ != -1; });
  return pluginId_ != -1;
}

// Works the transport until arrived() holds, the transport disconnects, the proxy is down (only
// with checkDown) or the retry handler gives up. It does not tell which, so callers test their own
// condition afterwards.
void ServiceRouter_Proxy::routerWait(RetryHandler *handler, const std::function<bool()> &arrived, bool checkDown) {
  STPDepthGuard depth(true);
  STP_RetryCondition *condition = new STP_RetryCondition(this);
  RetryHandler *waiter = handler != nullptr ? handler : getRetryHandler();
  if (waiter != nullptr) {
    waiter->start();
    waiter->installCondition(condition);
  }
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  // Keeps the transport alive through the loop, in which handlers run that may let go of it.
  transport->addRef();
  // What a wait before this one already took in ends this one at once, and
  // what the last step brought counts before the handler may give up.
  while (!(arrived() || transport->isDisconnected() || (checkDown && isDown()))) {
    if (waiter != nullptr) {
      waiter->waitOnce();
    } else {
      // Without any handler there is no limit on tries: only the loop's own conditions end the
      // wait.
      STPTransport::serviceOnce(transport, 10000, nullptr);
    }
    if (arrived()) break;
    if (waiter != nullptr && !waiter->shouldRetry()) break;
  }
  transport->release();
  if (waiter != nullptr) {
    // The handler must let go of the condition before it is deleted below.
    waiter->removeCondition(condition);
    waiter->finish();
  }
  delete condition;
}

// False, with nothing said, when no bound closed the connection. Otherwise the same text goes to
// the log, if there is one, and to standard error.
bool ServiceRouter_Proxy::sayRouterBound() {
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  const char *bound = transport != nullptr ? transport->boundPassed() : nullptr;
  if (bound == nullptr) return false;
  UTString text;
  text.sprintf("The router connection was closed for a bound: %s; the program ends.\n", bound);
  logRecord(text.text());
  gen_fprintf(stderr, "%s: error: %s", gen_getprogname(), text.text());
  return true;
}

void ServiceRouter_Proxy::logRecord(const char *text) {
  if (options_.log == nullptr) return;
  STPLog::logStart(options_.log, this);
  options_.log->append(text);
  STPLog::logEnd(options_.log, getName());
}

// ---- connection records

void ServiceRouter_Proxy::addServiceConnection(STPSpecClass *connection, i32 peerPluginId, u8 incoming) {
  established_.push_back(new ServiceConnectionRecord(connection, peerPluginId, 0, incoming, nullptr, nullptr));
}

void ServiceRouter_Proxy::addPendingConnection(STPSpecClass *connection, i32 peerPluginId, u8 incoming,
                                               DirectConnect_STPSocketListener *directListener) {
  pending_.push_back(new ServiceConnectionRecord(connection, peerPluginId, 0, incoming, nullptr, directListener));
}

void ServiceRouter_Proxy::addServiceConnectionRecord(ServiceConnectionRecord *record) {
  // The list owns the record from here on; the destructor or a drop event deletes it.
  established_.push_back(record);
}

void ServiceRouter_Proxy::removePendingConnection(STPSpecClass *connection) {
  // A connection that is not pending does no harm: the lookup gives nullptr, and deleting that
  // does nothing.
  delete takePendingConnection(connection);
}

// Hands the record to the caller, who must delete it or put it into the other list.
ServiceConnectionRecord *ServiceRouter_Proxy::takePendingConnection(STPSpecClass *connection) {
  for (auto at = pending_.begin(); at != pending_.end(); ++at) {
    ServiceConnectionRecord *record = *at;
    if (record->connection != connection) continue;
    pending_.erase(at);
    return record;
  }
  return nullptr;
}

// The flag stays set once a connection was accepted, while the count follows those standing and
// goes down in closeServiceConnection.
void ServiceRouter_Proxy::noteAcceptedConnection(bool established) {
  acceptedConnection_ = 1;
  if (established) acceptedCount_++;
}

// The record must already be out of its list, because it is deleted here. An outgoing connection
// gives its local number back; an incoming one lowers the count only if it was established,
// matching noteAcceptedConnection.
void ServiceRouter_Proxy::closeServiceConnection(ServiceConnectionRecord *record, u8 wasEstablished, u8 outgoing) {
  if (outgoing) {
    sendReleaseRN(record->connection->getLocalRN(), 0, nullptr, nullptr);
  } else if (wasEstablished) {
    acceptedCount_--;
  }
  record->connection->markDown();
  // Comes after the connection is marked down and before the record goes, so those told find it
  // already ended.
  notifyConnectionDied(record->connection);
  delete record;
}

// ---- router events

void ServiceRouter_Proxy::PluginId(u32 plugin_id) {
  pluginId_ = (i32)plugin_id;
  // Only the low 16 bits seed the cookie: id 0x12345 gives 0x2345.
  STPTransport::setStartCookie((u16)(plugin_id & 0xFFFF));
}

// Factories get their RNs in the order in which they were announced.
void ServiceRouter_Proxy::RNBlockReservedEvent(RNList rn_list) {
  // With two factories waiting, numbers {7, 8, 9} give 7 to the first and 8 to the second, and 9
  // is kept in spareRNs_.
  for (u32 i = 0; i < rn_list.count; i++) {
    u32 rn = rn_list.data[i];
    if (awaitingRN_.empty()) {
      spareRNs_.push_back(rn);
      continue;
    }
    factoryOfRN_[rn] = awaitingRN_.front();
    rnsInUse_[rn] = 1;
    awaitingRN_.erase(awaitingRN_.begin());
  }
}

void ServiceRouter_Proxy::ConnectionDroppedEvent(u32 serviceRN, u32 remoteRN) {
  for (std::vector<ServiceConnectionRecord *> *list : {&established_, &pending_}) {
    for (auto at = list->begin(); at != list->end(); ++at) {
      ServiceConnectionRecord *record = *at;
      // Both numbers have to match: the connections of one factory are created with the same
      // service number and differ in the remote one.
      if (record->connection->getLocalRN() != serviceRN || record->connection->getRemoteRN() != remoteRN) continue;
      // Taken out before closeServiceConnection deletes the record. The iterator is no longer
      // valid after this, hence the return.
      list->erase(at);
      closeServiceConnection(record, list == &established_, !record->incoming);
      return;
    }
  }
}

// Ending the process from inside this handler would run the exit handlers
// under the dispatcher's frames; instead the proxy and its service
// connections go down, so that every wait on them and main's loop end, and
// main ends with code 0 after unwinding.
void ServiceRouter_Proxy::ShutdownNowEvent(const char *) {
  shutdownNow_ = 1;
  stopServing();
}

// Only marks; the records stay in their lists until a drop event or the destructor, so frames
// further up can still use them.
void ServiceRouter_Proxy::stopServing() {
  markDown();
  for (std::vector<ServiceConnectionRecord *> *list : {&pending_, &established_})
    for (ServiceConnectionRecord *record : *list) record->connection->markDown();
}

void ServiceRouter_Proxy::LocationEvent(const char *hostname, u32 port) {
  // The first location stays; later events are ignored.
  if (routerHost_ != nullptr) return;
  routerHost_ = gen_strdup(hostname);
  routerPort_ = port;
}

// A request that cannot be served is refused and leaves nothing behind, a
// direct socket opened for it included.
void ServiceRouter_Proxy::ConnectionRequestedEvent(u32 requesting_plugin_id, u32 requesting_plugin_pid,
                                                   u32 serviceRN, u32 remoteRN, StringArray name_value_pairs,
                                                   u8 direct_connect, u32 direct_connect_port,
                                                   const char *direct_connect_addr) {
  // As an i32 this id is -1, the value that pluginId_ has before the router sends one, so it must
  // not reach the comparison for a local requester below.
  if (requesting_plugin_id == 0xFFFFFFFFu) {
    rejectConnection(serviceRN, remoteRN, nullptr);
    return;
  }
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  DirectConnect_STPSocketListener *listener = nullptr;
  if (direct_connect) {
    listener = connectDirect(direct_connect_addr, direct_connect_port);
    if (listener == nullptr) {
      rejectConnection(serviceRN, remoteRN, nullptr);
      return;
    }
    transport = listener->transport();
  }
  ServiceFactory *factory = getServiceFactory(serviceRN);
  STPSpecClass *connection = factory != nullptr ? factory->create(transport, serviceRN, remoteRN) : nullptr;
  // An unknown service number and a factory that creates nothing end the same way; the direct
  // listener goes along to be released.
  if (connection == nullptr) {
    rejectConnection(serviceRN, remoteRN, listener);
    return;
  }
  if (options_.log != nullptr) connection->setLog(options_.log);
  connection->setEventLogId(requesting_plugin_pid);
  sendConnectionAcceptedEvent(serviceRN, remoteRN, 1, 1, nullptr, nullptr);
  // Must come before establishLocal, which takes this very record out of the pending list again.
  addPendingConnection(connection, (i32)requesting_plugin_id, 1, listener);
  storeNameValuePairs((i32)requesting_plugin_id, name_value_pairs);
  if ((i32)requesting_plugin_id == pluginId_) {
    establishLocal(connection, factory);
  } else {
    // The other end is another process, so the negotiation is queued and the connection stays
    // pending when this handler returns.
    negotiator_.queue(connection, (i32)requesting_plugin_id, factory);
  }
}

// Both ends live in this process and share the protocol's tables, so the
// connection stands before the handler returns.
void ServiceRouter_Proxy::establishLocal(STPSpecClass *connection, ServiceFactory *factory) {
  connection->negotiateLocal();
  ServiceConnectionRecord *record = takePendingConnection(connection);
  factory->serviceConnected(connection);
  established_.push_back(record);
  connection->release();
  // Counts the connection, so that the decrement when it closes has its match.
  noteAcceptedConnection(true);
}

void ServiceRouter_Proxy::rejectConnection(u32 serviceRN, u32 remoteRN,
                                           DirectConnect_STPSocketListener *directListener) {
  // nullptr when the request used no direct socket or the socket could not be opened.
  release_direct_listener(directListener);
  sendConnectionAcceptedEvent(serviceRN, remoteRN, 0, 1, nullptr, nullptr);
}

DirectConnect_STPSocketListener *ServiceRouter_Proxy::connectDirect(const char *address, u32 port) {
  STPTransport *transport = new STPTransport(ROUTER_BUFFER_SIZE);
  STPError error;
  DirectConnect_STPSocketListener *listener = nullptr;
  if (address != nullptr && transport->connect(address, (i32)port, &error))
    listener = new DirectConnect_STPSocketListener(transport, this, options_.log);
  // Given up on both paths: after a failure nothing here needs the transport, and after a success
  // it is reached through the listener.
  transport->release();
  return listener;
}

// Connections made from now on log to the router. The log it replaces may
// still be held by the router connection and older service connections,
// so it lives as long as the proxy.
void ServiceRouter_Proxy::StartLogging() {
  // A second call retires the forwarding log in the same way.
  if (options_.log != nullptr) retiredLogs_.emplace_back(options_.log);
  options_.log = new ForwardingSTPLog(this);
}

// The dump comes before the size change, so that it holds the old buffer.
void ServiceRouter_Proxy::RequestLogDump(const char *reason, u8 trace, const char *trace_filename,
                                         const char *history_dir, u64 history_buf_size) {
  if (trace) traceHook(reason, trace_filename);
  if (history_dir != nullptr && history_dir[0] != '\0') rne_dump_thread(history_dir);
  // A size with all 64 bits set means that the buffer stays as it is.
  if (history_buf_size == 0xFFFFFFFFFFFFFFFFull) return;
  // The event log's sizes are 32-bit: a larger one cut to its low half would
  // be some other size that nobody asked for.
  if (history_buf_size > 0xFFFFFFFFull) {
    gen_warning("RequestLogDump: an event-log buffer of %llu bytes is above 4 GiB; the buffer keeps its size\n",
                (unsigned long long)history_buf_size);
    return;
  }
  // The cast loses nothing, as at most 4294967295 gets here; 5 GiB would have been cut to 1 GiB.
  rne_set_buffer_size((u32)history_buf_size);
}

// Nothing to do: isAlive and the waits ask the transport itself whether it is disconnected.
void ServiceRouter_Proxy::onDisconnect() {}

// ---- senders

void ServiceRouter_Proxy::sendDebugPlugin(const char *plugin_name, u8 do_debug, const char *debugger,
                                          const char *debugger_opts, StringArray debug_format, u8 sync,
                                          RetryHandler *rt, STPError *err) {
  // The senders from here on pass their arguments through unchanged; only sendReleaseRN does more.
  DebugPlugin(plugin_name, do_debug, debugger, debugger_opts, debug_format, sync, rt, err);
}

void ServiceRouter_Proxy::sendRequestServiceRouterDisconnect(u8 sync, RetryHandler *rt, STPError *err) {
  RequestServiceRouterDisconnect(sync, rt, err);
}

void ServiceRouter_Proxy::sendDropServiceConnection(u32 localRN, u32 serviceRN, u8 sync, RetryHandler *rt,
                                                    STPError *err) {
  DropServiceConnection(localRN, serviceRN, sync, rt, err);
}

void ServiceRouter_Proxy::sendConnectionAcceptedEvent(u32 serviceRN, u32 remoteRN, u8 accept, u8 sync,
                                                      RetryHandler *rt, STPError *err) {
  ConnectionAcceptedEvent(serviceRN, remoteRN, accept, sync, rt, err);
}

void ServiceRouter_Proxy::sendStartPluginEvent(u32 cookie, u8 success, const char *error_message, u8 sync,
                                               RetryHandler *rt, STPError *err) {
  StartPluginEvent(cookie, success, error_message, sync, rt, err);
}

void ServiceRouter_Proxy::sendSetWorkingDir(const char *working_dir, u8 sync, RetryHandler *rt, STPError *err) {
  SetWorkingDir(working_dir, sync, rt, err);
}

void ServiceRouter_Proxy::sendPersistentService(u8 persistent, u8 sync, RetryHandler *rt, STPError *err) {
  PersistentService(persistent, sync, rt, err);
}

void ServiceRouter_Proxy::sendNumPersistentServices(u32 *num_persistent, u32 *num_total, RetryHandler *rt,
                                                    STPError *err) {
  NumPersistentServices(num_persistent, num_total, rt, err);
}

void ServiceRouter_Proxy::sendReserveRNBlock(u32 count, u8 sync, RetryHandler *rt, STPError *err) {
  ReserveRNBlock(count, sync, rt, err);
}

void ServiceRouter_Proxy::sendReleaseRN(u32 rn, u8 sync, RetryHandler *rt, STPError *err) {
  // Forgotten before the message goes, whether or not the send succeeds. A number not in use
  // erases nothing and is still sent.
  rnsInUse_.erase(rn);
  ReleaseRN(rn, sync, rt, err);
}

void ServiceRouter_Proxy::sendRegisterServiceList(StringArray name_list, u8 sync, RetryHandler *rt, STPError *err) {
  RegisterServiceList(name_list, sync, rt, err);
}

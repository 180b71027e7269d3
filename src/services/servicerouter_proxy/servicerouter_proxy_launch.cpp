// Bringing up the router connection: the router that started the process,
// a running router found through its instance file, or a router launched
// for this process (shared with the user's other programs, or private);
// the set-up that follows, the queries about the router, and the waits for
// the processes the proxy started.
#include <stdio.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_installdirs.h"
#include "gen_path.h"
#include "gen_string.h"
#include "genout.h"
#include "plat_signal.h"
#include "service_factory.h"
#include "servicerouter_proxy.h"
#include "stp_childprocess.h"
#include "stp_dispatch.h"
#include "stp_transport.h"
#include "ut_command.h"
#include "ut_process.h"
#include "ut_system.h"

namespace {

// Gets a working router connection and looks after the router process behind it. connectOrLaunch
// runs joinRouter, where reachRouter connects or launches and initializeSession then negotiates
// and announces this process; a router found through its instance file that fails the second step
// is replaced by a launched one. The steps hand back a StartOutcome (done, failed or stopped),
// which concluded() turns into a bool and, where needed, a message. For a shared router the
// instance lock is taken before the lookup and has to be given back on each way out.
const char *const LOOPBACK = "127.0.0.1";
// Every wait for the router ends within this: the set-up's waits (as long
// as a launched router may take to connect back), and afterwards each call,
// awaited reply and waiting send of the router connection, through its
// retry handler.
const u32 ROUTER_WAIT_MS = 60000;

// What a second connection to a router that will not end finds on it.
void print_connected_plugins(ServiceRouter_Proxy *probe) {
  // Starts out empty, so that the release at the end has a valid list to work on even when the
  // query fails.
  ConnectedPluginInfoList list = {};
  if (!probe->getConnectedPluginInfo(nullptr, &list)) {
    gen_fprintf(stderr, "Unable to get connected plugin info from svc_router.\n");
  } else if (list.count == 0) {
    gen_fprintf(stderr, "Timed out waiting for svc_router to disconnect, but found no plugins still connected.\n");
  } else {
    gen_fprintf(stderr, "Plugins still connected to svc_router:\n");
    for (u32 i = 0; i < list.count; i++) {
      const ConnectedPluginInfo &info = list.data[i];
      gen_fprintf(stderr, "\tPlugin: %s (PID=%d), Persistent: %d, Plugin ID: %d\n",
                  info._exec != nullptr ? info._exec : "", (int)info._pid, (int)info._persistent,
                  (int)info._pluginID);
    }
    // The probe is connected as a plugin too, so its own id is printed to let the reader tell its
    // entry from the ones that keep the router alive.
    gen_fprintf(stderr, "I am plugin ID: %d\n", (int)probe->getPluginId());
  }
  ServiceRouter_release_connected_plugin_info_list(&list);
}

// False, saying what is wrong and what to give, when the router that
// launched us gave no port or one that is no decimal port.
bool router_port_usable(const ServiceRouterOptions &options) {
  // A port text that could not be used is reported ahead of a missing port, because it can be
  // quoted back to the user.
  if (options.invalidRouterPort != nullptr)
    gen_error("The router port \"%s\" is not a decimal number from 1 to 65535; give the port the router listens on, "
              "as -connect_servicerouter <port>.\n",
              options.invalidRouterPort);
  else if (options.routerPort == 0)
    gen_error("No router port was given; give the port the router listens on, as -connect_servicerouter <port>.\n");
  // Only the number decides: port 0 stands for no usable port, whichever message was given.
  return options.routerPort != 0;
}

}  // namespace

bool ServiceRouter_Proxy::connectOrLaunch(RetryHandler *handler) {
  // A nested call made while a start-up is still running gets false at once, without a message and
  // without disturbing the outer one.
  if (connecting_) return false;
  connecting_ = 1;
  StartOutcome outcome = joinRouter(handler);
  connecting_ = 0;
  return concluded(outcome);
}

// Two things end a start-up early: a shutdown flagged in shutdownNow_, or a termination signal the
// process has received.
bool ServiceRouter_Proxy::startStopped() const { return shutdownNow_ || plat_termination_signal() != 0; }

// Used wherever a step did not succeed. Asking startStopped here keeps an interrupted step from
// being reported as a router failure: with a termination signal pending, a broken connect becomes
// a stop.
StartOutcome ServiceRouter_Proxy::notDone() const {
  return startStopped() ? StartOutcome::stopped() : StartOutcome::failed();
}

// A failure puts out the text gathered on the way. A stop does not: it gets one general warning,
// given once per proxy because of interruptionSaid_, and none at all when shutdownNow_ is set.
bool ServiceRouter_Proxy::concluded(StartOutcome outcome) {
  if (outcome.isDone()) return true;
  if (!outcome.isStopped()) {
    outcome.sayFailure();
  } else if (!shutdownNow_ && !interruptionSaid_) {
    interruptionSaid_ = 1;
    gen_warning("The start-up was interrupted: the program was asked to end.\n");
  }
  return false;
}

StartOutcome ServiceRouter_Proxy::joinRouter(RetryHandler *handler) {
  bool ownRouter = options_.privateRouter || options_.newRouter;
  if (options_.launchedByRouter && ownRouter)
    gen_warning("Incompatible options specified, defaulting to connecting to launching ServiceRouter.\n");
  // A private or new router has to be launched, so a proxy that may not launch cannot go on from
  // here.
  if (!mayLaunch_ && ownRouter) return notDone();
  bool found = false;
  StartOutcome reached = reachRouter(handler, &found);
  // No unlock is needed on this path: findOrLaunchShared and lockInstance have already let go of
  // the lock when they report anything but done.
  if (!reached.isDone()) return reached;
  StartOutcome session = initializeSession(persistent_, handler);
  // Held until now so that other programs do not look up or replace the router while this one is
  // still setting up its session.
  unlockInstance();
  // Ended meanwhile: the found router did not fail, and stays as it is.
  if (session.isDone() || session.isStopped()) return session;
  // Only a router found through its instance file earns a second attempt; one that was just
  // launched, or reached by a given port, does not set found.
  if (!found || !mayLaunch_) return session.say(GEN_LEVEL_WARNING, "Unable to initialize service router.\n");
  // The text is put out now, because the outcome of the replacement is returned in place of this
  // one.
  session.sayFailure();
  return replaceFoundRouter(handler);
}

// The options are tried in order of precedence: the launching router, a private router, a given
// port, then the shared router of the instance file. Only the last of these can set *found. A
// launched router's connection still has to go through initializeSession, as a plain connect does.
StartOutcome ServiceRouter_Proxy::reachRouter(RetryHandler *handler, bool *found) {
  STPError why;
  const int port = (int)options_.routerPort;
  if (options_.launchedByRouter) {
    if (router_port_usable(options_) && connectTo(LOOPBACK, port, 0, &why)) return StartOutcome::done();
    StartOutcome outcome = notDone();
    // With port 0 no connect was tried and router_port_usable has already explained the matter, so
    // there is no connect error to add.
    if (port != 0) outcome.say(GEN_LEVEL_WARNING, "Cannot connect to 127.0.0.1 port %d: %s\n", port, why.message);
    return outcome.say(GEN_LEVEL_ERROR, "Unable to connect to ServiceRouter who launched us.\n");
  }
  // Removing the files first means that the lookup in findOrLaunchShared has no older router to
  // name, which leads it to launch.
  if (options_.newRouter) ServiceRouterInstance::removeFiles(options_.zone, name_, options_.routerDirectory);
  if (options_.privateRouter)
    return launchServiceRouter(handler, 1).say(GEN_LEVEL_WARNING, "Unable to launch private service router.\n");
  // A port given by the user is only connected to; when that fails, no other router is launched in
  // its stead.
  if (port == 0) return findOrLaunchShared(handler, found);
  if (connectTo(LOOPBACK, port, 0, &why)) return StartOutcome::done();
  return notDone()
      .say(GEN_LEVEL_WARNING, "Cannot connect to 127.0.0.1 port %d: %s\n", port, why.message)
      .say(GEN_LEVEL_WARNING, "Unable to connect to service router on 127.0.0.1 port %d.\n", port);
}

// On done the lock is held and the caller must see to unlockInstance; on any other outcome nothing
// stays locked. *untrusted is set in both cases.
StartOutcome ServiceRouter_Proxy::lockInstance(bool *untrusted) {
  bool locked = ServiceRouterInstance::lock(&instanceLocks_, options_.zone, name_, options_.routerDirectory);
  *untrusted = instanceLocks_.untrusted != 0;
  if (locked) return StartOutcome::done();
  // The lock has two parts, and a failed attempt may have taken one of them.
  unlockInstance();
  StartOutcome outcome = notDone();
  // Untrusted files give no message here, since callers may carry on without the lock.
  return *untrusted ? outcome : outcome.say(GEN_LEVEL_ERROR, "Unable to lock service router file.\n");
}

StartOutcome ServiceRouter_Proxy::findOrLaunchShared(RetryHandler *handler, bool *found) {
  bool untrusted = false;
  StartOutcome locked = lockInstance(&untrusted);
  if (!locked.isDone()) {
    // Files that cannot be trusted name no router: go on as if none ran.
    if (!untrusted || !mayLaunch_) return locked;
    // Runs without the lock, which lockInstance has already given back.
    return launchServiceRouter(handler, 0).say(GEN_LEVEL_WARNING, "Unable to launch service router.\n");
  }
  i32 port = ServiceRouterInstance::findPort(options_.zone, name_, options_.routerDirectory);
  // On success the lock stays held; joinRouter gives it back once the session is set up.
  if (port != 0 && connectTo(LOOPBACK, port, 0)) {
    *found = true;
    return StartOutcome::done();
  }
  if (!mayLaunch_) {
    unlockInstance();
    return notDone();
  }
  // Reached with port 0, when no router was named, or with a port that no longer accepts a
  // connection. The two cases part again below: a named port keeps its files after a failed
  // launch, and keeps the lock after a successful one until joinRouter has finished the session.
  StartOutcome launched = launchServiceRouter(handler, 0);
  if (!launched.isDone()) {
    // No router was named: files there now are those of the router this
    // launch ended before it could remove them.
    if (port == 0) ServiceRouterInstance::removeFiles(options_.zone, name_, options_.routerDirectory);
    unlockInstance();
    return launched.say(GEN_LEVEL_WARNING, port != 0 ? "Unable to connect to a running or launch a new servicerouter.\n"
                                                     : "Unable to launch service router.\n");
  }
  // A launched router has written its instance file; others may look now.
  if (port == 0) unlockInstance();
  return launched;
}

StartOutcome ServiceRouter_Proxy::replaceFoundRouter(RetryHandler *handler) {
  gen_warning("Unable to connect to existing service router, attempting to start our own...\n");
  // The old connection goes first, since launchServiceRouter attaches a new transport to this
  // proxy.
  dropRouterConnection();
  bool untrusted = false;
  StartOutcome locked = lockInstance(&untrusted);
  // joinRouter gave the lock back, so it is taken anew. Untrusted files are no reason to stop: the
  // launch then goes on without the lock.
  if (!locked.isDone() && !untrusted) return locked;
  // Asked before the files are removed, so that a program told to end does not cut others off from
  // the router they name.
  if (startStopped()) {
    unlockInstance();
    return StartOutcome::stopped();
  }
  // Another user's files are left alone: they name no router of ours.
  if (!untrusted) ServiceRouterInstance::removeFiles(options_.zone, name_, options_.routerDirectory);
  StartOutcome launched = launchServiceRouter(handler, 0);
  unlockInstance();
  if (!launched.isDone()) return launched.say(GEN_LEVEL_WARNING, "Unable to launch new servicerouter.\n");
  return initializeSession(persistent_, handler).say(GEN_LEVEL_WARNING, "Failed to initialize new service router.\n");
}

// Does nothing when neither part of the lock was taken, so callers need not know how far the
// locking came.
void ServiceRouter_Proxy::unlockInstance() {
  if (instanceLocks_.first_taken || instanceLocks_.second_taken) ServiceRouterInstance::unlock(&instanceLocks_);
}

bool ServiceRouter_Proxy::connectTo(const char *host, i32 port, u32 eventLogId, STPError *error) {
  STPTransport *transport = new STPTransport(ROUTER_BUFFER_SIZE);
  STPSocketListener *listener = new STPSocketListener(transport);
  // The listener is made before the connect, so it is in place from the first moment of the
  // connection.
  bool connectedNow = transport->connect(host, port, error);
  if (connectedNow) {
    // The former listener is replaced only after a successful connect; a failed attempt leaves the
    // proxy's listener as it was.
    delete routerListener_;
    routerListener_ = listener;
    attach(transport, ROUTER_LOCAL_RN, ROUTER_REMOTE_RN, eventLogId);
  } else {
    delete listener;
  }
  // Gives up the creating reference on both paths. After a success the transport lives on through
  // those it was handed to above.
  transport->release();
  return connectedNow;
}

void ServiceRouter_Proxy::dropRouterConnection() {
  // The listener and the channel owner are taken off before the disconnect, so neither of them
  // acts on an ending that was asked for here.
  delete routerListener_;
  routerListener_ = nullptr;
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  if (transport != nullptr) {
    transport->setChannelOwner(nullptr);
    transport->disconnect(nullptr);
  }
}

// Starts svc_router with its connect option and attaches the transport it is to connect back on.
// Done means that the process was created, not that the router has answered; initializeSession
// finds that out.
StartOutcome ServiceRouter_Proxy::launchServiceRouter(RetryHandler *handler, u8 notShared) {
  if (startStopped()) return StartOutcome::stopped();
  if (!persistent_) gen_warning("A non-persistent service is attempting to launch the svc_router.\n");
  // A router directory from the options wins over the install directory. If neither is known, the
  // path is built from an empty directory and the file test below decides.
  const char *dir = options_.routerDirectory != nullptr ? options_.routerDirectory : gen_getinstalldir(GEN_INSTALL_IDE);
  char *program = gen_joinpath(dir != nullptr ? dir : "", "svc_router");
  if (gen_isprogfile(program) != 1) {
    // The text is made before program is freed, because it quotes the path.
    StartOutcome missing =
        StartOutcome::failed().say(GEN_LEVEL_WARNING, "Unable to find servicerouter here: %s\n", program);
    gen_free_hook(program);
    return missing;
  }
  STPChildProcess launcher(0);
  launcher.appendArgument(program);
  gen_free_hook(program);
  if (options_.routerLogFile != nullptr) {
    launcher.appendArgument("-log");
    launcher.appendArgument(options_.routerLogFile);
  }
  if (options_.routerInternalLogFile != nullptr) {
    launcher.appendArgument("-sr_log_internal");
    launcher.appendArgument(options_.routerInternalLogFile);
  }
  if (notShared) launcher.appendArgument("-not_shared");
  if (options_.zone != nullptr) {
    launcher.appendArgument("-sr_zone");
    launcher.appendArgument(options_.zone);
  }
  STPTransport *transport = new STPTransport(ROUTER_BUFFER_SIZE);
  STPSocketListener *listener = new STPSocketListener(transport);
  // The transport is attached before the launch, so the proxy and its listener are ready when the
  // new router connects back.
  attach(transport, ROUTER_LOCAL_RN, ROUTER_REMOTE_RN, 0);
  transport->release();
  delete routerListener_;
  routerListener_ = listener;
  launcher.setTransport(transport);
  launcher.setInsertHost(0);
  // Index 0 is the program and the insertion below puts the option at index 1, so the connect
  // argument belongs at 2. With a log file the line becomes: svc_router, -connect_servicerouter,
  // the connect argument, -log, the file.
  launcher.setConnectArgIndex(2);
  launcher.insertArgument("-connect_servicerouter", 1);
  STPError error;
  launcher.launch(handler, &error);
  // A launch may report no error and still give no process, so the handle is tested as well.
  if (error.code != STP_ERR_NONE || launcher.getProcessHandle() <= 0) {
    delete routerListener_;
    routerListener_ = nullptr;
    StartOutcome outcome = notDone();
    if (error.code != STP_ERR_NONE)
      return outcome.say(GEN_LEVEL_WARNING, "Unable to launch servicerouter, error: %s\n", error.message);
    return outcome.say(GEN_LEVEL_WARNING, "Unable to launch servicerouter, failed to create process.\n");
  }
  setEventLogId((u32)launcher.getProcessHandle());
  // Only with the privateRouter option is the command kept, which gives waitForRouterCommand a
  // process to wait for. Otherwise the router may outlive this program.
  if (options_.privateRouter) {
    delete routerCommand_;
    routerCommand_ = launcher.detachCommand();
  }
  return StartOutcome::done();
}

StartOutcome ServiceRouter_Proxy::initializeSession(u8 persistent, RetryHandler *handler) {
  // A router that takes the connection but never answers would otherwise
  // hold the start-up, and with it the instance lock, for ever.
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  TimeoutSTPRetryHandler bound(transport, ROUTER_WAIT_MS);
  // bound serves the set-up alone and ends with this method, which is why the connection gets a
  // handler of its own from the heap.
  if (handler == nullptr) handler = &bound;
  // When the caller passed the connection's own handler it stays in place, since the steps below
  // are still using it.
  if (handler != getRetryHandler()) setRetryHandler(new TimeoutSTPRetryHandler(transport, ROUTER_WAIT_MS));
  if (options_.log != nullptr) STPSpecClass::setLog(options_.log);
  STPError error;
  negotiate(handler, &error);
  if (error.code != STP_ERR_NONE)
    return notDone().say(GEN_LEVEL_WARNING, "Negotiation with ServiceRouter failed during initialization: %s.\n",
                         error.message);
  connected_ = 1;
  transport->setChannelOwner(&cutter_);
  // The two texts tell a router that stays connected but silent from one that hung up.
  if (!waitForPluginId(handler))
    return notDone().say(GEN_LEVEL_WARNING,
                         isTransportAlive() ? "The ServiceRouter did not send our plugin id before the wait for it "
                                              "ended.\n"
                                            : "The ServiceRouter closed the connection before it sent our plugin id "
                                              "(a router sends PluginId right after its NEGOTIATE).\n");
  if (options_.hasClientStartCookie) {
    // The start cookie goes out ahead of the working directory and the factories.
    sendStartPluginEvent(options_.clientStartCookie, 1, "", 1, handler, &error);
    if (error.code != STP_ERR_NONE)
      return notDone().say(GEN_LEVEL_ERROR, "Unable to give the ServiceRouter the client start cookie.\n");
  }
  // A process the router launched sends its directory only if it also has a start cookie; any
  // other process sends it in every case.
  if (!options_.launchedByRouter || options_.hasClientStartCookie) {
    sendSetWorkingDir(gen_getcwd(), 1, handler, &error);
    if (error.code != STP_ERR_NONE)
      return notDone().say(GEN_LEVEL_ERROR, "Unable to send our working directory to the ServiceRouter.\n");
  }
  StartOutcome announced = announceFactories(handler);
  if (!announced.isDone()) return announced;
  // One debug option is enough to send the request. Its errors are not collected, so they do not
  // fail the start-up.
  if (options_.pluginToDebug != nullptr || options_.debugger != nullptr || options_.debuggerOptions != nullptr ||
      options_.debugFormatCount != 0)
    sendDebugPlugin(options_.pluginToDebug, !options_.stopDebug, options_.debugger, options_.debuggerOptions,
                    StringArray{options_.debugFormatCount, options_.debugFormats}, 1, handler, nullptr);
  // A persistent service is finished here; one that is not must also get setPersistent(0) through,
  // or the set-up counts as not done.
  return persistent || setPersistent(0, handler, nullptr) ? StartOutcome::done() : notDone();
}

// Goes straight to a launch with -not_shared, without instance files or the instance lock. An
// existing connection is left untouched and the call answers false.
bool ServiceRouter_Proxy::startupMe(u8 persistent, RetryHandler *handler) {
  if (connected_) {
    gen_error("Instance of ServiceRouter_Proxy already started when startupMe called.\n");
    return false;
  }
  persistent_ = persistent;
  StartOutcome launched = launchServiceRouter(handler, 1);
  if (!launched.isDone()) return concluded(launched.say(GEN_LEVEL_WARNING, "Unable to launch service router.\n"));
  return concluded(
      initializeSession(persistent, handler).say(GEN_LEVEL_WARNING, "Unable to initialize service router.\n"));
}

// The caller brings the transport, so nothing is connected or launched, and a failure leads to no
// second attempt.
bool ServiceRouter_Proxy::startupOnTransport(u8 persistent, STPTransport *transport, RetryHandler *handler) {
  attach(transport, ROUTER_LOCAL_RN, ROUTER_REMOTE_RN, 0);
  delete routerListener_;
  routerListener_ = new STPSocketListener(transport);
  return concluded(
      initializeSession(persistent, handler).say(GEN_LEVEL_WARNING, "Warning: Unable to initialize service router.\n"));
}

// Connects to the given place or fails; no router is launched. The probe in
// reportRouterStillRunning depends on that, as it must reach the router that is still running.
bool ServiceRouter_Proxy::startupConnectTo(u8 persistent, const char *host, i32 port, RetryHandler *handler) {
  if (!connectTo(host, port, 0))
    return concluded(notDone().say(GEN_LEVEL_WARNING, "Unable to connect to specified service router.\n"));
  return concluded(
      initializeSession(persistent, handler).say(GEN_LEVEL_WARNING, "Unable to initialize service router.\n"));
}

// The host given on the command line, else the one the router told.
bool ServiceRouter_Proxy::getLocation(const char **host, u32 *port, RetryHandler *handler) {
  // The router is asked only while no host is known, so later calls use the stored answer. Host
  // and port are then taken from the same source, not mixed.
  if (options_.routerHost == nullptr && routerHost_ == nullptr) {
    if (!ensureConnected(handler)) return false;
    STPError error;
    RequestLocation(1, handler, &error);
    if (error.code != STP_ERR_NONE) return false;
    routerWait(handler, [this] { return routerHost_ != nullptr; }, false);
    // The wait may end without an answer; *host and *port are then left unset.
    if (routerHost_ == nullptr) return false;
  }
  *host = options_.routerHost != nullptr ? options_.routerHost : routerHost_;
  *port = options_.routerHost != nullptr ? options_.routerPort : routerPort_;
  return true;
}

// True means that the request was issued, not that the router has ended; no error is collected
// from the send.
bool ServiceRouter_Proxy::requestShutdownNow(const char *message) {
  if (!ensureConnected(nullptr)) return false;
  ShutdownNow(message, 1, nullptr, nullptr);
  return true;
}

i32 ServiceRouter_Proxy::getNumPersistentServices(RetryHandler *handler, i32 *total) {
  u32 persistent = 0, all = 0;
  STPError error;
  sendNumPersistentServices(&persistent, &all, handler, &error);
  // -1 marks a failed query, as 0 is a valid count. *total is written only on success.
  if (error.code != STP_ERR_NONE) return -1;
  if (total != nullptr) *total = (i32)all;
  return (i32)persistent;
}

// The caller owns what is filled in and gives it back with
// ServiceRouter_release_connected_plugin_info_list, as the callers here do even after a failure.
bool ServiceRouter_Proxy::getConnectedPluginInfo(RetryHandler *handler, ConnectedPluginInfoList *list) {
  if (list == nullptr) return false;
  STPError error;
  GetConnectedPluginInfo(list, handler, &error);
  return error.code == STP_ERR_NONE;
}

// Works on the global proxy. True means that more than one persistent service was found and
// reported; a failed query also gives false. With three persistent services, this one among them,
// the message says 3 and the list names the other 2.
bool ServiceRouter_Proxy::checkPersistentServices(RetryHandler *handler) {
  ServiceRouter_Proxy *proxy = global();
  ConnectedPluginInfoList list = {};
  bool reported = false;
  // With fewer than two plugins connected there cannot be two persistent ones.
  if (proxy != nullptr && proxy->getConnectedPluginInfo(handler, &list) && list.count >= 2) {
    int persistent = 0;
    for (u32 i = 0; i < list.count; i++) persistent += list.data[i]._persistent != 0;
    if (persistent > 1) {
      gen_fprintf(stderr, "ERROR: %d persistent services still alive, only 1 expected. Still connected:\n",
                  persistent);
      for (u32 i = 0; i < list.count; i++) {
        const ConnectedPluginInfo &info = list.data[i];
        if (!info._persistent || (i32)info._pluginID == proxy->getPluginId()) continue;
        if (info._exec != nullptr && info._exec[0] != '\0') {
          gen_fprintf(stderr, "\t%s, PluginId: %d, persistent: %d\n", info._exec, (int)info._pluginID,
                      (int)info._persistent);
        } else {
          gen_fprintf(stderr, "\tUnnamed, PluginId: %d, persistent: %d\n", (int)info._pluginID,
                      (int)info._persistent);
        }
      }
      reported = true;
    }
  }
  ServiceRouter_release_connected_plugin_info_list(&list);
  return reported;
}

// Handed to ut_wait_for_process_exit as its callback. It opens a second connection to the router
// and lists who is still connected, trying the loopback address when the reported host cannot be
// reached.
void ServiceRouter_Proxy::reportRouterStillRunning(int process, const char *name) {
  ServiceRouter_Proxy *proxy = global();
  if (proxy == nullptr || name == nullptr || strstr(name, "svc_router") == nullptr) return;
  if (ut_wait_any_process(nullptr, false, 0, &process, 1) != 0) {
    gen_fprintf(stderr, "svc_router apparently still exists, but we cannot find its PID.\n");
    return;
  }
  const char *host = nullptr;
  u32 port = 0;
  if (!proxy->getLocation(&host, &port, nullptr)) return;
  // A proxy of its own, so that the global one keeps its connection and state. It is released on
  // each way out from here.
  ServiceRouter_Proxy *probe = new ServiceRouter_Proxy();
  if (!probe->startupConnectTo(1, host, (i32)port, nullptr)) {
    gen_fprintf(stderr, "Unable to connect to sr_host %s, trying again with 127.0.0.1.\n", host);
    if (!probe->startupConnectTo(1, LOOPBACK, (i32)port, nullptr)) {
      gen_fprintf(stderr, "Unable to connect to svc_router which is apparently still alive.\n");
      probe->release();
      return;
    }
  }
  if (probe->isAlive()) print_connected_plugins(probe);
  probe->release();
}

void ServiceRouter_Proxy::waitForRouterCommand(i32 timeoutMs) {
  if (routerCommand_ == nullptr) return;
  bool waiting = waitForChildren_ != 0;
  if (routerCommand_->isExecuting())
    ut_wait_for_process_exit(routerCommand_->processHandle(), "svc_router", timeoutMs, waiting, waiting,
                             reportRouterStillRunning);
  // The command goes whether or not the process ended in time, so a second call returns at once.
  delete routerCommand_;
  routerCommand_ = nullptr;
}

void ServiceRouter_Proxy::setLog(STPLog *log) {
  // The replaced log is set aside rather than deleted here. Setting the same log again retires
  // nothing, or it would be current and retired at once.
  if (options_.log != nullptr && options_.log != log) retiredLogs_.emplace_back(options_.log);
  options_.log = log;
  // Connections already on record are switched over here; later outgoing ones get the log in
  // setUpReply.
  for (std::vector<ServiceConnectionRecord *> *list : {&established_, &pending_})
    for (ServiceConnectionRecord *record : *list) record->connection->setLog(log);
}

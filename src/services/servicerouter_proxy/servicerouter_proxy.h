// ServiceRouter_Proxy: this process's side of the service router. One global
// instance connects to the router that started the process (or finds or
// launches one for a program the router did not start), announces the
// process's services, keeps the service RNs the router reserves for them and
// the records of the service connections, and decides with main when the
// process's work is done.
#ifndef SERVICEROUTER_PROXY_H
#define SERVICEROUTER_PROXY_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gen_types.h"
#include "relayed_connection_cutter.h"
#include "service_connection_record.h"
#include "service_negotiator.h"
#include "servicerouter_instance.h"
#include "servicerouter_options.h"
#include "servicerouter_protocol.h"
#include "start_outcome.h"

class ConnectionDiedListener;
class DirectConnect_STPSocketListener;
class NameValueResolver;
class SRProxyShutdownListener;
class STPLog;
class ServiceFactory;
class STPSocketListener;
class UTCommand;

// A copy of one ConnectionReplyEvent, kept until the request with its
// service name and cookie takes it. NULL texts stay NULL.
struct ConnectionReply {
  ConnectionReply(const char *serviceName, u32 localRN, u8 wasFound, u8 isSharedObject, u8 wasAccepted, u32 serviceRN,
                  u32 pluginId, u32 pluginPid, const char *sharedObjectName, u32 clientCookie, const char *errorMsg);
  ~ConnectionReply();
  ConnectionReply(const ConnectionReply &) = delete;
  ConnectionReply &operator=(const ConnectionReply &) = delete;

  char *serviceName;
  u32 localRN;
  u8 wasFound;
  u8 isSharedObject;
  u8 wasAccepted;
  u32 serviceRN;
  u32 pluginId;
  u32 pluginPid;
  char *sharedObjectName;
  u32 clientCookie;
  char *errorMsg;
};

class ServiceRouter_Proxy : public ServiceRouter_plugin_Impl {
 public:
  ServiceRouter_Proxy();
  ~ServiceRouter_Proxy() override;

  // The global instance, or NULL.
  static ServiceRouter_Proxy *global();
  static ServiceRouter_Proxy *createGlobal();
  // True when a connect option is followed by its value.
  static bool launchedByServiceRouter(int argc, char **argv);
  // True when the last argument is a connect option: a router started us
  // but left out the option's value.
  static bool connectOptionLacksValue(int argc, char **argv);
  // Runs once per process; takes the router options out of argc/argv.
  static bool startup(u8 persistent, int *argc, char **argv, const char *name, u8 privateRouter,
                      RetryHandler *handler, u8 mustConnect, u8 mayLaunch);
  // Says goodbye to the router (unless it ordered the shutdown) and drops
  // the global instance.
  static void shutdown(u8 waitForChildren);
  // With the flag set, a proxy that goes without having told its shutdown
  // listeners says so on standard error.
  static void setReportAbnormalShutdown(u8 report);
  // True when more than one persistent service is still connected to the
  // router; they are listed on standard error.
  static bool checkPersistentServices(RetryHandler *handler);
  // Called before a router that does not end in time is terminated: tells
  // on standard error which plugins still hold it.
  static void reportRouterStillRunning(int process, const char *name);

  bool isAlive();
  bool hasAcceptedConnection() const { return acceptedConnection_ != 0; }
  u32 numServiceConnections() const { return (u32)(established_.size() + pending_.size()); }
  i32 numAcceptedConnections() const { return acceptedCount_; }
  // The router ordered the process to end: main leaves its loop, sends
  // nothing more and ends with code 0.
  bool shutdownNowReceived() const { return shutdownNow_ != 0; }
  // Whether a bound of the transport (STPTransport::closeOnBound) closed the
  // router connection; when it did, says which on standard error and in the
  // log. Such an end is not a normal one.
  bool sayRouterBound();
  // Marks the proxy and its service connections down, as the router's order
  // to shut down does: every wait on them and main's loop end, and the
  // process ends through its normal clean-up.
  void stopServing();

  bool registerServiceFactory(ServiceFactory *factory, RetryHandler *handler);
  bool ensureConnected(RetryHandler *handler);
  void disconnect(RetryHandler *handler);
  bool setPersistent(u8 persistent, RetryHandler *handler, STPError *error);
  // -1 on failure; the total through *total when it is not NULL.
  i32 getNumPersistentServices(RetryHandler *handler, i32 *total);
  bool getConnectedPluginInfo(RetryHandler *handler, ConnectedPluginInfoList *list);
  // Asks the router to end every plugin; false when it cannot be reached.
  bool requestShutdownNow(const char *message);
  // Where the router is; the host stays the proxy's.
  bool getLocation(const char **host, u32 *port, RetryHandler *handler);
  // The other ways to bring up the router connection: launch a router of
  // this process's own, take over a connected transport, or connect to a
  // given router.
  bool startupMe(u8 persistent, RetryHandler *handler);
  bool startupOnTransport(u8 persistent, STPTransport *transport, RetryHandler *handler);
  bool startupConnectTo(u8 persistent, const char *host, i32 port, RetryHandler *handler);
  // Replaces the log of the service connections and of those made from now
  // on. A replaced log may still be held by the router connection, so it
  // lives as long as the proxy.
  void setLog(STPLog *log);

  i32 getPluginId() const { return pluginId_; }
  bool isPersistent() const { return persistent_ != 0; }
  bool isLaunchedByServiceRouter() const { return options_.launchedByRouter != 0; }
  bool isConnected() const { return connected_ != 0; }
  const char *getZone() const { return options_.zone; }
  const char *getRouterDir() const { return options_.routerDirectory; }
  // With the flag set, the destructor gives launched plugins and a private
  // router 30 s to end before it terminates them.
  void setWaitForChildren(u8 wait) { waitForChildren_ = wait; }
  bool isTransportAlive() const;
  STPTransport *getTransport(RetryHandler *handler);
  // The factory that serves a service RN, or NULL.
  ServiceFactory *getServiceFactory(u32 serviceRN) const;
  u32 numFactoriesAwaitingRN() const { return (u32)awaitingRN_.size(); }
  u32 numSpareRNs() const { return (u32)spareRNs_.size(); }

  // Connection records.
  void addServiceConnection(STPSpecClass *connection, i32 peerPluginId, u8 incoming);
  // Takes over the caller's reference to the listener (may be NULL).
  void addPendingConnection(STPSpecClass *connection, i32 peerPluginId, u8 incoming,
                            DirectConnect_STPSocketListener *directListener);
  void addServiceConnectionRecord(ServiceConnectionRecord *record);
  // Unlinks the record of a pending connection and deletes it.
  void removePendingConnection(STPSpecClass *connection);
  // Unlinks the record of a pending connection and returns it, or NULL.
  ServiceConnectionRecord *takePendingConnection(STPSpecClass *connection);
  // An incoming connection has finished negotiating; the count follows the
  // established ones.
  void noteAcceptedConnection(bool established);
  void closeServiceConnection(ServiceConnectionRecord *record, u8 wasEstablished, u8 outgoing);
  // Unlinks and deletes the record of the connection; an established
  // incoming one no longer counts as accepted.
  void removeServiceConnection(STPSpecClass *connection);
  // Takes the connection down, tells the router and the listeners and
  // forgets it; false while a handler of it runs, unless forced.
  bool dropServiceConnection(STPSpecClass *connection, RetryHandler *handler, u8 force);
  // The service connection relayed over the router's connection on that
  // channel (its peer's RN, its own RN), established or negotiating; NULL
  // when none.
  STPSpecClass *findRelayedConnection(u32 remoteRN, u32 localRN) const;
  // Drops a relayed service connection that passed a bound of the router's
  // connection (text says which), with force, and says so on standard error
  // and in the log. Nothing when the connection is gone already.
  void dropForBound(STPSpecClass *connection, const char *text);
  // Every listener hears of it; those watching it may then leave the list.
  void notifyConnectionDied(STPSpecClass *connection);
  bool isOutgoingConnection(STPSpecClass *connection) const;
  STPSpecClass *findConnectionByPluginId(i32 pluginId) const;
  // The proxy never deletes listeners; remove is false for one not listed.
  void addConnectionDiedListener(ConnectionDiedListener *listener);
  bool removeConnectionDiedListener(ConnectionDiedListener *listener);
  void addShutdownListener(SRProxyShutdownListener *listener);
  bool removeShutdownListener(SRProxyShutdownListener *listener);

  // Outgoing service connections. The client is attached and negotiated
  // over the router, a direct socket or a shared library, as the router's
  // reply says. *errorText, when asked for, gets a new heap string with the
  // reason of a failure.
  bool requestServiceConnection(const char *serviceName, STPSpecClass *client, u8 *wasFound, u8 *wasAccepted,
                                RetryHandler *handler, const char *workingDir, u8 localOnly, u8 noReuse,
                                u8 clientStart, u8 directConnect, char **errorText);
  // True only when that plugin accepted and the connection stands.
  bool requestServiceConnectionOnPlugin(const char *serviceName, STPSpecClass *client, i32 providingPluginId,
                                        RetryHandler *handler, u8 directConnect, char **errorText);
  bool waitForConnectionReply(const char *serviceName, STPSpecClass *client, u8 *wasFound, u8 *wasAccepted, u32 cookie,
                              RetryHandler *handler, DirectConnect_STPSocketListener *directListener,
                              char **errorText);
  u32 nextCookie() { return cookie_++; }
  u32 numQueuedConnectionReplies() const { return (u32)connectionReplies_.size(); }
  // The log given to service connections made from now on; NULL for none.
  STPLog *getLog() const;

  // Plugins this process started for the router, and name/value lookups.
  void getLaunchedPluginPids(std::vector<int> *pids) const;
  bool forgetLaunchedPlugin(int processHandle);
  // -1 when the router cannot be reached or does not answer.
  i32 getPluginIdForService(const char *serviceName, const char *workingDir, RetryHandler *handler,
                            u8 startIfNotRunning, u8 *found);
  // The router's reply to the plugin-id request with that cookie: waits for
  // it, then takes it out of the replies; NULL when the wait ends without it.
  // Replies to other cookies stay for their own waiters.
  struct PluginIdForServiceReply {
    std::string serviceName;  // as the router named it in its reply
    i32 pluginId;
    u8 found;
  };
  std::unique_ptr<PluginIdForServiceReply> waitForPluginIdForService(u32 cookie, RetryHandler *handler);
  // Asks the router to start or connect a plugin; its id, or -1. An error
  // text from the router goes to *errors (the caller's to free).
  i32 launchPlugin(char **argv, int argc, RetryHandler *handler, u8 clientStart, char **errors,
                   const char *workingDir);
  i32 launchPluginCommandLine(const char *commandLine, RetryHandler *handler, u8 clientStart, char **errors);
  i32 connectPlugin(const char *host, u32 port, RetryHandler *handler, char **errors);
  // The value of a name in another plugin; owned by the cache, or NULL.
  const char *requestValueOfNameOnPlugin(i32 pluginId, const char *name, RetryHandler *handler);
  // The plugin's reply to a value request for the name: waits for it, then
  // takes its value out of the replies; NULL when the wait ends without a
  // reply or the plugin knows no such name.
  std::unique_ptr<std::string> waitForValueOfName(i32 pluginId, const char *name, RetryHandler *handler);
  const char *getPluginCwd(i32 pluginId, RetryHandler *handler);
  // A path of another plugin made absolute against its working directory;
  // URLs stay as they are. New heap strings, NULL for a NULL path.
  char *resolvePathOnPlugin(i32 pluginId, const char *path, RetryHandler *handler);
  char *resolvePathForConnection(STPSpecClass *connection, const char *path, RetryHandler *handler);
  // The peer plugin of a service connection, -1 when it is unknown.
  i32 getConnectionPluginId(STPSpecClass *connection) const;
  bool dumpPluginLog(u32 pluginId, const char *reason, u8 trace, const char *traceFilename, const char *historyDir,
                     u64 historyBufSize);
  bool debugPlugin(const char *pluginName, u8 doDebug);
  void setEnvironmentVariable(const char *variable, const char *value);

  // Router events.
  void RequestLogDump(const char *reason, u8 trace, const char *trace_filename, const char *history_dir,
                      u64 history_buf_size) override;
  void LocationEvent(const char *hostname, u32 port) override;
  void PluginId(u32 plugin_id) override;
  void ConnectionRequestedEvent(u32 requesting_plugin_id, u32 requesting_plugin_pid, u32 serviceRN, u32 remoteRN,
                                StringArray name_value_pairs, u8 direct_connect, u32 direct_connect_port,
                                const char *direct_connect_addr) override;
  void ConnectionDroppedEvent(u32 serviceRN, u32 remoteRN) override;
  void ConnectionReplyEvent(const char *serviceName, u32 localRN, u8 wasFound, u8 is_shared_object, u8 wasAccepted,
                            u32 serviceRN, u32 plugin_id, u32 plugin_pid, const char *shared_object_name,
                            u32 client_cookie, const char *error_msg) override;
  void PluginIdForServiceReplyEvent(u32 cookie, const char *service_name, u32 plugin_id, u8 found) override;
  void RNBlockReservedEvent(RNList rn_list) override;
  void PluginConnectedEvent(u32 cookie, u32 pluginID, const char *errors) override;
  void ForwardedRequestValueOfNameOnPlugin(u32 requesting_plugin_id, u32 my_plugin_id, const char *name) override;
  void ValueOfNameOnPluginEvent(u32 plugin_id, const char *name, const char *value) override;
  void StartPlugin(StringArray args, u32 cookie, const char *working_dir, StringArray envs) override;
  void StartLogging() override;
  void ShutdownNowEvent(const char *shutdown_message) override;

  void onDisconnect() override;

  // Senders: each passes its fields to the generated sender.
  virtual void sendDebugPlugin(const char *plugin_name, u8 do_debug, const char *debugger, const char *debugger_opts,
                               StringArray debug_format, u8 sync, RetryHandler *rt, STPError *err);
  virtual void sendRequestServiceRouterDisconnect(u8 sync, RetryHandler *rt, STPError *err);
  // Adds the pairs of the active name/value resolvers.
  virtual void sendRequestServiceConnection(const char *serviceName, u32 providingPluginID, const char *working_dir,
                                            u8 local_only, u32 client_cookie, u8 no_reuse, u8 client_start,
                                            u8 direct_connect, u32 direct_connect_port, u8 sync, RetryHandler *rt,
                                            STPError *err);
  virtual void sendDropServiceConnection(u32 localRN, u32 serviceRN, u8 sync, RetryHandler *rt, STPError *err);
  virtual void sendConnectionAcceptedEvent(u32 serviceRN, u32 remoteRN, u8 accept, u8 sync, RetryHandler *rt,
                                           STPError *err);
  virtual void sendStartPluginEvent(u32 cookie, u8 success, const char *error_message, u8 sync, RetryHandler *rt,
                                    STPError *err);
  virtual void sendSetWorkingDir(const char *working_dir, u8 sync, RetryHandler *rt, STPError *err);
  virtual void sendPersistentService(u8 persistent, u8 sync, RetryHandler *rt, STPError *err);
  virtual void sendNumPersistentServices(u32 *num_persistent, u32 *num_total, RetryHandler *rt, STPError *err);
  virtual void sendReserveRNBlock(u32 count, u8 sync, RetryHandler *rt, STPError *err);
  // Forgets the RN as one in use first.
  virtual void sendReleaseRN(u32 rn, u8 sync, RetryHandler *rt, STPError *err);
  virtual void sendRegisterServiceList(StringArray name_list, u8 sync, RetryHandler *rt, STPError *err);
  virtual void sendRequestPluginIdForService(u32 cookie, const char *serviceName, const char *working_dir,
                                             u8 startup_if_not_running, u8 sync, RetryHandler *rt, STPError *err);
  virtual void sendRequestPluginConnect(const char *host, u32 port, u32 cookie, u8 sync, RetryHandler *rt,
                                        STPError *err);
  virtual void sendRequestValueOfNameOnPlugin(u32 plugin_id, const char *name, u8 sync, RetryHandler *rt,
                                              STPError *err);
  // Always sent at once.
  virtual void sendValueOfNameOnPluginResponseEvent(u32 requesting_plugin_id, u32 plugin_id, const char *name,
                                                    const char *value, u8 sync, RetryHandler *rt, STPError *err);

 private:
  // The router connection: this side is RN 2, the router RN 1.
  static constexpr u32 ROUTER_LOCAL_RN = 2;
  static constexpr u32 ROUTER_REMOTE_RN = 1;
  static constexpr i32 ROUTER_BUFFER_SIZE = 32768;
  // How long the destructor waits for each child when asked to wait.
  static constexpr i32 CHILD_WAIT_MS = 30000;

  bool connectOrLaunch(RetryHandler *handler);
  // connectOrLaunch without its guard against nesting.
  StartOutcome joinRouter(RetryHandler *handler);
  // The router connection as the options ask for it, before its set-up.
  StartOutcome reachRouter(RetryHandler *handler, bool *found);
  // The router ordered the end, or the process was asked to end (a caught
  // SIGTERM, SIGINT or SIGHUP): the start-up stops where it is, touches no
  // router it found, launches none, and reports no failure of its own.
  bool startStopped() const;
  // The outcome of a step that did not succeed: stopped when startStopped,
  // else failed.
  StartOutcome notDone() const;
  // Says the start-up's outcome: a failure's messages, or, once, that the
  // program was asked to end (the router's order is a normal end and is not
  // said). True when done.
  bool concluded(StartOutcome outcome);
  // Connects to the router of the instance file, else launches a shared
  // one; the lock stays held while a found router is tried. *found tells
  // which.
  StartOutcome findOrLaunchShared(RetryHandler *handler, bool *found);
  // A found router failed the set-up: a new one takes its place.
  StartOutcome replaceFoundRouter(RetryHandler *handler);
  // Takes the instance locks. Fails when they cannot be had, with an error,
  // or without one and *untrusted set when the files cannot be trusted (a
  // warning has said why): they name no router then.
  StartOutcome lockInstance(bool *untrusted);
  void unlockInstance();
  bool connectTo(const char *host, i32 port, u32 eventLogId, STPError *error = nullptr);
  StartOutcome launchServiceRouter(RetryHandler *handler, u8 notShared);
  // Closes a router connection that failed, so that another can follow.
  void dropRouterConnection();
  void waitForRouterCommand(i32 timeoutMs);
  StartOutcome initializeSession(u8 persistent, RetryHandler *handler);
  bool waitForPluginId(RetryHandler *handler);
  // Services the router connection until arrived() holds, the connection
  // dies, the proxy is down (when checkDown) or the handler gives up.
  // arrived() only looks: the caller takes what came after the wait.
  void routerWait(RetryHandler *handler, const std::function<bool()> &arrived, bool checkDown = true);
  StartOutcome announceFactories(RetryHandler *handler);
  void logRecord(const char *text);
  void storeNameValuePairs(i32 pluginId, StringArray pairs);
  void releaseLaunchedPlugins();
  i32 waitForPluginConnected(u32 cookie, RetryHandler *handler, char **errors);
  bool requestConnection(const char *serviceName, STPSpecClass *client, u32 providingPluginId, u8 *wasFound,
                         u8 *wasAccepted, RetryHandler *handler, const char *workingDir, u8 localOnly, u8 noReuse,
                         u8 clientStart, u8 directConnect, char **errorText);
  // A listening direct socket on a free port; NULL on failure.
  DirectConnect_STPSocketListener *openDirectListener(i32 *port);
  // A connected direct socket to the peer; NULL on failure.
  DirectConnect_STPSocketListener *connectDirect(const char *address, u32 port);
  void establishLocal(STPSpecClass *connection, ServiceFactory *factory);
  void rejectConnection(u32 serviceRN, u32 remoteRN, DirectConnect_STPSocketListener *directListener);
  bool setUpReply(const ConnectionReply &reply, STPSpecClass *client, RetryHandler *handler,
                  DirectConnect_STPSocketListener *directListener, char **errorText);
  bool setUpSharedObject(const ConnectionReply &reply, STPSpecClass *client);
  bool setUpAccepted(const ConnectionReply &reply, STPSpecClass *client, RetryHandler *handler,
                     DirectConnect_STPSocketListener *directListener);
  std::vector<std::unique_ptr<ConnectionReply>>::iterator findConnectionReply(const char *serviceName, u32 cookie);
  std::unique_ptr<ConnectionReply> takeConnectionReply(const char *serviceName, u32 cookie);
  void tellShutdownListeners();

  // A plugin id and a name, ordered by id, then by name.
  using PluginNameKey = std::pair<i32, std::string>;

  ServiceRouterOptions options_;
  i32 pluginId_ = -1;
  u8 connected_ = 0;
  u8 persistent_ = 0;
  u8 connecting_ = 0;
  u8 mustConnect_ = 0;
  u8 started_ = 0;
  u8 mayLaunch_ = 1;
  u8 startupDone_ = 0;
  u8 waitForChildren_ = 0;
  u8 shutdownNow_ = 0;
  u8 interruptionSaid_ = 0;
  char *name_ = nullptr;
  u8 acceptedConnection_ = 0;
  i32 acceptedCount_ = 0;
  std::map<u32, ServiceFactory *> factoryOfRN_;
  std::vector<ServiceFactory *> preConnection_;
  std::vector<ServiceFactory *> awaitingRN_;
  std::vector<ServiceConnectionRecord *> established_;
  std::vector<ServiceConnectionRecord *> pending_;
  Negotiator negotiator_{this};
  // Installed on the router's transport while it is this proxy's.
  RelayedConnectionCutter cutter_{this};
  std::map<u32, u8> rnsInUse_;
  std::vector<u32> spareRNs_;
  char *routerHost_ = nullptr;
  u32 routerPort_ = 0;
  STPSocketListener *routerListener_ = nullptr;
  // The private router this proxy launched, waited for by the destructor.
  UTCommand *routerCommand_ = nullptr;
  ServiceRouterLocks instanceLocks_ = {};
  std::vector<std::unique_ptr<NameValueResolver>> resolvers_;
  std::map<PluginNameKey, std::string> nameValueCache_;
  std::map<PluginNameKey, std::unique_ptr<std::string>> valueReplies_;
  std::map<u32, PluginIdForServiceReply> pluginIdReplies_;
  std::map<u32, std::pair<i32, std::string>> pluginConnectedReplies_;
  std::vector<std::unique_ptr<ConnectionReply>> connectionReplies_;
  u32 cookie_ = 0;
  std::vector<ConnectionDiedListener *> diedListeners_;
  std::vector<SRProxyShutdownListener *> shutdownListeners_;
  u8 shutdownNotified_ = 0;
  // Logs replaced while connections may still hold them; they go with the
  // proxy.
  std::vector<std::unique_ptr<STPLog>> retiredLogs_;
  std::vector<UTCommand *> launched_;
  std::map<int, std::string> launchedNames_;
};

#endif

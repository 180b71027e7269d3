// The proxy's plugin exchanges with the router: starting plugins for it,
// finding the plugin of a service, and the name/value lookups between
// plugins.
#include "servicerouter_proxy.h"

#include <string.h>

#include "gen_cwd.h"
#include "gen_env.h"
#include "gen_installdirs.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_url.h"
#include "service_factory.h"
#include "ut_argv.h"
#include "ut_command.h"
#include "ut_system.h"

namespace {

// Launch, connect and plugin-id requests share one cookie sequence; the
// first is 1.
u32 last_request_cookie;
// The counter starts at zero, so the increment comes first and zero is not handed out at the
// start. Launch and connect replies wait in the same map under this number alone, so two requests
// in progress must not share one.
u32 next_request_cookie() { return ++last_request_cookie; }

// The router's launch line: the program, then its fixed options.
const u32 START_PLUGIN_MIN_ARGS = 7;

// The program under the installation directory when it is there, else as
// given.
char *installed_program(const char *program) {
  // Both outcomes give the caller an allocated string to release with gen_free_hook: the joined
  // path itself, or a copy of the name as given. A missing installation directory and a joined
  // path that is no program both end in the copy.
  const char *dir = gen_getinstalldir(1);
  char *joined = dir != nullptr ? gen_joinpath(dir, program) : nullptr;
  if (joined != nullptr && gen_isprogfile(joined) == 1) return joined;
  gen_free_hook(joined);
  return gen_strdup(program);
}

// Sets (name, value) pairs for the life of the object and then puts back
// what was there, unset variables included.
class EnvironmentOverride {
 public:
  explicit EnvironmentOverride(StringArray envs) {
    // With an odd count the names and values cannot be paired up reliably, so the whole list is
    // ignored, not just its last entry.
    if (envs.count % 2 != 0) return;
    for (u32 i = 0; i + 1 < envs.count; i += 2) {
      const char *name = envs.data[i];
      // A name holding '=' would set another variable ("HOME=/evil" and "x"
      // set HOME) that could never be put back by that name.
      if (name == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr) continue;
      // The old value goes into a std::string before the variable changes, because setting a
      // variable may invalidate the pointer that was read from the environment.
      const char *old = gen_getenv_exact(name);
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      gen_setenv(name, envs.data[i + 1]);
    }
  }
  ~EnvironmentOverride() {
    // Undone last to first, because a name may occur twice. With A=1 outside and the pairs A=2,
    // A=3, the saved values are 1 and then 2; walking backwards sets 2 and then 1, while walking
    // forwards would leave A at 2.
    for (auto at = saved_.rbegin(); at != saved_.rend(); ++at) {
      if (at->wasSet) {
        gen_setenv(at->name.c_str(), at->value.c_str());
      } else {
        gen_unsetenv(at->name.c_str());
      }
    }
  }
  // A copy would put the same variables back a second time, at a moment when they may have been
  // changed again.
  EnvironmentOverride(const EnvironmentOverride &) = delete;
  EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

 private:
  struct Saved {
    std::string name;
    // Tells a variable that was set to an empty value from one that was not set; both have an
    // empty value here, but the first is set again and the second is removed.
    bool wasSet;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace

// ---- plugin starts

// A failed start is reported to the router; a started plugin reports itself
// once it has connected.
// Strings arrive NULL when the router left them out: without a program
// there is nothing to start, and a later absent argument is an empty one, so
// that the child still gets every argument the router sent.
void ServiceRouter_Proxy::StartPlugin(StringArray args, u32 cookie, const char *working_dir, StringArray envs) {
  // The count is tested first, so data is not read when the list is too short. A refusal goes back
  // under the router's cookie, and nothing has been allocated or changed by then.
  if (args.count < START_PLUGIN_MIN_ARGS || args.data[0] == nullptr || args.data[0][0] == '\0') {
    sendStartPluginEvent(cookie, 0, "Invalid arguments specified when attempting to launch plugin.", 1, nullptr,
                         nullptr);
    return;
  }
  static char empty[] = "";
  // Works on a copy of the pointers, so that filling in absent arguments and replacing the program
  // leaves the caller's array as it was.
  std::vector<char *> argv(args.data, args.data + args.count);
  for (char *&arg : argv)
    if (arg == nullptr) arg = empty;
  char *program = installed_program(args.data[0]);
  argv[0] = program;
  // The directory object and the environment override both live until the function returns, so
  // they are in force while start() creates the child. Moving either into an inner scope would end
  // it before the launch.
  std::unique_ptr<UTChangeDir> inDirectory;
  if (working_dir != nullptr && working_dir[0] != '\0') inDirectory.reset(new UTChangeDir(working_dir, false));
  EnvironmentOverride environment(envs);
  UTCommand *command = new UTCommand(argv.data(), (int)argv.size());
  command->addProgramDirToLibraryPath();
  if (!command->start()) {
    sendStartPluginEvent(cookie, 0, "Unable to launch plugin.", 1, nullptr, nullptr);
    delete command;
  } else {
    // Commands are deleted when a plugin is forgotten or the proxy lets go of its list; without
    // this, that deletion would take the running plugin with it.
    command->setTerminateOnDestroy(false);
    // From here launched_ owns the command. The name is kept under the process handle, for the
    // label used when waiting for the plugin, and is stored as a std::string, so it outlasts the
    // release of program below.
    launchedNames_[command->processHandle()] = gen_basename(program);
    launched_.push_back(command);
  }
  gen_free_hook(program);
}

// Adds to what the vector already holds, without clearing it. The values are the handles that
// forgetLaunchedPlugin accepts.
void ServiceRouter_Proxy::getLaunchedPluginPids(std::vector<int> *pids) const {
  for (UTCommand *command : launched_) pids->push_back(command->processHandle());
}

// Drops the proxy's record of one plugin: the command object and its name. The loop must end right
// after the erase, which invalidates the iterator. False means that no launched plugin has this
// handle.
bool ServiceRouter_Proxy::forgetLaunchedPlugin(int processHandle) {
  for (auto at = launched_.begin(); at != launched_.end(); ++at) {
    if ((*at)->processHandle() != processHandle) continue;
    delete *at;
    launched_.erase(at);
    launchedNames_.erase(processHandle);
    return true;
  }
  return false;
}

// Launched plugins outlive the proxy unless it was asked to wait for them;
// then each gets its time and is terminated after it.
void ServiceRouter_Proxy::releaseLaunchedPlugins() {
  bool waiting = waitForChildren_ != 0;
  for (UTCommand *command : launched_) {
    // Looked up with find, since indexing the map would add an empty name for an unknown handle.
    auto named = launchedNames_.find(command->processHandle());
    std::string name = named != launchedNames_.end() ? "plugin " + named->second : "plugin";
    // A plugin that has already ended is not waited for. For a running one the call is made in
    // either mode: with CHILD_WAIT_MS and both flags true when waiting, with 0 ms and both flags
    // false when not.
    if (command->isExecuting())
      ut_wait_for_process_exit(command->processHandle(), name.c_str(), waiting ? CHILD_WAIT_MS : 0, waiting, waiting,
                               nullptr);
    delete command;
  }
  // The commands are deleted by now, so the list is emptied to leave no dangling pointers; a
  // second call then finds nothing to do.
  launched_.clear();
  launchedNames_.clear();
}

// ---- plugins started or connected by the router

i32 ServiceRouter_Proxy::launchPlugin(char **argv, int argc, RetryHandler *handler, u8 clientStart, char **errors,
                                      const char *workingDir) {
  // Returns -1 without touching errors, here and when there is no connection, so the caller has to
  // initialise that pointer before the call.
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return -1;
  if (!ensureConnected(handler)) return -1;
  // The cookie ties the request to its answer: PluginConnectedEvent files the reply under it, and
  // waitForPluginConnected looks for exactly that entry.
  u32 cookie = next_request_cookie();
  RequestPluginLaunch(StringArray{(u32)argc, argv}, cookie, clientStart, workingDir, 1, handler, nullptr);
  return waitForPluginConnected(cookie, handler, errors);
}

i32 ServiceRouter_Proxy::launchPluginCommandLine(const char *commandLine, RetryHandler *handler, u8 clientStart,
                                                 char **errors) {
  int argc = 0;
  // A null command line is split as an empty one. launchPlugin turns down a zero count, a null
  // array and an empty first word alike, so a line without a program gives -1. The array is
  // released only after the launch has finished with it.
  char **argv = ut_split_command_line(commandLine != nullptr ? commandLine : "", &argc, false, false);
  i32 pluginId = launchPlugin(argv, argc, handler, clientStart, errors, nullptr);
  ut_free_argv(argv);
  return pluginId;
}

i32 ServiceRouter_Proxy::connectPlugin(const char *host, u32 port, RetryHandler *handler, char **errors) {
  // Unlike launchPlugin, this explains its early failures. The text is allocated with gen_strdup
  // and belongs to the caller, as does the text that waitForPluginConnected supplies.
  if (host == nullptr || host[0] == '\0') {
    if (errors != nullptr) *errors = gen_strdup("Invalid host specified.");
    return -1;
  }
  if (!ensureConnected(handler)) {
    if (errors != nullptr) *errors = gen_strdup("Unable to connect to ServiceRouter.");
    return -1;
  }
  u32 cookie = next_request_cookie();
  sendRequestPluginConnect(host, port, cookie, 1, handler, nullptr);
  return waitForPluginConnected(cookie, handler, errors);
}

void ServiceRouter_Proxy::PluginConnectedEvent(u32 cookie, u32 pluginID, const char *errors) {
  // Only files the reply; the waiter picks it up by cookie. Null errors become an empty string,
  // since a std::string cannot be built from null. The id turns signed, so 0xFFFFFFFF reads as -1,
  // the value the callers get for a failure.
  pluginConnectedReplies_[cookie] = {(i32)pluginID, errors != nullptr ? errors : ""};
}

i32 ServiceRouter_Proxy::waitForPluginConnected(u32 cookie, RetryHandler *handler, char **errors) {
  // The wait can also end without a reply, which is why the map is searched again afterwards. In
  // that case the result is -1 and errors stays unwritten.
  routerWait(handler, [&] { return pluginConnectedReplies_.count(cookie) != 0; });
  auto reply = pluginConnectedReplies_.find(cookie);
  if (reply == pluginConnectedReplies_.end()) return -1;
  i32 pluginId = reply->second.first;
  // Written on success too, as an empty string when the router sent no errors, so a non-null
  // pointer does not by itself mean failure. Id and text are taken out before the erase destroys
  // them.
  if (errors != nullptr) *errors = gen_strdup(reply->second.second.c_str());
  pluginConnectedReplies_.erase(reply);
  return pluginId;
}

// ---- plugin of a service

i32 ServiceRouter_Proxy::getPluginIdForService(const char *serviceName, const char *workingDir,
                                               RetryHandler *handler, u8 startIfNotRunning, u8 *found) {
  u32 cookie = next_request_cookie();
  // Cleared before anything can fail, so that found is defined on every return. It changes again
  // only when a reply has arrived.
  if (found != nullptr) *found = 0;
  if (!ensureConnected(handler)) return -1;
  sendRequestPluginIdForService(cookie, serviceName, workingDir, startIfNotRunning, 1, handler, nullptr);
  std::unique_ptr<PluginIdForServiceReply> reply = waitForPluginIdForService(cookie, handler);
  if (reply == nullptr) return -1;
  if (found != nullptr) *found = reply->found;
  return reply->pluginId;
}

// Null means that no reply came, which differs from a reply whose found is 0. The reply is copied
// before its entry is erased, so each one is handed out once and the map does not keep answered
// requests.
std::unique_ptr<ServiceRouter_Proxy::PluginIdForServiceReply> ServiceRouter_Proxy::waitForPluginIdForService(
    u32 cookie, RetryHandler *handler) {
  routerWait(handler, [&] { return pluginIdReplies_.count(cookie) != 0; });
  auto reply = pluginIdReplies_.find(cookie);
  if (reply == pluginIdReplies_.end()) return nullptr;
  std::unique_ptr<PluginIdForServiceReply> taken(new PluginIdForServiceReply(reply->second));
  pluginIdReplies_.erase(reply);
  return taken;
}

void ServiceRouter_Proxy::PluginIdForServiceReplyEvent(u32 cookie, const char *service_name, u32 plugin_id,
                                                       u8 found) {
  const char *name = service_name != nullptr ? service_name : "";
  pluginIdReplies_[cookie] = PluginIdForServiceReply{name, (i32)plugin_id, found};
}

// ---- name/value lookups

// Pairs with a missing name or value, and a final odd entry, are skipped.
void ServiceRouter_Proxy::storeNameValuePairs(i32 pluginId, StringArray pairs) {
  // Comparing i + 1 with the count avoids computing count - 1, which would wrap for an empty list
  // as the count is unsigned. With five entries the loop takes 0 and 2, and entry 4 is left over.
  // A later pair overwrites an earlier one of the same name.
  for (u32 i = 0; i + 1 < pairs.count; i += 2) {
    if (pairs.data[i] == nullptr || pairs.data[i + 1] == nullptr) continue;
    nameValueCache_[{pluginId, pairs.data[i]}] = pairs.data[i + 1];
  }
}

// Every resolver of the name is asked, active or not; the last one wins.
void ServiceRouter_Proxy::ForwardedRequestValueOfNameOnPlugin(u32 requesting_plugin_id, u32 my_plugin_id,
                                                              const char *name) {
  const char *value = nullptr;
  for (const std::unique_ptr<NameValueResolver> &resolver : resolvers_) {
    // The pointer is kept while the remaining resolvers run, so a resolver has to return text that
    // stays valid until the response has been sent.
    const char *resolved = resolver->resolve(name);
    if (resolved != nullptr) value = resolved;
  }
  // Sent even when no resolver knew the name: the null value is the answer that ends the wait on
  // the requesting side.
  sendValueOfNameOnPluginResponseEvent(requesting_plugin_id, my_plugin_id, name, value, 1, nullptr, nullptr);
}

// A name the other plugin does not know arrives without a value: the waiter
// then hears of it and finds nothing cached.
void ServiceRouter_Proxy::ValueOfNameOnPluginEvent(u32 plugin_id, const char *name, const char *value) {
  if (name == nullptr) return;
  PluginNameKey key{(i32)plugin_id, name};
  // The value goes to two places. The cache serves later requests without asking again; the entry
  // in valueReplies_ wakes one waiter and is then erased. An answer without a value leaves an
  // older cached value in place.
  if (value != nullptr) nameValueCache_[key] = value;
  // Indexing creates the entry even for a null value, and the waiter tests for the entry, not for
  // its content.
  valueReplies_[key].reset(value != nullptr ? new std::string(value) : nullptr);
}

const char *ServiceRouter_Proxy::requestValueOfNameOnPlugin(i32 pluginId, const char *name, RetryHandler *handler) {
  if (name == nullptr) return nullptr;
  PluginNameKey key{pluginId, name};
  auto cached = nameValueCache_.find(key);
  // A cached value is returned without asking the router, so a change in the other plugin shows
  // only once an event or stored pairs update the cache. The text belongs to the cache entry:
  // callers must not free it, nor keep it past a change of that entry.
  if (cached != nameValueCache_.end()) return cached->second.c_str();
  if (!ensureConnected(handler)) return nullptr;
  STPError error;
  sendRequestValueOfNameOnPlugin((u32)pluginId, name, 1, handler, &error);
  // A request that failed to go out gets no answer, so waiting for one would be pointless.
  if (error.code != STP_ERR_NONE) return nullptr;
  // The returned string is dropped on purpose. The call is made to wait and to remove the reply,
  // while the result comes from the cache, whose text outlives this function.
  waitForValueOfName(pluginId, name, handler);
  cached = nameValueCache_.find(key);
  return cached != nameValueCache_.end() ? cached->second.c_str() : nullptr;
}

std::unique_ptr<std::string> ServiceRouter_Proxy::waitForValueOfName(i32 pluginId, const char *name,
                                                                     RetryHandler *handler) {
  if (name == nullptr) return nullptr;
  PluginNameKey key{pluginId, name};
  // These replies carry no cookie; plugin id and name together identify them. Null is returned
  // both when no reply came and when the reply had no value.
  routerWait(handler, [&] { return valueReplies_.count(key) != 0; });
  auto reply = valueReplies_.find(key);
  if (reply == valueReplies_.end()) return nullptr;
  std::unique_ptr<std::string> value = std::move(reply->second);
  valueReplies_.erase(reply);
  return value;
}

const char *ServiceRouter_Proxy::getPluginCwd(i32 pluginId, RetryHandler *handler) {
  return requestValueOfNameOnPlugin(pluginId, "cwd", handler);
}

// ---- paths of other plugins

char *ServiceRouter_Proxy::resolvePathOnPlugin(i32 pluginId, const char *path, RetryHandler *handler) {
  // The result is allocated and belongs to the caller. URLs are copied unchanged, and absolute
  // paths or plugin -1 need no question to another plugin. Only a relative path on a real plugin
  // is joined to that plugin's directory.
  if (path == nullptr) return nullptr;
  if (gen_is_url(path)) return gen_strdup(path);
  if (gen_isabspath(path) || pluginId == -1) return gen_abspath(path);
  const char *cwd = getPluginCwd(pluginId, handler);
  // Without the plugin's directory the path is resolved as for this process, so the caller still
  // gets a path.
  if (cwd == nullptr) return gen_abspath(path);
  char *combined = gen_combinepath(cwd, path);
  gen_normpath(combined);
  return combined;
}

char *ServiceRouter_Proxy::resolvePathForConnection(STPSpecClass *connection, const char *path,
                                                    RetryHandler *handler) {
  if (path == nullptr) return nullptr;
  if (gen_is_url(path)) return gen_strdup(path);
  i32 pluginId = getConnectionPluginId(connection);
  // An unknown connection returns the path as written. Passing -1 on to resolvePathOnPlugin would
  // instead make a relative path absolute for this process.
  return pluginId != -1 ? resolvePathOnPlugin(pluginId, path, handler) : gen_strdup(path);
}

// Matches by address, looking through the established connections before the pending ones, and
// gives -1 when neither list has it.
i32 ServiceRouter_Proxy::getConnectionPluginId(STPSpecClass *connection) const {
  for (const std::vector<ServiceConnectionRecord *> *list : {&established_, &pending_})
    for (const ServiceConnectionRecord *record : *list)
      if (record->connection == connection) return record->peerPluginId;
  return -1;
}

// ---- one-way requests

bool ServiceRouter_Proxy::dumpPluginLog(u32 pluginId, const char *reason, u8 trace, const char *traceFilename,
                                        const char *historyDir, u64 historyBufSize) {
  // No error object is passed, so true says only that the request was issued, not that the plugin
  // wrote a log.
  DumpPluginLog(pluginId, reason, trace, traceFilename, historyDir, historyBufSize, 1, nullptr, nullptr);
  return true;
}

bool ServiceRouter_Proxy::debugPlugin(const char *pluginName, u8 doDebug) {
  sendDebugPlugin(pluginName, doDebug, nullptr, nullptr, StringArray{options_.debugFormatCount, options_.debugFormats},
                  1, nullptr, nullptr);
  return true;
}

void ServiceRouter_Proxy::setEnvironmentVariable(const char *variable, const char *value) {
  SetEnvironmentVariable(variable, value, 1, nullptr, nullptr);
}

// ---- senders

void ServiceRouter_Proxy::sendRequestPluginIdForService(u32 cookie, const char *serviceName, const char *working_dir,
                                                        u8 startup_if_not_running, u8 sync, RetryHandler *rt,
                                                        STPError *err) {
  // Forwards rt and err as given. A caller that must notice a failed send has to supply err, as
  // requestValueOfNameOnPlugin does.
  RequestPluginIdForService(cookie, serviceName, working_dir, startup_if_not_running, sync, rt, err);
}

void ServiceRouter_Proxy::sendRequestPluginConnect(const char *host, u32 port, u32 cookie, u8 sync, RetryHandler *rt,
                                                   STPError *err) {
  RequestPluginConnect(host, port, cookie, sync, rt, err);
}

void ServiceRouter_Proxy::sendRequestValueOfNameOnPlugin(u32 plugin_id, const char *name, u8 sync, RetryHandler *rt,
                                                         STPError *err) {
  RequestValueOfNameOnPlugin(plugin_id, name, sync, rt, err);
}

void ServiceRouter_Proxy::sendValueOfNameOnPluginResponseEvent(u32 requesting_plugin_id, u32 plugin_id,
                                                               const char *name, const char *value, u8,
                                                               RetryHandler *rt, STPError *err) {
  ValueOfNameOnPluginResponseEvent(requesting_plugin_id, plugin_id, name, value, 1, rt, err);
}

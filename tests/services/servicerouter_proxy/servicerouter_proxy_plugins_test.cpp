// The proxy's plugin exchanges against the stand-in router: plugin starts
// for the router, the plugin of a service, and name/value lookups. Each case
// runs in a child process of its own, so that it starts with no global
// proxy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_string.h"
#include "gen_installdirs.h"
#include "gen_env.h"
#include "service_factory.h"
#include "servicerouter_proxy.h"
#include "stand_in_router.h"
#include "temp_dir.h"

namespace {

// Checks the exit code and standard error as well as the normal exit, so a stray warning from the
// proxy fails the case. Tests that provoke warnings compare the output themselves.
void expect_clean(const ChildResult &result) {
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

// An unknown service and a router that stays silent must look the same to the caller: id -1 and
// found 0.
TEST(ServiceRouterProxyPlugins, ThePluginOfAServiceIsAskedOfTheRouter) {
  struct Case {
    const char *service;
    i32 pluginId;
    u8 found;
  };
  const Case cases[] = {{"TraceArchPlugin.PDtrace", 21, 1}, {"Missing", -1, 0}, {"Silent", -1, 0}};
  expect_clean(run_in_child([&] {
    // Ends a child that hangs with SIGALRM after 60 seconds, so a lost reply becomes a failure and
    // not an endless wait.
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.service);
      // Made anew for each row, so the time one row spends waiting is not taken from the next. It
      // bounds the wait for "Silent", which gets no reply.
      IdleNotifierRetryHandler shortWait(1000000 + 300, 50, IdleNotifier::instance());
      // 9 matches none of the rows, so the check on found passes only if the call wrote to it.
      u8 found = 9;
      EXPECT_EQ(proxy->getPluginIdForService(c.service, "/w", &shortWait, 1, &found), c.pluginId);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(router.nextLine(), std::string("recv RequestPluginIdForService service=") + c.service + " start=1");
    }
    ServiceRouter_Proxy::shutdown(0);
  }));
}

// Each wait takes the reply of its own request, whatever arrived before it,
// and hands it over once; a wait for a reply that never comes ends empty.
TEST(ServiceRouterProxyPlugins, AWaitTakesTheReplyOfItsOwnRequestOnce) {
  expect_clean(run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
    // The caller picks the ids 5001 and 5002 here, and the sends do not wait. This leaves two
    // requests open at the same time.
    proxy->sendRequestPluginIdForService(5001, "Missing", "/w", 0, 1, &deadline, nullptr);
    proxy->sendRequestPluginIdForService(5002, "TraceArchPlugin.PDtrace", "/w", 0, 1, &deadline, nullptr);
    EXPECT_EQ(router.nextLine(), "recv RequestPluginIdForService service=Missing start=0");
    EXPECT_EQ(router.nextLine(), "recv RequestPluginIdForService service=TraceArchPlugin.PDtrace start=0");
    // Asks for the second reply first. Whatever has arrived for 5001 must be kept for its own wait
    // below and not be dropped or handed out here.
    auto served = proxy->waitForPluginIdForService(5002, &deadline);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->serviceName, "TraceArchPlugin.PDtrace");
    EXPECT_EQ(served->pluginId, 21);
    EXPECT_EQ(served->found, 1);
    auto missing = proxy->waitForPluginIdForService(5001, &deadline);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->serviceName, "Missing");
    EXPECT_EQ(missing->found, 0);
    // The reply to 5002 was already handed over, so this wait runs into its limit; a short handler
    // keeps that quick.
    IdleNotifierRetryHandler shortWait(1000000 + 300, 50, IdleNotifier::instance());
    EXPECT_EQ(proxy->waitForPluginIdForService(5002, &shortWait), nullptr) << "taken once";

    // Values are matched by plugin and name, not by a number the caller picks. Again two requests
    // are open and the later one is awaited first.
    proxy->sendRequestValueOfNameOnPlugin(5, "cwd", 1, &deadline, nullptr);
    proxy->sendRequestValueOfNameOnPlugin(6, "home", 1, &deadline, nullptr);
    std::unique_ptr<std::string> home = proxy->waitForValueOfName(6, "home", &deadline);
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(*home, "/6/home");
    std::unique_ptr<std::string> cwd = proxy->waitForValueOfName(5, "cwd", &deadline);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(*cwd, "/5/cwd");
    // A new handler, because the earlier short one was used up by the wait that ended empty.
    IdleNotifierRetryHandler shortValueWait(1000000 + 300, 50, IdleNotifier::instance());
    EXPECT_EQ(proxy->waitForValueOfName(5, "cwd", &shortValueWait), nullptr) << "taken once";
    // Taking the reply does not remove the value from the cache, so this call gets "/5/cwd" even
    // though the wait just above found nothing.
    EXPECT_STREQ(proxy->requestValueOfNameOnPlugin(5, "cwd", &deadline), "/5/cwd") << "and cached";
    ServiceRouter_Proxy::shutdown(0);
  }));
}

TEST(ServiceRouterProxyPlugins, ARouterLaunchOrConnectGivesThePluginIdOrItsErrors) {
  struct Case {
    const char *name;
    // Wraps the two different calls in one signature, so that the loop below can treat launch and
    // connect rows alike.
    std::function<i32(ServiceRouter_Proxy *, RetryHandler *, char **)> ask;
    const char *routerHears;  // "" when nothing is sent
    i32 pluginId;
    const char *errors;
  };
  // In the errors column "" stands for an empty string that was set, and nullptr for a pointer
  // that is still null after the call.
  const Case cases[] = {
      {"launch", [](ServiceRouter_Proxy *p, RetryHandler *h, char **e) {
         // The command line is split into arguments before it is sent: "tool -x" reaches the
         // router as "tool,-x".
         return p->launchPluginCommandLine("tool -x", h, 0, e); }, "recv RequestPluginLaunch tool,-x", 33, ""},
      {"failed launch", [](ServiceRouter_Proxy *p, RetryHandler *h, char **e) {
         return p->launchPluginCommandLine("fail", h, 0, e); }, "recv RequestPluginLaunch fail", -1, "no such plugin"},
      {"empty launch", [](ServiceRouter_Proxy *p, RetryHandler *h, char **e) {
         // An empty command line fails with -1 before anything is sent, and without an error text.
         return p->launchPluginCommandLine("", h, 0, e); }, "", -1, nullptr},
      {"connect", [](ServiceRouter_Proxy *p, RetryHandler *h, char **e) {
         return p->connectPlugin("otherhost", 4000, h, e); }, "recv RequestPluginConnect otherhost", 33, ""},
      {"failed connect", [](ServiceRouter_Proxy *p, RetryHandler *h, char **e) {
         return p->connectPlugin("nohost", 4000, h, e); }, "recv RequestPluginConnect nohost", -1, "no such plugin"},
      {"no host", [](ServiceRouter_Proxy *p, RetryHandler *h, char **e) {
         // An empty host is refused in this process, so the text comes from the proxy and not from
         // the router.
         return p->connectPlugin("", 4000, h, e); }, "", -1, "Invalid host specified."},
  };
  expect_clean(run_in_child([&] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Reset for each row, because the string of the row before has been freed.
      char *errors = nullptr;
      EXPECT_EQ(c.ask(proxy, &deadline, &errors), c.pluginId);
      if (c.errors == nullptr) {
        EXPECT_EQ(errors, nullptr);
      } else {
        EXPECT_STREQ(errors, c.errors);
      }
      gen_free_hook(errors);
      // Rows that send nothing must not read a line, or they would wait for one or take the line
      // of a later row.
      if (*c.routerHears != '\0') {
        EXPECT_EQ(router.nextLine(), c.routerHears);
      }
    }
    ServiceRouter_Proxy::shutdown(0);
    // The disconnect being the next line shows that the rows with an empty routerHears really sent
    // nothing.
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect") << "nothing else was sent";
  }));
}

// The one-way requests reach the router with every field and the header
// flags of their message; DebugPlugin carries the "-sr_debug_format" list of
// the command line, an empty entry for each doubled separator.
TEST(ServiceRouterProxyPlugins, OneWayRequestsReachTheRouterWithTheirFields) {
  struct Case {
    const char *name;
    std::function<bool(ServiceRouter_Proxy *)> send;
    const char *routerHears;
  };
  // The buffer size 0x100000002 does not fit in 32 bits: it is 4294967296 + 2, so a field cut to
  // 32 bits would arrive as 2 and not as 4294967298.
  const Case cases[] = {
      {"log dump",
       [](ServiceRouter_Proxy *p) { return p->dumpPluginLog(12, "asked", 1, "t.log", "/hist", 0x100000002ull); },
       "recv DumpPluginLog flags=0x22 plugin_id=12 reason=asked trace=1 trace_filename=t.log history_dir=/hist "
       "history_buf_size=4294967298"},
      {"debug",
       [](ServiceRouter_Proxy *p) { return p->debugPlugin("viewer", 1); },
       "recv DebugPlugin flags=0x2 plugin_name=viewer do_debug=1 debugger=(null) debugger_opts=(null) "
       "debug_format=stp,,rne"},
      {"stop debugging",
       [](ServiceRouter_Proxy *p) { return p->debugPlugin("viewer", 0); },
       "recv DebugPlugin flags=0x2 plugin_name=viewer do_debug=0 debugger=(null) debugger_opts=(null) "
       "debug_format=stp,,rne"},
      {"environment",
       [](ServiceRouter_Proxy *p) {
         // The lambda returns true itself to fit the signature of the table, so the line the
         // router hears is the real check here.
         p->setEnvironmentVariable("QZT_VAL_CFG_DIR", "/home/u/val_cfg");
         return true;
       },
       "recv SetEnvironmentVariable flags=0x2 variable=QZT_VAL_CFG_DIR value=/home/u/val_cfg"},
  };
  expect_clean(run_in_child([&] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    // Kept in a named string because argv points into its buffer, which must outlive the startup
    // call.
    std::string port = router.port();
    // These are arrays and not literals because argv needs writable char pointers. The two spaces
    // in "stp  rne" give three entries, the middle one empty, which arrive as "stp,,rne".
    char program[] = "plugin", option[] = "-connect_servicerouter", format_option[] = "-sr_debug_format",
         formats[] = "stp  rne";
    char *argv[] = {program, option, &port[0], format_option, formats, nullptr};
    int argc = 5;
    // Started by hand and not through start_proxy, because the format option has to be on the
    // command line. The lines sent during startup are read off next, so that the loop begins with
    // an empty record.
    ASSERT_TRUE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, &deadline, 0, 1));
    EXPECT_EQ(router.nextLine(), "negotiated peer=plugin");
    EXPECT_EQ(router.nextLine(),
              "recv DebugPlugin flags=0x2 plugin_name=(null) do_debug=1 debugger=(null) debugger_opts=(null) "
              "debug_format=stp,,rne")
        << "the list alone is sent at start-up";
    EXPECT_EQ(router.nextLine(), "recv PersistentService persistent=0");
    ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(c.send(proxy));
      EXPECT_EQ(router.nextLine(), c.routerHears);
    }
    ServiceRouter_Proxy::shutdown(0);
  }));
}

// Each request first tries to launch a router, which an installation
// without the router program cannot.
TEST(ServiceRouterProxyPlugins, WithoutARouterThePluginOfAServiceIsNotAValidId) {
  // Created in the parent, so the directory outlives the child and its path can still be used for
  // the expected output.
  TempDir installation;
  ChildResult result = run_in_child([&] {
    setenv("TMP", installation.path().c_str(), 1);
    gen_setprogdir(installation.path().c_str());
    gen_setidewarning(false);
    // Creates the proxy without connecting it, so the requests below find no router. The reference
    // is given back with release() at the end, as there is no session to shut down.
    ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::createGlobal();
    u8 found = 9;
    // The null handler is allowed here, as the request fails before there is a reply to wait for.
    EXPECT_EQ(proxy->getPluginIdForService("TraceArchPlugin.PDtrace", nullptr, nullptr, 0, &found), -1);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(proxy->getPluginCwd(5, nullptr), nullptr);
    char *errors = nullptr;
    EXPECT_EQ(proxy->connectPlugin("otherhost", 4000, nullptr, &errors), -1);
    EXPECT_STREQ(errors, "Unable to connect to ServiceRouter.");
    gen_free_hook(errors);
    proxy->release();
  });
  // Checked by hand and not with expect_clean, because the warnings of the failed launches belong
  // on standard error.
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  std::string attempt = "warning: A non-persistent service is attempting to launch the svc_router.\n"
                        "warning: Unable to find servicerouter here: " +
                        installation.path() + "/svc_router\nwarning: Unable to launch service router.\n";
  // One block for each of the three requests: plugin id, working directory and connect. A failed
  // launch is therefore not remembered, and the next request tries again.
  EXPECT_EQ(result.err, attempt + attempt + attempt);
}

TEST(ServiceRouterProxyPlugins, AValueIsAskedOnceAndThenCached) {
  expect_clean(run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
    const char *cwd = proxy->getPluginCwd(5, &deadline);
    ASSERT_NE(cwd, nullptr);
    EXPECT_STREQ(cwd, "/5/cwd");
    EXPECT_EQ(router.nextLine(), "recv RequestValueOfNameOnPlugin plugin=5 name=cwd");
    // Compares the pointers, not the text: the second call must return the very string held in the
    // cache. The caller does not free it.
    EXPECT_EQ(proxy->getPluginCwd(5, &deadline), cwd) << "from the cache";
    // Same name, other plugin. The cache must be keyed by both, or this would return "/5/cwd".
    EXPECT_STREQ(proxy->requestValueOfNameOnPlugin(6, "cwd", &deadline), "/6/cwd");
    EXPECT_EQ(router.nextLine(), "recv RequestValueOfNameOnPlugin plugin=6 name=cwd") << "nothing asked between";
    ServiceRouter_Proxy::shutdown(0);
  }));
}

// A relative path is joined to the plugin's directory and then simplified: "src/../a.c" on plugin
// 5 becomes "/5/cwd/src/../a.c" and then "/5/cwd/a.c". Absolute paths and URLs come back as they
// are, and id -1 resolves in this process.
TEST(ServiceRouterProxyPlugins, APathOfAnotherPluginIsResolvedAgainstItsDirectory) {
  struct Case {
    i32 pluginId;
    const char *path;
    const char *resolved;  // NULL: the path as gen_abspath gives it here
  };
  const Case cases[] = {
      {5, "src/../a.c", "/5/cwd/a.c"},  // the plugin's directory, asked once
      {5, "b.c", "/5/cwd/b.c"},         // then from the cache
      {5, "/abs/c.c", "/abs/c.c"},
      {5, "http://host/d.c", "http://host/d.c"},
      {-1, "e.c", nullptr},
  };
  expect_clean(run_in_child([&] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      char *resolved = proxy->resolvePathOnPlugin(c.pluginId, c.path, &deadline);
      // Both branches allocate, so the expected text can be freed in the same way as the resolved
      // one.
      char *expected = c.resolved != nullptr ? gen_strdup(c.resolved) : gen_abspath(c.path);
      EXPECT_STREQ(resolved, expected);
      gen_free_hook(resolved);
      gen_free_hook(expected);
    }
    // A null path gives null and causes no question to the router.
    EXPECT_EQ(proxy->resolvePathOnPlugin(5, nullptr, &deadline), nullptr);
    // Read after all the rows, so this line and the disconnect below together show that the three
    // relative or absolute rows of plugin 5 and the URL cost a single question.
    EXPECT_EQ(router.nextLine(), "recv RequestValueOfNameOnPlugin plugin=5 name=cwd");
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect") << "asked only once";
  }));
}

// The service of the incoming connection: no fields, no messages.
const STPSpec bare_spec = {"Bare", "server", "1", 0, 0, nullptr, 0, nullptr, 0, nullptr};

// Attaches itself in the constructor, so the object the factory returns already has its transport
// and RNs.
class BareService : public STPSpecClass {
 public:
  BareService(STPTransport *transport, u32 localRN, u32 remoteRN) : STPSpecClass(bare_spec) {
    attach(transport, localRN, remoteRN, 0);
  }
  // Fixed defaults, not used for the RNs of this test: attach() is given the ones that come with
  // the connection, 100 and 200.
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
};

class BareFactory : public ServiceFactory {
 public:
  BareFactory() : ServiceFactory("TraceArchPlugin.PDtrace", -1, 0) {}
  STPSpecClass *createService(STPTransport *transport, u32 serviceRN, u32 remoteRN) override {
    // Keeps just the latest service, as a plain pointer. It is valid for as long as the proxy
    // holds the connection.
    made = new BareService(transport, serviceRN, remoteRN);
    return made;
  }
  STPSpecClass *made = nullptr;  // the proxy holds it
};

TEST(ServiceRouterProxyPlugins, TheDirectoryOfAPluginThatConnectedHereNeedsNoQuestion) {
  expect_clean(run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
    BareFactory factory;
    EXPECT_TRUE(proxy->registerServiceFactory(&factory, &deadline));
    // Registering does not finish at once: the factory can be found under RN 100 only after the
    // loop has handled the router's answer.
    EXPECT_TRUE(run_loop_until([&] { return proxy->getServiceFactory(100) == &factory; }));
    router.nextLine();  // register
    router.nextLine();  // reserved
    // The numbers are the plugin id 9, the service RN 100 and the remote RN 200, as the following
    // checks show.
    router.command("connect 9 100 200 answer");
    EXPECT_EQ(router.nextLine(), "recv ConnectionAcceptedEvent serviceRN=100 remoteRN=200 accept=1");
    EXPECT_STREQ(proxy->getPluginCwd(9, &deadline), "/") << "from the connection's name/value pairs";
    char *onPeer = proxy->resolvePathForConnection(factory.made, "x/y.c", &deadline);
    // The peer's directory is "/", and joining it must not double the slash: "/" and "x/y.c" give
    // "/x/y.c".
    EXPECT_STREQ(onPeer, "/x/y.c");
    gen_free_hook(onPeer);
    // Without a known connection the path comes back unchanged, but still as a string the caller
    // has to free.
    char *unknown = proxy->resolvePathForConnection(nullptr, "x/y.c", &deadline);
    EXPECT_STREQ(unknown, "x/y.c") << "a connection the proxy does not hold has no peer directory";
    gen_free_hook(unknown);
    // Forces a line with known text. A question about plugin 9 sent earlier would stand before it
    // in the record and be read first.
    router.command("forward 9 nothing");
    std::string line;
    // The loop does its work in the condition: rfind with position 0 tests for the prefix, so
    // negotiation lines are skipped and the first other line stays in the variable for the check
    // below.
    while ((line = router.nextLine()).rfind("service negotiate", 0) == 0) {
    }
    EXPECT_EQ(line, "recv ValueOfNameOnPluginResponseEvent requesting=9 plugin=7 name=nothing value=(null)")
        << "no question about plugin 9's directory came before";
    ServiceRouter_Proxy::shutdown(0);
  }));
}

// Here the router asks and the proxy answers, naming the plugin that wanted to know (12) and
// itself (7).
TEST(ServiceRouterProxyPlugins, AForwardedQuestionIsAnsweredFromTheResolvers) {
  expect_clean(run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    start_proxy(&router, &deadline);
    // Taken from the system and not from the proxy's helper, so the answer is compared with an
    // independent source.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    router.command("forward 12 cwd");
    EXPECT_EQ(router.nextLine(),
              std::string("recv ValueOfNameOnPluginResponseEvent requesting=12 plugin=7 name=cwd value=") + here);
    // Differs from the resolver's name in the case of one letter, and gets no value: names are
    // matched exactly.
    router.command("forward 12 Cwd");
    EXPECT_EQ(router.nextLine(), "recv ValueOfNameOnPluginResponseEvent requesting=12 plugin=7 name=Cwd value=(null)");
    ServiceRouter_Proxy::shutdown(0);
  }));
}

// Returns the whole file as one string. A file that cannot be opened gives an empty string, which
// then fails the comparison in the caller.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes "A=<QZT_A or unset> B=<QZT_B or unset> dir=<pwd>" to its first
// argument, by way of a temporary file so that a reader never sees half.
const char probe_script[] =
    "#!/bin/sh\n"
    "printf 'A=%s B=%s dir=%s\\n' \"${QZT_A-unset}\" \"${QZT_B-unset}\" \"$(pwd)\" > \"$1.part\"\n"
    "mv \"$1.part\" \"$1\"\n";

// The directory and variables of a start are meant for the new plugin alone. The child reports
// what it saw through a file, and the proxy's process is then checked for its old directory and
// environment.
TEST(ServiceRouterProxyPlugins, APluginStartedForTheRouterSeesItsEnvironmentAndTheProcessKeepsItsOwn) {
  struct Case {
    const char *name;
    bool byPath;            // the program as a path, else by its name in the installation
    const char *envs;       // as the stand-in takes them
    const char *childSees;  // without the directory
  };
  // The strings are taken in pairs. Three of them, as in the odd row, apply nothing, so even QZT_A
  // keeps "orig". In the last row the pairs are (QZT_A=/evil, x), (empty, y) and (QZT_B, two), and
  // just the third is applied.
  const Case cases[] = {
      {"pairs", false, "QZT_A,one,QZT_B,two", "A=one B=two"},
      {"an odd count leaves the environment alone", true, "QZT_A,one,QZT_B", "A=orig B=unset"},
      {"no environment", true, "-", "A=orig B=unset"},
      {"a name holding '=' or an empty one is skipped", false, "QZT_A=/evil,x,,y,QZT_B,two", "A=orig B=two"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_clean(run_in_child([&] {
      alarm(60);
      // Must be a writable array, because mkdtemp replaces the six X characters in place.
      char dir[] = "/tmp/qzt_start_XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      // The temporary directory plays the installation.
      gen_setprogdir(dir);
      gen_setidewarning(false);
      std::string script = std::string(dir) + "/probe.sh", out = std::string(dir) + "/out";
      // The temporary stream is closed at the end of this statement, so the script is complete on
      // disk before it is made executable and run.
      std::ofstream(script) << probe_script;
      chmod(script.c_str(), 0755);
      // The starting point for both processes: QZT_A has a value that may be replaced, QZT_B is
      // absent. Restoring must bring back the value of the one and the absence of the other.
      setenv("QZT_A", "orig", 1);
      unsetenv("QZT_B");
      char before[4096];
      ASSERT_NE(getcwd(before, sizeof before), nullptr);
      StandInRouter router;
      IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
      ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
      // A bare name is looked up in the directory given to gen_setprogdir above; a full path is
      // used as it is.
      std::string program = c.byPath ? script : "probe.sh";
      // The output path is the script's first argument. The letters a to e fill the list up to six
      // arguments behind the program, since a start with five is refused.
      router.command("start 31 " + std::string(dir) + " " + program + "," + out + ",a,b,c,d,e " + c.envs);
      // The script moves the finished file into place, so its existence means that its content is
      // complete.
      EXPECT_TRUE(run_loop_until([&] { return access(out.c_str(), F_OK) == 0; }));
      EXPECT_EQ(read_file(out), std::string(c.childSees) + " dir=" + dir + "\n");
      std::vector<int> pids;
      proxy->getLaunchedPluginPids(&pids);
      // Stops the case here if the count is wrong, because pids[0] is read below.
      ASSERT_EQ(pids.size(), 1u);
      EXPECT_STREQ(gen_getenv_exact("QZT_A"), "orig");
      EXPECT_EQ(gen_getenv_exact("QZT_B"), nullptr) << "unset before, unset after";
      char after[4096];
      ASSERT_NE(getcwd(after, sizeof after), nullptr);
      EXPECT_STREQ(after, before);
      EXPECT_TRUE(proxy->forgetLaunchedPlugin(pids[0]));
      // The second attempt returns false, so an entry can be forgotten once and is then gone.
      EXPECT_FALSE(proxy->forgetLaunchedPlugin(pids[0]));
      ServiceRouter_Proxy::shutdown(0);
      // The files go first, because rmdir removes empty directories only.
      unlink(out.c_str());
      unlink(script.c_str());
      rmdir(dir);
    }));
  }
}

// The two rows fail at different points. Five arguments behind the program are too few and are
// refused by the check on the list; six pass it, and the launch itself then fails on the missing
// program.
TEST(ServiceRouterProxyPlugins, AStartThatCannotBeMadeIsReportedAndChangesNothing) {
  struct Case {
    const char *args;
    const char *heard;
  };
  const Case cases[] = {
      {"/bin/true,1,2,3,4,5", "recv StartPluginEvent cookie=32 success=0 error=Invalid arguments specified when "
                             "attempting to launch plugin."},
      {"/nonexistent/plugin,1,2,3,4,5,6", "recv StartPluginEvent cookie=32 success=0 error=Unable to launch plugin."},
  };
  expect_clean(run_in_child([&] {
    alarm(60);
    unsetenv("QZT_B");
    gen_setprogdir("/bin");
    gen_setidewarning(false);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.args);
      router.command(std::string("start 32 - ") + c.args + " QZT_B,two");
      EXPECT_EQ(router.nextLine(), c.heard);
      // The request carried QZT_B=two, so this shows that the variable does not stay behind in the
      // proxy's process after a failed start.
      EXPECT_EQ(gen_getenv_exact("QZT_B"), nullptr);
    }
    std::vector<int> pids;
    proxy->getLaunchedPluginPids(&pids);
    // A start that failed must not be recorded as a launched plugin.
    EXPECT_TRUE(pids.empty());
    ServiceRouter_Proxy::shutdown(0);
  }));
}

// Strings arrive NULL when the router leaves them out. Without a program the
// start is refused; an absent later argument reaches the child as an empty
// one, in its place.
TEST(ServiceRouterProxyPlugins, AbsentArgumentsOfAStartAreRefusedOrPassedEmpty) {
  expect_clean(run_in_child([&] {
    alarm(60);
    gen_setidewarning(false);
    char dir[] = "/tmp/qzt_absent_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    gen_setprogdir(dir);
    std::string script = std::string(dir) + "/count.sh", out = std::string(dir) + "/out";
    // The script prints its argument count and its second and sixth arguments in brackets, so an
    // argument that was dropped or moved changes the output.
    std::ofstream(script) << "#!/bin/sh\nprintf '%d [%s] [%s]\\n' \"$#\" \"$2\" \"$6\" > \"$1.part\"\nmv \"$1.part\" \"$1\"\n";
    chmod(script.c_str(), 0755);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
    std::string empty;
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    // Index 0 is the program and index 1 the output file, the script's $1. Index 6 is null from
    // the start and becomes $6. The pointers lead into local buffers, which must live until the
    // start is done.
    std::vector<char *> args = {nullptr, &out[0], a, b, c, d, nullptr};
    StringArray none = {0, nullptr};
    // Calls the handler directly, because null entries are what the case is about. The refusal
    // still goes to the router, under the cookie given here.
    proxy->StartPlugin({(u32)args.size(), args.data()}, 41, nullptr, none);
    EXPECT_EQ(router.nextLine(), "recv StartPluginEvent cookie=41 success=0 error=Invalid arguments specified when "
                                 "attempting to launch plugin.");
    // Points at an empty string and not at null: a program without a name is refused in the same
    // way as an absent one.
    args[0] = &empty[0];
    proxy->StartPlugin({(u32)args.size(), args.data()}, 42, nullptr, none);
    EXPECT_EQ(router.nextLine(), "recv StartPluginEvent cookie=42 success=0 error=Invalid arguments specified when "
                                 "attempting to launch plugin.");
    args[0] = &script[0];
    // Now a middle argument, the script's $2, is null as well. If nulls were left out, the count
    // would be 4 and the later arguments would move forward.
    args[2] = nullptr;
    proxy->StartPlugin({(u32)args.size(), args.data()}, 43, nullptr, none);
    EXPECT_TRUE(run_loop_until([&] { return access(out.c_str(), F_OK) == 0; }));
    EXPECT_EQ(read_file(out), "6 [] []\n") << "six arguments behind the program, the first and last empty";
    ServiceRouter_Proxy::shutdown(0);
    unlink(out.c_str());
    unlink(script.c_str());
    rmdir(dir);
  }));
}

}  // namespace

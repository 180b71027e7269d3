// The router proxy against the stand-in router (tests/peers/router_peer.cpp),
// a separate process, over a real loopback socket. Each case runs in a
// child process of its own, so that it starts with no global proxy.
#include "servicerouter_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "forwarding_stp_log.h"
#include "gen_process.h"
#include "genout.h"
#include "service_factory.h"
#include "stand_in_router.h"
#include "stp_transport.h"

namespace {

// Can be registered and given an RN, but makes no service, so it fits the cases that look only at
// registration, start-up and shutdown.
class NullFactory : public ServiceFactory {
 public:
  // The flag goes straight to the base class. With 1 the factory brings the global proxy into
  // being before start-up, as the set-up case checks; with 0 it has to be registered by hand.
  explicit NullFactory(u8 global) : ServiceFactory("TraceArchPlugin.PDtrace", -1, global) {}
  STPSpecClass *createService(STPTransport *, u32, u32) override { return nullptr; }
};

// Start-up as the router launches the process, with the service registered
// afterwards as main does; ends with the service holding its RN.
ServiceRouter_Proxy *start_registered(StandInRouter *router, NullFactory *factory, RetryHandler *deadline) {
  // argv points into this string, so it has to stay alive and unchanged until startup has
  // returned.
  std::string port = router->port();
  EXPECT_NE(port, "");
  char program[] = "plugin", option[] = "-connect_servicerouter";
  char *argv[] = {program, option, &port[0], nullptr};
  // Counts the program, the option and the port, but not the closing null pointer.
  int argc = 3;
  EXPECT_TRUE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, deadline, 0, 1));
  EXPECT_EQ(argc, 1) << "the connect option is taken out";
  ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
  EXPECT_EQ(proxy->getPluginId(), 7);
  EXPECT_EQ(router->nextLine(), "negotiated peer=plugin");
  EXPECT_EQ(router->nextLine(), "recv PersistentService persistent=0");
  EXPECT_TRUE(proxy->registerServiceFactory(factory, deadline));
  EXPECT_EQ(router->nextLine(), "recv RegisterServiceList names=TraceArchPlugin.PDtrace");
  EXPECT_EQ(router->nextLine(), "reserved rn=100");
  EXPECT_TRUE(run_loop_until([&] { return proxy->getServiceFactory(100) == factory; }));
  EXPECT_EQ(proxy->numFactoriesAwaitingRN(), 0u);
  return proxy;
}

struct EndCase {
  const char *name;
  const char *command;       // to the stand-in, "" for none
  bool proxyEndsAlone;       // the proxy stops being alive by itself
  bool shutdownNow;          // shutdownNowReceived afterwards
  const char *routerHears;   // the stand-in's next line after shutdown, "" when it is gone
};

// Only the first row leaves the proxy alive until shutdown, so only there is a disconnect request
// expected. In the second the router is already gone and has nothing more to say; in the third the
// proxy is down before shutdown is called, and just the closing of the socket is heard.
const EndCase end_cases[] = {
    {"work done", "", false, false, "recv RequestServiceRouterDisconnect"},
    {"router closes", "close", true, false, ""},
    {"ShutdownNowEvent", "shutdown bye", true, true, "closed by plugin"},
};

TEST(ServiceRouterProxy, EachWayOfEndingLeavesTheLoopAndShutsDownCleanly) {
  for (const EndCase &end : end_cases) {
    SCOPED_TRACE(end.name);
    ChildResult result = run_in_child([&] {
      // A hang ends in SIGALRM after a minute. The child then counts as not exited, and the parent
      // prints the signal instead of waiting forever.
      alarm(60);
      StandInRouter router;
      IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
      NullFactory factory(0);
      ServiceRouter_Proxy *proxy = start_registered(&router, &factory, &deadline);
      // An empty command means that nothing is sent, so the session stays up until the shutdown
      // below.
      if (*end.command != '\0') router.command(end.command);
      if (end.proxyEndsAlone) {
        // The end comes in as a message or a closed socket, so the loop must run before isAlive
        // can change.
        EXPECT_TRUE(run_loop_until([&] { return !proxy->isAlive(); }));
      }
      // Tells a ShutdownNowEvent from a plain close: both end the proxy, but only the event sets
      // this.
      EXPECT_EQ(proxy->shutdownNowReceived(), end.shutdownNow);
      ServiceRouter_Proxy::shutdown(0);
      // shutdown also clears the global pointer, so the local proxy pointer must not be used from
      // here on.
      EXPECT_EQ(ServiceRouter_Proxy::global(), nullptr);
      EXPECT_EQ(router.nextLine(), end.routerHears);
      // A row that expects the disconnect request has a second line to come, the close itself. The
      // row that already expected "closed by plugin" has used that line up, and the row with ""
      // has no router left to report it.
      if (*end.routerHears != '\0' && std::string(end.routerHears) != "closed by plugin") {
        EXPECT_EQ(router.nextLine(), "closed by plugin");
      }
      EXPECT_TRUE(router.endedCleanly());
    });
    // The child's error text is added here because a child killed by a signal may have left its
    // only clue there.
    EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
  }
}

// RN 100 is registered, but no connection to remote RN 5 was ever made, so the drop has nothing to
// match. It is sent twice to show that the first one left no state that the second could trip
// over.
TEST(ServiceRouterProxy, ADropForAnUnknownConnectionChangesNothing) {
  ChildResult result = run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    NullFactory factory(0);
    ServiceRouter_Proxy *proxy = start_registered(&router, &factory, &deadline);
    router.command("drop 100 5");
    router.command("drop 100 5");
    // Serves as a fence: it is sent after the drops, so once the proxy is no longer alive the
    // drops have been handled too, and the counts below are final.
    router.command("shutdown after the drops");
    EXPECT_TRUE(run_loop_until([&] { return !proxy->isAlive(); }));
    EXPECT_TRUE(proxy->shutdownNowReceived());
    EXPECT_EQ(proxy->numServiceConnections(), 0u);
    EXPECT_FALSE(proxy->hasAcceptedConnection());
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

// Start-up itself announces a factory that is already waiting, so the registration is heard before
// the PersistentService message. In start_registered, where the factory comes later, the two are
// the other way round.
TEST(ServiceRouterProxy, AFactoryMadeBeforeStartUpIsAnnouncedBySetUp) {
  ChildResult result = run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    NullFactory factory(1);
    // A failed ASSERT returns from the lambda only, which ends the child's work early; the lambda
    // must therefore return void.
    ASSERT_NE(ServiceRouter_Proxy::global(), nullptr) << "the factory asked for the proxy";
    std::string port = router.port();
    char program[] = "plugin", option[] = "-connect_servicerouter";
    char *argv[] = {program, option, &port[0], nullptr};
    int argc = 3;
    ASSERT_TRUE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, &deadline, 0, 1));
    // The second call gets the argc the first one has already changed and still reports success.
    // The lines read below would show a second negotiation or registration if it had started over.
    EXPECT_TRUE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, &deadline, 0, 1)) << "only once";
    EXPECT_EQ(router.nextLine(), "negotiated peer=plugin");
    EXPECT_EQ(router.nextLine(), "recv RegisterServiceList names=TraceArchPlugin.PDtrace");
    EXPECT_EQ(router.nextLine(), "reserved rn=100");
    EXPECT_EQ(router.nextLine(), "recv PersistentService persistent=0");
    ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
    // The RN was reserved during start-up; the wait covers the time until the proxy can find the
    // factory under it.
    EXPECT_TRUE(run_loop_until([&] { return proxy->getServiceFactory(100) == &factory; }));
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect");
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

// Uses the base constructor that takes a proxy in place of the global flag, so that constructing
// the object is what registers it.
class ProxyFactory : public ServiceFactory {
 public:
  ProxyFactory(ServiceRouter_Proxy *proxy, const char *name) : ServiceFactory(proxy, name, -1) {}
  STPSpecClass *createService(STPTransport *, u32, u32) override { return nullptr; }
};

// Before the connection stands the proxy keeps the factory for set-up; once
// it stands the factory is announced at once. Neither joins the global list.
TEST(ServiceRouterProxy, AFactoryGivenTheProxyIsRegisteredWithThatProxyOnly) {
  ChildResult result = run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    // The proxy has to exist before start-up here, because the early factory needs it as a
    // constructor argument.
    ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::createGlobal();
    // No connection stands yet, so nothing can be sent; the announcement shows up among the
    // start-up lines below.
    ProxyFactory early(proxy, "Svc.Early");
    std::string port = router.port();
    char program[] = "plugin", option[] = "-connect_servicerouter";
    char *argv[] = {program, option, &port[0], nullptr};
    int argc = 3;
    ASSERT_TRUE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, &deadline, 0, 1));
    EXPECT_EQ(router.nextLine(), "negotiated peer=plugin");
    EXPECT_EQ(router.nextLine(), "recv RegisterServiceList names=Svc.Early");
    EXPECT_EQ(router.nextLine(), "reserved rn=100");
    EXPECT_EQ(router.nextLine(), "recv PersistentService persistent=0");
    // There is no call to registerServiceFactory: the constructor alone must cause the next line
    // at the router.
    ProxyFactory late(proxy, "Svc.Late");
    EXPECT_EQ(router.nextLine(), "recv RegisterServiceList names=Svc.Late");
    EXPECT_EQ(router.nextLine(), "reserved rn=101");
    // RNs are given out in order of registration, 100 to the early factory and 101 to the late
    // one. Waiting for 101 is enough, since 100 was reserved before it.
    EXPECT_TRUE(run_loop_until([&] { return proxy->getServiceFactory(101) == &late; }));
    EXPECT_EQ(proxy->getServiceFactory(100), &early);
    // Both names are known to the proxy by RN at this point, so a null result shows that the
    // global list was left out, not that registration failed.
    EXPECT_EQ(ServiceFactory::findGlobal("Svc.Early"), nullptr);
    EXPECT_EQ(ServiceFactory::findGlobal("Svc.Late"), nullptr);
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect");
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

// "hh:mm:ss.uuuuuu: "
bool starts_with_time_of_day(const std::string &text) {
  // A 9 stands for any digit and other characters must match as they are. Only the form is
  // checked, not the range of hours or minutes. The shape is 17 characters long, which the caller
  // relies on when it cuts the time off.
  const std::string shape = "99:99:99.999999: ";
  // Checked first so that text[i] stays in range in the loop; longer text is fine, as only its
  // beginning is compared.
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    bool fits = shape[i] == '9' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

// Set on the router connection itself, the log forwards that connection's
// records too, each once: the forwarding send is not logged and forwarded
// again.
TEST(ServiceRouterProxy, AForwardingLogOnTheRouterConnectionForwardsEachRecordOnce) {
  ChildResult result = run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    NullFactory factory(0);
    ServiceRouter_Proxy *proxy = start_registered(&router, &factory, &deadline);
    // The name set here comes back as the start of the record's source, "plugin(<pid>): ".
    gen_setprogname("plugin");
    // Lives on the stack, so it must be taken off the proxy before the lambda ends.
    ForwardingSTPLog log(proxy);
    // The qualified call picks the base class's setLog, which sets the log of the router
    // connection itself. The proxy's own setLog is the one that hands a log to the service
    // connections.
    proxy->STPSpecClass::setLog(&log);
    // Causes one send on the router connection, and so one record to forward.
    EXPECT_TRUE(proxy->setPersistent(1, &deadline, nullptr));
    // Both the message and the forwarded record of it arrive, in an order the test does not fix.
    // After sorting, "recv LogMessageEvent" comes before "recv PersistentService", because L sorts
    // before P.
    std::vector<std::string> lines = {router.nextLine(), router.nextLine()};
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[1], "recv PersistentService persistent=1");
    const std::string heard = "recv LogMessageEvent message=";
    // rfind with position 0 can match only at the very start, so this is a test for the prefix;
    // the message is what follows it.
    ASSERT_EQ(lines[0].rfind(heard, 0), 0u) << lines[0];
    std::string message = lines[0].substr(heard.size());
    EXPECT_TRUE(starts_with_time_of_day(message)) << message;
    // The pid is asked for inside the child, as the record is written there and not in the test's
    // parent process.
    std::string source = "plugin(" + std::to_string(gen_getpid()) + "): " +
                         proxy->getGroupName() + "(2,1): SEND: PersistentService: ";
    // 17 is the length of "hh:mm:ss.uuuuuu: ", so the comparison begins right after the time.
    EXPECT_EQ(message.substr(17, source.size()), source);
    EXPECT_EQ(message.substr(message.size() - 2), "\\n") << "one record";
    // Taken off before shutdown, so that the disconnect request is not logged and forwarded as
    // well, and before the log object goes out of scope.
    proxy->STPSpecClass::setLog(nullptr);
    ServiceRouter_Proxy::shutdown(0);
    // Had the forwarding send been logged in turn, another LogMessageEvent line would stand here
    // in front of the request.
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect") << "nothing more was forwarded";
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

// Only a proxy that goes without saying goodbye is reported, and only when
// asked.
TEST(ServiceRouterProxy, AProxyGoneWithoutShutdownIsReportedWhenAsked) {
  // err is the child's whole error output, so an empty string demands silence.
  struct Case {
    const char *name;
    bool report;
    bool shutDown;
    const char *err;
  };
  // The first two rows differ only in the report flag, the first and third only in how the proxy
  // goes; together they show that both conditions are needed for the message.
  const Case cases[] = {
      {"released without shutdown", true, false, "plugin: Abnormal servicerouter proxy shutdown.\n"},
      {"not asked to report", false, false, ""},
      {"shut down", true, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult result = run_in_child([&] {
      alarm(60);
      gen_setprogname("plugin");
      RouterSession session;
      ServiceRouter_Proxy::setReportAbnormalShutdown(c.report);
      if (c.shutDown) {
        ServiceRouter_Proxy::shutdown(0);
      } else {
        // Dropping the session's reference destroys the proxy without the shutdown call. The
        // global pointer must be cleared on this path too, as checked below.
        session.proxy->release();
      }
      EXPECT_EQ(ServiceRouter_Proxy::global(), nullptr);
    });
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.err, c.err);
  }
}

// The message names the port and why the connect failed.
TEST(ServiceRouterProxy, AnUnreachableRouterFailsStartUpWithItsMessage) {
  i32 closed = 0;
  // With port 0 the system picks a free port and writes it to closed. Closing the listener at once
  // leaves a port number on which nobody is expected to listen, so the connect is refused.
  close(STPTransport::getListenSocket(&closed, nullptr, true));
  std::string port = std::to_string(closed);
  ChildResult result = run_in_child([port] {
    // The captured string is const inside the lambda, while argv needs writable characters; hence
    // the copy.
    std::string text = port;
    char program[] = "plugin", option[] = "-connect_servicerouter";
    char *argv[] = {program, option, &text[0], nullptr};
    int argc = 3;
    EXPECT_FALSE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, nullptr, 0, 1));
    // A connect that never succeeded does not count as an end, so the proxy still reports alive.
    // In the next case, where the connection stood and was then lost, it does not.
    EXPECT_TRUE(ServiceRouter_Proxy::global()->isAlive()) << "never connected";
  });
  EXPECT_TRUE(result.exited);
  // Searched for rather than compared whole, because the output also holds the line with the port
  // and the reason.
  EXPECT_NE(result.err.find("Unable to connect to ServiceRouter who launched us.\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("port " + port + ": [ConnectToServer]: connection refused\n"), std::string::npos)
      << result.err;
}

TEST(ServiceRouterProxy, ARouterThatClosesDuringStartUpFailsItInsteadOfHangingIt) {
  ChildResult result = run_in_child([] {
    alarm(60);
    StandInRouter router("close-after-negotiate");
    std::string port = router.port();
    char program[] = "plugin", option[] = "-connect_servicerouter";
    char *argv[] = {program, option, &port[0], nullptr};
    int argc = 3;
    EXPECT_FALSE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, nullptr, 0, 1));
    // The id is -1 until the router has sent one.
    EXPECT_EQ(ServiceRouter_Proxy::global()->getPluginId(), -1);
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isAlive());
    EXPECT_TRUE(router.endedCleanly());
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_NE(result.err.find("warning: The ServiceRouter closed the connection before it sent our plugin id"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Unable to initialize service router.\n"), std::string::npos) << result.err;
}

// A port the router did not give, or gave as no decimal port, is named
// before any connect is tried.
TEST(ServiceRouterProxy, ARouterPortThatIsMissingOrNoDecimalPortIsNamed) {
  // Both kinds of bad port end in this same text: the hint on the first line, then a second error
  // line for the failed start-up as a whole.
  const std::string what = "; give the port the router listens on, as -connect_servicerouter <port>.\n"
                           "error: Unable to connect to ServiceRouter who launched us.\n";
  // Builds the full expected output for a port that was given but not accepted, with the text
  // quoted just as it was typed. For "70000" it begins: error: The router port "70000" is not a
  // decimal number.
  auto refused = [&](const std::string &text) {
    return "error: The router port \"" + text + "\" is not a decimal number from 1 to 65535" + what;
  };
  struct Case {
    std::vector<const char *> options;
    std::string err;
  };
  // Hex is refused although C would read 0x10 as 16, and 70000 is decimal but above 65535. An
  // empty value counts as a port that was given, so it is quoted as ""; a host alone leaves the
  // port missing and gets the other message.
  const Case cases[] = {
      {{"-connect_servicerouter", "abc"}, refused("abc")},
      {{"-connect_servicerouter", "0x10"}, refused("0x10")},
      {{"-sr_connect_servicerouter_port", "70000"}, refused("70000")},
      {{"-connect_servicerouter", ""}, refused("")},
      {{"-sr_connect_servicerouter_host", "localhost"}, "error: No router port was given" + what},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options[0] + std::string(" ") + c.options[1]);
    ChildResult result = run_in_child([&] {
      std::vector<char *> argv = {(char *)"plugin"};
      for (const char *word : c.options) argv.push_back((char *)word);
      argv.push_back(nullptr);
      // The closing null pointer is in the vector but not in argc: program, option, value and null
      // make a size of 4 and an argc of 3.
      int argc = (int)argv.size() - 1;
      EXPECT_FALSE(ServiceRouter_Proxy::startup(0, &argc, argv.data(), nullptr, 0, nullptr, 0, 1));
    });
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    // Compared whole, so a message from an attempted connect would fail the case as well.
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(ServiceRouterProxy, OnlyAConnectOptionWithAValueAfterTheProgramMeansLaunchedByTheRouter) {
  struct Case {
    std::vector<const char *> argv;
    bool launched;
  };
  // The option counts only with a value behind it and not in the program's own place, which is why
  // the row that starts with the option is false although a value follows. The last row has the
  // right word but for its capital C, so case matters.
  const Case cases[] = {
      {{"plugin"}, false},
      {{"plugin", "-connect_servicerouter"}, false},
      {{"plugin", "-connect_servicerouter", "4000"}, true},
      {{"plugin", "-sr_connect_servicerouter_host", "h"}, true},
      {{"plugin", "-sr_connect_servicerouter_port", "4000"}, true},
      {{"-connect_servicerouter", "4000"}, false},
      {{"plugin", "-x", "-Connect_servicerouter", "4000"}, false},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv;
    for (const char *word : c.argv) argv.push_back((char *)word);
    // No null pointer closes this argv, so the function has to keep within argc, also when it
    // looks for the value behind the last word.
    EXPECT_EQ(ServiceRouter_Proxy::launchedByServiceRouter((int)argv.size(), argv.data()), c.launched)
        << c.argv.size() << " words, second " << (c.argv.size() > 1 ? c.argv[1] : "");
  }
}

// The service of the incoming-connection cases: no fields, no messages.
const STPSpec bare_spec = {"Bare", "server", "1", 0, 0, nullptr, 0, nullptr, 0, nullptr};

// Attaches itself to the transport in its constructor, so a service handed back by the factory is
// already bound to its pair of RNs.
class BareService : public STPSpecClass {
 public:
  BareService(STPTransport *transport, u32 localRN, u32 remoteRN) : STPSpecClass(bare_spec) {
    attach(transport, localRN, remoteRN, 0);
  }
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
};

// Keeps a reference to each service it made, to look at it after the proxy
// let go.
class BareFactory : public ServiceFactory {
 public:
  BareFactory() : ServiceFactory("TraceArchPlugin.PDtrace", -1, 0) {}
  // Gives back the references taken in createService. The factory must therefore outlive the last
  // use of a pointer from made.
  ~BareFactory() override {
    for (STPSpecClass *service : made) service->release();
  }
  // The reference from new goes to the caller with the returned pointer, and addRef takes a second
  // one for the test. Without it, a drop could destroy the service before the test looks at it.
  STPSpecClass *createService(STPTransport *transport, u32 serviceRN, u32 remoteRN) override {
    BareService *service = new BareService(transport, serviceRN, remoteRN);
    service->addRef();
    made.push_back(service);
    return service;
  }
  // Counts the calls, so a case can tell a service that was made from one whose connection was
  // announced, and can notice a repeated announcement.
  void serviceConnected(STPSpecClass *) override { connected++; }
  std::vector<STPSpecClass *> made;
  int connected = 0;
};

// Same start as start_registered but without checking the router's lines, which that helper
// covers. The service again ends up under RN 100, the number used in the connect commands.
ServiceRouter_Proxy *start_with_bare_service(StandInRouter *router, BareFactory *factory, RetryHandler *deadline) {
  std::string port = router->port();
  char program[] = "plugin", option[] = "-connect_servicerouter";
  char *argv[] = {program, option, &port[0], nullptr};
  int argc = 3;
  EXPECT_TRUE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, deadline, 0, 1));
  ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
  EXPECT_TRUE(proxy->registerServiceFactory(factory, deadline));
  EXPECT_TRUE(run_loop_until([&] { return proxy->getServiceFactory(100) == factory; }));
  // Skipped so that the next line a case reads is the first one its own commands cause.
  for (int i = 0; i < 4; i++) router->nextLine();  // negotiated, persistent, register, reserved
  return proxy;
}

// A connection to be dropped, and the state it should have reached before that, depending on
// whether the requester answers the negotiation.
struct DropCase {
  const char *name;
  const char *peerAnswers;   // "answer" or "hold"
  i32 acceptedWhileUp;       // accepted count before the drop
  u32 connectionsWhileUp;
};

// A held negotiation already counts as a service connection but not yet as an accepted one: 1
// connection with 0 accepted, against 1 and 1 after an answer.
const DropCase drop_cases[] = {
    {"negotiated, then dropped", "answer", 1, 1},
    {"dropped while negotiating", "hold", 0, 1},
};

TEST(ServiceRouterProxyIncoming, AnAcceptedConnectionReachesItsFactoryAndADropEndsIt) {
  for (const DropCase &c : drop_cases) {
    SCOPED_TRACE(c.name);
    ChildResult result = run_in_child([&] {
      alarm(60);
      StandInRouter router;
      IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
      BareFactory factory;
      ServiceRouter_Proxy *proxy = start_with_bare_service(&router, &factory, &deadline);
      // The numbers are the requesting plugin, the service's RN and the requester's RN: plugin 9
      // asks for the service at 100 from its own 200. Plugin 9 is not this process (7), so the
      // negotiation goes over the wire.
      router.command(std::string("connect 9 100 200 ") + c.peerAnswers);
      EXPECT_EQ(router.nextLine(), "recv ConnectionAcceptedEvent serviceRN=100 remoteRN=200 accept=1");
      EXPECT_EQ(router.nextLine(), "service negotiate from=100 to=200 peer=server");
      // The negotiation line above came from the service, so the service exists by now; the check
      // keeps made[0] from reading an empty vector if it does not.
      ASSERT_EQ(factory.made.size(), 1u);
      STPSpecClass *service = factory.made[0];
      // Only an answer can complete the connection; with "hold" this wait would run out.
      if (std::string(c.peerAnswers) == "answer") {
        EXPECT_TRUE(run_loop_until([&] { return proxy->hasAcceptedConnection(); }));
        EXPECT_EQ(factory.connected, 1);
      }
      EXPECT_EQ(proxy->numAcceptedConnections(), c.acceptedWhileUp);
      EXPECT_EQ(proxy->numServiceConnections(), c.connectionsWhileUp);
      router.command("drop 100 200");
      // hasAcceptedConnection stays true after the connection has gone, unlike
      // numAcceptedConnections, which falls back to 0. It also turns true for the connection
      // dropped while negotiating, so the wait can end the same way in both rows.
      EXPECT_TRUE(run_loop_until([&] { return proxy->numServiceConnections() == 0 && proxy->hasAcceptedConnection(); }));
      EXPECT_TRUE(service->isDown());
      EXPECT_EQ(proxy->numAcceptedConnections(), 0);
      // Holds for the held connection too: its announcement comes by the time of the drop, though
      // the negotiation was never answered.
      EXPECT_EQ(factory.connected, 1) << "the factory hears once of each connection";
      // The proxy has let go of its reference; the one left was taken in createService and is
      // released by the factory's destructor.
      EXPECT_EQ(service->getNumRefs(), 1) << "only the test's reference is left";
      ServiceRouter_Proxy::shutdown(0);
      EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect");
    });
    EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
    EXPECT_EQ(result.err, "");
  }
}

// The proxy's log goes to its service connections, standing and later
// ones; the log it replaces stays alive, as a connection may still hold it.
TEST(ServiceRouterProxyIncoming, ALogSetOnTheProxyReachesEveryServiceConnection) {
  ChildResult result = run_in_child([&] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    BareFactory factory;
    ServiceRouter_Proxy *proxy = start_with_bare_service(&router, &factory, &deadline);
    STPLog *first = new STPLog();
    proxy->setLog(first);
    // Held in negotiation on purpose: the log must reach the service without waiting for the
    // connection to be established.
    router.command("connect 9 100 200 hold");
    EXPECT_TRUE(run_loop_until([&] { return factory.made.size() == 1; }));
    ASSERT_EQ(factory.made.size(), 1u);
    EXPECT_EQ(factory.made[0]->sendLog(), first) << "a connection made after";
    // A second object, so that comparing pointers can tell the new log from the one the service
    // already had.
    STPLog *second = new STPLog();
    proxy->setLog(second);
    EXPECT_EQ(factory.made[0]->sendLog(), second) << "a connection standing";
    EXPECT_EQ(proxy->getLog(), second);
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

// The requester is this process (plugin 7): nothing is negotiated over the
// wire, and the connection stands before the handler returns.
TEST(ServiceRouterProxyIncoming, ARequestFromThisProcessStandsBeforeTheHandlerReturns) {
  ChildResult result = run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    BareFactory factory;
    ServiceRouter_Proxy *proxy = start_with_bare_service(&router, &factory, &deadline);
    // 7 is this process's own plugin id. The "hold" would stop a negotiation over the wire, so a
    // connection that stands anyway did not need one.
    router.command("connect 7 100 200 hold");
    EXPECT_EQ(router.nextLine(), "recv ConnectionAcceptedEvent serviceRN=100 remoteRN=200 accept=1");
    ASSERT_EQ(factory.made.size(), 1u);
    // Checked without running the loop until it holds, as in the other cases: once the acceptance
    // has been reported, the connection must already stand.
    EXPECT_TRUE(factory.made[0]->isNegotiated());
    EXPECT_EQ(factory.connected, 1);
    EXPECT_EQ(proxy->numAcceptedConnections(), 1);
    EXPECT_EQ(proxy->numServiceConnections(), 1u);
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect") << "no NEGOTIATE went out";
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

TEST(ServiceRouterProxyIncoming, ShutdownNowTakesTheServiceConnectionsDownWithTheProxy) {
  ChildResult result = run_in_child([] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    BareFactory factory;
    ServiceRouter_Proxy *proxy = start_with_bare_service(&router, &factory, &deadline);
    router.command("connect 9 100 200 answer");
    // A second requester RN, 201, gives a second connection on the same service RN. It stays in
    // negotiation while the first is established, so the shutdown meets one of each.
    router.command("connect 9 100 201 hold");
    // Two connections give two lines each, the acceptance and the negotiation. Their order does
    // not matter here, only that they came.
    for (int i = 0; i < 4; i++) EXPECT_NE(router.nextLine(), "");
    // The answer to the first negotiation must have been handled before the shutdown is sent, or
    // both connections would still be negotiating.
    EXPECT_TRUE(run_loop_until([&] { return proxy->hasAcceptedConnection(); }));
    ASSERT_EQ(factory.made.size(), 2u);
    router.command("shutdown now");
    EXPECT_TRUE(run_loop_until([&] { return !proxy->isAlive(); }));
    EXPECT_TRUE(factory.made[0]->isDown()) << "established";
    EXPECT_TRUE(factory.made[1]->isDown()) << "still negotiating";
    ServiceRouter_Proxy::shutdown(0);
    // No disconnect request comes first, because the proxy was already down when shutdown was
    // called.
    EXPECT_EQ(router.nextLine(), "closed by plugin");
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

TEST(ServiceRouterProxyIncoming, ARequestThatCannotBeServedIsRefusedAndLeavesNothingBehind) {
  // In each row another part of the request is at fault: the requester, the service RN, or the
  // direct port. The remote RNs differ so that a failure can be told apart.
  const char *const requests[] = {
      "connect 0xFFFFFFFF 100 300 answer",  // no requester
      "connect 9 555 301 answer",           // no factory holds the RN
      "connect 9 100 302 answer direct",    // nobody listens at the requester's direct port
  };
  // The requests run one after another on a single proxy, so anything left behind by one would
  // show in the counts after the next.
  ChildResult result = run_in_child([&] {
    alarm(60);
    StandInRouter router;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    BareFactory factory;
    ServiceRouter_Proxy *proxy = start_with_bare_service(&router, &factory, &deadline);
    for (const char *request : requests) {
      SCOPED_TRACE(request);
      router.command(request);
      std::string line = router.nextLine();
      // A refusal is answered too: the router gets its event with accept=0 rather than silence.
      EXPECT_NE(line.find("accept=0"), std::string::npos) << line;
      EXPECT_EQ(proxy->numServiceConnections(), 0u);
    }
    EXPECT_TRUE(factory.made.empty());
    // Since this stays true once a connection has been accepted, checking it at the end covers the
    // whole run.
    EXPECT_FALSE(proxy->hasAcceptedConnection());
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect");
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

// The requesting plugin's end of a direct connection: a loopback listener
// of the test.
class DirectPeer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Once
  // listen has succeeded the system completes connects by itself, so the plugin can connect before
  // acceptPlugin is called, even though both ends run in this one process.
  DirectPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_, (sockaddr *)&address, sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    EXPECT_EQ(getsockname(listener_, (sockaddr *)&address, &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~DirectPeer() {
    // Stays -1 when no plugin was accepted, and then there is nothing to close.
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }
  int port() const { return port_; }
  // The plugin connected while its handler ran.
  bool acceptPlugin() {
    // accept alone would block for good if the plugin never connected; poll limits the wait to
    // STEP_MS.
    pollfd waiting = {listener_, POLLIN, 0};
    if (poll(&waiting, 1, STEP_MS) != 1) return false;
    peer_ = accept(listener_, nullptr, nullptr);
    return peer_ >= 0;
  }
  // The type word of the next frame's header; 0 when none came.
  unsigned nextFrameType() {
    unsigned char header[44];
    size_t got = 0;
    // The sender runs in this process, so the loop must go on while the test waits; a blocking
    // recv would stop both. Parts of a header add up in got, a result of 0 means the other end
    // closed, and -1 with nothing there yet just leads to another try.
    bool arrived = run_loop_until([&] {
      ssize_t n = recv(peer_, header + got, sizeof header - got, MSG_DONTWAIT);
      if (n > 0) got += (size_t)n;
      return got == sizeof header || n == 0;
    });
    // Covers both a wait that ran out and a close in the middle of the header, so no half-filled
    // header is decoded.
    if (!arrived || got < sizeof header) return 0;
    return header[24] | header[25] << 8 | header[26] << 16 | (unsigned)header[27] << 24;
  }
  // The plugin closed its end.
  bool closedByPlugin() {
    // recv gives 0 only after the data still in the socket has been read, so bytes such as the
    // rest of the NEGOTIATE frame are taken off one at a time first. An error gives -1 and does
    // not count as a close.
    return run_loop_until([&] {
      char byte;
      return recv(peer_, &byte, 1, MSG_DONTWAIT) == 0;
    });
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

// Makes no service for the remote RN 202.
class PickyFactory : public BareFactory {
 public:
  // Stands for a factory that is found by its RN but declines the request. Other remote RNs get a
  // BareService, kept in made as usual.
  STPSpecClass *createService(STPTransport *transport, u32 serviceRN, u32 remoteRN) override {
    return remoteRN == 202 ? nullptr : BareFactory::createService(transport, serviceRN, remoteRN);
  }
};

struct DirectCase {
  const char *name;
  const char *request;  // the direct port follows
  int accepted;
};

// The refusals come at different points: for 555 no factory is found, while for remote RN 202 the
// factory at 100 is asked and returns null. Both must close the socket that was already connected.
const DirectCase direct_cases[] = {
    {"accepted", "connect 9 100 200 answer direct", 1},
    {"no factory for the RN", "connect 9 555 201 answer direct", 0},
    {"the factory makes nothing", "connect 9 100 202 answer direct", 0},
};

// An accepted connection runs over the plugin's socket until the router
// drops it; a refused one closes the socket at once.
TEST(ServiceRouterProxyIncoming, ADirectConnectionLivesOnTheRequestersSocketAndARefusalClosesIt) {
  for (const DirectCase &c : direct_cases) {
    SCOPED_TRACE(c.name);
    ChildResult result = run_in_child([&] {
      alarm(60);
      StandInRouter router;
      IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
      PickyFactory factory;
      ServiceRouter_Proxy *proxy = start_with_bare_service(&router, &factory, &deadline);
      // Listens before the request goes out, since the port has to be part of the command and the
      // plugin connects while it handles it.
      DirectPeer peer;
      router.command(std::string(c.request) + " " + std::to_string(peer.port()));
      std::string line = router.nextLine();
      EXPECT_NE(line.find("accept=" + std::to_string(c.accepted)), std::string::npos) << line;
      // Holds for the refused rows too: the plugin connects first, and only its close afterwards
      // shows the refusal on this socket.
      ASSERT_TRUE(peer.acceptPlugin());
      if (c.accepted) {
        EXPECT_EQ(peer.nextFrameType(), 12u) << "the service's NEGOTIATE came over the direct socket";
        EXPECT_EQ(proxy->numServiceConnections(), 1u);
        // Ends the accepted connection, so that the check below for a closed socket serves both
        // outcomes. A refused row needs no drop.
        router.command("drop 100 200");
      }
      EXPECT_TRUE(peer.closedByPlugin());
      EXPECT_EQ(proxy->numServiceConnections(), 0u);
      ServiceRouter_Proxy::shutdown(0);
    });
    EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace

// The plugin program: joins the service router that started it, offers the
// service "TraceArchPlugin.PDtrace" and serves trace servers until the last
// of them has gone or the router goes away.
#include "genout.h"
#include "router_proxy_service.h"
#include "servicerouter_proxy.h"
#include "trace_plugin_decoders.h"
#include "trace_plugin_entry.h"
#include "trace_plugin_factory.h"
#include "ut_idle.h"
#include "whiteboard.h"
#include "xswitch_sync.h"

namespace {

// The start-up waits for the state manager: 60 s in steps of 500 ms.
const int STARTUP_TIMEOUT_CODE = 1060000;
const unsigned STARTUP_STEP_MS = 500;
const i32 LOOP_WAIT_MS = 1000;

// The feature switches reach the router through router_proxy_service.
void join_state_manager(RetryHandler *retry) {
  router_proxy_service_install();
  WhiteBoard::connect(retry);
  xswitch_connect_whiteboard(retry, 0, 0);
}

bool served_everyone(ServiceRouter_Proxy *proxy) {
  WhiteBoard *board = WhiteBoard::instance();
  return trace_plugin_main_loop_done(proxy->hasAcceptedConnection(), (int)proxy->numServiceConnections(),
                                     board->isConnected());
}

// A request to end the program stops the serving from inside any wait, as
// the router's order to shut down does; main then ends as after that order.
class EndRequestIdler : public Idler {
 public:
  void onIdle(IdleNotifier *) override {
    ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
    if (trace_plugin_end_request() != 0 && proxy != nullptr) proxy->stopServing();
  }
  bool runsInNestedWait() override { return true; }
};

EndRequestIdler end_request_idler;

// Only this top-level turn fires the decode alarms.
void run_until_done(ServiceRouter_Proxy *proxy) {
  IdleNotifier *notifier = IdleNotifier::instance();
  while (proxy->isAlive()) {
    notifier->notifyIdlers(false);
    notifier->runTimers(false);
    notifier->wait(LOOP_WAIT_MS, true, false);
    if (served_everyone(proxy)) break;
  }
}

}  // namespace

int main(int argc, char **argv) {
  trace_plugin_begin(argv[0]);
  // A connect option without its value is a failed start by a router, not
  // a start by hand: the start-up below says what is missing.
  if (!ServiceRouter_Proxy::launchedByServiceRouter(argc, argv) &&
      !ServiceRouter_Proxy::connectOptionLacksValue(argc, argv))
    return trace_plugin_refuse_standalone();
  IdleNotifier::instance()->addIdler(&end_request_idler);
  bool started = ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, nullptr, 0, 1);
  // A connect option can be swallowed as the value of a router option
  // before it; the process would then wait for a router that never comes.
  if (started && !ServiceRouter_Proxy::global()->isConnected())
    gen_error("No connection to the service router was made: its connect option is missing or taken as the value "
              "of another option.\n");
  if (!started || !ServiceRouter_Proxy::global()->isConnected()) {
    // A shutdown the router ordered meanwhile is a normal end. Returning,
    // rather than a fatal exit, lets the exit clean-up free what the attempt
    // built.
    bool ordered = ServiceRouter_Proxy::global()->shutdownNowReceived();
    ServiceRouter_Proxy::shutdown(0);
    return trace_plugin_exit_code(ordered ? 0 : 1);
  }
  IdleNotifierRetryHandler retry(STARTUP_TIMEOUT_CODE, STARTUP_STEP_MS, IdleNotifier::instance());
  join_state_manager(&retry);
  trace_plugin_setup_crash_report();
  trace_plugin_install_decoders();
  TracePlugin_ServiceFactory *factory = new TracePlugin_ServiceFactory();
  ServiceRouter_Proxy::global()->registerServiceFactory(factory, nullptr);
  run_until_done(ServiceRouter_Proxy::global());
  // The router connection closed for a bound is no normal end: every trace
  // server lost its decoder, and the router must not take it for one.
  bool bound = ServiceRouter_Proxy::global()->sayRouterBound();
  ServiceRouter_Proxy::shutdown(0);
  router_proxy_service_uninstall();
  return trace_plugin_exit_code(bound ? 1 : 0);
}

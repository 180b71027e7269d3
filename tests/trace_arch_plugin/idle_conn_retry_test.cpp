// The waits of a trace-server connection: the handler each connection the
// factory makes gets, its limit of five minutes and its step of a second,
// on a clock the test moves.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "fake_tick_clock.h"
#include "stp_transport.h"
#include "trace_plugin_factory.h"
#include "trace_plugin_stp.h"

namespace {

TEST(IdleConnRetry, ATraceServerConnectionWaitsFiveMinutesInStepsOfASecond) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  STPTransport *transport = new STPTransport(32768);
  transport->bindFD(fds[0], nullptr);
  TracePlugin_ServiceFactory factory;
  STPSpecClass *service = factory.createService(transport, 100, 300);
  ASSERT_NE(service, nullptr);
  auto *handler = dynamic_cast<IdleConnRetryHandler *>(service->getRetryHandler());
  ASSERT_NE(handler, nullptr) << "a trace-server connection waits with another handler";
  EXPECT_EQ(handler->stepMs(), 1000u);
  FakeTickClock clock(7000);
  handler->start();
  clock.now += 300000 - 1;
  EXPECT_TRUE(handler->shouldRetry());
  clock.now += 1;
  EXPECT_FALSE(handler->shouldRetry());
  handler->finish();
  service->release();
  transport->release();
  close(fds[1]);
}

}  // namespace

// Router events that change how the process logs: StartLogging and
// RequestLogDump, sent by the stand-in router (tests/peers/router_peer.cpp)
// from a separate process. Each case runs in a child process of its own.
#include "servicerouter_proxy.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_process.h"
#include "genout.h"
#include "rne_log.h"
#include "stand_in_router.h"
#include "stp_transport.h"
#include "temp_dir.h"

namespace {

// The stand-in's lines until one holds text, or "" when none did within a
// step's time.
std::string line_with(StandInRouter *router, const std::string &text, std::vector<std::string> *passed) {
  for (std::string line = router->nextLine(); !line.empty(); line = router->nextLine()) {
    if (line.find(text) != std::string::npos) return line;
    passed->push_back(line);
  }
  return "";
}

bool any_contains(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Connections made after StartLogging log to the router; the router
// connection never does, and a connection keeps the log it was given even
// after a later StartLogging replaced it.
TEST(ServiceRouterProxyEvents, StartLoggingForwardsTheRecordsOfLaterConnectionsOnly) {
  ChildResult result = run_in_child([] {
    alarm(60);
    gen_setprogname("plugin");
    RouterSession session;
    StandInRouter &router = session.router;
    RetryHandler &deadline = session.deadline;
    ServiceRouter_Proxy *proxy = session.proxy;
    EmptyClient *before = new EmptyClient();
    ASSERT_TRUE(proxy->requestServiceConnection("Plain", before, nullptr, nullptr, &deadline, nullptr, 0, 0, 0, 0,
                                                nullptr));
    router.command("startlogging");
    ASSERT_TRUE(run_loop_until([&] { return proxy->getLog() != nullptr; }));
    EmptyClient *after = new EmptyClient();
    ASSERT_TRUE(proxy->requestServiceConnection("Plain", after, nullptr, nullptr, &deadline, nullptr, 0, 0, 0, 0,
                                                nullptr));
    std::vector<std::string> passed;
    const std::string source = "plugin(" + std::to_string(gen_getpid()) + "): Client(501,601): ";
    std::string line = line_with(&router, "recv LogMessageEvent", &passed);
    EXPECT_NE(line.find(source), std::string::npos) << line;
    EXPECT_NE(proxy->sendLog(), proxy->getLog()) << "the router connection does not log to the router";
    EXPECT_FALSE(any_contains(passed, "(500,600)")) << "the connection made before logs nothing";

    STPLog *first = proxy->getLog();
    router.command("startlogging");
    ASSERT_TRUE(run_loop_until([&] { return proxy->getLog() != first; }));
    STPError error;
    after->sendNegotiate(true, nullptr, &error);
    EXPECT_EQ(error.code, STP_ERR_NONE);
    line = line_with(&router, "recv LogMessageEvent", &passed);
    EXPECT_NE(line.find(source), std::string::npos) << "the replaced log still serves its connection: " << line;
    before->release();
    after->release();
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

// The whole text of the one file in dir; "" when there is none.
std::string only_file_text(const std::string &dir) {
  DIR *listing = opendir(dir.c_str());
  if (listing == nullptr) return "";
  std::string text;
  for (dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(dir + "/" + entry->d_name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
  }
  closedir(listing);
  return text;
}

// The history is written before the buffer size changes, so the dump still
// holds what the old buffer had.
TEST(ServiceRouterProxyEvents, ALogDumpWritesTheHistoryBeforeTheNewBufferSizeEmptiesIt) {
  ChildResult result = run_in_child([] {
    alarm(60);
    RouterSession session;
    StandInRouter &router = session.router;
    TempDir kept, resized, afterwards;
    rne_log_string("test", "marker-before-the-dump");
    router.command("logdump " + kept.path() + " -");
    ASSERT_TRUE(run_loop_until([&] { return !only_file_text(kept.path()).empty(); }));
    EXPECT_NE(only_file_text(kept.path()).find("marker-before-the-dump"), std::string::npos);
    router.command("logdump " + resized.path() + " 40000");
    ASSERT_TRUE(run_loop_until([&] { return !only_file_text(resized.path()).empty(); }));
    EXPECT_NE(only_file_text(resized.path()).find("marker-before-the-dump"), std::string::npos);
    rne_dump_thread(afterwards.path().c_str());
    EXPECT_EQ(only_file_text(afterwards.path()).find("marker-before-the-dump"), std::string::npos)
        << "the new buffer starts empty";
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

// The size is the router's u64, the event log's a u32: a size above 4 GiB
// is refused with a warning, not cut to its low half (here 64 KiB), and the
// buffer keeps its records.
TEST(ServiceRouterProxyEvents, ALogDumpAskingForMoreThanFourGiBKeepsTheBuffer) {
  ChildResult result = run_in_child([] {
    alarm(60);
    RouterSession session;
    StandInRouter &router = session.router;
    TempDir dumped, afterwards;
    rne_log_string("test", "marker-before-the-dump");
    router.command("logdump " + dumped.path() + " 0x100010000");
    ASSERT_TRUE(run_loop_until([&] { return !only_file_text(dumped.path()).empty(); }));
    rne_dump_thread(afterwards.path().c_str());
    EXPECT_NE(only_file_text(afterwards.path()).find("marker-before-the-dump"), std::string::npos)
        << "the buffer was replaced";
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_NE(result.err.find("RequestLogDump: an event-log buffer of 4295032832 bytes is above 4 GiB; the buffer keeps "
                            "its size"),
            std::string::npos)
      << result.err;
}

}  // namespace

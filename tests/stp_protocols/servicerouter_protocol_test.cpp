// The ServiceRouter protocol against bytes built by hand: the frames of
// sends (string arrays, file names, 64-bit fields, header flags), received
// events with counts that disagree with their elements, the calls that wait
// for the router's reply, and the log texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gen_cwd.h"
#include "hand_built_message.h"
#include "output_capture.h"
#include "servicerouter_protocol.h"
#include "stp_transport.h"

namespace {

// Field ids: positions in the sorted field-name table of the protocol.
enum : u32 {
  // The ids are positions, so a name added to the protocol's table shifts each id behind it and
  // these values must move too. Ids 22 and 23, the element count and element of an array, are
  // written as plain numbers in the tests.
  F_exec = 0, F_pid = 3, F_pluginID = 4, F_args = 6, F_cookie = 10, F_count = 11, F_data = 12, F_envs = 20,
  F_history_buf_size = 25, F_history_dir = 26, F_name_list = 35, F_name_value_pairs = 36, F_num_persistent = 38,
  F_num_total = 39, F_plugin_id = 42, F_plugin_info = 43, F_reason = 48, F_remoteRN = 49, F_requesting_id = 50,
  F_rn_list = 53, F_serviceRN = 55, F_shutdown_message = 58, F_trace = 61, F_trace_filename = 62,
  F_working_dir = 67
};

// Records what the handlers receive, as text.
class ProbeRouterClient : public ServiceRouter_plugin_Impl {
 public:
  // The remote number is the local one plus 1, so the default client is 1 talking to 2, which fits
  // the header that received() writes. Passing false for negotiated leaves the client in the state
  // where calls are refused.
  ProbeRouterClient(STPTransport *transport, bool negotiated, u32 localRN = 1) {
    attach(transport, localRN, localRN + 1, 0);
    if (negotiated) negotiateIdentity();
  }
  void RequestLogDump(const char *, u8, const char *, const char *, u64) override {}
  void LocationEvent(const char *, u32) override {}
  void PluginId(u32 plugin_id) override { seen.push_back(std::to_string(plugin_id)); }
  void ConnectionRequestedEvent(u32 requesting_plugin_id, u32, u32 serviceRN, u32 remoteRN, StringArray pairs, u8,
                                u32, const char *) override {
    // The three numbers form one entry and each pair adds another, so the length of seen shows how
    // many pairs the handler was given.
    seen.push_back(std::to_string(requesting_plugin_id) + " " + std::to_string(serviceRN) + " " +
                   std::to_string(remoteRN));
    for (u32 i = 0; i < pairs.count; i++) seen.push_back(pairs.data[i]);
  }
  void ConnectionDroppedEvent(u32, u32) override {}
  void ConnectionReplyEvent(const char *, u32, u8, u8, u8, u32, u32, u32, const char *, u32, const char *) override {}
  void PluginIdForServiceReplyEvent(u32, const char *, u32, u8) override {}
  void RNBlockReservedEvent(RNList rn_list) override {
    for (u32 i = 0; i < rn_list.count; i++) seen.push_back(std::to_string(rn_list.data[i]));
  }
  void PluginConnectedEvent(u32, u32, const char *) override {}
  void ForwardedRequestValueOfNameOnPlugin(u32, u32, const char *) override {}
  void ValueOfNameOnPluginEvent(u32, const char *, const char *) override {}
  void StartPlugin(StringArray args, u32 cookie, const char *working_dir, StringArray envs) override {
    // Null is recorded as "(null)", which keeps an absent directory apart from an empty one.
    seen.push_back(std::to_string(args.count) + " " + std::to_string(cookie) + " " +
                   (working_dir != nullptr ? working_dir : "(null)") + " " + std::to_string(envs.count));
  }
  void StartLogging() override { seen.push_back("StartLogging"); }
  void ShutdownNowEvent(const char *message) override { seen.push_back(message != nullptr ? message : "(null)"); }
  std::vector<std::string> seen;
};

class ServiceRouterProtocol : public ::testing::Test {
 protected:
  // The client was built on the transport, so it is released first. The peer's end is closed here
  // only when connect() opened it; the transport was given the other end.
  ~ServiceRouterProtocol() override {
    client->release();
    transport->release();
    if (peer >= 0) close(peer);
  }
  // Tests that only feed messages to handle() skip this and run without a socket. One end goes to
  // the transport, the other stays here to play the router.
  void connect() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    transport->bindFD(fds[0], nullptr);
    peer = fds[1];
  }
  // One whole frame from the peer's end: its header words and body.
  Bytes read_frame(u32 header[11]) {
    Bytes frame;
    u8 chunk[4096];
    // A stream socket may deliver a frame in pieces. The size test has to come first, because
    // body_size reads bytes 4 to 7; after that the loop waits for 44 bytes plus the body.
    while (frame.size() < 8 || frame.size() < 44 + body_size(frame)) {
      ssize_t n = recv(peer, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      frame.insert(frame.end(), chunk, chunk + n);
    }
    if (frame.size() < 44) return Bytes();
    memcpy(header, frame.data(), 44);
    // Anything received behind this frame is dropped, so a test must read one frame before it
    // causes the next.
    return Bytes(frame.begin() + 44, frame.begin() + 44 + header[1]);
  }
  static u32 body_size(const Bytes &frame) {
    u32 size;
    memcpy(&size, frame.data() + 4, 4);
    return size;
  }
  // Runs one hand-built message through the client's dispatch with no reply message. The message
  // is deleted right after, so a handler has to copy what it wants to keep, as ProbeRouterClient
  // does with its strings.
  void handle(u32 id, const Body &body) {
    STPMessage *message = received(id, body);
    client->handleBinaryMessage(message, nullptr, (i32)id);
    delete message;
  }
  // Members are built in this order: the capture is in place before the transport exists, and the
  // transport before the client that needs it.
  OutputCapture capture;
  STPTransport *transport = new STPTransport(32768);
  ProbeRouterClient *client = new ProbeRouterClient(transport, true);
  int peer = -1;
};

// One row of the send test: a call on the client and the id, flags and body its frame must carry.
// The functions are std::function because one body captures the working directory.
struct SendCase {
  const char *what;
  std::function<void(ProbeRouterClient *)> send;
  u32 id;
  u32 flags;
  std::function<Body()> body;
};

TEST_F(ServiceRouterProtocol, OneWaySendsWriteTheirFieldsInWireOrder) {
  std::string cwd = gen_getcwd();
  // Writable arrays, because StringArray holds plain char pointers; static, so the lambda below
  // can use them without a capture.
  static char first[] = "TraceArchPlugin.PDtrace", second[] = "Other";
  static char *names[] = {first, second};
  const SendCase cases[] = {
      {"two service names: named count, element count, one string each",
       [](ProbeRouterClient *c) { c->RegisterServiceList(StringArray{2, names}, 1, nullptr, nullptr); }, 8, 0x2,
       [] {
         Body list;
         list.u32f(F_count, 2).u32f(22, 2).str(23, "TraceArchPlugin.PDtrace").str(23, "Other");
         Body body;
         body.structure(F_name_list, list).end();
         return body;
       }},
      {"a named count without strings writes none",
       [](ProbeRouterClient *c) { c->RegisterServiceList(StringArray{3, nullptr}, 1, nullptr, nullptr); }, 8, 0x2,
       [] {
         // The caller's count of 3 must not reach the wire: with a null data pointer both counts
         // go out as 0.
         Body list;
         list.u32f(F_count, 0).u32f(22, 0);
         Body body;
         body.structure(F_name_list, list).end();
         return body;
       }},
      {"a relative working directory goes out absolute and normalised",
       [](ProbeRouterClient *c) { c->SetWorkingDir("sub/../dir", 1, nullptr, nullptr); }, 19, 0x2,
       [cwd] {
         Body body;
         // With a working directory of /x, "sub/../dir" has to go out as "/x/dir".
         body.str(F_working_dir, (cwd + "/dir").c_str()).end();
         return body;
       }},
      {"a log dump request with its 64-bit size and flags 0x22",
       [](ProbeRouterClient *c) {
         c->DumpPluginLog(7, "why", 1, "t.log", "/h", 0x100000002ull, 1, nullptr, nullptr);
       },
       3, 0x22,
       [] {
         Body body;
         // Fields follow the message's own order, not ascending ids: 42, 48, 61, 62, 26, 25. The
         // 64-bit size is written as the words 1 and 2, high half first.
         body.u32f(F_plugin_id, 7).str(F_reason, "why").u8f(F_trace, 1).str(F_trace_filename, "t.log");
         body.str(F_history_dir, "/h").u64f(F_history_buf_size, 0x100000002ull).end();
         return body;
       }},
      {"a message without fields",
       [](ProbeRouterClient *c) { c->RequestServiceRouterDisconnect(1, nullptr, nullptr); }, 15, 0x2,
       [] {
         Body body;
         // Even without fields a body has its closing zero word, so it is 4 bytes long.
         body.end();
         return body;
       }},
  };
  connect();
  for (const SendCase &c : cases) {
    SCOPED_TRACE(c.what);
    c.send(client);
    u32 header[11];
    // Header words 6, 7 and 8 are the message type, id and flags.
    Bytes got = read_frame(header);
    EXPECT_EQ(header[6], STP_MSG_BINARY);
    EXPECT_EQ(header[7], c.id);
    EXPECT_EQ(header[8], c.flags);
    EXPECT_EQ(got, c.body().bytes);
  }
}

TEST_F(ServiceRouterProtocol, ANamedCountLargerThanTheStringsSentReachesTheHandlerAsTheStringsDecoded) {
  Body pairs;
  // The named count says 1000, but the element count and the strings sent are 2. The handler must
  // see 2, or its loop would run past the decoded strings.
  pairs.u32f(F_count, 1000).u32f(22, 2).str(23, "a=1").str(23, "b=2");
  Body body;
  body.u32f(F_requesting_id, 4).u32f(F_serviceRN, 100).u32f(F_remoteRN, 5).structure(F_name_value_pairs, pairs);
  body.end();
  handle(2, body);
  std::vector<std::string> expected = {"4 100 5", "a=1", "b=2"};
  EXPECT_EQ(client->seen, expected);
}

TEST_F(ServiceRouterProtocol, ReservedNumbersArriveAsTheCountedArrayWhateverTheNamedCount) {
  Body list;
  list.u32f(F_count, 9);
  // Body has no helper for counted arrays, so this one is laid out by hand: length 12 is the count
  // word plus two 4-byte numbers. The named count 9 has no influence on what arrives.
  list.tag(F_data, 0x50);
  list.word(12);
  list.word(2);
  list.word(300);
  list.word(301);
  Body body;
  body.structure(F_rn_list, list).end();
  handle(8, body);
  std::vector<std::string> expected = {"300", "301"};
  EXPECT_EQ(client->seen, expected);
}

TEST_F(ServiceRouterProtocol, AbsentFieldsReachTheHandlerAsZerosNullsAndEmptyArrays) {
  Body args;
  // A count of 5 with no element behind it must reach the handler as an empty array, the first 0
  // in the expected text.
  args.u32f(F_count, 5);
  Body body;
  body.structure(F_args, args).end();
  handle(12, body);
  handle(10, Body().end());
  std::vector<std::string> expected = {"0 0 (null) 0", "(null)"};
  EXPECT_EQ(client->seen, expected);
}

TEST_F(ServiceRouterProtocol, ReceivedMessagesAreLoggedAndUnknownIdsOnlyLogged) {
  RecordingLog log;
  client->setReceiveLog(&log);
  handle(11, Body().end());
  Body shutdown;
  shutdown.str(F_shutdown_message, "bye").end();
  handle(10, shutdown);
  // No handler belongs to id 14, so it adds a log record but no entry in seen.
  handle(14, Body().end());
  // The log is a local that dies before the fixture's client, so the client must let go of it
  // first.
  client->setReceiveLog(nullptr);
  std::vector<std::string> expected = {
      "RECV: StartLogging: \n", "RECV: ShutdownNowEvent: shutdown_message:\"bye\"\n",
      "RECV: ServiceRouter_plugin_Impl: Received unknown message ID: 14\n"};
  EXPECT_EQ(log.records, expected);
  EXPECT_EQ(client->seen, (std::vector<std::string>{"StartLogging", "bye"}));
}

// The router's end of one call: reads the request and answers it with body.
void answer_one_request(int peer, const Body &body, u32 *request_id) {
  u8 header[44];
  size_t have = 0;
  // Reads just the 44 header bytes, piece by piece if need be; the request's body stays unread in
  // the socket. If the peer closes early, no answer is sent and the caller's request_id keeps its
  // start value.
  while (have < sizeof header) {
    ssize_t n = recv(peer, header + have, sizeof header - have, 0);
    if (n <= 0) return;
    have += (size_t)n;
  }
  u32 words[11];
  memcpy(words, header, sizeof words);
  *request_id = words[7];
  // Word 5 repeats the request's sequence, which names the request being answered, and words 9 and
  // 10 are copied from it.
  u32 reply[11] = {44, (u32)body.bytes.size(), 2, 1, 1, words[4], STP_MSG_REPLY, STP_ID_BY_NAME, 0, words[9],
                   words[10]};
  Bytes frame((u8 *)reply, (u8 *)reply + sizeof reply);
  frame.insert(frame.end(), body.bytes.begin(), body.bytes.end());
  // A failed send overwrites the id, so the test's check of the request id fails as well.
  if (send(peer, frame.data(), frame.size(), 0) != (ssize_t)frame.size()) *request_id = 0xFFFFFFFFu;
}

TEST_F(ServiceRouterProtocol, NumPersistentServicesWaitsForBothCounts) {
  connect();
  Body reply;
  reply.u32f(F_num_persistent, 2).u32f(F_num_total, 5).end();
  u32 request_id = 0;
  // The call below waits for its reply on this thread, so the router's part needs a thread of its
  // own. It gets a copy of the body but a pointer to request_id, which may be read only after the
  // join.
  std::thread router(answer_one_request, peer, reply, &request_id);
  // Starting at 9 shows that the call really wrote both outputs.
  u32 persistent = 9, total = 9;
  STPError error;
  client->NumPersistentServices(&persistent, &total, nullptr, &error);
  router.join();
  EXPECT_EQ(request_id, 6u);
  EXPECT_EQ(error.code, STP_ERR_NONE) << (error.message != nullptr ? error.message : "");
  EXPECT_EQ(persistent, 2u);
  EXPECT_EQ(total, 5u);
}

TEST_F(ServiceRouterProtocol, ConnectedPluginInfoElementsTakeTheFieldsSentAndAnAbsentPidReadsZero) {
  connect();
  Body first;
  first.str(F_exec, "/bin/router").u32f(F_pid, 77).u32f(F_pluginID, 3);
  Body second;
  second.u32f(F_pluginID, 4);
  Body list;
  // Seven elements are announced and two sent; the decoded list and the log line must both show 2.
  list.u32f(F_count, 7).u32f(22, 2).structure(23, first).structure(23, second);
  Body reply;
  reply.structure(F_plugin_info, list).end();
  u32 request_id = 0;
  std::thread router(answer_one_request, peer, reply, &request_id);
  RecordingLog log;
  client->setReceiveLog(&log);
  ConnectedPluginInfoList info;
  client->GetConnectedPluginInfo(&info, nullptr, nullptr);
  router.join();
  client->setReceiveLog(nullptr);
  EXPECT_EQ(request_id, 4u);
  // An ASSERT, because the lines below index data[1].
  ASSERT_EQ(info.count, 2u);
  EXPECT_STREQ(info.data[0]._exec, "/bin/router");
  EXPECT_EQ(info.data[0]._pid, 77u);
  EXPECT_EQ(info.data[1]._pid, 0u);
  EXPECT_EQ(info.data[1]._pluginID, 4u);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0],
            "RECV: GetConnectedPluginInfo: plugin_info:{count:0x2 data:{_persistent:0x0 _exec:\"/bin/router\" "
            "_pid:0x4d _pluginID:0x3 _onSameHostAsCaller:0x0}, {_persistent:0x0 _exec:\"\" _pid:0x0 "
            "_pluginID:0x4 _onSameHostAsCaller:0x0}, }\n");
  // Frees what the call put into the list, so it comes after the last use of info.
  ServiceRouter_release_connected_plugin_info_list(&info);
}

TEST_F(ServiceRouterProtocol, ACallRefusedBeforeNegotiationLeavesItsOutsAtZero) {
  connect();
  // Local number 3 gives remote number 4, apart from the fixture's 1 and 2 on the same transport.
  // No router thread runs, so the call must return without waiting for an answer.
  ProbeRouterClient *fresh = new ProbeRouterClient(transport, false, 3);
  u32 persistent = 9, total = 9;
  STPError error;
  fresh->NumPersistentServices(&persistent, &total, nullptr, &error);
  fresh->release();
  EXPECT_NE(error.code, STP_ERR_NONE);
  EXPECT_EQ(persistent, 0u);
  EXPECT_EQ(total, 0u);
}

}  // namespace

/*
 * Exercises STPSpecClass from negotiation to teardown: the mapping of fields and message ids,
 * calls with replies, one-way sends, messages held during a wait, and lost or silent peers. The
 * first group runs each test against a spawned peer process, once over TCP and once over a socket
 * pair, with PeerSession owning the connection. The second feeds NEGOTIATE bodies to a client by
 * hand or checks sends without a peer. The third joins a client and a server object in one thread,
 * where BothEnds services both transports while either of them waits.
 */
#include "stp_specclass.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "output_capture.h"
#include "rne_log.h"

extern char **environ;

namespace {

// The "Echo" protocol as the client side sees it. The stand-in peer
// (tests/peers/stp_peer.cpp) is the server: it lists the fields
// aaa_peer_only, count, text and value, and lacks Missing and Zzz.
const char *const echo_fields[] = {"count", "text", "value", "zzz_field"};
// Positions in echo_fields, so both must keep the same order. A sender writes these numbers as its
// own tags; a reader looks up the sender's tag through fieldMap(), which holds -1 for a field the
// peer lacks.
enum { F_COUNT, F_TEXT, F_VALUE, F_ZZZ };
// The third column is the id that the peer's messages carry and that handleBinaryMessage branches
// on.
const STPMessageEntry echo_incoming[] = {
    {"Callback", "", 0, STP_ENTRY_REPLY | STP_ENTRY_HOLD_IN_NESTED_WAIT},
    {"Notify", "", 1, STP_ENTRY_ONE_WAY | STP_ENTRY_HOLD_IN_NESTED_WAIT},
    {"Unrelated", "", 2, STP_ENTRY_REPLY | STP_ENTRY_HOLD_IN_NESTED_WAIT},
};
// Sorted by name, because negotiation walks this table and the peer's list side by side. The ids
// here are starting values: a NEGOTIATE replaces them with the peer's, or with -1 where the peer
// lacks the name.
const STPMessageEntry echo_outgoing[] = {
    {"Add", "", 0, STP_ENTRY_REPLY},     {"Missing", "", 1, STP_ENTRY_REPLY},
    {"Post", "", 2, STP_ENTRY_ONE_WAY},  {"Trigger", "", 3, STP_ENTRY_REPLY},
    {"TriggerUnrelated", "", 4, STP_ENTRY_REPLY}, {"Zzz", "", 5, STP_ENTRY_REPLY},
};
// The counts before the tables (4 fields, 3 incoming, 6 outgoing) have to follow every change to
// the arrays.
const STPSpec echo_spec = {"Echo", "client", "1", 0, 4, echo_fields, 3, echo_incoming, 6, echo_outgoing};

// Keeps every finished log record.
class RecordingLog : public STPLog {
 public:
  void output(const char *text) override { records.push_back(text); }
  // Compares the start of a record, so callers can leave out text that varies behind it.
  bool has(const std::string &start) const {
    for (const std::string &record : records)
      if (record.compare(0, start.size(), start) == 0) return true;
    return false;
  }
  std::vector<std::string> records;
};

class EchoClient : public STPSpecClass {
 public:
  EchoClient() : STPSpecClass(echo_spec) {}
  // The tests attach with 0 for both numbers, and the connection's name then reads [1,2], from
  // these two defaults.
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }

  void handleBinaryMessage(STPMessage *message, STPMessage *reply, i32 id) override {
    u32 value = message->binGetU32(fieldMap()[F_VALUE]);
    if (id == 0) {
      events.push_back("callback:" + std::to_string(value));
      // The added 100 shows that an answer really passed through this handler: Callback(42) gives
      // 142.
      reply->binPutU32(F_VALUE, value + 100);
    } else if (id == 1) {
      // The string belongs to the handler. It is copied into the event first and freed afterwards,
      // and a null is recorded as "(null)" because std::string cannot be built from a null
      // pointer.
      char *text = message->binGetString(fieldMap()[F_TEXT]);
      events.push_back(std::string("notify:") + (text != nullptr ? text : "(null)"));
      gen_free_hook(text);
    } else if (id == 2) {
      events.push_back("unrelated");
      reply->binPutU32(F_VALUE, 0);
    }
  }

  // A call as the generated senders make it: value in, value out.
  bool call(const char *name, u32 value, u32 *result, STPError *error) {
    const STPMessageEntry *entry = findOutgoing(name);
    // Waiting for the reply can run handlers that drop other references, so the object holds one
    // on itself until the release() at the end, which both outcomes reach.
    addRef();
    STP_RetryCondition *condition = new STP_RetryCondition(this);
    RetryHandler *handler = nullptr;
    // Refuses without a transport, before negotiation, on a closed connection and for an entry
    // whose id is -1. No message has been built by then, so just the condition and the reference
    // remain to be given back.
    bool ok = send(entry, true, &handler, condition, error);
    if (ok) {
      STPMessage *message =
          getTransport()->newBinaryMessage(getLocalRN(), getRemoteRN(), STP_MSG_BINARY, (u32)entry->id, 1);
      message->binPutU32(F_VALUE, value);
      STPLog::logEnd(sendLog(), getName());
      u32 sequence = getTransport()->sendMessage(message, handler, error);
      // The message stays ours after sending, so it is deleted here before the wait for the reply.
      delete message;
      // Has to follow a successful send() even when sendMessage failed; its result decides whether
      // there is a reply to wait for.
      ok = endSend(entry, true, handler, condition, sequence);
      STPMessage *reply = ok ? getTransport()->awaitResponse(sequence, handler, condition, error) : nullptr;
      ok = reply != nullptr;
      // The reply carries the peer's tags, hence the lookup in fieldMap(). *result is left
      // untouched when the call fails.
      if (ok) *result = reply->binGetU32(fieldMap()[F_VALUE]);
      delete reply;
    }
    delete condition;
    release();
    return ok;
  }

  // A one-way send, queued or waited for until written.
  bool post(const std::string &text, bool sync, STPError *error) {
    const STPMessageEntry *entry = findOutgoing("Post");
    addRef();
    RetryHandler *handler = nullptr;
    // No reply is expected, so there is no retry condition to create or delete.
    bool ok = send(entry, false, &handler, nullptr, error);
    if (ok) {
      STPMessage *message =
          getTransport()->newBinaryMessage(getLocalRN(), getRemoteRN(), STP_MSG_BINARY, (u32)entry->id, 2);
      message->binPutString(F_TEXT, text.c_str());
      STPLog::logEnd(sendLog(), getName());
      // sendMessage waits and can fail with a timeout; enqueueMessage just queues, and the bytes
      // leave when the transport is serviced later. The message is deleted here in both cases.
      u32 sequence = sync ? getTransport()->sendMessage(message, handler, error)
                          : getTransport()->enqueueMessage(message);
      delete message;
      ok = endSend(entry, false, handler, nullptr, sequence);
    }
    release();
    return ok;
  }

  std::vector<std::string> events;
};

// A retry handler with short steps and a limit, so that waits for a peer
// that stops reading end in reasonable time whatever the machine's load.
class ShortStepHandler : public STPRetryHandler {
 public:
  // The limit goes to the base class as 1000000 + ms, so 1500 is passed as 1001500.
  ShortStepHandler(STPTransport *transport, u32 ms) : STPRetryHandler(transport, (int)(1000000 + ms)) {}
  // Each step services the transport, so incoming messages are handled while a call waits.
  void waitOnce() override { STPTransport::serviceOnce(transport(), 50, nullptr); }
};

// The bytes of this thread's event log, as a dump writes them.
std::string event_log_text() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/stp_events_XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  rne_dump_thread(dir);
  std::string bytes;
  DIR *listing = opendir(dir);
  // With a null listing the loop ends at once, without calling readdir.
  while (dirent *entry = listing != nullptr ? readdir(listing) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::string path = std::string(dir) + "/" + entry->d_name;
    std::ifstream file(path, std::ios::binary);
    // Each file replaces the bytes of the one before, so this counts on the dump writing a single
    // file.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // rmdir below removes the directory only when it is empty.
    unlink(path.c_str());
  }
  if (listing != nullptr) closedir(listing);
  rmdir(dir);
  return bytes;
}

enum Kind { TCP, SOCKETPAIR };

// The stand-in peer running a scenario, connected to a transport of ours.
class PeerSession {
 public:
  // Takes a transport of ours and gives the peer process its end: a port to connect to, or an
  // inherited descriptor. If the spawn fails, spawned stays false.
  PeerSession(Kind kind, const std::string &scenario) : transport(new STPTransport(32768)) {
    std::string mode, where;
    int listener = -1, theirs = -1;
    i32 port = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (kind == TCP) {
      // port goes in as 0 and afterwards holds the number that is passed to the peer as text.
      listener = STPTransport::getListenSocket(&port, nullptr, true);
      mode = "tcp";
      where = std::to_string(port);
    } else {
      int fds[2];
      // Close-on-exec keeps both original descriptors out of the peer. The copy made by the dup2
      // action as descriptor 3 does not inherit that flag and stays open there.
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
      transport->bindFD(fds[0], nullptr);
      theirs = fds[1];
      posix_spawn_file_actions_adddup2(&actions, theirs, 3);
      mode = "fd";
      where = "3";
    }
    std::string program = STP_PEER;
    // These pointers lead into local strings, which must stay alive and unchanged until
    // posix_spawn returns.
    char *argv[] = {&program[0], (char *)scenario.c_str(), &mode[0], &where[0], nullptr};
    spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the peer's end has to go, or the connection would stay open after the peer exits
    // and its closing would never be seen here.
    if (theirs >= 0) close(theirs);
    if (kind == TCP) {
      // Accepting comes after the spawn, since it is the peer that connects. The limit keeps a
      // peer that never does from blocking the test.
      ShortStepHandler accept(transport, 60000);
      transport->listenOnFD(listener, true, &accept, nullptr);
    }
  }

  // The client lets go of the transport before the transport is closed and released; the peer is
  // stopped last. log is a member, so it still exists while the client is released here.
  ~PeerSession() {
    client->markDown();
    client->release();
    transport->disconnect(nullptr);
    transport->release();
    // pid is -1 until a spawn succeeds, and kill(-1, ...) would signal every process this user may
    // signal. waitpid then collects the child; until that happens its number cannot be reused, so
    // a peer that already ended is no problem.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  // Negotiates; with earlyNegotiate the peer's NEGOTIATE is first left
  // unclaimed, before the client attaches.
  bool start(bool earlyNegotiate, STPError *error) {
    if (earlyNegotiate) {
      // Services at most 200 steps until the peer's NEGOTIATE has arrived. No client is attached
      // yet, so it has to be kept as unclaimed and picked up after attach.
      for (int i = 0; i < 200 && transport->unclaimedCount() == 0 && transport->isConnected(); i++)
        STPTransport::serviceOnce(transport, 50, nullptr);
      if (transport->unclaimedCount() != 1) return false;
    }
    client->attach(transport, 0, 0, 7);
    client->setLog(&log);
    // A later setRetryHandler replaces this one, as the timeout test does. Nothing in the tests
    // deletes a handler that was handed over.
    client->setRetryHandler(new ShortStepHandler(transport, 60000));
    client->negotiate(client->getRetryHandler(), error);
    return client->isNegotiated();
  }

  // Services the connection at top level until the client saw `count`
  // events or the connection ended.
  void pumpUntilEvents(size_t count) {
    // The step limit ends the loop without an error, so callers must check the events themselves.
    // Events that are already there make it return at once.
    for (int i = 0; i < 1200 && client->events.size() < count && transport->isConnected(); i++)
      STPTransport::serviceOnce(transport, 50, nullptr);
  }

  STPTransport *transport;
  EchoClient *client = new EchoClient();
  RecordingLog log;
  pid_t pid = -1;
  bool spawned = false;
};

// The parameter picks the kind of connection, so each TEST_P below runs twice.
class STPSpecClassWithPeer : public ::testing::TestWithParam<Kind> {};

TEST_P(STPSpecClassWithPeer, NegotiationBuildsTheFieldMapAndOutgoingIds) {
  PeerSession session(GetParam(), "serve");
  ASSERT_TRUE(session.spawned);
  STPError error;
  // The socket pair run lets the NEGOTIATE arrive before the client attaches and the TCP run
  // after, so the two kinds together cover both orders.
  ASSERT_TRUE(session.start(GetParam() == SOCKETPAIR, &error)) << error.message;
  EchoClient &client = *session.client;
  // Peer tags: aaa_peer_only count text value.
  EXPECT_EQ(std::vector<i32>(client.fieldMap(), client.fieldMap() + 4), std::vector<i32>({1, 2, 3, -1}));
  // Peer messages: Add 0, Post 1, Trigger 2, TriggerUnrelated 3. Missing
  // sorts between them, Zzz after the last: both lack an id.
  std::vector<i32> ids;
  for (u32 i = 0; i < client.outgoingCount(); i++) ids.push_back(client.outgoing()[i].id);
  EXPECT_EQ(ids, std::vector<i32>({0, -1, 1, 2, 3, -1}));
  EXPECT_STREQ(client.peerName(), "server");
  EXPECT_STREQ(client.peerVstamp(), "1");
  EXPECT_TRUE(session.log.has("RECV: CTL_MID_NEGOTIATE from service Echo. localRN: 0x1, remoteRN: 0x2: "));
  for (const char *unsupported : {"Missing", "Zzz"}) {
    u32 result = 0;
    // The refusal comes from our own send(), because negotiation left id -1 in the entry; nothing
    // goes to the peer.
    EXPECT_FALSE(client.call(unsupported, 1, &result, &error)) << unsupported;
    EXPECT_EQ(error.code, STP_ERR_UNSUPPORTED) << unsupported;
    EXPECT_STREQ(error.message, "[send]: sending a message the other side does not support");
  }
  EXPECT_TRUE(session.log.has("SEND FAILED: Zzz ([send]: sending a message the other side does not support)"));
}

TEST_P(STPSpecClassWithPeer, CallsRepliesAndOneWayMessages) {
  PeerSession session(GetParam(), "serve");
  STPError error;
  ASSERT_TRUE(session.start(false, &error)) << error.message;
  u32 result = 0;
  ASSERT_TRUE(session.client->call("Add", 41, &result, &error)) << error.message;
  EXPECT_EQ(result, 42u);
  // The largest values show that numbers cross as unsigned: 0xFFFFFFFE + 1 gives 0xFFFFFFFF.
  ASSERT_TRUE(session.client->call("Add", 0xFFFFFFFE, &result, &error)) << error.message;
  EXPECT_EQ(result, 0xFFFFFFFFu);
  EXPECT_TRUE(session.log.has("SEND: Add:"));
  ASSERT_TRUE(session.client->post("queued", false, &error));
  // The queued message must still come first, although this second one is sent with a wait.
  ASSERT_TRUE(session.client->post("written \"quoted\"", true, &error));
  session.pumpUntilEvents(2);
  EXPECT_EQ(session.client->events, std::vector<std::string>({"notify:queued", "notify:written \"quoted\""}));
}

TEST_P(STPSpecClassWithPeer, CallBackOfTheSameConversationRunsInsideTheWait) {
  PeerSession session(GetParam(), "serve");
  STPError error;
  ASSERT_TRUE(session.start(false, &error)) << error.message;
  u32 result = 0;
  // The peer asks Callback(42) before it answers; our answer, 142, comes back.
  ASSERT_TRUE(session.client->call("Trigger", 21, &result, &error)) << error.message;
  // 21 goes out, the peer doubles it to 42 for Callback, our handler adds 100, and the peer
  // returns that 142 as its own answer.
  EXPECT_EQ(result, 142u);
  EXPECT_EQ(session.client->events, std::vector<std::string>({"callback:42"}));
}

TEST_P(STPSpecClassWithPeer, UnrelatedRequestWaitsUntilTheWaitEnds) {
  PeerSession session(GetParam(), "serve");
  STPError error;
  ASSERT_TRUE(session.start(false, &error)) << error.message;
  u32 result = 0;
  ASSERT_TRUE(session.client->call("TriggerUnrelated", 0, &result, &error)) << error.message;
  EXPECT_EQ(result, 5u);
  // It arrived before the reply but belongs to another conversation.
  EXPECT_TRUE(session.client->events.empty());
  // Servicing outside any wait is what lets the held message through to its handler.
  session.pumpUntilEvents(1);
  EXPECT_EQ(session.client->events, std::vector<std::string>({"unrelated"}));
  // Both notes went to the event log under the connection's name.
  std::string events = event_log_text();
  EXPECT_NE(events.find("Note: Delaying delivery of Unrelated"), std::string::npos);
  EXPECT_NE(events.find("Note: Finished delivering all delayed messages on connection"), std::string::npos);
  EXPECT_NE(events.find("STP__Echo [1,2]"), std::string::npos);
}

TEST_P(STPSpecClassWithPeer, ASecondNegotiationStartsTheTablesAfresh) {
  PeerSession session(GetParam(), "serve");
  STPError error;
  ASSERT_TRUE(session.start(false, &error)) << error.message;
  // The peer renegotiates without Add, then notifies.
  ASSERT_TRUE(session.client->post("renegotiate", true, &error));
  // post() returns once the bytes are written, before the peer's answer is read. The notification
  // follows the new NEGOTIATE on the same stream, so seeing it means the tables are already
  // replaced.
  session.pumpUntilEvents(1);
  ASSERT_EQ(session.client->events, std::vector<std::string>({"notify:renegotiate"}));
  u32 result = 0;
  EXPECT_FALSE(session.client->call("Add", 1, &result, &error));
  EXPECT_EQ(error.code, STP_ERR_UNSUPPORTED);
  EXPECT_EQ(session.client->extraCount(), 0u);
  ASSERT_TRUE(session.client->call("Trigger", 1, &result, &error)) << error.message;
  // 1 doubled is 2, plus 100 from the callback. Trigger must still work although the peer's list,
  // and so its ids, may have moved without Add.
  EXPECT_EQ(result, 102u);
}

TEST_P(STPSpecClassWithPeer, PeerClosingAtAnyPointOfTheReplyIsCodeFive) {
  // The reply frame: header 44, tag and value 8, zero word 4.
  for (int cut = 0; cut <= 56; cut++) {
    PeerSession session(GetParam(), "close:" + std::to_string(cut));
    STPError error;
    ASSERT_TRUE(session.start(false, &error)) << error.message;
    u32 result = 0;
    bool ok = session.client->call("Add", 7, &result, &error);
    // A complete reply counts even though the peer closes right behind it.
    if (cut == 56) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(result, 8u);
      continue;
    }
    EXPECT_FALSE(ok) << cut;
    EXPECT_EQ(error.code, STP_ERR_PEER_CLOSED) << cut << ": " << error.message;
    EXPECT_TRUE(session.transport->isDisconnected());
    // The second call fails earlier, in send(), because the transport already knows that the
    // connection is down.
    EXPECT_FALSE(session.client->call("Add", 7, &result, &error));
    EXPECT_STREQ(error.message, "[send]: physical connection is down");
  }
}

TEST_P(STPSpecClassWithPeer, PeerThatStopsReadingEndsTheWaitWithCodeSeven) {
  PeerSession session(GetParam(), "stop");
  STPError error;
  ASSERT_TRUE(session.start(false, &error)) << error.message;
  session.client->setRetryHandler(new ShortStepHandler(session.transport, 1500));
  u32 result = 0;
  // The request itself still gets out, so the limit is reached while waiting for the reply.
  EXPECT_FALSE(session.client->call("Add", 1, &result, &error));
  EXPECT_EQ(error.code, STP_ERR_TIMEOUT);
  EXPECT_STREQ(error.message, "[awaitResponse]: reached timeout while waiting to receive response");
  std::string megabyte(1 << 20, 'm');
  bool ok = true;
  // The system's socket buffers take the first megabytes unread. The loop posts until they are
  // full and sendMessage runs into the limit, at most 256 MiB.
  for (int i = 0; i < 256 && ok; i++) ok = session.client->post(megabyte, true, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.code, STP_ERR_TIMEOUT);
  EXPECT_STREQ(error.message, "[sendMessage]: reached timeout while waiting to send message");
  // A timeout gives up the wait but leaves the connection open.
  EXPECT_TRUE(session.transport->isConnected());
}

TEST_P(STPSpecClassWithPeer, InvalidFrameCostsOnlyTheConnection) {
  PeerSession session(GetParam(), "garbage");
  OutputCapture capture;
  STPError error;
  ASSERT_TRUE(session.start(false, &error)) << error.message;
  // No event is expected; this returns when the transport drops the connection.
  session.pumpUntilEvents(1);
  EXPECT_TRUE(session.transport->isDisconnected());
  EXPECT_EQ(session.transport->error().code, STP_ERR_SOCKET);
  EXPECT_NE(capture.joined().find("remote host sent invalid packet"), std::string::npos);
  u32 result;
  EXPECT_FALSE(session.client->call("Add", 1, &result, &error));
  // The transport keeps the socket error as its own cause, while a later call reports a closed
  // connection.
  EXPECT_EQ(error.code, STP_ERR_PEER_CLOSED);
}

INSTANTIATE_TEST_SUITE_P(Transports, STPSpecClassWithPeer, ::testing::Values(TCP, SOCKETPAIR),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                           // Gives the runs readable names ending in Tcp and SocketPair instead of
                           // numbers.
                           return std::string(info.param == TCP ? "Tcp" : "SocketPair");
                         });

// ---- without a peer process

// A NEGOTIATE body as the peer would write it.
STPMessage *negotiate_message(const std::string &body) {
  // Builds eleven header words, the text and a zero word, which the body size counts as 4 more
  // bytes. The frame is a local string, so the message must own a copy; the caller deletes it.
  std::string frame(44, '\0');
  u32 words[11] = {44, (u32)body.size() + 4, 2, 1, 2, 0, STP_MSG_CONTROL, CTL_MID_NEGOTIATE, 2, 0x10001, 1};
  memcpy(&frame[0], words, sizeof words);
  frame += body + std::string(4, '\0');
  return STPMessage::fromBytesForReading(frame.data(), 44, (u32)body.size() + 4);
}

// The peer's names are matched in one forward pass over our sorted tables. In "value count text",
// value takes tag 0; count and text then lie behind the pass and stay -1. A message that matches
// nothing becomes an extra entry: of Zz, Aaa, Zz, Add, the first two do, the second Zz is a
// repeat, and Add is one of ours, so it is no extra but gets no id either.
TEST(STPSpecClassNegotiation, TablesFromThePeersLists) {
  struct Case {
    const char *what;
    std::string body;
    std::vector<i32> fields;
    std::vector<i32> outgoing;
    u32 extras;
  } cases[] = {
      {"same lists", "name:x tags:(0x4 )[ count text value zzz_field  ] msgs:(0x2 )[ { id:0x7 name:Add flags:0x1  } "
                     "{ id:0x9 name:Zzz flags:0x1  }  ] ",
       {0, 1, 2, 3}, {7, -1, -1, -1, -1, 9}, 0},
      {"unsorted tags skip what comes back", "name:x tags:(0x3 )[ value count text  ] ", {-1, -1, 0, -1},
       {-1, -1, -1, -1, -1, -1}, 0},
      {"count beyond the words", "name:x tags:(0xffffffff )[ text  ] msgs:(0xffffffff )[ { id:0x1 name:Post "
                                 "flags:0x2  }  ] ",
       {-1, 0, -1, -1}, {-1, -1, 1, -1, -1, -1}, 0},
      {"unknown messages become extras", "name:x msgs:(0x2 )[ { id:0x3 name:Aaa flags:0x2  } { id:0x4 name:Zz "
                                         "flags:0x2  }  ] ",
       {-1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1}, 2},
      {"no lists at all", "garbage ( [ { \" ", {-1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1}, 0},
      {"repeated names and known names behind the walk are no extras",
       "name:x msgs:(0x4 )[ { id:0x3 name:Zz flags:0x2  } { id:0x4 name:Aaa flags:0x2  } { id:0x5 name:Zz "
       "flags:0x2  } { id:0x6 name:Add flags:0x1  }  ] ",
       {-1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1}, 2},
  };
  for (const Case &each : cases) {
    EchoClient *client = new EchoClient();
    // A first negotiation that lists everything, so that nothing of it may
    // survive the second.
    STPMessage *first = negotiate_message("name:x tags:(0x4 )[ count text value zzz_field  ] msgs:(0x7 )[ "
                                          "{ id:0x0 name:Add } { id:0x1 name:Missing } { id:0x2 name:Post } "
                                          "{ id:0x3 name:Trigger } { id:0x4 name:TriggerUnrelated } "
                                          "{ id:0x5 name:Zzz } { id:0x6 name:Extra }  ] ");
    client->handleNegotiate(first);
    delete first;
    // Extra is the one name that echo_outgoing lacks.
    EXPECT_EQ(client->extraCount(), 1u);
    STPMessage *message = negotiate_message(each.body);
    // Any id from the first message that shows up in the results below would be left over from it.
    client->handleNegotiate(message);
    delete message;
    EXPECT_TRUE(client->isNegotiated());
    EXPECT_EQ(std::vector<i32>(client->fieldMap(), client->fieldMap() + 4), each.fields) << each.what;
    std::vector<i32> ids;
    for (u32 i = 0; i < client->outgoingCount(); i++) ids.push_back(client->outgoing()[i].id);
    EXPECT_EQ(ids, each.outgoing) << each.what;
    EXPECT_EQ(client->extraCount(), each.extras) << each.what;
    client->release();
  }
}

// Unknown names cost one entry each, up to a bound that no protocol comes
// near; a NEGOTIATE beyond it closes its connection.
TEST(STPSpecClassNegotiation, UnknownMessagesAreBounded) {
  OutputCapture capture;
  EchoClient *client = new EchoClient();
  STPTransport *transport = new STPTransport(32768);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  // The transport now owns fds[0]; the test closes just the other end itself.
  transport->bindFD(fds[0], nullptr);
  client->attach(transport, 0, 0, 1);
  // 65537 is 0x10001, the count written in the body, and one more than the bound.
  const u32 names = 65537;
  std::string body = "name:x msgs:(0x10001 )[ ";
  char entry[64];
  for (u32 i = 0; i < names; i++) {
    // Six digits with leading zeros keep the names in sorted order, and each id equals the number
    // in its name, so a lookup can be checked against the loop index.
    snprintf(entry, sizeof entry, "{ id:0x%x name:N%06u flags:0x2  } ", i, i);
    body += entry;
  }
  body += " ] ";
  STPMessage *message = negotiate_message(body);
  client->handleNegotiate(message);
  // The message is gone before the lookups, so the kept names must not point into its body.
  delete message;
  EXPECT_EQ(client->extraCount(), 65536u);
  // Each kept name is found with its own id, through every growth of the
  // index; the one past the bound is not kept.
  u32 misses = 0;
  char name[16];
  for (u32 i = 0; i < 65536; i++) {
    snprintf(name, sizeof name, "N%06u", i);
    const STPMessageEntry *entry = client->findOutgoing(name);
    if (entry == nullptr || entry->id != (i32)i) misses++;
  }
  EXPECT_EQ(misses, 0u);
  // Numbering starts at 0, so this is the 65537th name.
  EXPECT_EQ(client->findOutgoing("N065536"), nullptr);
  EXPECT_FALSE(transport->isConnected());
  EXPECT_EQ(transport->error().code, STP_ERR_SOCKET);
  EXPECT_STREQ(transport->error().message, "[handleNegotiate]: more than 65536 unknown messages in a NEGOTIATE");
  client->release();
  transport->release();
  close(fds[1]);
}

TEST(STPSpecClassNegotiation, SendsAreRefusedBeforeNegotiationAndWithoutTransport) {
  EchoClient *client = new EchoClient();
  STPError error;
  u32 result;
  // The missing transport is noticed first; with one attached, the missing negotiation is what
  // stops the call below.
  EXPECT_FALSE(client->call("Add", 1, &result, &error));
  EXPECT_STREQ(error.message, "Attempted send on NULL transport.");
  STPTransport *transport = new STPTransport(32768);
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
  transport->bindFD(fds[0], nullptr);
  client->attach(transport, 0, 0, 1);
  EXPECT_STREQ(client->getName(), "STP__Echo [1,2]");
  EXPECT_FALSE(client->call("Add", 1, &result, &error));
  EXPECT_EQ(error.code, STP_ERR_USAGE);
  EXPECT_STREQ(error.message, "Attempted send before negotiation is complete.");
  client->release();
  transport->release();
  close(fds[1]);
}

TEST(STPSpecClassNegotiation, ALocalPeerSharesTheTablesAsTheyStand) {
  EchoClient *client = new EchoClient();
  STPTransport *transport = new STPTransport(32768);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  transport->bindFD(fds[0], nullptr);
  client->attach(transport, 0, 0, 1);
  client->negotiateLocal();
  EXPECT_TRUE(client->isNegotiated());
  // Both sides use the same tables here, so every tag maps to itself and Missing and Zzz keep an
  // id too.
  EXPECT_EQ(std::vector<i32>(client->fieldMap(), client->fieldMap() + 4), std::vector<i32>({0, 1, 2, 3}));
  std::vector<i32> ids;
  for (u32 i = 0; i < 6; i++) ids.push_back(client->outgoing()[i].id);
  EXPECT_EQ(ids, std::vector<i32>({0, 1, 2, 3, 4, 5}));
  STPError error;
  // Nobody reads the other end; queueing has to succeed without that.
  EXPECT_TRUE(client->post("sent", false, &error)) << error.message;
  client->release();
  transport->release();
  close(fds[1]);
}

// ---- control requests between two objects of this process

// The server end of "Echo": it receives what the client sends (with
// formats), plus Aaa, which the client knows only as an extra entry.
const STPMessageEntry server_incoming[] = {
    {"Aaa", "aaa:u32", 0, STP_ENTRY_ONE_WAY},
    {"Add", "value:u32", 1, STP_ENTRY_REPLY},
    {"Post", "text:string", 2, STP_ENTRY_ONE_WAY},
    {"Zzz", "", 3, STP_ENTRY_REPLY},
};
// The server's outgoing table is the client's incoming one, so those names and ids agree by
// construction. In the other direction negotiation gives the client id 1 for Add, 2 for Post and 3
// for Zzz.
const STPSpec server_spec = {"Echo", "server", "1", 0, 4, echo_fields, 4, server_incoming, 3, echo_incoming};

// The numbers mirror the client's, so that each side's remote number is the other's local one.
class EchoServer : public STPSpecClass {
 public:
  EchoServer() : STPSpecClass(server_spec) {}
  u32 getDefaultLocalRN() override { return 2; }
  u32 getDefaultRemoteRN() override { return 1; }
};

// Services both ends of the pair at each step, so that one thread can wait
// on one end while the other answers; with answerSync, the server answers a
// sync with its own. Gives up after a number of steps.
class BothEnds : public RetryHandler {
 public:
  BothEnds(STPSpecClass *client, EchoServer *server, u32 steps)
      : client_(client), server_(server), steps_(steps) {}
  // Ends when the steps are used up or the client's connection is gone, which lets the waits below
  // fail instead of hanging.
  bool shouldRetry() override { return taken_ < steps_ && client_->getTransport()->isConnected(); }
  void waitOnce() override {
    // Counted before servicing, because sendSync below can come back into waitOnce on this same
    // object; nested waits share one budget of steps.
    taken_++;
    STPTransport::serviceOnce(client_->getTransport(), 20, nullptr);
    // The client's end may wait; the server's is just polled, so an idle server does not slow down
    // each step.
    STPTransport::serviceOnce(server_->getTransport(), 0, nullptr);
    // Answers once the client's sync has arrived. This runs inside the client's own wait, so the
    // error is kept in serverError for the test to check.
    if (answerSync && server_->syncPending()) {
      RetryHandler *own = this;
      server_->sendSync(own, &serverError);
    }
  }
  bool answerSync = false;
  STPError serverError;

 private:
  STPSpecClass *client_;
  EchoServer *server_;
  u32 steps_;
  u32 taken_ = 0;
};

// A client and a server of this process over a socket pair, negotiated.
struct LocalPair {
  LocalPair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    clientEnd->bindFD(fds[0], nullptr);
    serverEnd->bindFD(fds[1], nullptr);
    client->attach(clientEnd, 0, 0, 1);
    server->attach(serverEnd, 0, 0, 2);
    client->setLog(&log);
    // Both sides send before either waits. With one thread, waiting first would leave the other
    // side's NEGOTIATE unsent.
    client->sendNegotiate(false, nullptr, nullptr);
    server->sendNegotiate(false, nullptr, nullptr);
    BothEnds pump(client, server, 2000);
    client->awaitTags(&pump, nullptr);
    // Often finished already, since the pump serviced both ends during the client's wait.
    server->awaitTags(&pump, nullptr);
  }
  ~LocalPair() {
    client->release();
    server->release();
    clientEnd->release();
    serverEnd->release();
  }
  STPTransport *clientEnd = new STPTransport(32768);
  STPTransport *serverEnd = new STPTransport(32768);
  EchoClient *client = new EchoClient();
  EchoServer *server = new EchoServer();
  RecordingLog log;
};

TEST(STPSpecClassControl, InterfaceRequestStoresThePeersFormats) {
  LocalPair pair;
  ASSERT_TRUE(pair.client->isNegotiated() && pair.server->isNegotiated());
  BothEnds pump(pair.client, pair.server, 2000);
  STPError error;
  pair.client->requestInterface(&pump, &error);
  ASSERT_EQ(error.code, STP_ERR_NONE) << error.message;
  EXPECT_TRUE(pair.client->interfaceReceived());
  struct Case {
    const char *name;
    const char *format;
  } cases[] = {{"Add", "value:u32"}, {"Post", "text:string"}, {"Zzz", ""}, {"Aaa", "aaa:u32"}, {"Missing", ""}};
  for (const Case &each : cases) {
    const STPMessageEntry *entry = pair.client->findOutgoing(each.name);
    ASSERT_NE(entry, nullptr) << each.name;
    // Missing keeps its empty format because the server does not list it; Aaa, known from
    // negotiation as an extra entry, gets its format like the others.
    EXPECT_STREQ(entry->format != nullptr ? entry->format : "", each.format) << each.name;
  }
  // The request must give back whatever busy depth it took.
  EXPECT_EQ(pair.client->getBusyDepth(), 0);
}

// A message held for later keeps its spec class alive; when the connection
// closes first, that reference goes with the message.
TEST(STPSpecClassControl, DisconnectReleasesWhatHeldMessagesKept) {
  LocalPair pair;
  i32 refs = pair.client->getNumRefs();
  {
    // Makes the thread look as if it were inside a nested wait, without a real call. The
    // disconnect has to happen before this scope ends, or the held message could be delivered
    // instead of dropped.
    STPDepthGuard inWait(true);
    // "Notify" (the client's incoming id 1) is held during nested waits.
    STPMessage *notify = pair.serverEnd->newMessage(2, 1, STP_MSG_BINARY, 1, STP_FLAG_NO_RESPONSE);
    // Goes straight through the server's transport, without the send() of its spec class.
    pair.serverEnd->sendBounded(notify, 1, nullptr);
    delete notify;
    for (int i = 0; i < 20 && pair.clientEnd->pendingCount() == 0; i++) {
      STPTransport::serviceOnce(pair.clientEnd, 10, nullptr);
    }
    ASSERT_EQ(pair.clientEnd->pendingCount(), 1u);
    // The one additional reference is the held message's.
    EXPECT_EQ(pair.client->getNumRefs(), refs + 1);
    pair.clientEnd->disconnect(nullptr);
  }
  EXPECT_EQ(pair.clientEnd->pendingCount(), 0u);
  EXPECT_EQ(pair.client->getNumRefs(), refs);
}

TEST(STPSpecClassControl, InterfaceRequestFailsCleanlyWhenThePeerIsGone) {
  LocalPair pair;
  // Closes the server's end first, so the client learns of it during the request.
  pair.serverEnd->disconnect(nullptr);
  BothEnds pump(pair.client, pair.server, 2000);
  STPError error;
  pair.client->requestInterface(&pump, &error);
  // Any error will do; what matters is that the interface does not count as received and the
  // formats keep their old values.
  EXPECT_NE(error.code, STP_ERR_NONE);
  EXPECT_FALSE(pair.client->interfaceReceived());
  EXPECT_STREQ(pair.client->findOutgoing("Add")->format, "");
}

TEST(STPSpecClassControl, SyncWaitsForThePeersSync) {
  LocalPair pair;
  BothEnds pump(pair.client, pair.server, 2000);
  pump.answerSync = true;
  STPError error;
  // The server's sync is sent from within this wait, by the pump, so the single thread completes
  // both sides.
  pair.client->sendSync(&pump, &error);
  EXPECT_EQ(error.code, STP_ERR_NONE) << error.message;
  EXPECT_EQ(pump.serverError.code, STP_ERR_NONE) << pump.serverError.message;
  // Each side consumed the other's sync.
  EXPECT_FALSE(pair.client->syncPending());
  EXPECT_FALSE(pair.server->syncPending());
  // One record, without a line of the generic send before it.
  EXPECT_TRUE(pair.log.has("SEND: STP__Echo [1,2] localRN: 0x1, remoteRN: 0x2. Sending CTL_MID_SYNC\n"));
  EXPECT_FALSE(pair.log.has("SEND: __synchronize"));
}

TEST(STPSpecClassControl, SyncWithoutAnswerTimesOutAndNeedsATransport) {
  LocalPair pair;
  // Twenty steps without answerSync: the server receives the sync but never sends its own, and so
  // still has one pending.
  BothEnds pump(pair.client, pair.server, 20);
  STPError error;
  pair.client->sendSync(&pump, &error);
  EXPECT_EQ(error.code, STP_ERR_TIMEOUT);
  EXPECT_STREQ(error.message, "awaitNegotiate: timed out waiting for reply.");
  EXPECT_TRUE(pair.server->syncPending());
  EchoClient *fresh = new EchoClient();
  // The missing transport must be noticed before the null handler is used.
  fresh->sendSync(nullptr, &error);
  EXPECT_STREQ(error.message, "Attempted send on NULL transport.");
  fresh->release();
}

}  // namespace

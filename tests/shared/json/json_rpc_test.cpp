/*
 * Tests a JSON-RPC 2.0 client and dispatcher by comparing the exact text they send and return. The
 * client tests plug Peer's static functions in as transport and logger, so each test scripts the
 * reply and then inspects the recorded requests and log lines. The server tests pass request text
 * straight to JrDispatch, using a process-wide method registry that the fixture creates before
 * each test and destroys after it. The last test joins both halves by making JrDispatch the
 * client's transport.
 */
#include "json_rpc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json_parse.h"
#include "json_write.h"

namespace {

// A peer that records each request and answers with a canned reply, and a
// logger that records each line.
struct Peer {
  // The transport and logger are plain function pointers with no context argument, so what they
  // record has to be static. ClientTest::SetUp resets it, otherwise one test would see the entries
  // of another.
  static std::vector<std::string> requests;
  // Handed to the client as it is. NULL plays a transport that gave no answer.
  static const char *reply;
  static std::vector<std::pair<std::string, std::string>> log;

  static const char *transport(const char *request) {
    // The vector holds a std::string copy, so the recorded text does not depend on how long the
    // client keeps its request buffer.
    requests.push_back(request);
    return reply;
  }
  static void logger(const char *category, const char *message) { log.emplace_back(category, message); }
};

std::vector<std::string> Peer::requests;
const char *Peer::reply;
std::vector<std::pair<std::string, std::string>> Peer::log;

// Builds a fresh { "a" : 1 } on each call, because JrSendRequest consumes its params. One tree
// shared between calls would be freed twice.
JsNode *params_a1() {
  JsNode *params = JsNewObject();
  JsObjectAddInt64(params, "a", 1);
  return params;
}

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    Peer::requests.clear();
    Peer::log.clear();
    // The id stays 0 even for tests that send several requests; the requests with ids 1 and 2
    // still succeed, so the client does not match the reply's id against its own.
    Peer::reply = "{ \"jsonrpc\" : \"2.0\", \"result\" : 1, \"id\" : 0 }";
    // Init has to come before SetLogger, since it also clears the logger.
    JrClientInit(&client, Peer::transport);
    JrClientSetLogger(&client, Peer::logger);
  }

  // Searches from the newest entry back, so a test that provokes several failures without clearing
  // the log still gets the latest one.
  std::string last_error() const {
    for (auto it = Peer::log.rbegin(); it != Peer::log.rend(); ++it)
      if (it->first == "ERROR") return it->second;
    return "(none)";
  }

  JrClient client;
};

TEST_F(ClientTest, SendsTheRequestTextWithIdsCountingFromZero) {
  EXPECT_TRUE(JrSendRequest(&client, "Setup", params_a1(), NULL));
  EXPECT_TRUE(JrSendRequest(&client, "Next", JsNewArray(), NULL));
  // A JSON null node is written out as "params" : null; the field is not dropped.
  EXPECT_TRUE(JrSendRequest(&client, "Last", JsNewNull(), NULL));
  ASSERT_EQ(Peer::requests.size(), 3u);
  EXPECT_EQ(Peer::requests[0],
            "{ \"jsonrpc\" : \"2.0\", \"method\" : \"Setup\", \"params\" : { \"a\" : 1 }, \"id\" : 0 }");
  EXPECT_EQ(Peer::requests[1], "{ \"jsonrpc\" : \"2.0\", \"method\" : \"Next\", \"params\" : [  ], \"id\" : 1 }");
  EXPECT_EQ(Peer::requests[2], "{ \"jsonrpc\" : \"2.0\", \"method\" : \"Last\", \"params\" : null, \"id\" : 2 }");
  // next_id holds the id of the next request: 0, 1 and 2 have been used.
  EXPECT_EQ(client.next_id, 3u);
}

TEST_F(ClientTest, LogsWhatItSendsAndReceives) {
  // Neither "jsonrpc" nor "id" is present, and the client accepts the reply all the same. RECV
  // logs the raw reply text, not a rewritten tree.
  Peer::reply = "{\"result\":true}";
  EXPECT_TRUE(JrSendRequest(&client, "Setup", params_a1(), NULL));
  ASSERT_EQ(Peer::log.size(), 2u);
  EXPECT_EQ(Peer::log[0], std::make_pair(std::string("SEND"), Peer::requests[0]));
  EXPECT_EQ(Peer::log[1], std::make_pair(std::string("RECV"), std::string("{\"result\":true}")));
}

TEST_F(ClientTest, HandsTheResultToTheCaller) {
  Peer::reply = "{ \"jsonrpc\" : \"2.0\", \"result\" : { \"regs\" : [ 1, 2 ] }, \"id\" : 0 }";
  JsNode *result = NULL;
  ASSERT_TRUE(JrSendRequest(&client, "Setup", params_a1(), &result));
  ASSERT_NE(result, nullptr);
  UTCharBuffer text;
  JsWrite(&text, result);
  EXPECT_STREQ(text.text(), "{ \"regs\" : [ 1, 2 ] }");
  // The result node outlives the call and belongs to the caller, who has to free it.
  JsFree(result);
}

// A reply without "result", or one that is not an object, is still a
// success and leaves the output alone.
TEST_F(ClientTest, ReplyWithoutResultSucceedsAndLeavesTheOutput) {
  // Only the sentinel's address matters. It lives on the stack and must not reach JsFree.
  JsNode sentinel{};
  // The array holds an object with a "result", but only the top level is examined, so nothing is
  // taken from it.
  for (const char *reply : {"{ \"id\" : 0 }", "5", "[ { \"result\" : 1 } ]"}) {
    Peer::reply = reply;
    JsNode *result = &sentinel;
    EXPECT_TRUE(JrSendRequest(&client, "Setup", params_a1(), &result)) << reply;
    EXPECT_EQ(result, &sentinel) << reply;
  }
  EXPECT_EQ(last_error(), "(none)");
}

TEST_F(ClientTest, FailuresAreLoggedAndGiveFalse) {
  // The presence of "error" decides, not its value: it wins over a "result" beside it, and even
  // null counts as a failure. A message that is missing or not a string leaves the text after the
  // colon empty.
  const struct {
    const char *reply;
    const char *error;
  } cases[] = {
      {"{ \"error\" : { \"code\" : -1, \"message\" : \"boom\" }, \"result\" : 1 }",
       "[JrSendRequest] Setup request failed: boom"},
      {"{ \"error\" : { \"code\" : -1 } }", "[JrSendRequest] Setup request failed: "},
      {"{ \"error\" : { \"message\" : 7 } }", "[JrSendRequest] Setup request failed: "},
      {"{ \"error\" : null }", "[JrSendRequest] Setup request failed: "},
      {"{ \"result\" : 1",
       "[JrSendRequest] Setup response parsing: Error: unexpected end of input while parsing object"},
      {NULL, "[JrSendRequest] Setup response was NULL"},
  };
  for (const auto &c : cases) {
    Peer::reply = c.reply;
    JsNode sentinel{};
    JsNode *result = &sentinel;
    EXPECT_FALSE(JrSendRequest(&client, "Setup", params_a1(), &result)) << c.error;
    EXPECT_EQ(result, &sentinel) << c.error;
    EXPECT_EQ(last_error(), c.error);
  }
  // Relies on the NULL case being last in the table: its RECV line is followed by one ERROR line,
  // which makes it the second entry from the end.
  EXPECT_EQ(Peer::log[Peer::log.size() - 2], std::make_pair(std::string("RECV"), std::string("(NULL)")));
}

// params is consumed even when nothing is sent; LeakSanitizer checks that.
TEST_F(ClientTest, WithoutTransportNothingIsSent) {
  JrClient bare;
  JrClientInit(&bare, NULL);
  JrClientSetLogger(&bare, Peer::logger);
  EXPECT_FALSE(JrSendRequest(&bare, "Setup", params_a1(), NULL));
  EXPECT_EQ(last_error(), "[JrSendRequest] service not initialized");
  // With no client there is no logger either, so this call can only report through its return
  // value.
  EXPECT_FALSE(JrSendRequest(NULL, "Setup", params_a1(), NULL));
  EXPECT_TRUE(Peer::requests.empty());
  // A request that is never sent uses up no id.
  EXPECT_EQ(bare.next_id, 0u);
}

TEST_F(ClientTest, NothingIsLoggedWithoutALogger) {
  // Initializing again drops the logger that SetUp installed.
  JrClientInit(&client, Peer::transport);
  Peer::reply = NULL;
  EXPECT_FALSE(JrSendRequest(&client, "Setup", params_a1(), NULL));
  JrLog(&client, "ERROR", "%d", 1);
  JrLog(NULL, "ERROR", "%d", 2);
  EXPECT_TRUE(Peer::log.empty());
  JrClientSetLogger(&client, Peer::logger);
  // The message is formatted in printf style before the logger sees it: "%s=%d" with "x" and 3
  // arrives as "x=3".
  JrLog(&client, "INFO", "%s=%d", "x", 3);
  ASSERT_EQ(Peer::log.size(), 1u);
  EXPECT_EQ(Peer::log[0], std::make_pair(std::string("INFO"), std::string("x=3")));
}

// ---------------------------------------------------------------- server

// Answers with the params it was given, wrapped in an object.
JsNode *echo(JsNode *params) {
  UTCharBuffer text;
  JsWrite(&text, params);
  UTString error;
  // Copying through text keeps the result free of any node of params, which this handler neither
  // frees nor hands on.
  JsNode *copy = JsParse(text.text(), error);
  JsNode *result = JsNewObject();
  JsObjectAdd(result, "echo", copy);
  return result;
}

// The two differ only in their number, so the reply shows which binding ran.
JsNode *answer_one(JsNode *) { return JsNewInt64(1); }
JsNode *answer_two(JsNode *) { return JsNewInt64(2); }

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    JrServerCreate();
    // Needs the registry made on the line above; without one, registering has no effect.
    JrRegisterMethod("echo", echo);
  }
  // Also runs after a test that has already destroyed the registry, so a second destroy must be
  // harmless.
  void TearDown() override { JrServerDestroy(); }
};

// The reply repeats the id in its own type: number, string or null. An explicit null id is
// accepted, whereas a request with no id at all is refused.
TEST_F(ServerTest, DispatchesToTheHandler) {
  EXPECT_STREQ(JrDispatch("{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[1,\"x\"],\"id\":7}"),
               "{ \"jsonrpc\" : \"2.0\", \"result\" : { \"echo\" : [ 1, \"x\" ] }, \"id\" : 7 }");
  EXPECT_STREQ(JrDispatch("{\"method\":\"echo\",\"params\":null,\"id\":\"s\"}"),
               "{ \"jsonrpc\" : \"2.0\", \"result\" : { \"echo\" : null }, \"id\" : \"s\" }");
  EXPECT_STREQ(JrDispatch("{\"method\":\"echo\",\"params\":{},\"id\":null}"),
               "{ \"jsonrpc\" : \"2.0\", \"result\" : { \"echo\" : {  } }, \"id\" : null }");
}

TEST_F(ServerTest, MalformedRequestsGetErrorReplies) {
  // An id of the wrong type is still quoted back, while a missing one becomes null. Method names
  // are case-sensitive, so "Echo" is unknown. The error object closes without a space before its
  // brace, unlike trees printed by JsWrite, and the expected strings depend on that.
  const struct {
    const char *request;
    const char *reply;
  } cases[] = {
      {"not json",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32700, \"message\" : \"Error: unable to parse null, got "
       "'not json'\"}, \"id\" : null }"},
      {"[1]",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32600, \"message\" : \"expected object at top level\"}, "
       "\"id\" : null }"},
      {"{\"method\":\"echo\",\"params\":[]}",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32602, \"message\" : \"missing request id\"}, \"id\" : "
       "null }"},
      {"{\"method\":\"echo\",\"params\":[],\"id\":[1]}",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32602, \"message\" : \"invalid request id type\"}, \"id\" : "
       "[ 1 ] }"},
      {"{\"method\":\"echo\",\"params\":[],\"id\":true}",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32602, \"message\" : \"invalid request id type\"}, \"id\" : "
       "true }"},
      {"{\"params\":[],\"id\":3}",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32600, \"message\" : \"missing message name\"}, \"id\" : 3 "
       "}"},
      {"{\"method\":5,\"params\":[],\"id\":3}",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32600, \"message\" : \"missing message name\"}, \"id\" : 3 "
       "}"},
      {"{\"method\":\"echo\",\"id\":\"q\"}",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32602, \"message\" : \"missing argument list\"}, \"id\" : "
       "\"q\" }"},
      {"{\"method\":\"Echo\",\"params\":[],\"id\":4}",
       "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32601, \"message\" : \"unknown message\"}, \"id\" : 4 }"},
  };
  for (const auto &c : cases) EXPECT_STREQ(JrDispatch(c.request), c.reply) << c.request;
}

// A deep text of high bytes: the parse error it earns is quoted and escaped
// into the reply, which must stay small.
TEST_F(ServerTest, ParseErrorReplyStaysSmallForDeepHugeRequests) {
  std::string request = std::string(999, '[') + std::string(400000, '\xFF');
  std::string reply = JrDispatch(request.c_str());
  EXPECT_LT(reply.size(), 100000u);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The message
  // names the first high byte, so the parser got through all 999 brackets.
  EXPECT_EQ(reply.rfind("{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32700, \"message\" : \"Error: unexpected "
                        "character '\\u00ff', expected a value, got: '\\u00ff",
                        0),
            0u);
}

TEST_F(ServerTest, WithoutRegistryEveryMethodIsUnbound) {
  const char *expected =
      "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32603, \"message\" : \"no method bindings found\"}, \"id\" "
      ": 1 }";
  JrServerDestroy();
  EXPECT_STREQ(JrDispatch("{\"method\":\"echo\",\"params\":[],\"id\":1}"), expected);
  // Registering does not create a registry on demand, so the second reply is the same as the
  // first.
  JrRegisterMethod("echo", echo);
  EXPECT_STREQ(JrDispatch("{\"method\":\"echo\",\"params\":[],\"id\":1}"), expected);
}

TEST_F(ServerTest, RegisteringAgainReplacesAndCreatingAgainEmpties) {
  JrRegisterMethod("answer", answer_one);
  JrRegisterMethod("answer", answer_two);
  const char *request = "{\"method\":\"answer\",\"params\":[],\"id\":1}";
  EXPECT_STREQ(JrDispatch(request), "{ \"jsonrpc\" : \"2.0\", \"result\" : 2, \"id\" : 1 }");
  // The old registry is freed (LeakSanitizer) and its bindings are gone.
  JrServerCreate();
  // The code is -32601, not the -32603 of a missing registry: the new registry exists but is
  // empty.
  EXPECT_STREQ(JrDispatch(request),
               "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32601, \"message\" : \"unknown message\"}, \"id\" "
               ": 1 }");
}

TEST_F(ServerTest, ErrorReplyWithoutIdOrTree) {
  // With both pointers NULL the id is written as null. The quote in the message is escaped, or it
  // would end the JSON string early.
  EXPECT_STREQ(JrErrorReply(-1, "m\"q", NULL, NULL),
               "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -1, \"message\" : \"m\\\"q\"}, \"id\" : null }");
}

// The client over the dispatcher: the two sides read each other's text.
TEST_F(ServerTest, ClientTalksToDispatcher) {
  JrClient client;
  // JrDispatch has the signature of a transport, so each request goes directly to the registry set
  // up by the fixture.
  JrClientInit(&client, JrDispatch);
  JsNode *params = JsNewArray();
  JsArrayAppend(params, JsNewString("tab\there \xE9"));
  // The smallest i64 has no positive counterpart, so it checks that the sign is handled without
  // overflow on every write and parse.
  JsArrayAppend(params, JsNewInt64(INT64_MIN));
  JsNode *result = NULL;
  ASSERT_TRUE(JrSendRequest(&client, "echo", params, &result));
  UTCharBuffer text;
  JsWrite(&text, result);
  EXPECT_STREQ(text.text(), "{ \"echo\" : [ \"tab\\there \\u00e9\", -9223372036854775808 ] }");
  JsFree(result);
  // The dispatcher's error reply for an unknown method reaches the caller as false.
  EXPECT_FALSE(JrSendRequest(&client, "missing", JsNewNull(), NULL));
}

}  // namespace

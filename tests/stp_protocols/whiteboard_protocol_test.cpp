// The WhiteBoard protocol against ascii bodies written by hand: the text of
// each send, received records and arrays (counts that disagree with their
// elements, empty ones, arrays without a count), lookup by message name, and
// the log texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "hand_built_message.h"
#include "output_capture.h"
#include "stp_transport.h"
#include "whiteboard_protocol.h"

namespace {

// Wraps each element in angle brackets, so element borders stay visible in the expected texts: "x"
// and "y z" give "<x><y z>", and an empty list gives an empty string.
std::string list_text(const UTStringList &list) {
  std::string text;
  for (const UTStringList::Node *node = list.head(); node != nullptr; node = node->next)
    text += std::string("<") + node->value.text() + ">";
  return text;
}

// Puts the count the array reports beside the names found by walking getInfo until it returns
// null. The walk ignores the count, so a disagreement between the two would show: two elements
// named a and b must read "2:ab".
template <class Array>
std::string names_of(const Array *array) {
  std::string text = std::to_string(array->getCount()) + ":";
  for (i32 i = 0; array->getInfo(i) != nullptr; i++) text += array->getInfo(i)->getName();
  return text;
}

// Records what the handlers receive, as text.
class ProbeWhiteBoard : public WhiteBoard_client_Impl {
 public:
  explicit ProbeWhiteBoard(STPTransport *transport) {
    attach(transport, 1, 2, 0);
    negotiateIdentity();
  }
  void SetBoolValue(BoolInfo *info) override {
    seen.push_back(std::string(info->getGroup()) + "/" + info->getName() + "=" + std::to_string(info->getValue()));
  }
  void SetInt32Value(Int32Info *info) override { seen.push_back("int " + std::to_string(info->getValue())); }
  void SetStringValue(StringInfo *info) override {
    // A std::string can't be built from a null pointer, so a null value gets its own text, which
    // also keeps it apart from an empty string.
    seen.push_back(std::string("string ") + (info->getValue() != nullptr ? info->getValue() : "(null)"));
  }
  void SetStringListValue(StringListInfo *info) override { seen.push_back("list " + list_text(info->_value)); }
  void DeleteEvent(const char *group, const char *name, u32 type) override {
    seen.push_back(std::string("delete ") + group + "/" + name + " " + std::to_string(type));
  }
  // Folds the four arrays into one entry, so one received message adds one element to seen. All
  // four pointers are dereferenced, so they must be non-null even for fields the message didn't
  // name.
  void Changes(BoolInfoArray *bools, Int32InfoArray *ints, StringInfoArray *strings,
               StringListInfoArray *lists) override {
    seen.push_back("changes " + names_of(bools) + " " + names_of(ints) + " " + names_of(strings) + " " +
                   names_of(lists));
  }
  std::vector<std::string> seen;
};

class WhiteBoardProtocol : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so output during the releases still falls within the
  // lifetime of capture. The client goes before the transport it was attached to, and peer is
  // still -1 unless a test opened a socket pair.
  ~WhiteBoardProtocol() override {
    client->release();
    transport->release();
    if (peer >= 0) close(peer);
  }
  // Dispatched by name, as a message whose id the peer left unresolved.
  void handle(const std::string &text) {
    // The size includes the terminating NUL, which the append below copies too. "Changes " has 8
    // characters, so its size is 9 and the whole frame is 53 bytes.
    u32 size = (u32)text.size() + 1;
    // Eleven 32-bit words make the 44-byte header that the first word states. The second word is
    // the body size, the seventh the format and the eighth the message id, the same positions the
    // send test reads back. With STP_ID_BY_NAME in the id, the first word of the body has to
    // select the handler.
    u32 words[11] = {44, size, 2, 1, 2, 0, STP_MSG_ASCII, STP_ID_BY_NAME, 2, 0x10001, 1};
    std::string frame((const char *)words, sizeof words);
    frame.append(text.c_str(), size);
    STPMessage *message = STPMessage::fromBytesForReading(frame.data(), 44, size);
    client->handleAsciiMessage(message, nullptr, -1);
    // The message is deleted while frame is still alive, so its bytes stay valid for the message's
    // whole life.
    delete message;
  }
  OutputCapture capture;
  STPTransport *transport = new STPTransport(32768);
  // Members are initialised in declaration order, so transport has to stay above client, whose
  // initialiser uses it.
  ProbeWhiteBoard *client = new ProbeWhiteBoard(transport);
  int peer = -1;
};

// One send with the message id and body text it must put on the wire. The body is compared
// exactly, so the trailing spaces in the expected texts count.
struct SendCase {
  const char *what;
  std::function<void(ProbeWhiteBoard *)> send;
  u32 id;
  const char *body;
};

TEST_F(WhiteBoardProtocol, SendsWriteTheMessageNameThenTheNamedFields) {
  const SendCase cases[] = {
      {"a bool value in its info struct",
       [](ProbeWhiteBoard *c) {
         BoolInfo info("g", "n", 1);
         c->ChangeBoolValue(&info, 1, nullptr, nullptr);
       },
       0, "ChangeBoolValue info:{ _group:\"g\" _name:\"n\" _value:0x1  } "},
      {"a string with a quote and a newline is escaped",
       [](ProbeWhiteBoard *c) {
         // The value has five characters and takes seven on the wire, because the quote and the
         // newline each become a backslash and a letter or quote.
         StringInfo info("g", "n", "a\"b\nc");
         c->ChangeStringValue(&info, 1, nullptr, nullptr);
       },
       3, "ChangeStringValue info:{ _group:\"g\" _name:\"n\" _value:\"a\\\"b\\nc\"  } "},
      {"a string list with its element count",
       [](ProbeWhiteBoard *c) {
         UTStringList list;
         list.pushBackText("x");
         list.pushBackText("y");
         StringListInfo info("g", "n", &list);
         c->ChangeStringListValue(&info, 1, nullptr, nullptr);
       },
       2, "ChangeStringListValue info:{ _group:\"g\" _name:\"n\" _value:(0x2 )[ \"x\" \"y\"  ]  } "},
      {"a negative int32 as its 32-bit pattern",
       [](ProbeWhiteBoard *c) {
         // In 32 bits -2 is 4294967296 - 2 = 4294967294, which is 0xfffffffe.
         Int32Info info("g", "n", -2);
         c->ChangeInt32Value(&info, 1, nullptr, nullptr);
       },
       1, "ChangeInt32Value info:{ _group:\"g\" _name:\"n\" _value:0xfffffffe  } "},
      {"the flags of RegisterGroup as numbers and a missing file name as null",
       [](ProbeWhiteBoard *c) { c->RegisterGroup("XSwitch", 1, 0, nullptr, 1, nullptr, nullptr); }, 5,
       "RegisterGroup groupname:\"XSwitch\" broadcast_changes:0x1 use_disk:0x0 use_filename:null "},
      {"a message without fields is its word alone",
       [](ProbeWhiteBoard *c) { c->RequestAllChanges(1, nullptr, nullptr); }, 6, "RequestAllChanges "},
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  transport->bindFD(fds[0], nullptr);
  // Kept in the fixture rather than in a local, so the destructor closes it even when an ASSERT
  // below leaves the test early.
  peer = fds[1];
  for (const SendCase &c : cases) {
    SCOPED_TRACE(c.what);
    c.send(client);
    u8 frame[1024];
    // Blocks until the transport has written something. The length check below then demands that
    // this single read returned exactly the header plus the body, with nothing left over from
    // another case.
    ssize_t n = recv(peer, frame, sizeof frame, 0);
    ASSERT_GE(n, 44);
    u32 header[11];
    memcpy(header, frame, sizeof header);
    EXPECT_EQ(header[6], STP_MSG_ASCII);
    EXPECT_EQ(header[7], c.id);
    EXPECT_EQ(header[8], 0x2u);
    ASSERT_EQ((size_t)n, 44 + header[1]) << "one whole frame";
    std::string body((const char *)frame + 44, header[1]);
    // The body carries at least a terminating NUL, so the text is cut at the first one before
    // comparing.
    EXPECT_EQ(body.substr(0, body.find('\0')), c.body);
  }
}

TEST_F(WhiteBoardProtocol, ReceivedRecordsReachTheirHandlersByMessageName) {
  handle("SetBoolValue info:{ _group:\"XSwitch\" _name:\"219\" _value:0x1 } ");
  handle("SetStringValue info:{ _group:\"g\" _name:\"n\" _value:\"a\\\"b\" } ");
  handle("SetStringValue info:{ _group:\"g\" _name:\"n\" _value:null } ");
  // An empty list still reaches the handler, giving "list " with nothing after the space.
  handle("SetStringListValue info:{ _group:\"g\" _name:\"n\" _value:(0x0 )[ ] } ");
  handle("SetStringListValue info:{ _group:\"g\" _name:\"n\" _value:(0x2 )[ \"x\" \"y z\" ] } ");
  handle("DeleteEvent group:\"g\" name:\"n\" type:0x3 ");
  // Matches no handler and leaves no trace in seen: seven messages are handled and six entries
  // expected.
  handle("NoSuchMessage group:\"g\" ");
  std::vector<std::string> expected = {"XSwitch/219=1", "string a\"b", "string (null)", "list ",
                                       "list <x><y z>", "delete g/n 3"};
  EXPECT_EQ(client->seen, expected);
}

TEST_F(WhiteBoardProtocol, ChangesCarryTheElementsThatArrivedWhateverTheirNamedCounts) {
  // The _count field claims 5 while the bracketed array holds 2 elements, and the handler must see
  // 2.
  handle("Changes bool_info_array:{ _count:0x5 _info:(0x2 )[ { _group:\"g\" _name:\"a\" _value:0x1 } "
         "{ _group:\"g\" _name:\"b\" _value:0x0 } ] } int32_info_array:{ _count:0x0 _info:(0x0 )[ ] } "
         "string_info_array:{ _count:0x0 _info:(0x0 )[ ] } stringlist_info_array:{ _count:0x0 _info:(0x0 )[ ] } ");
  handle("Changes bool_info_array:{ _count:0x0 _info:(0x0 )[ ] } int32_info_array:{ _count:0x0 _info:(0x0 )[ ] } "
         "string_info_array:{ _count:0x0 _info:(0x0 )[ ] } stringlist_info_array:{ _count:0x0 _info:(0x0 )[ ] } ");
  // With no fields at all the handler is still called, with four empty arrays.
  handle("Changes ");
  std::vector<std::string> expected = {"changes 2:ab 0: 0: 0:", "changes 0: 0: 0: 0:", "changes 0: 0: 0: 0:"};
  EXPECT_EQ(client->seen, expected);
}

TEST_F(WhiteBoardProtocol, AnArrayWithoutItsCountIsReadEmptyWithAWarning) {
  // Here the (0x1 ) before the bracket is missing. The _count field of 1 doesn't stand in for it,
  // so the element is dropped, yet the handler still runs.
  handle("Changes bool_info_array:{ _count:0x1 _info:[ { _group:\"g\" _name:\"a\" _value:0x1 } ] } ");
  EXPECT_EQ(client->seen, std::vector<std::string>{"changes 0: 0: 0: 0:"});
  EXPECT_NE(capture.joined().find("unspecified stp ascii array size"), std::string::npos) << capture.joined();
}

TEST_F(WhiteBoardProtocol, ReceivedMessagesAreLoggedWithTheirRecords) {
  RecordingLog log;
  client->setReceiveLog(&log);
  handle("SetStringListValue info:{ _group:\"g\" _name:\"n\" _value:(0x1 )[ \"x\" ] } ");
  handle("Changes bool_info_array:{ _count:0x1 _info:(0x1 )[ { _group:\"g\" _name:\"a\" _value:0x1 } ] } ");
  // The log is a local that dies with the test body, while the client lives until the fixture's
  // destructor, so it must be detached first.
  client->setReceiveLog(nullptr);
  // The log text differs from the wire text: a list is shown without its count, and the three
  // arrays the second message leaves out are written as empty ones.
  std::vector<std::string> expected = {
      "RECV: SetStringListValue: info:{_group:\"g\" _name:\"n\" _value:[ \"x\"  ]}\n",
      "RECV: Changes: bool_info_array:{_count:0x1 _info:{_group:\"g\" _name:\"a\" _value:0x1}, }, "
      "int32_info_array:{_count:0x0 _info:}, string_info_array:{_count:0x0 _info:}, "
      "stringlist_info_array:{_count:0x0 _info:}\n"};
  EXPECT_EQ(log.records, expected);
}

}  // namespace

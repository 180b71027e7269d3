// Feeds arbitrary WhiteBoard message bodies to the dispatcher of a client
// whose handlers read every string and element they are given, with a
// receive log so that the log texts of every record are written too.
//
// Input: one byte selecting the incoming id (its value modulo 8: 0 to 5 the
// state manager's messages, 6 an id no message has, 7 the id left to be
// found from the message name), then the ascii body, passed as it is.
#include <string.h>

#include <string>

#include "fuzz_input.h"
#include "genout.h"
#include "stp_transport.h"
#include "whiteboard_protocol.h"

namespace {

void quiet(int, const char *, va_list) {}

size_t touch(const char *text) { return text != NULL ? strlen(text) : 0; }

size_t touch(const WhiteBoardEntry &entry) { return touch(entry.getGroup()) + touch(entry.getName()); }

size_t touch(const UTStringList &list) {
  size_t total = 0;
  for (const UTStringList::Node *node = list.head(); node != NULL; node = node->next)
    total += touch(node->value.text());
  return total;
}

template <class Array, class Each>
size_t touch_all(const Array *array, Each each) {
  size_t total = 0;
  for (i32 i = 0; i < array->getCount(); i++) total += touch(*array->getInfo(i)) + each(array->getInfo(i));
  return total;
}

class ReadingClient : public WhiteBoard_client_Impl {
 public:
  explicit ReadingClient(STPTransport *transport) {
    attach(transport, 1, 2, 0);
    negotiateIdentity();
  }
  void SetBoolValue(BoolInfo *info) override { read += touch(*info) + info->getValue(); }
  void SetInt32Value(Int32Info *info) override { read += touch(*info) + (u32)info->getValue(); }
  void SetStringValue(StringInfo *info) override { read += touch(*info) + touch(info->getValue()); }
  void SetStringListValue(StringListInfo *info) override { read += touch(*info) + touch(info->_value); }
  void DeleteEvent(const char *group, const char *name, u32 type) override {
    read += touch(group) + touch(name) + type;
  }
  void Changes(BoolInfoArray *bools, Int32InfoArray *ints, StringInfoArray *strings,
               StringListInfoArray *lists) override {
    read += touch_all(bools, [](const BoolInfo *info) { return (size_t)info->getValue(); });
    read += touch_all(ints, [](const Int32Info *info) { return (size_t)(u32)info->getValue(); });
    read += touch_all(strings, [](const StringInfo *info) { return touch(info->getValue()); });
    read += touch_all(lists, [](const StringListInfo *info) { return touch(info->_value); });
  }
  size_t read = 0;
};

class DiscardLog : public STPLog {
 public:
  DiscardLog() { setGrowable(true); }
  void output(const char *) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  gen_output_hook = quiet;
  STPTransport *transport = new STPTransport(32768);
  ReadingClient *client = new ReadingClient(transport);
  DiscardLog log;
  client->setReceiveLog(&log);
  u32 selector = data[0] % 8;
  i32 id = selector == 7 ? -1 : (i32)selector;
  // The body as sent, without a terminating zero the peer may have left out.
  u32 body = (u32)(size - 1);
  u32 words[11] = {44, body, 2, 1, 2, 0, STP_MSG_ASCII, (u32)id, 2, 0x10001, 1};
  std::string frame((const char *)words, sizeof words);
  frame.append((const char *)data + 1, body);
  STPMessage *message = STPMessage::fromBytesForReading(frame.data(), 44, body);
  if (message != NULL) {
    client->handleAsciiMessage(message, NULL, id);
    delete message;
  }
  client->setReceiveLog(NULL);
  client->markDown();
  client->release();
  transport->release();
  return 0;
}

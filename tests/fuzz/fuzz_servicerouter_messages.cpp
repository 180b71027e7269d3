// Feeds arbitrary ServiceRouter message bodies to the dispatcher of a router
// client whose handlers read every string and element they are given, with a
// receive log so that the log texts of every record are written too.
//
// Input: one byte selecting the message (its value modulo 16: 0 to 13 the
// router's messages, 14 an id no message has, 15 the reply body of
// GetConnectedPluginInfo, decoded as the call decodes it), then the body.
#include <string.h>

#include <string>

#include "fuzz_input.h"
#include "genout.h"
#include "servicerouter_protocol.h"
#include "stp_transport.h"

namespace {

void quiet(int, const char *, va_list) {}

// Touches every byte a handler may read, so that a count walking past its
// elements or a freed string shows up under the sanitizers.
size_t touch(const char *text) { return text != NULL ? strlen(text) : 0; }

size_t touch(const StringArray &array) {
  size_t total = 0;
  for (u32 i = 0; i < array.count; i++) total += touch(array.data[i]);
  return total;
}

class ReadingClient : public ServiceRouter_plugin_Impl {
 public:
  explicit ReadingClient(STPTransport *transport) {
    attach(transport, 1, 2, 0);
    negotiateIdentity();
  }
  void RequestLogDump(const char *reason, u8, const char *file, const char *dir, u64) override {
    read += touch(reason) + touch(file) + touch(dir);
  }
  void LocationEvent(const char *hostname, u32) override { read += touch(hostname); }
  void PluginId(u32) override {}
  void ConnectionRequestedEvent(u32, u32, u32, u32, StringArray pairs, u8, u32, const char *addr) override {
    read += touch(pairs) + touch(addr);
  }
  void ConnectionDroppedEvent(u32, u32) override {}
  void ConnectionReplyEvent(const char *name, u32, u8, u8, u8, u32, u32, u32, const char *object, u32,
                            const char *error) override {
    read += touch(name) + touch(object) + touch(error);
  }
  void PluginIdForServiceReplyEvent(u32, const char *name, u32, u8) override { read += touch(name); }
  void RNBlockReservedEvent(RNList list) override {
    for (u32 i = 0; i < list.count; i++) read += list.data[i];
  }
  void PluginConnectedEvent(u32, u32, const char *errors) override { read += touch(errors); }
  void ForwardedRequestValueOfNameOnPlugin(u32, u32, const char *name) override { read += touch(name); }
  void ValueOfNameOnPluginEvent(u32, const char *name, const char *value) override {
    read += touch(name) + touch(value);
  }
  void StartPlugin(StringArray args, u32, const char *dir, StringArray envs) override {
    read += touch(args) + touch(dir) + touch(envs);
  }
  void StartLogging() override {}
  void ShutdownNowEvent(const char *message) override { read += touch(message); }
  size_t read = 0;
};

class DiscardLog : public STPLog {
 public:
  DiscardLog() { setGrowable(true); }
  void output(const char *) override {}
};

STPMessage *received(u32 id, const uint8_t *body, size_t size) {
  std::string frame(44, '\0');
  u32 words[11] = {44, (u32)size, 2, 1, 2, 0, STP_MSG_BINARY, id, 2, 0x10001, 1};
  memcpy(&frame[0], words, sizeof words);
  frame.append((const char *)body, size);
  return STPMessage::fromBytesForReading(frame.data(), 44, (u32)size);
}

void decode_plugin_info_reply(STPMessage *message, const i32 *map, STPLog *log) {
  ConnectedPluginInfoList list;
  ServiceRouter_clear_connected_plugin_info_list(&list);
  u32 saved[2];
  message->binEnterField(saved, map[ServiceRouter_field_plugin_info]);
  ServiceRouter_decode_connected_plugin_info_list(&list, message, map);
  message->binLeaveField(saved);
  STPLog::logStart(log, "fuzz");
  ServiceRouter_print_connected_plugin_info_list(&list, log);
  STPLog::logEnd(log, "fuzz");
  ServiceRouter_release_connected_plugin_info_list(&list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  gen_output_hook = quiet;
  STPTransport *transport = new STPTransport(32768);
  ReadingClient *client = new ReadingClient(transport);
  DiscardLog log;
  client->setReceiveLog(&log);
  u32 id = data[0] % 16;
  STPMessage *message = received(id, data + 1, size - 1);
  if (message != NULL) {
    if (id == 15) {
      decode_plugin_info_reply(message, client->fieldMap(), &log);
    } else {
      client->handleBinaryMessage(message, NULL, (i32)id);
    }
    delete message;
  }
  client->setReceiveLog(NULL);
  client->markDown();
  client->release();
  transport->release();
  return 0;
}

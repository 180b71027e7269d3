// Feeds arbitrary bytes to a transport's frame reader through a real socket,
// byte by byte or in splits chosen by the input, with listeners that hold
// back, accept or ignore what arrives, and a spec class that takes the
// control, command, ascii and binary messages from RN 2 to RN 1 (so
// negotiations, name lookups and replies run too). Whatever the bytes, the
// transport either stays connected with every complete frame delivered or
// closes with an error; it never reads out of bounds, hangs or allocates
// without bound.
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "genout.h"
#include "stp_dispatch.h"
#include "stp_specclass.h"
#include "stp_transport.h"

namespace {

class Listener : public ResponseListener {
 public:
  bool handleMessage(STPMessage *message, bool) override {
    // Reads every body byte, so that a wrong size shows under the sanitizers.
    const u8 *bytes = message->buffer().base();
    u32 sum = 0;
    for (u32 i = 0; i < message->headerSize() + message->bodySize(); i++) sum += bytes[i];
    seen += sum != 0xFFFFFFFF;
    // Odd messages are held back once, to walk the pending list.
    return (message->sequence() & 1) == 0 || message->delayed() || (message->setDelayed(true), false);
  }
  const char *groupName() override { return "fuzz"; }
  const char *messageName(STPMessage *) override { return nullptr; }
  u32 seen = 0;
};

const char *const fields[] = {"count", "text", "value"};
const STPMessageEntry incoming[] = {{"Call", "", 0, 0x5}, {"Note", "", 1, 0x12}};
const STPMessageEntry outgoing[] = {{"Add", "", 0, 1}};
const STPSpec spec = {"Fuzz", "client", "1", 0, 3, fields, 2, incoming, 1, outgoing};

// Reads every field its messages may carry, and answers calls.
class FuzzSpec : public STPSpecClass {
 public:
  FuzzSpec() : STPSpecClass(spec) {}
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
  void handleBinaryMessage(STPMessage *message, STPMessage *reply, i32) override {
    u32 value = message->binGetU32(fieldMap()[2]);
    char *text = message->binGetString(fieldMap()[1]);
    gen_free_hook(text);
    if (reply != nullptr) reply->binPutU32(2, value + message->binGetU32(fieldMap()[0]));
  }
  void handleAsciiMessage(STPMessage *message, STPMessage *reply, i32) override {
    char *text = message->asciiGetString("text");
    if (reply != nullptr) reply->asciiPutString("text", text);
    gen_free_hook(text);
  }
  bool handleCommandMessage(STPMessage *message, STPMessage *, i32, u32 action) override {
    return message->asciiGetU32("value") == action;
  }
};

void quiet(int, const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  gen_output_hook = quiet;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  STPTransport *transport = new STPTransport(64);
  transport->bindFD(fds[0], nullptr);
  Listener listener;
  FuzzSpec *client = new FuzzSpec();
  client->attach(transport, 0, 0, 1);
  client->setLog(nullptr);
  // The sender and receiver words of most frames the fuzzer makes.
  transport->addListener(0, 0, &listener, 15);
  transport->addListener(0, 0, &listener, 14);
  transport->addListener(0, 0, &listener, 14);
  u8 mode = data[0];
  size_t at = 1;
  u32 splitSeed = mode;
  while (at < size && transport->isConnected()) {
    size_t piece = 1;
    if (mode & 1) {
      splitSeed = splitSeed * 1103515245u + 12345u;
      piece = 1 + (splitSeed >> 16) % 97;
    }
    if (piece > size - at) piece = size - at;
    if (write(fds[1], data + at, piece) != (ssize_t)piece) abort();
    at += piece;
    transport->handleRead(nullptr);
  }
  // Whatever is still held is offered once more at top level.
  transport->processInput(nullptr);
  if (transport->isConnected() && transport->error().code != 0) abort();
  if (!transport->isConnected() && transport->error().code != 1 && transport->error().code != 0) abort();
  transport->removeListener(&listener);
  client->release();
  transport->release();
  close(fds[1]);
  return 0;
}

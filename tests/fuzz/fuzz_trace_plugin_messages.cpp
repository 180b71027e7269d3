// Feeds arbitrary TracePlugin message bodies to the handlers of a service
// whose decoder is the fake one, on a transport that never connects (every
// answer is refused there, as on a connection that went away).
//
// Input: one byte selecting the message (its value modulo 11, where 10 is an
// id no message has), then the body. When the selector is 4 (Decode) and the
// body is long enough, half of the inputs instead drive Decode directly
// against a real 512-byte input segment: offset, count and maximum from the
// body's first 12 bytes, the rest as the start cookie. Due decodes run
// before the service goes.
#include <string.h>

#include <string>

#include "fake_decoder.h"
#include "fuzz_input.h"
#include "gen_shm.h"
#include "genout.h"
#include "stp_transport.h"
#include "trace_decoder_registry.h"
#include "trace_plugin_stp.h"
#include "ut_idle.h"

namespace {

void quiet(int, const char *, va_list) {}

u32 segment_key() {
  static u32 key = 0;
  if (key == 0) {
    int handle = gen_shmget(&key, 512, 1);
    if (handle == -1 || gen_shmat(handle, 0) == NULL) abort();
  }
  return key;
}

STPMessage *received(u32 id, const uint8_t *body, size_t size) {
  std::string frame(44, '\0');
  u32 words[11] = {44, (u32)size, 2, 1, 2, 0, STP_MSG_BINARY, id, 1, 0x10001, 1};
  memcpy(&frame[0], words, sizeof words);
  frame.append((const char *)body, size);
  return STPMessage::fromBytesForReading(frame.data(), 44, (u32)size);
}

u32 word_at(const uint8_t *data, size_t at) {
  u32 value;
  memcpy(&value, data + at, 4);
  return value;
}

void drive_decode(TracePluginSTP *service, const uint8_t *data, size_t size) {
  std::string cookie((const char *)data + 12, size - 12);
  TraceTargetState state = TraceTargetState();
  service->Decode(segment_key(), word_at(data, 0), word_at(data, 4), word_at(data, 8), 0, &state, 1, 0,
                  cookie.c_str(), NULL, NULL, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  gen_output_hook = quiet;
  fake_decoder_register(37);
  FakeDecoder::packets_per_decode = 4;
  STPTransport *transport = new STPTransport(32768);
  TracePluginSTP *service = new TracePluginSTP(transport, 1, 2);
  service->negotiateIdentity();
  TraceInitData init = TraceInitData();
  init.arch = 37;
  u32 version = 0, count = 0, result = 0;
  char *name = NULL;
  char **symbols = NULL;
  service->Initialize(&init, &version, &name, &count, &symbols, &result);
  gen_free_hook(name);
  u32 id = data[0] % 11;
  if (id == 4 && size >= 13 && (data[1] & 1)) {
    drive_decode(service, data + 1, size - 1);
  } else {
    STPMessage *message = received(id, data + 1, size - 1);
    STPMessage *reply = STPMessage::create(1, 2, STP_MSG_REPLY, STP_ID_BY_NAME, 2, 0, 0x10001, 1);
    if (message != NULL) service->handleBinaryMessage(message, reply, (i32)id);
    delete reply;
    delete message;
  }
  IdleNotifier::instance()->runTimers(false);
  service->markDown();
  service->release();
  transport->release();
  return 0;
}

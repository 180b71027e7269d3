// A decoder for tests of the service: every decode writes a fixed number of
// instruction packets whose addresses are the chunk's raw words (then their
// index once the words run out) and whose timestamps are the chunk's
// timestamps, and records what it was given.
#ifndef FAKE_DECODER_H
#define FAKE_DECODER_H

#include "gen_string.h"
#include "trace_plugin.h"

struct FakeDecodeRecord {
  u32 decodes = 0;
  u32 raw_size = 0;
  u32 timestamps_size = 0;
  u64 first_word = 0;
  u64 first_timestamp = 0;
  bool had_start_cookie = false;
  u8 last_chunk = 0;
  // The STP message depth while decoding: 0 at the top level of the loop.
  i32 message_depth = -1;
};

class FakeDecoder : public TracePlugin {
 public:
  FakeDecoder(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "Fake"; }
  const char *getInfoString() override { return gen_strdup("fake decoder"); }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *args, DecodeResult *result) override;

  static u32 packets_per_decode;
  static FakeDecodeRecord record;
  // When not 0, every decode stops so, with words_unread raw packets of its
  // chunk left.
  static u32 stop_reason;
  static u32 words_unread;
};

// Registers the fake decoder for architecture arch.
void fake_decoder_register(u32 arch);

class TracePluginSTP;
// Sends the service an Initialize for architecture arch, as a trace server
// does; the reply's result.
u32 initialize_service(TracePluginSTP *service, u32 arch);

#endif

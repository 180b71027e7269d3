// A decoder for tests of the service: every decode reads its chunk's raw
// words, all of them unless it stops early, asking the frame for each as a
// decoder does; writes a fixed number of instruction packets whose
// addresses are the words it read (then their index once those run out)
// and whose timestamps are the chunk's timestamps; and records what it was
// given.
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
  // The words read, and a digest of them in their order (fake_words_digest).
  u32 words_read = 0;
  u64 words_digest = 0;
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
  // chunk left unread.
  static u32 stop_reason;
  static u32 words_unread;
};

// The digest of count words in their order, as a decode records it of the
// words it read.
u64 fake_words_digest(const u64 *words, size_t count);

// Registers the fake decoder for architecture arch.
void fake_decoder_register(u32 arch);

class TracePluginSTP;
// Sends the service an Initialize for architecture arch, as a trace server
// does; the reply's result.
u32 initialize_service(TracePluginSTP *service, u32 arch);

#endif

// Fuzzes the PDtrace decoder whole: arbitrary trace words under
// configuration items chosen by the input, decoded in chunks whose end
// cookies travel as text into the next chunk, after a start cookie text of
// the input's own, into the default packet buffer or one of the smallest
// size. No crash, undefined behaviour, leak or endless loop, and no exit of
// the process (a full packet buffer, an assertion) either.
//
// Input: 8 configuration bytes (byte 7: bit 0 opcodes read from the target,
// bit 1 the smallest packet buffer), 1 byte of chunk size, 2 bytes (big-endian)
// of cookie text length, the cookie text, then the raw words.
//
// With byte 7 from 0xB0 to 0xB3 the input is instead the random source of a trace
// drawn from the test encoder's model of the core (its configuration, CM
// extensions, cycle-accurate stalls, load values late and out of order,
// syncs counting pending loads, user-trace words and counter values,
// overflows: what random_trace draws) of
// 8 + byte 8 % 120 instructions, from byte 9 on. It is decoded whole and
// under stops (opcodes supplied only when asked, 64 KiB packet buffers, one
// word per chunk, and every single cut of a short one): any difference in
// the records is a finding, and so is any departure of the whole decode
// from the model (an instruction, a load's or store's data packet, an
// event 43 where the value reached the trace, a user-trace word or counter
// value missing or out of place).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <stdio.h>

#include <random>
#include <string>

#include "gen_exit.h"
#include "genout.h"
#include "json_parse.h"
#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"
#include "trace_plugin_pdtrace.h"
#include "ut_string.h"
#include "xswitch.h"

namespace {

void quiet(int, const char *, va_list) {}

// Ending the process is a finding, whatever the reason.
void no_exit(int) { abort(); }

class CookieSink : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &response) override {
    cookie = response.end_cookie != nullptr ? response.end_cookie : "";
    end_offset = response.end_offset;
    stop_reason = response.stop_reason;
  }
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  std::string cookie;
  uint32_t end_offset = 0;
  uint32_t stop_reason = 0;
};

void configure(TraceConfigItems *items, const uint8_t *c) {
  items->addBool("Has 32 bit AD bus", c[0] & 1, 0);
  items->addBoolForCore("Trace TC numbers", c[0] & 2, 0, 0);
  items->addBool("CM Present", c[0] & 4, 0);
  items->addBool("Performance Counter Trace Enable", c[0] & 8, 0);
  items->addBoolForCore("Trace Cache Misses and Function Calls", c[0] & 16, 0, 0);
  items->addBoolForCore("Cycle Accurate Trace", c[0] & 32, 0, 0);
  items->addBool("System Trace Enable", c[0] & 64, 0);
  items->addBoolForCore("Trace PC", c[0] & 128, 0, 0);
  items->addNum("TCbits", c[1] % 40, 0);
  items->addNum("Data Order Bit Width", c[2] % 40, 0);
  items->addNum("TW src width", c[3] % 12, 0);
  items->addNumForCore("PDtrace Core ID Number", c[4] & 0x1F, 0, 0);
  items->addNumForCore("PDtrace TC ID Number", c[6] >> 3, 0, 0);
  static const char *const choices[] = {"0", "2", "4", "8", "16", "30"};
  static const u32 codes[] = {0, 2, 4, 8, 16, 30};
  items->addChoiceForCore("Data Address Capture", 6, choices, choices[c[5] % 6], codes, 0);
  items->addChoiceForCore("Data Value Capture", 6, choices, choices[(c[5] >> 3) % 6], codes, 0);
  items->addBoolForCore("Filtered Data Mode", c[6] & 1, 0, 0);
  items->addBool("DEBUG_TRACE", c[6] & 2, 0);
  items->addBool("CM Trace Enable", c[6] & 4, 0);
}

void check_stop_property(const uint8_t *data, size_t size) {
  // Past the input's bytes the draws come from a generator seeded with all
  // of them. Zeros there drew a program of nops and a sync at every step:
  // no load, and a look-ahead that kept every queued frame in every cookie,
  // seconds per input spent on one shape.
  uint32_t seed = 2166136261u;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
  std::mt19937 rest(seed);
  size_t at = 9;
  auto draw = [&]() {
    if (at + 4 > size) return (uint32_t)rest();
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | data[at++];
    return value;
  };
  pdtrace_test::RandomTrace t = pdtrace_test::random_trace(draw, 8 + data[8] % 120);
  std::vector<uint8_t> raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(t.frames, t.packing));
  size_t words = raw.size() / 8;
  pdtrace_test::Records whole;
  std::string differences =
      pdtrace_test::differences_from_whole(t.items, pdtrace_test::RANDOM_PROGRAM_BASE, t.program, raw,
                                           pdtrace_test::stop_ways(words, words <= 12), &whole);
  if (!differences.empty()) {
    fprintf(stderr, "a stop changed the decode of %s\n%s", t.description.c_str(), differences.c_str());
    abort();
  }
  std::string model = pdtrace_test::differences_from_model(t, whole);
  if (model.empty()) return;
  fprintf(stderr, "the decode of %s departs from the trace's model: %s\n", t.description.c_str(), model.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  gen_exit_hook = no_exit;
  if (size >= 9 && (data[7] & 0xFC) == 0xB0) {
    check_stop_property(data, size);
    return 0;
  }
  if (size < 11) return 0;
  size_t cookie_length = (size_t)data[9] << 8 | data[10];
  if (11 + cookie_length > size) return 0;
  std::string first_cookie((const char *)data + 11, cookie_length);
  const uint8_t *raw = data + 11 + cookie_length;
  size_t words = (size - 11 - cookie_length) / 8;
  size_t chunk_words = 1 + data[8] % 32;

  TraceInitData init = {};
  init.arch = 37;
  init.bigendian_code = 1;
  CookieSink sink;
  TracePlugin *decoder = TracePlugin_Create(&sink, &init);
  configure(&decoder->config_items, data);
  decoder->configure();
  decoder->read_target_opcodes = data[7] & 1;
  if (data[7] & 2) {
    xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
    decoder->setOutputBufferSize(0x10000);
    xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 0;
  }
  std::string cookie = first_cookie;
  size_t at = 0;
  bool first = true;
  for (int chunks = 0; chunks < 64; ++chunks) {
    size_t count = words - at < chunk_words ? words - at : chunk_words;
    DecodeArgs args = {};
    args.raw_data = raw + 8 * at;
    args.raw_size = (u32)(count * 8);
    args.first_chunk = first;
    args.last_chunk = at + count == words;
    UTString error;
    args.start_cookie = cookie.empty() ? nullptr : JsParse(cookie.c_str(), error);
    decoder->runDecode(&args);
    JsFree(args.start_cookie);
    decoder->shmDone(decoder->cur_buf()->shm_key);
    first = false;
    cookie = sink.cookie;
    if (sink.end_offset > count) abort();
    at += count - sink.end_offset;
    if (args.last_chunk && sink.end_offset == 0) break;
  }
  delete decoder;
  return 0;
}

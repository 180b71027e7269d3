// Fuzzes the PDtrace word stream and frame unpacker with arbitrary trace
// words under a configuration chosen by the input, widths deliberately
// unchecked: no crash, undefined behaviour or endless loop, every frame
// handed on holds at most 64 bits, and every chunk makes progress.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "gen_alloc.h"
#include "genout.h"
#include "pdtrace_frame.h"
#include "pdtrace_words.h"

namespace {

void quiet(int, const char *, va_list) {}

// Unpacks and describes every frame; now and then refuses one or stops, as
// a decoder does when its packet buffer fills or an opcode is missing.
struct UnpackingSink : PDtraceWordSink {
  const PDtraceFrameConfig *frames;
  u32 tf_id = 0;
  unsigned calls = 0;
  unsigned stop_every;
  struct Texts : PDtraceFrameOutput {
    void debugText(const char *) override {}
    void optionalDebugText(const char *) override {}
    void string(const char *) override {}
    void dataAddress(u32, bool, u32, i32, bool) override {}
  } texts;

  bool roomForWord() override { return true; }
  void debugText(const char *) override {}
  void optionalDebugText(const char *) override {}
  void string(const char *) override {}
  void flush(const RawTraceFrame *overflow) override {
    if (overflow != nullptr) unpackTraceFrame(*frames, *overflow, &tf_id, &texts);
  }
  int processFrame(const RawTraceFrame &raw) override {
    if (raw.bits_filled < 0 || raw.bits_filled > 64) abort();
    TraceFrame frame = unpackTraceFrame(*frames, raw, &tf_id, &texts);
    char *description = describeTraceFrame(frame);
    gen_free_hook(description);
    if (stop_every != 0 && ++calls % stop_every == 0)
      return calls % 2 ? PDTRACE_STATUS_NO_ROOM : PDTRACE_STATUS_OPCODE_MISSING;
    return PDTRACE_STATUS_GO_ON;
  }
};

const size_t CONFIG_BYTES = 8;

PDtraceStreamConfig config_of(const uint8_t *c) {
  PDtraceStreamConfig config;
  config.frames.ad_bus_32bit = c[0] & 1;
  config.frames.trace_tc_numbers = c[0] & 2;
  config.frames.cm_present = c[0] & 4;
  config.frames.perf_counter_trace = c[0] & 8;
  config.frames.tlsif = c[0] & 16;
  config.frames.cycle_accurate = c[0] & 32;
  config.system_trace = c[0] & 64;
  config.frames.has_pcs = c[0] & 128;
  config.frames.tc_bits = c[1];
  config.frames.data_order_bits = c[2];
  config.source_bits = c[3];
  config.core_id = c[4] & 0x1F;
  config.frames.cd_mode = c[5];
  config.frames.mode = c[6] & 1;
  config.frames.tc_number = c[6] >> 1;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  if (size < CONFIG_BYTES) return 0;
  PDtraceStreamConfig config = config_of(data);
  size_t chunk_words = 1 + data[7] % 16;
  const uint8_t *raw = data + CONFIG_BYTES;
  size_t words = (size - CONFIG_BYTES) / 8;

  UnpackingSink sink;
  sink.frames = &config.frames;
  sink.stop_every = data[7] >> 4;
  PDtraceWordStream stream;
  size_t at = 0;
  while (at < words) {
    size_t count = words - at < chunk_words ? words - at : chunk_words;
    PDtraceWordStream::Result r = stream.decodeWords(config, raw + 8 * at, count, &sink);
    if (r.words_read == 0) abort();
    at += r.words_read;
  }
  return 0;
}

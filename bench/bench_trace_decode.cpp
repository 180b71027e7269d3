// One decode of an empty chunk through the frame (ring switch, chunk frame,
// end cookie written as text and the start cookie parsed as the service
// parses it) against one JsWrite and one JsParse of the same cookie text.
#include <benchmark/benchmark.h>

#include <string>

#include "json_parse.h"
#include "json_write.h"
#include "trace_plugin.h"
#include "ut_charbuffer.h"
#include "ut_string.h"

namespace {

class CookieSink : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &response) override { cookie = response.end_cookie; }
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  std::string cookie;
};

class EmptyDecoder : public TracePlugin {
 public:
  EmptyDecoder(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "empty"; }
  const char *getInfoString() override { return "empty"; }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *, DecodeResult *result) override { endChunk(result); }
};

void empty_chunk_ours(benchmark::State &state) {
  TraceInitData init = {};
  CookieSink sink;
  EmptyDecoder decoder(&sink, &init);
  DecodeArgs args = {};
  args.raw_data = (const u8 *)"";
  decoder.runDecode(&args);
  for (auto _ : state) {
    UTString error;
    args.start_cookie = JsParse(sink.cookie.c_str(), error);
    decoder.runDecode(&args);
    JsFree(args.start_cookie);
    decoder.shmDone(decoder.cur_buf()->shm_key);
  }
}

void empty_chunk_json(benchmark::State &state) {
  TraceInitData init = {};
  CookieSink sink;
  EmptyDecoder decoder(&sink, &init);
  DecodeArgs args = {};
  args.raw_data = (const u8 *)"";
  decoder.runDecode(&args);
  for (auto _ : state) {
    UTString error;
    JsNode *cookie = JsParse(sink.cookie.c_str(), error);
    UTCharBuffer text;
    JsWrite(&text, cookie);
    benchmark::DoNotOptimize(text.text());
    JsFree(cookie);
  }
}

BENCHMARK(empty_chunk_ours)->Name("runDecode of an empty chunk|ours");
BENCHMARK(empty_chunk_json)->Name("runDecode of an empty chunk|JsWrite+JsParse");

}  // namespace

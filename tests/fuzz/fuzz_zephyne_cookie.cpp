// Fuzzes the Zephyne byte decoder's part of the chunk cookie, which comes
// back from the trace server: any JSON text must restore cleanly or not at
// all, and a restored state must save to a cookie that restores the same.
#include <stdint.h>

#include <string>

#include "fuzz_input.h"
#include "json_parse.h"
#include "json_write.h"
#include "trace_plugin_zephyne.h"
#include "ut_charbuffer.h"
#include "ut_string.h"

namespace {

class NoService : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &) override {}
  void notifyUserOfTraceProblem(const char *, const char *) override {}
};

class CookieDecoder : public TracePluginZephyne {
 public:
  CookieDecoder(TraceFrameSink *sink, const TraceInitData *init)
      : TracePlugin(sink, init), TracePluginZephyne(sink, init) {}
  const char *getArchName() override { return "fuzz"; }
  const char *getInfoString() override { return "fuzz"; }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *, DecodeResult *result) override { endChunk(result); }
};

std::string saved(CookieDecoder *decoder) {
  JsNode *state = decoder->saveState();
  UTCharBuffer text;
  JsWrite(&text, state);
  JsFree(state);
  return text.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static NoService service;
  static TraceInitData init = {};
  static CookieDecoder decoder(&service, &init);
  std::string text = fuzz_text(data, size);
  UTString error;
  JsNode *cookie = JsParse(text.c_str(), error);
  decoder.reset();
  std::string before = saved(&decoder);
  bool restored = decoder.restoreState(cookie);
  JsFree(cookie);
  if (!restored) {
    fuzz_require(saved(&decoder) == before, "a refused cookie changes nothing");
    return 0;
  }
  std::string first = saved(&decoder);
  cookie = JsParse(first.c_str(), error);
  fuzz_require(decoder.restoreState(cookie), "a saved state restores");
  JsFree(cookie);
  fuzz_require(saved(&decoder) == first, "a saved state restores the same");
  return 0;
}

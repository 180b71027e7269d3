// What a decoder answers a chunk with, kept for the next chunk: its end
// cookie as text, where it stopped and why.
#ifndef BENCH_DECODE_SINK_H
#define BENCH_DECODE_SINK_H

#include <string>

#include "trace_plugin.h"

struct ResponseSink : TraceFrameSink {
  void sendDecodeResponse(const DecodeResponse &r) override {
    cookie = r.end_cookie != nullptr ? r.end_cookie : "";
    end_offset = r.end_offset;
    stop_reason = r.stop_reason;
  }
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  std::string cookie;
  u32 end_offset = 0, stop_reason = 0;
};

#endif

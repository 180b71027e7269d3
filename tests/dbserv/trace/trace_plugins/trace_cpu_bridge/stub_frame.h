// A decoder frame driven straight from a test, with the bridge to the
// stand-in trace CPU plugin installed and its call log in the tree.
#ifndef STUB_FRAME_H
#define STUB_FRAME_H

#include <functional>
#include <string>
#include <vector>

#include "plugin_install.h"
#include "trace_cpu_bridge.h"
#include "trace_plugin.h"

// Keeps the packets of every response.
class StubSink : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &response) override {
    const TS_Packet *at = (const TS_Packet *)plugin->cur_buf()->base;
    responses.emplace_back(at, at + response.num_packets);
  }
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  TracePlugin *plugin = NULL;
  std::vector<std::vector<TS_Packet>> responses;
};

// A decoder whose decode runs what the test gives it.
class StubDecoder : public TracePlugin {
 public:
  StubDecoder(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "Stub"; }
  const char *getInfoString() override { return "stub decoder"; }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *, DecodeResult *result) override {
    if (script) script(this);
    endChunk(result);
  }
  std::function<void(StubDecoder *)> script;
};

class StubFrame {
 public:
  static const u32 MAJOR = 5;

  // Installs the bridge and names the call log; call inside the child.
  explicit StubFrame(const PluginInstall &install, const TraceInitData &init = defaultInit());
  ~StubFrame();
  static TraceInitData defaultInit();

  bool start() { return plugin->startCpuPlugin(); }
  TraceCpuBridge *bridge() const { return static_cast<TraceCpuBridge *>(plugin->cpu_plugin); }
  // One Decode of a chunk whose packets script writes.
  void decode(const std::function<void(StubDecoder *)> &script = nullptr);
  // Ends the decoder, as a new Initialize or a closed connection does.
  void end();
  // The stand-in's calls so far, one per line; the log is emptied.
  std::string takeCalls();

  TraceInitData init;
  StubSink sink;
  StubDecoder *plugin;

 private:
  std::string log_;
};

#endif

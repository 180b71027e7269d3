/*
 * Ties a decoder, a sink and a log file together: the constructor installs the bridge and exports
 * the log's path before the decoder exists, decode() runs one chunk, and end() deletes the decoder
 * but leaves the log for takeCalls().
 */
#include "stub_frame.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

StubFrame::StubFrame(const PluginInstall &install, const TraceInitData &given)
    : init(given), plugin(NULL), log_(install.at("calls.log")) {
  traceCpuBridgeInstall();
  setenv("QZT_STUB_CPU_LOG", log_.c_str(), 1);
  plugin = new StubDecoder(&sink, &init);
  // The sink copies packets out of the decoder's current buffer, so it needs the decoder.
  sink.plugin = plugin;
}

StubFrame::~StubFrame() { end(); }

TraceInitData StubFrame::defaultInit() {
  TraceInitData init = {};
  init.cpu_type = {MAJOR, 2, 3};
  init.bigendian = 1;
  return init;
}

void StubFrame::decode(const std::function<void(StubDecoder *)> &script) {
  plugin->script = script;
  DecodeArgs args = {};
  static const u8 raw[8] = {};
  args.raw_data = raw;
  args.raw_size = sizeof raw;
  plugin->runDecode(&args);
}

void StubFrame::end() {
  delete plugin;
  // Lets the destructor call end() again without a second delete.
  plugin = NULL;
}

std::string StubFrame::takeCalls() {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  remove(log_.c_str());
  return text.str();
}

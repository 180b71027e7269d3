// Configure handled by the trace-plugin service with the PDtrace decoder:
// the message decoded, the items configured and the reply encoded. Its one
// configuration item names a field before its type, so that every field of
// it is found by a scan, and its choices array announces 2^31 elements before
// one long string. The message of a 256 KiB string against the one of
// 128 KiB shows whether the cost follows the bytes sent; the same item with
// its fields in order and a count of 1 is the reference of each size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_pdtrace_initialize.h"
#include "genout.h"
#include "stp_binary_codec.h"
#include "stp_message.h"
#include "stp_record_codec.h"
#include "trace_plugin_decoders.h"
#include "trace_plugin_records.h"
#include "trace_plugin_stp.h"

namespace {

const u32 CONFIGURE = 3;

void quiet(int, const char *, va_list) {}

struct Frame {
  std::vector<u8> bytes;
  u32 header;
};

// The frame of a Configure whose item carries one choice of the given size.
Frame configure_frame(u32 choiceBytes, bool hostile) {
  std::string choice(choiceBytes, 'c');
  STPMessage *message = STPMessage::create(1, 2, STP_MSG_BINARY, CONFIGURE, 0, 0, 0, 1);
  u32 items, item;
  message->binBeginStruct(TracePlugin_field_tgt_options_in, &items);
  message->binPutU32(TracePlugin_field_num, 1);
  message->binPutU32(STP_ARRAY_COUNT_ID, 1);
  message->binBeginStruct(STP_ARRAY_ELEMENT_ID, &item);
  if (hostile) message->binPutString(TracePlugin_field_name, "mode");
  message->binPutU32(TracePlugin_field_type, 3);
  if (!hostile) message->binPutString(TracePlugin_field_name, "mode");
  u32 count = hostile ? 0x80000000u : 1;
  message->binPutU32(TracePlugin_field_num_choices, count);
  message->binPutU32(STP_ARRAY_COUNT_ID, count);
  message->binPutString(STP_ARRAY_ELEMENT_ID, choice.c_str());
  message->binEndStruct(&item);
  message->binEndStruct(&items);
  message->setSequence(2);
  u32 header, body;
  const u8 *bytes = message->frameBytes(&header, &body);
  Frame frame{std::vector<u8>(bytes, bytes + header + body), header};
  delete message;
  return frame;
}

void handle_configure(TracePluginSTP *service, const Frame &frame) {
  STPMessage *message =
      STPMessage::fromBytesForReading(frame.bytes.data(), frame.header, (u32)frame.bytes.size() - frame.header);
  STPMessage *reply = STPMessage::create(1, 2, STP_MSG_REPLY, STP_ID_BY_NAME, 2, 0, 0x10001, 1);
  service->handleBinaryMessage(message, reply, CONFIGURE);
  benchmark::DoNotOptimize(reply->buffer().writeOffset());
  delete reply;
  delete message;
}

void configure(benchmark::State &state, bool hostile) {
  gen_output_fn saved = gen_output_hook;
  gen_output_hook = quiet;
  STPTransport *transport = new STPTransport(32768);
  TracePluginSTP *service = new TracePluginSTP(transport, 1, 2);
  service->negotiateIdentity();
  initialize_with_pdtrace(service);

  // glibc's allocator raises its mmap and trim thresholds once a large block
  // is freed; a message larger than any measured one, handled first, puts
  // every case in that steady state instead of the first one measured
  // paying page faults that the later ones do not.
  handle_configure(service, configure_frame(1u << 20, hostile));
  Frame frame = configure_frame((u32)state.range(0), hostile);
  for (auto _ : state) handle_configure(service, frame);
  state.SetBytesProcessed((int64_t)(state.iterations() * frame.bytes.size()));
  service->release();
  transport->release();
  gen_output_hook = saved;
}

void configure_hostile(benchmark::State &state) { configure(state, true); }
void configure_in_order(benchmark::State &state) { configure(state, false); }

}  // namespace

BENCHMARK(configure_hostile)->Arg(128 << 10)->Name("configure 2^31 choices, 128 KiB|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(configure_in_order)->Arg(128 << 10)->Name("configure 2^31 choices, 128 KiB|in order")->Unit(benchmark::kMicrosecond);
BENCHMARK(configure_hostile)->Arg(256 << 10)->Name("configure 2^31 choices, 256 KiB|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(configure_in_order)->Arg(256 << 10)->Name("configure 2^31 choices, 256 KiB|in order")->Unit(benchmark::kMicrosecond);
// The larger message against the smaller one: near 2 when the cost is linear.
BENCHMARK(configure_hostile)->Arg(256 << 10)->Name("configure 2^31 choices, 256 vs 128 KiB|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(configure_hostile)->Arg(128 << 10)->Name("configure 2^31 choices, 256 vs 128 KiB|128 KiB")->Unit(benchmark::kMicrosecond);

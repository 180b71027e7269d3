// The PDtrace decoder on a real execution: qemu's log of a MIPS program,
// repeated to more than a million instructions and turned into trace words
// by the test encoder, with and without the data addresses and values of its
// loads and stores, decoded in chunks as the trace server has it decoded.
// Its reference does the least any decoder must: cut the words into frames,
// format the always-on debug texts with the program's printf engine and
// store as many 32-byte records as the decoder writes. Also the per-frame
// cost with a deep queue of waiting frames against a shallow one, and the
// cookie restore of a 500-entry queue against parsing its text alone.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_decode_sink.h"
#include "bench_support.h"
#include "gen_alloc.h"
#include "json_parse.h"
#include "json_write.h"
#include "pdtrace_test_encoder.h"
#include "trace_plugin_pdtrace.h"
#include "ut_charbuffer.h"
#include "ut_string.h"
#include "xswitch.h"

namespace {

// recursion runs 23,968 instructions: 42 runs make just over a million.
const int REPEATS = 42;
const u32 BIG_BUFFER = 0x4000000;
const u32 BASE = 0x00400000;

struct ElfRange {
  u64 address, size, offset;
};

u32 be32(const std::vector<u8> &b, size_t at) {
  return (u32)b[at] << 24 | (u32)b[at + 1] << 16 | (u32)b[at + 2] << 8 | b[at + 3];
}

// The loadable segments of the program, poked into the opcode cache.
void load_program(TracePluginPDtrace *d, const std::string &path) {
  std::vector<u8> elf;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  int c;
  while ((c = fgetc(f)) != EOF) elf.push_back((u8)c);
  fclose(f);
  u32 phoff = be32(elf, 28), phnum = (u32)elf[44] << 8 | elf[45], phentsize = (u32)elf[42] << 8 | elf[43];
  for (u32 i = 0; i < phnum; ++i) {
    size_t ph = phoff + i * phentsize;
    if (be32(elf, ph) != 1) continue;
    u64 address = be32(elf, ph + 8), size = be32(elf, ph + 16), offset = be32(elf, ph + 4);
    for (u64 at = 0; at < size; at += OPCODE_BLOCK_BYTES) {
      u64 n = size - at < OPCODE_BLOCK_BYTES ? size - at : OPCODE_BLOCK_BYTES;
      d->opcode_cache.poke(address + at, &elf[offset + at], (u32)n);
    }
  }
}

// With data, the addresses and values of loads and stores are captured.
std::unique_ptr<TracePluginPDtrace> make_decoder(ResponseSink *sink, const TraceInitData *init, bool data = false) {
  std::unique_ptr<TracePluginPDtrace> d(new TracePluginPDtrace(sink, init));
  TraceConfigItems &items = d->config_items;
  items.addBool("Has 32 bit AD bus", 1, 0);
  items.addNum("TW src width", 2, 0);
  items.addNum("Data Order Bit Width", 4, 0);
  items.addBoolForCore("Trace PC", 1, 0, 0);
  static const char *const choices[] = {"Off", "Loads", "Stores", "Loads and Stores"};
  static const u32 value_codes[] = {0, 8, 16, 24}, address_codes[] = {0, 2, 4, 6};
  items.addChoiceForCore("Data Value Capture", 4, choices, data ? "Loads and Stores" : "Loads", value_codes, 0);
  if (data) items.addChoiceForCore("Data Address Capture", 4, choices, "Loads and Stores", address_codes, 0);
  d->configure();
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
  d->setOutputBufferSize(BIG_BUFFER);
  return d;
}

// Decodes the whole stream as the server would, resuming after every stop
// for a full buffer; the records written go to *records.
void decode_stream(TracePluginPDtrace *d, ResponseSink *sink, const std::vector<u8> &raw, u64 *records) {
  size_t words = raw.size() / 8, at = 0;
  std::string cookie;
  for (bool first = true;; first = false) {
    DecodeArgs args = {};
    args.raw_data = raw.data() + 8 * at;
    args.raw_size = (u32)((words - at) * 8);
    args.first_chunk = first;
    args.last_chunk = 1;
    UTString error;
    args.start_cookie = cookie.empty() ? nullptr : JsParse(cookie.c_str(), error);
    d->runDecode(&args);
    JsFree(args.start_cookie);
    *records += (u64)d->cur_buf()->count();
    d->shmDone(d->cur_buf()->shm_key);
    cookie = sink->cookie;
    at = words - sink->end_offset;
    if (sink->stop_reason != STOP_BUFFER_NEARLY_FULL) return;
  }
}

struct ProgramStream {
  std::vector<u8> raw;
  size_t instructions = 0;
  std::string elf;
};

// The run repeated REPEATS times; with data, its loads and stores with
// their addresses and values captured.
const ProgramStream &program_stream(bool data) {
  static ProgramStream streams[2];
  ProgramStream &stream = streams[data];
  if (!stream.raw.empty()) return stream;
  std::string base = std::string(PDTRACE_BENCH_PROGRAMS) + "/recursion";
  std::vector<pdtrace_test::QemuStep> steps, once;
  std::vector<pdtrace_test::MemoryAccess> accesses, accesses_once;
  if (!pdtrace_test::read_qemu_steps(base + ".pcs", &once) ||
      !pdtrace_test::read_memory_accesses(base + ".mem", &accesses_once))
    return stream;
  for (int i = 0; i < REPEATS; ++i) {
    for (pdtrace_test::MemoryAccess a : accesses_once) {
      a.step += steps.size();
      accesses.push_back(a);
    }
    steps.insert(steps.end(), once.begin(), once.end());
  }
  pdtrace_test::Encoding encoding;
  if (data) encoding.addresses = encoding.values = pdtrace_test::CAPTURE_BOTH;
  pdtrace_test::DataTrace trace = pdtrace_test::encode_trace(steps, accesses, encoding);
  stream.raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(trace.frames, 0, 4));
  stream.instructions = trace.executed.size();
  stream.elf = base + ".elf";
  return stream;
}

u64 decoder_records(bool data) {
  static u64 records[2] = {0, 0};
  if (records[data] != 0) return records[data];
  const ProgramStream &s = program_stream(data);
  TraceInitData init = {};
  init.arch = 37;
  init.bigendian_code = 1;
  ResponseSink sink;
  std::unique_ptr<TracePluginPDtrace> d = make_decoder(&sink, &init, data);
  load_program(d.get(), s.elf);
  decode_stream(d.get(), &sink, s.raw, &records[data]);
  return records[data];
}

void decode_ours(benchmark::State &state, bool data) {
  const ProgramStream &s = program_stream(data);
  if (s.raw.empty()) return state.SkipWithError("no qemu trace of the MIPS program");
  TraceInitData init = {};
  init.arch = 37;
  init.bigendian_code = 1;
  ResponseSink sink;
  std::unique_ptr<TracePluginPDtrace> d = make_decoder(&sink, &init, data);
  load_program(d.get(), s.elf);
  u64 records = 0;
  // One untimed pass first: the packet buffers are made and their pages
  // first touched there, as the reference's record store is before its loop,
  // so both sides time the decoding of a session under way.
  decode_stream(d.get(), &sink, s.raw, &records);
  records = 0;
  count_allocations(true);
  for (auto _ : state) decode_stream(d.get(), &sink, s.raw, &records);
  count_allocations(false);
  state.counters["allocs/insn"] = (double)allocations / (double)state.iterations() / (double)s.instructions;
  state.SetBytesProcessed((int64_t)(state.iterations() * s.raw.size()));
  state.counters["Minsn/s"] =
      benchmark::Counter((double)s.instructions * (double)state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["records/insn"] = (double)records / (double)state.iterations() / (double)s.instructions;
}

// Stores records into a big ring, as the packet writers store them.
struct RecordStore {
  std::vector<u8> ring = std::vector<u8>(BIG_BUFFER);
  size_t at = 0;
  u64 stored = 0;
  void put(const void *record) {
    if (at + 32 > ring.size()) at = 0;
    memcpy(&ring[at], record, 32);
    at += 32;
    ++stored;
  }
  void putText(const char *text) {
    u8 record[32] = {9};
    size_t n = strlen(text);
    for (size_t i = 0; i < n || i == 0; i += 7) {
      memcpy(record + 25, text + i, n - i < 7 ? n - i : 7);
      put(record);
      if (n == 0) break;
    }
  }
};

// Cutting, the always-on texts (the word text from the stream, the frame
// text from the unpacker) and the records, nothing else.
struct MinimumSink : PDtraceWordSink, PDtraceFrameOutput {
  PDtraceFrameConfig frames;
  RecordStore *store;
  u32 tf_id = 0;
  bool roomForWord() override { return true; }
  void debugText(const char *text) override { store->putText(text); }
  void optionalDebugText(const char *) override {}
  void string(const char *text) override { store->putText(text); }
  void flush(const RawTraceFrame *) override {}
  int processFrame(const RawTraceFrame &raw) override {
    unpackTraceFrame(frames, raw, &tf_id, this);
    return PDTRACE_STATUS_GO_ON;
  }
  void dataAddress(u32, bool, u32, i32, bool) override {}
};

void decode_minimum(benchmark::State &state, bool data) {
  const ProgramStream &s = program_stream(data);
  if (s.raw.empty()) return state.SkipWithError("no qemu trace of the MIPS program");
  u64 target = decoder_records(data);
  PDtraceStreamConfig config;
  config.frames.ad_bus_32bit = true;
  config.frames.data_order_bits = 4;
  config.source_bits = 4;
  RecordStore store;
  u8 record[32] = {};
  for (auto _ : state) {
    MinimumSink sink;
    sink.frames = config.frames;
    sink.store = &store;
    PDtraceWordStream stream;
    u64 before = store.stored;
    stream.decodeWords(config, s.raw.data(), s.raw.size() / 8, &sink);
    while (store.stored - before < target) store.put(record);
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * s.raw.size()));
  state.counters["Minsn/s"] =
      benchmark::Counter((double)s.instructions * (double)state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// Loads whose values arrive `delay` frames later, with plain instructions
// between: delay 480 keeps about 480 frames queued, delay 0 almost none.
std::vector<u8> late_value_stream(u32 delay, u32 blocks, u32 *instructions) {
  using pdtrace_test::Frame;
  std::vector<Frame> frames = {pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000), pdtrace_test::tf3(0, 1, BASE)};
  const u32 per_block = 481;
  for (u32 b = 0; b < blocks; ++b) {
    frames.push_back(pdtrace_test::tf2(2));  // IL
    for (u32 i = 0; i < per_block - 1; ++i) {
      if (i == delay) frames.push_back(Frame{1ull << 8 | 1ull << 9 | 4ull << 5 | 0x1234ull << 14, 46});
      frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
    }
  }
  *instructions = 1 + blocks * per_block;
  return pdtrace_test::raw_bytes(pdtrace_test::pack_frames(frames, 0, 4));
}

void queue_depth(benchmark::State &state, u32 delay) {
  u32 instructions = 0;
  std::vector<u8> raw = late_value_stream(delay, 40, &instructions);
  TraceInitData init = {};
  init.arch = 37;
  init.bigendian_code = 1;
  ResponseSink sink;
  std::unique_ptr<TracePluginPDtrace> d = make_decoder(&sink, &init);
  for (u32 i = 0; i < instructions + 4; ++i) d->opcode_cache.pokeU32(BASE + 4 * i, i % 481 == 1 ? 0x8F880010 : 0);
  u64 records = 0;
  for (auto _ : state) decode_stream(d.get(), &sink, raw, &records);
  state.counters["ns/insn"] = benchmark::Counter((double)instructions * (double)state.iterations(),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void queue_deep(benchmark::State &state) { queue_depth(state, 479); }
void queue_shallow(benchmark::State &state) { queue_depth(state, 0); }

// The text of a cookie whose cache holds 500 frames.
std::string deep_cookie() {
  TraceInitData init = {};
  init.arch = 37;
  ResponseSink sink;
  std::unique_ptr<TracePluginPDtrace> d = make_decoder(&sink, &init);
  for (u32 i = 0; i < 500; ++i) {
    TraceFrame tf;
    tf.inscomp = 1;
    tf.tf_type = 2;
    tf.id = i;
    tf.tw_index = i / 14;
    d->tf_cache.push_front(tf);
  }
  d->ring.takeForDecode(0);
  DecodeResult result = {};
  d->endChunk(&result);
  UTCharBuffer text;
  JsWrite(&text, result.end_cookie);
  JsFree(result.end_cookie);
  return text.text();
}

void cookie_restore_ours(benchmark::State &state) {
  std::string text = deep_cookie();
  TraceInitData init = {};
  init.arch = 37;
  ResponseSink sink;
  std::unique_ptr<TracePluginPDtrace> d = make_decoder(&sink, &init);
  for (auto _ : state) {
    UTString error;
    JsNode *cookie = JsParse(text.c_str(), error);
    d->restoreChunkState(cookie);
    JsFree(cookie);
    benchmark::DoNotOptimize(d->tf_cache.size());
  }
}

void cookie_restore_parse(benchmark::State &state) {
  std::string text = deep_cookie();
  for (auto _ : state) {
    UTString error;
    JsNode *cookie = JsParse(text.c_str(), error);
    benchmark::DoNotOptimize(cookie);
    JsFree(cookie);
  }
}

BENCHMARK_CAPTURE(decode_ours, pcs, false)->Name("PDtrace decode, 1M qemu instructions|ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_minimum, pcs, false)
    ->Name("PDtrace decode, 1M qemu instructions|minimum")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_ours, data, true)
    ->Name("PDtrace decode, 1M qemu instructions with data|ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_minimum, data, true)
    ->Name("PDtrace decode, 1M qemu instructions with data|minimum")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(queue_deep)->Name("PDtrace per frame, 480 waiting frames|ours")->Unit(benchmark::kMillisecond);
BENCHMARK(queue_shallow)->Name("PDtrace per frame, 480 waiting frames|shallow")->Unit(benchmark::kMillisecond);
BENCHMARK(cookie_restore_ours)->Name("PDtrace cookie restore, 500 cached frames|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(cookie_restore_parse)->Name("PDtrace cookie restore, 500 cached frames|JsParse")->Unit(benchmark::kMicrosecond);

}  // namespace

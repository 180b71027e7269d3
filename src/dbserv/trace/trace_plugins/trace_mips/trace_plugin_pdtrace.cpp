// The PDtrace decoder object: construction, configuration items, and the
// chunk loop over the trace words.
#include "trace_plugin_pdtrace.h"

#include <stdarg.h>
#include <string.h>

#include "gen_format.h"
#include "gen_string.h"
#include "genout.h"

namespace {

const u32 ARCH_MIPS_PDTRACE = 37;
const u32 ARCH_MIPS_PDTRACE_ALT = 40;
// The item counts the source field in pairs of bits and readChunkConfig doubles it, so its limit
// is half the widest field: 8 / 2 = 4.
const u32 MAX_TW_SRC_WIDTH = PDTRACE_MAX_SOURCE_BITS / 2;
// The TC number indexes the tc array in decodedTC, so it must stay below the record count.
const u32 MAX_TC_ID = PDTRACE_TC_RECORDS - 1;

const char *const HELP_KEY_PREFIX = "cfg.trace.pdtrace.";
const char *const HELP_KEY_SUFFIX = "@connect_mips";

// A label as the configuration item shows it, with the short middle part of its help key:
// "cm_enable" becomes "cfg.trace.pdtrace.cm_enable@connect_mips".
struct help_key {
  const char *label;
  const char *key;
};

const help_key target_help_keys[] = {
    {"CM Trace Enable", "cm_enable"},
    {"Trace Addresses for All Ports", "cm_addr"},
    {"Trace Coherent Writeback Transactions", "cm_wb"},
    {"Include Stall Info", "cm_stall"},
    {"Inhibit Trace Overflow w/ CM Stalls", "cm_inhibit_overflow"},
    {"Performance Counter Trace Enable", "perf_enable"},
    {"Sync Counter Expiration", "perf_sync"},
    {"Hardware Breakpoint Trigger", "perf_bp"},
    {"Function Call/Return", "perf_fcr"},
    {"Performance Counter Overflow", "perf_ovf"},
    {"Inhibit Trace Overflow w/ CPU Stalls", "inhibit_overflow"},
    {"Trace Clock Divisor", "clock_divisor"},
    {"Trace Port Width", "port_size"},
    {"DDR probe interface", "ddr"},
    {"Trace continuously", "continuous"},
    {"System Trace Enable", "system_trace_enable"},
    {"Trace PC", "enable_pc"},
};

// These labels carry no core number. pdtraceSetHelpKeys builds the item name for each core from
// them, and all cores share the one help key.
const help_key core_help_keys[] = {
    {"Trace Enable", "trace_enable"},
    {"Data Address Capture", "data_address"},
    {"Data Value Capture", "data_value"},
    {"Trace TC numbers", "tc_numbers"},
    {"Cycles Between Sync Info", "sync_period"},
    {"Cycle Accurate Trace", "cycle_accurate"},
    {"Trace Mode", "trace_mode"},
    {"Trace all ASIDs", "asid_on"},
    {"ASID", "asid_bits"},
    {"Trace all VPEs", "all_vpe"},
    {"VPE", "vpe_bits"},
    {"Trace all TCs", "all_tc"},
    {"TC", "tc_bits"},
    {"Filtered Data Mode", "filtered_data"},
    {"Trace Cache Misses and Function Calls", "tlsif"},
};

const u32 CM_PORTS = 7;

// The full help keys of target_help_keys, made before main as the item
// labels are.
struct full_help_keys {
  // Row i of pairs is made from the text in row i of keys. The longest key takes 18 + 19 + 13 = 50
  // characters and its terminator, so 64 bytes hold it; check this again when a longer short key
  // is added.
  TraceConfigHelpKey pairs[sizeof target_help_keys / sizeof target_help_keys[0]];
  char keys[sizeof target_help_keys / sizeof target_help_keys[0]][64];
  full_help_keys() {
    for (size_t i = 0; i < sizeof target_help_keys / sizeof target_help_keys[0]; ++i) {
      gen_snprintf(keys[i], sizeof keys[i], "%s%s%s", HELP_KEY_PREFIX, target_help_keys[i].key, HELP_KEY_SUFFIX);
      pairs[i] = TraceConfigHelpKey{target_help_keys[i].label, keys[i]};
    }
  }
};
const full_help_keys pdtrace_help_keys;

struct text_buffer {
  char text[256];
};

}  // namespace

TracePlugin *TracePlugin_Create(TraceFrameSink *sink, const TraceInitData *init) {
  if (init->arch != ARCH_MIPS_PDTRACE && init->arch != ARCH_MIPS_PDTRACE_ALT) return NULL;
  return new TracePluginPDtrace(sink, init);
}

// Target-wide items get their keys from the prepared table in one call; core and port items are
// named in loops, because their names contain a number.
void pdtraceSetHelpKeys(TraceConfigItems *items, i32 num_cores) {
  items->setHelpKeys(pdtrace_help_keys.pairs, sizeof pdtrace_help_keys.pairs / sizeof pdtrace_help_keys.pairs[0]);
  text_buffer key;
  for (i32 core = 0; core < num_cores; ++core) {
    for (const help_key &row : core_help_keys) {
      gen_snprintf(key.text, sizeof key.text, "%s%s%s", HELP_KEY_PREFIX, row.key, HELP_KEY_SUFFIX);
      // coreItemName returns an allocated string, which has to be released in every round whether
      // or not the item exists.
      char *name = coreItemName(row.label, core);
      // Not every configuration has every core item, so a key is set only where the lookup finds
      // one. The port loop below does the same.
      if (items->findItem(name) != NULL) items->setHelpKey(name, key.text);
      gen_free_hook(name);
    }
  }
  for (u32 port = 0; port < CM_PORTS; ++port) {
    text_buffer label;
    gen_snprintf(label.text, sizeof label.text, "Port %u Tracing", port);
    gen_snprintf(key.text, sizeof key.text, "%scm_port_trace%u%s", HELP_KEY_PREFIX, port, HELP_KEY_SUFFIX);
    if (items->findItem(label.text) != NULL) items->setHelpKey(label.text, key.text);
  }
}

TracePluginPDtrace::TracePluginPDtrace(TraceFrameSink *sink, const TraceInitData *init)
    : TracePlugin(sink, init),
      core_id(0),
      debug_trace(0),
      cm_trace_enable(0),
      perf_counter_trace_enable(0),
      opcode_miss_addr(0),
      filtered_data(0),
      mode(0) {
  resetChunkState();
  plugin_info.has_cycle_counts = 1;
  plugin_info.has_timestamps = 0;
  plugin_info.has_variable_length_instructions = 0;
  // The two data flags are only starting values: applyTargetOptions sets them again from the
  // capture items.
  plugin_info.has_data_addrs = 0;
  plugin_info.has_data_values = 0;
  plugin_info.needs_pid_aid_map = 1;
  plugin_info.supports_raw_display = 1;
  // A chunk depends on what the one before it left: queued raw and unpacked frames, the stall
  // count, TC records and resume_queue. Chunks therefore have to be decoded in order.
  plugin_info.can_decode_in_parallel = 0;
  plugin_info.timestamps_from_cycle_counts = 1;
  trigger_caps.supports_triggering = 0;
  trigger_caps.supports_filtering = 0;
  trigger_caps.supports_address_bitmasks = 1;
  trigger_caps.supports_data_values = 1;
  trigger_caps.supports_data_bitmasks = 1;
  trigger_caps.addEvent("Execution Trigger", "trace", "on", 0, 0, 3);
  trigger_caps.addEvent("Data Enable", "data", "on", 1, 0, 0);
  trigger_caps.addEvent("Data Start Trigger", "data_start", "on", 1, 14, 14);
  trigger_caps.addEvent("Data Stop Trigger", "data_stop", "off", 1, 14, 14);
}

const char *TracePluginPDtrace::getInfoString() { return gen_strdup("MIPS PDtrace Trace Target\n"); }

// The per-core items are those of the core whose words this decoder reads:
// "PDtrace Core ID Number" of the initialised core names it, from the first
// Configure on.
bool TracePluginPDtrace::applyTargetOptions() {
  readChunkConfig(true);
  const PDtraceFrameConfig &frames = config.frames;
  plugin_info.has_data_values = (frames.cd_mode & PDTRACE_CAPTURE_VALUES) != 0;
  plugin_info.has_data_addrs = (frames.cd_mode & PDTRACE_CAPTURE_ADDRESSES) != 0;
  // Filtered mode is only on when cd_mode has neither capture bit, so the two lines above have
  // just cleared both flags; here both are set again.
  if (filtered_data) plugin_info.has_data_values = plugin_info.has_data_addrs = 1;
  plugin_info.has_pcs = frames.has_pcs;
  if (mode == 1) plugin_info.has_data_addrs = 1;
  return true;
}

// Copies the items into config and the plain fields that the decoding steps use. The order
// matters: the core number has to be known before the per-core items are read.
void TracePluginPDtrace::readChunkConfig(bool warn) {
  const TraceConfigItems &items = config_items;
  int init_core = (int)init_data.core_num;
  PDtraceFrameConfig &frames = config.frames;
  frames.ad_bus_32bit = items.getBool("Has 32 bit AD bus");
  // An item value of 2 gives 4 source bits, so a trace word has 4 start bits, 4 source bits and 56
  // bits of frame data.
  config.source_bits =
      2 * pdtraceCheckedWidth("TW src width", (i64)items.getNum("TW src width"), MAX_TW_SRC_WIDTH, warn);
  frames.tc_bits = pdtraceCheckedWidth("TCbits", (i64)items.getNum("TCbits"), PDTRACE_MAX_TC_BITS, warn);
  frames.cm_present = items.getBool("CM Present");
  frames.perf_counter_trace = items.getBool("Performance Counter Trace Enable");
  frames.data_order_bits = pdtraceCheckedWidth("Data Order Bit Width", (i64)items.getNum("Data Order Bit Width"),
                                               PDTRACE_MAX_DATA_ORDER_BITS, warn);
  core_id = (u32)items.getNumForCore("PDtrace Core ID Number", init_core);
  config.core_id = core_id;
  // This is still looked up under the initialised core, like the core number itself; the items
  // after it are looked up under the core that number names.
  frames.tc_number = pdtraceCheckedWidth("PDtrace TC ID Number",
                                         (i64)items.getNumForCore("PDtrace TC ID Number", init_core), MAX_TC_ID, warn);
  int core = (int)core_id;
  frames.trace_tc_numbers = items.getBoolForCore("Trace TC numbers", core);
  frames.tlsif = items.getBoolForCore("Trace Cache Misses and Function Calls", core);
  // The integers behind the two choices are capture bits, so OR joins them into one mode.
  frames.cd_mode =
      items.getChoiceIntForCore("Data Address Capture", core) | items.getChoiceIntForCore("Data Value Capture", core);
  // Filtered mode gives way to ordinary capture: with address or value capture chosen, the item
  // has no effect.
  filtered_data = items.getBoolForCore("Filtered Data Mode", core) &&
                  (frames.cd_mode & (PDTRACE_CAPTURE_ADDRESSES | PDTRACE_CAPTURE_VALUES)) == 0;
  frames.cycle_accurate = items.getBoolForCore("Cycle Accurate Trace", core);
  bool trace_pc = items.getBoolForCore("Trace PC", core);
  // PC tracing alone, or together with tlsif, gives PCs and mode 0; tlsif alone gives PCs and mode
  // 1; neither gives no PCs and mode 0.
  frames.has_pcs = trace_pc || frames.tlsif;
  mode = !trace_pc && frames.tlsif ? 1 : 0;
  frames.mode = mode;
  config.system_trace = items.getBool("System Trace Enable");
  debug_trace = items.getBool("DEBUG_TRACE");
  cm_trace_enable = items.getBool("CM Trace Enable");
  perf_counter_trace_enable = frames.perf_counter_trace;
}

void TracePluginPDtrace::optional(const char *format, ...) {
  if (!debug_trace || freeRecords() < PDTRACE_ROOM_FOR_TEXT) return;
  text_buffer t;
  va_list args;
  va_start(args, format);
  int n = gen_vsnprintf(t.text, sizeof t.text, format, args);
  va_end(args);
  // The formatter reports the full length even when it had to cut the text. A text of 300
  // characters leaves 255 in the buffer, so 255 is the length passed on.
  addDebugTextPlain(t.text, n < (int)sizeof t.text ? (u32)n : (u32)sizeof t.text - 1);
}

void TracePluginPDtrace::debugText(const char *text) { addDebugTextPlain(text, (u32)strlen(text)); }

// The stream's texts arrive already formatted and are passed on as they are, so a percent sign in
// one is not read as a format.
void TracePluginPDtrace::optionalDebugText(const char *text) {
  if (debug_trace && freeRecords() >= PDTRACE_ROOM_FOR_TEXT) debugText(text);
}

// The stream has emptied its raw queue before it calls this. The overflow frame is unpacked and
// its event written ahead of the flush, and the unpacked frame is not queued.
void TracePluginPDtrace::flush(const RawTraceFrame *overflow) {
  if (overflow != NULL) {
    unpack(*overflow);
    addEventPacket(PDTRACE_EVENT_FIFO_OVERFLOW);
  }
  flushAllData();
}

void TracePluginPDtrace::decode(DecodeArgs *args, DecodeResult *result) {
  readChunkConfig(false);
  // A half-read frame from an earlier run would otherwise take the wrap bits of the first word as
  // its own.
  if (args->first_chunk) stream.queue().clear();
  added_inst = 0;
  const PDtraceFrameConfig &frames = config.frames;
  optional("MIPS Beginning Chunk...");
  optional(frames.ad_bus_32bit ? "32 BIT AD BUS..." : "16 BIT AD BUS...");
  optional("CD Mode: %x", frames.cd_mode);
  optional("TW Src Val: 0x%x", core_id);
  optional("TC Number: %d", (int)frames.tc_number);
  optional("Number of TC bits: %d", (int)frames.tc_bits);
  optional("Number of DO bits: %d", (int)frames.data_order_bits);
  optional(frames.cm_present ? "Coherence Manager detected" : "No Coherence Manager detected");
  optional(mode == 1 ? "Discrete Mode" : "Continuous Mode");
  u32 whole_bytes = args->raw_size & ~3u;
  // A trailing piece shorter than 8 bytes is not read as a word. A chunk of no words is still
  // useful, since the work left by a stop is done below.
  size_t words = args->raw_size / 8;
  if (words == 0)
    optional("Decoding no data, it is likely that decoding was interrupted last time looking for more opcodes.");
  // If the leftover work stops again, no word is read and this stays at its defaults, so
  // end_offset then covers the whole chunk.
  PDtraceWordStream::Result r;
  // Work a stop left comes before the next word, which may flush it: the
  // queue processing, then the frames of the stopped word not yet handed on
  // (after a word that did not stop there are none).
  int status = resume_queue ? processCache(false) : PDTRACE_STATUS_GO_ON;
  if (status == PDTRACE_STATUS_GO_ON) status = stream.handOnQueued(this);
  if (status == PDTRACE_STATUS_GO_ON) {
    r = readChunkWords(args->raw_data, words);
    status = r.out_of_room ? PDTRACE_STATUS_NO_ROOM : r.status;
  }
  // Counts the words still unread, measured back from the end of the chunk: with 10 words and 3
  // read, (80 - 24) / 8 = 7.
  u32 end_offset = (u32)((whole_bytes - 8 * r.words_read) / getRawPacketSize());
  if (status == PDTRACE_STATUS_GO_ON && args->last_chunk) status = stream.handOnQueued(this);
  // No later word can bring missing data now, so the unpacked queue is drained. This follows the
  // raw queue, whose last frames must enter it first, and precedes the fill, which starts from the
  // PC the drained frames leave.
  if (status == PDTRACE_STATUS_GO_ON && args->last_chunk) status = processTraceFrame(NULL, true);
  if (status == PDTRACE_STATUS_GO_ON && args->last_chunk && r.has_marker && r.marker_low == PDTRACE_MARKER_FILL)
    fillToMarker(r.marker_high);
  // Not after a frame refused for room: its queue processing is done, and
  // doing it again would write its texts again into the room the next word
  // needs.
  resume_queue = status == PDTRACE_STATUS_FULL || status == PDTRACE_STATUS_OPCODE_MISSING;
  endDecode(args, result, status, end_offset);
}

// The chunk's words, read as the frame makes them readable: its input may
// hand them over a piece at a time, and reading them so is reading them at
// once (the stream keeps nothing of a call but its result).
PDtraceWordStream::Result TracePluginPDtrace::readChunkWords(const u8 *raw, size_t words) {
  // Adds up the results of the pieces, so that decode sees one result for the chunk.
  PDtraceWordStream::Result all;
  while (all.words_read < words && all.status == PDTRACE_STATUS_GO_ON && !all.out_of_room) {
    size_t readable = readablePackets((u32)all.words_read + 1);
    if (readable > words) readable = words;
    // Nothing beyond the words already read can be had; without this exit the loop would ask again
    // for ever.
    if (readable <= all.words_read) break;
    PDtraceWordStream::Result piece =
        stream.decodeWords(config, raw + 8 * all.words_read, readable - all.words_read, this);
    all.words_read += piece.words_read;
    all.status = piece.status;
    all.out_of_room = piece.out_of_room;
    // A piece without a marker must not wipe out an earlier one: the last marker of the whole
    // chunk counts.
    if (piece.has_marker) {
      all.has_marker = true;
      all.marker_high = piece.marker_high;
      all.marker_low = piece.marker_low;
    }
  }
  return all;
}

// Instructions from the current PC up to a fill marker a few bytes ahead.
void TracePluginPDtrace::fillToMarker(u32 fill_address) {
  PDtraceTCState &rec = decodedTC();
  u32 pc = rec.curr_pc;
  // Only a gap of 1 to 15 bytes is filled. From 0x1000 to 0x100A the gap is 10, which makes (10 +
  // 3) / 4 = 3 instructions and leaves the PC at 0x100C.
  if (!(pc < fill_address && fill_address - pc < 16)) return;
  optional("Fill: %08x to %08x", pc, fill_address);
  // At most four steps, however close to the top of memory.
  for (u32 steps = (fill_address - pc + 3) / 4; steps > 0; --steps) {
    u8 missed = 0;
    u32 opcode = opcode_cache.readOpcode32(rec.curr_pc, &missed);
    addInstructionPacket(rec.curr_pc, opcode, 0, 1, 0, 0, 0);
    rec.curr_pc += 4;
  }
}

// Turns the internal status into the stop reason for the caller. end_offset is given only for
// stops after which decoding can go on from the unread words.
void TracePluginPDtrace::endDecode(DecodeArgs *args, DecodeResult *result, int status, u32 end_offset) {
  switch (status) {
    case PDTRACE_STATUS_GO_ON:
      if (args->last_chunk) {
        addString("EOB");
        result->stop_reason = STOP_LAST_CHUNK_DONE;
      } else {
        result->stop_reason = STOP_CHUNK_DONE;
      }
      break;
    case PDTRACE_STATUS_OPCODE_MISSING:
      result->stop_reason = STOP_OPCODE_MISSING;
      result->opcode_miss_addr = opcode_miss_addr;
      result->end_offset = end_offset;
      break;
    case PDTRACE_STATUS_LOOKUP_FAILED:
      result->stop_reason = STOP_FAILED;
      result->error_description = gen_strdup("Decoding stopped due to opcode lookup failure.");
      break;
    // The caller sees these two alike. They differ in what is left: a refused frame is back at the
    // front of the raw queue, while a full buffer sets resume_queue so that the unpacked queue is
    // processed first.
    case PDTRACE_STATUS_NO_ROOM:
    case PDTRACE_STATUS_FULL:
      result->stop_reason = STOP_BUFFER_NEARLY_FULL;
      result->end_offset = end_offset;
      break;
    default:  // a status no step writes: a fault of the decoder, shown as one
      result->stop_reason = STOP_FAILED;
      result->error_description = gen_strprintf("Decoding stopped on an unknown internal status %d.", status);
      break;
  }
  endChunk(result);
}

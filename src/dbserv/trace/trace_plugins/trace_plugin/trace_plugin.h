// TracePlugin: the frame around one trace decoder. It holds what a decoder
// needs beyond its architecture (target description, options, application
// info, opcode cache, packet ring and writers, lookup lists) and drives one
// decode from the packet buffer to the response.
#ifndef TRACE_PLUGIN_H
#define TRACE_PLUGIN_H

#include <stdarg.h>

#include "gen_format.h"
#include "gen_types.h"
#include "json_value.h"
#include "trace_app_info.h"
#include "trace_config_items.h"
#include "trace_cpu_plugin_bridge.h"
#include "trace_lookups.h"
#include "trace_opcode_cache.h"
#include "trace_packet_ring.h"
#include "trace_trigger_caps.h"
#include "ut_timemap.h"
#include "zephyne_task_tracker.h"

struct TraceInitData {
  u32 version;
  u32 core_num;
  u32 arch;
  TraceCpuType cpu_type;
  u8 bigendian;
  u8 bigendian_code;
  u32 os;
  u8 has_address_spaces;
  u64 dotsyscall_addr;
  u32 dotsyscall_inst_size;
  u64 rom_syscall_addr;
  u64 ASP_SockEmuCall_addr;
  u8 is_PALISADOR_version_10_or_later;
  u64 scheduler_start_addr;
  u64 scheduler_end_addr;
};

struct TracePluginInfo {
  u8 has_pcs, functions_only, has_access_types, has_data_addrs, has_data_values, has_unexecuted, has_cycle_counts,
      has_timestamps, timestamps_embedded_in_packets, use_timestamp_buffer_for_cycle_counts, has_64bit_addrs,
      has_64bit_regs, has_cache_misses, has_gaps, has_variable_length_instructions, has_synchronize_timetag, has_tids,
      has_guessed_tids, has_history_support, disabled, use_tid_write_address, needs_aid_tid_address, needs_pid_aid_map,
      needs_task_list, needs_exception_info, supports_raw_display, decode_empty_buffers, can_append,
      can_decode_in_parallel, delta_timestamps, timestamp_is_instruction_start, dont_delay_timestamps,
      timestamps_from_cycle_counts;
  u32 cycle_period;
  u32 output_buffer_size;
};

struct DecodeArgs {
  u32 raw_size;
  const u8 *raw_data;
  u32 timestamps_size;
  const u64 *timestamps;
  u32 trigger_packet;
  struct {
    u8 start_halted;
    u64 start_address;
    u8 start_user;
    TCS_ID start_tid;
    u8 stop_halted;
    u64 stop_address;
  } target_state;
  u8 first_chunk;
  u8 last_chunk;
  u64 last_timestamp;
  u8 last_timestamp_set;
  JsNode *start_cookie;
  JsNode *end_cookie;
  JsNode *secondary_sync_cookie;
};

enum {
  STOP_CHUNK_DONE = 0,
  STOP_LAST_CHUNK_DONE = 1,
  STOP_OPCODE_MISSING = 2,
  STOP_FAILED = 3,
  STOP_BUFFER_NEARLY_FULL = 4
};

struct DecodeResult {
  u32 num_packets;
  u32 start_offset;
  JsNode *start_cookie;
  u32 end_offset;
  JsNode *end_cookie;
  u8 end_cookie_not_valid;
  u32 stop_reason;
  u64 opcode_miss_addr;
  char *error_description;
  u8 have_secondary_sync;
  u8 need_secondary_sync;
};

// Turns result into a failure that carries no packets: stop reason 3 and
// why, a text the result takes over in place of the one it had.
void fail_decode_result(DecodeResult *result, char *why);

// The segment key an answer without packets names, as trace servers have
// always been answered so: with no packets there is nothing for them to read
// in it, nor a buffer to give back.
enum { NO_PACKET_BUFFER_KEY = 1 };

// What one decode answers, in the order the response carries it.
struct DecodeResponse {
  // An answer that carries no packets, no cookies and no buffer: stop_reason
  // and, when not NULL, why (not copied).
  static DecodeResponse withoutPackets(u32 stop_reason, const char *error);

  u32 shm_key;
  u32 num_packets;
  u32 start_offset;
  const char *start_cookie;
  u32 end_offset;
  const char *end_cookie;
  u8 end_cookie_not_valid;
  u32 stop_reason;
  u64 opcode_miss_addr;
  u64 opcode_miss_aid;
  const char *error_description;
  u8 have_secondary_sync;
  u8 need_secondary_sync;
};

// A chunk whose raw packets reach memory as the decoder reads them, not all
// before it begins: the service copies them out of the trace server's
// segment so. A decoder asks for them with TracePlugin::readablePackets.
class DecodeInput {
 public:
  // Makes at least the chunk's first `packets` raw packets, and their
  // timestamps, readable at the decode arguments' raw_data and timestamps;
  // how many are, fewer only when no more can be had.
  virtual u32 fetch(u32 packets) = 0;
  // What the answer says of the input, once the chunk is decoded.
  virtual void completeResult(DecodeResult *result) = 0;

 protected:
  ~DecodeInput() {}
};

// Where the frame's messages to the trace server go; the service sends them.
class TraceFrameSink {
 public:
  virtual void sendDecodeResponse(const DecodeResponse &response) = 0;
  virtual void notifyUserOfTraceProblem(const char *message, const char *help_key) = 0;

 protected:
  ~TraceFrameSink() {}
};

class TracePlugin : public TraceLookups {
 public:
  TracePlugin(TraceFrameSink *sink, const TraceInitData *init);
  virtual ~TracePlugin();
  TracePlugin(const TracePlugin &) = delete;
  TracePlugin &operator=(const TracePlugin &) = delete;

  virtual const char *getArchName() = 0;
  virtual bool applyTargetOptions() { return true; }
  virtual bool checkConfigItemChange(const char *, TraceConfigItems *, TraceConfigItems *, char **) { return true; }
  // A newly allocated text (gen_strdup); the Configure reply takes it over.
  virtual const char *getInfoString() = 0;
  virtual u32 getRawPacketSize() = 0;
  virtual bool loadRawHeader(const u8 *, u32 bytes) { return bytes == 0; }
  virtual void appInfoUpdated();
  // Decodes one chunk, writes packets, fills the result and ends with endChunk.
  virtual void decode(DecodeArgs *args, DecodeResult *result) = 0;
  virtual void saveChunkState(DecodeResult *) {}
  virtual bool restoreChunkState(const JsNode *) { return true; }
  virtual void vreport(u32 event, const char *format, va_list args);
  void report(u32 event, const char *format, ...) GEN_PRINTF(3, 4);
  virtual void prepareRandomDecompression(DecodeArgs *) {}

  // Starts the CPU plugin's bridge. False, and no bridge, only when a trace
  // CPU plugin is described for the CPU and does not start; with none
  // described, true and no bridge.
  bool startCpuPlugin();
  bool configure();
  // Decodes args' chunk, whose raw packets input fetches as the decoder
  // reads them; without an input they are all in memory.
  void runDecode(DecodeArgs *args, DecodeInput *input = NULL);
  // How many raw packets of the chunk being decoded may be read from its
  // raw_data on: at least `wanted` unless its input cannot give them, and
  // then the decoder ends the chunk there. A decoder reads no more than its
  // chunk holds, whatever the answer (UINT32_MAX when all are in memory).
  u32 readablePackets(u32 wanted);
  void shmDone(u32 key) { ring.shmDone(key); }
  void resetForDecode();
  bool beginChunk(const JsNode *start_cookie);
  void endChunk(DecodeResult *result);
  void notifyUserOfTraceProblem(const char *message, const char *help_key);
  void switchAddressSpace(u64 aid);
  void setOutputBufferSize(u32 bytes);

  void addInstructionPacket(u64 address, u32 opcode, u32 length_code, u8 exec_flags, u16 cycles, u64 timestamp,
                            u8 flags);
  void addDataPacket(u8 access, u64 address, u8 size, u64 value, u8 data_flags);
  // Turns a data packet that writes the target's task-id address into a PID
  // packet; every data packet written passes here, with or without a bridge.
  void trackTidWrite(const TS_Packet *data);
  void addEventPacket(u32 event);
  void addString(const char *format, ...) GEN_PRINTF(2, 3);
  void addPidPacket(u64 tid, u64 aid, u8 switch_address_space);
  void addRawBytes(i32 count, const u8 *bytes);
  void addOpaquePacket(const u8 bytes[16]);
  void addDebugText(const char *format, ...) GEN_PRINTF(2, 3);
  // A debug text already formatted: no formatting and no copy on the way.
  void addDebugTextPlain(const char *text, u32 n);
  void addInlineData(i32 count, const u8 *bytes, u64 timestamp);
  void addTimedValuePacket(u32 word, u64 value, u64 timestamp);
  void addTimedMarkerPacket(u64 value, u64 timestamp);
  void addWallClockSyncPacket(u64 clock, u32 value, u64 timestamp);
  TS_Packet *nextDataPacket(PacketNumber n, PacketNumber *found) const;

  // The address operations over this target's description.
  bool virtualToPhysical(u64 va, u64 aid, u64 *pa) const;
  bool taskForAddress(u64 pc, u64 address, u64 *tid, u8 force) const;
  // Whether pc lies in the kernel scheduler; entering it switches to the
  // kernel task. Only valid in the kernel address space.
  bool checkSchedulerRange(u64 pc);

  void rawDisplayReset();
  void rawDisplayPrintf(const char *format, ...) GEN_PRINTF(2, 3);
  void rawDisplayFlush(const u8 *bytes, u32 count);

  TS_Packet_Buf *cur_buf() const { return ring.cur_buf; }
  // Records the current packet buffer can still take.
  u32 freeRecords() const { return (u32)((ring.cur_buf->end - ring.cur_buf->write) / sizeof(TS_Packet)); }

  u8 user_notified;
  u32 raw_line_len;
  char raw_line[256];
  TraceInitData init_data;
  TraceAppInfo app_info;
  TraceConfigItems config_items;
  char *utdl_string;
  u8 reconstruct_gaps;
  u8 reconstruction_aggressiveness;
  u8 read_target_opcodes;
  u8 abort_on_opcode_failure;
  u8 display_raw_packets;
  u32 max_gap;
  u8 in_random_decompression;
  u8 validate_reconstruction;
  u32 validation_gap;
  u32 validation_seed;
  u8 has_device_ranges;
  UTTimeMap device_ranges;
  u8 wall_clock_sync;
  TraceTriggerCaps trigger_caps;
  TracePluginInfo plugin_info;
  TraceOpcodeCache opcode_cache;
  TracePacketRing ring;
  TraceFrameSink *service;
  u64 last_tid_write_address_value;
  u64 curr_tid;
  u64 curr_aid;
  TraceCpuPluginBridge *cpu_plugin;  // NULL when none is loaded
  DecodeArgs *decode_args;
  u8 kernel_uses_mva;
  ZephyneTaskTracker *task_tracker;  // NULL when none
  TS_Packet *prev_instr_packet;
  u64 last_timestamp;

 private:
  void vaddString(const char *format, va_list args);
  // Replays the previous instruction in the CPU plugin while gaps are
  // reconstructed; writers call it before they write.
  void flushReconstruction();
  // The tracker's part of an event packet: false when the packet is not to
  // be written.
  bool trackEvent(u32 event);
  bool taskAwareness() const;
  // Turns the answer of a chunk whose records could not all reach its packet
  // buffer (lost as lostPages tells) into a failure that says why.
  void failLostBuffer(DecodeResult *result, int lost);
  // Answers a decode that has no packet buffer: stop reason 3 and why.
  void answerWithoutBuffer(const char *error);
  // Set by endChunk, so that runDecode can end a chunk the decoder left open.
  bool chunk_ended_;
  // The running decode's input, NULL when its packets are all in memory.
  DecodeInput *decode_input_;
};

// The TracePlugin constructed last, for the error hook.
extern TracePlugin *current_plugin;

#endif

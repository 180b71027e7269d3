// TracePluginSTP: the trace server's connection to one decoder. It serves the
// TracePlugin protocol: Initialize makes the decoder (through the decoder
// registry), the other messages drive it, and each Decode waits for the
// connection's DecodeDelayer, which runs it at the next top-level turn of
// the event loop, never inside a nested wait; it is answered with
// DecodeResponse.
//
// Every Decode is answered, so that the trace server is never left waiting:
// a disabled decoder answers at once with no packets; a request that cannot
// run (no decoder, a segment that does not open or is too small for the
// packets named, a cookie that is not JSON, a decoder replaced before the
// request ran, no packet buffer to be had, too many Decodes of the
// connection waiting) is answered in its turn with stop reason 3 and an
// error_description. Calls before a successful Initialize answer result 0;
// one-way messages are ignored.
//
// While the newest decoder is this connection's, the program's messages go
// to this trace server's command pane (the error hook's sink).
#ifndef TRACE_PLUGIN_STP_H
#define TRACE_PLUGIN_STP_H

#include <deque>

#include "stp_dispatch.h"
#include "trace_plugin_error_hook.h"
#include "trace_plugin.h"
#include "trace_plugin_protocol.h"
#include "ut_idle.h"
#include "ut_string.h"

class TracePluginSTP;

// The fields of one Decode request.
struct DecodeRequest {
  u32 shm_key;
  u32 packet_offset;
  u32 num_packets;
  u32 max_packets;
  u32 trigger_packet;
  TraceTargetState target_state;
  u8 first_chunk;
  u8 last_chunk;
  const char *start_cookie;
  const char *end_cookie;
  const char *secondary_sync_cookie;
  u64 last_timestamp;
  u8 last_timestamp_set;
};

// The memory a Decode's input is copied into: one for the process, as
// decodes never overlap, kept from one decode to the next so that a chunk
// costs one read into pages already there. A decode copies at most
// DECODE_WINDOW_BYTES, so that is what it keeps.
class DecodeInputCopy {
 public:
  DecodeInputCopy() = default;
  DecodeInputCopy(const DecodeInputCopy &) = delete;
  DecodeInputCopy &operator=(const DecodeInputCopy &) = delete;
  ~DecodeInputCopy();
  // Room for at least bytes; what it held before is not kept.
  u8 *reserve(u64 bytes);

 private:
  u8 *data_ = NULL;
  u64 capacity_ = 0;
};

// The most bytes of raw packets and timestamps one decode copies out of its
// input segment, whatever the chunk the trace server names: a larger chunk
// is decoded a window at a time, each answer asking for the rest from where
// it stopped, as a stop for room does.
enum { DECODE_WINDOW_BYTES = 8 << 20 };
// Decodes of one connection that may wait for their turn; those that arrive
// while so many wait are refused, each answered in its turn.
enum { DECODES_WAITING_MAX = 16 };

// One Decode waiting for its turn: the request's fields with the texts of
// its cookies. It holds nothing of its segment, which it opens read-only
// only when its turn comes.
class WaitingDecode {
 public:
  WaitingDecode(TracePlugin *decoder, const DecodeRequest &request);
  // Frees the cookies.
  ~WaitingDecode();
  WaitingDecode(const WaitingDecode &) = delete;
  WaitingDecode &operator=(const WaitingDecode &) = delete;

  // Parses the cookies, kept as texts until the Decode runs so that only
  // the running Decode's trees are held, however many wait. False, with the
  // error set, when one does not parse.
  bool parseCookies();
  // Opens the segment read-only and copies the chunk's first window and its
  // timestamps into copy, which the decoder then reads: the segment is the
  // trace server's to change and cut. False, with the error set, when the
  // segment does not open or does not hold them.
  bool readInput(DecodeInputCopy *copy);
  const char *error() const { return error_.text(); }
  DecodeArgs *args() { return &args_; }
  TracePlugin *decoder() const { return decoder_; }
  // Decodes refused while this one waited last: answered right after it.
  u32 refusedAfter() const { return refused_after_; }
  void refuseOneMore() { refused_after_++; }

 private:
  // Where the chunk lies in a segment of segment_size bytes: false, with the
  // error set, when the segment does not hold it.
  bool placeChunk(u64 segment_size);
  bool parseCookie(const char *name, const char *text, JsNode **cookie);

  TracePlugin *decoder_;
  UTString startCookie_, endCookie_, secondarySyncCookie_;
  u32 shm_key_, packet_offset_, num_packets_, max_packets_;
  // Where the window and its timestamps lie in the segment.
  u64 raw_offset_ = 0;
  u64 timestamps_offset_ = 0;
  u32 refused_after_ = 0;
  DecodeArgs args_;
  UTString error_;
};

// The one-shot alarm of 0 ms that runs a connection's waiting Decodes at the
// next top-level run of due timers, never in a nested wait, and then
// deletes itself. One serves all the Decodes of its connection, so that
// what one Decode costs the event loop does not grow with the Decodes that
// wait elsewhere.
class DecodeDelayer : public AlarmHandler {
 public:
  explicit DecodeDelayer(TracePluginSTP *service);

 protected:
  void onAlarm() override;

 private:
  TracePluginSTP *service_;
};

// Waits of a trace-server connection: five minutes in steps of one second,
// each a nested turn of the event loop.
class IdleConnRetryHandler : public TimeoutSTPRetryHandler {
 public:
  IdleConnRetryHandler(STPSpecClass *spec, u32 stepMs);
  bool shouldRetry() override;
  void waitOnce() override;
  bool isNestable() override;
  // The longest a wait step waits for activity.
  u32 stepMs() const { return stepMs_; }

 private:
  u32 stepMs_;
  STPSpecClass *spec_;
};

class TracePluginSTP : public TracePlugin_plugin_Impl, public TraceFrameSink, public CommandPaneSink {
 public:
  TracePluginSTP(STPTransport *transport, u32 localRN, u32 remoteRN);
  // Cancels the decodes still waiting and deletes the decoder.
  ~TracePluginSTP() override;

  TracePlugin *getDecoder() const { return decoder_; }

  void onDisconnect() override;
  void Initialize(TraceInitData *init_data, u32 *version, char **arch_name, u32 *num_symbols_to_lookup,
                  char ***symbols_to_lookup, u32 *result) override;
  void SymbolLookupResult(u32 num_address_pairs, u64 *start_addresses, u64 *end_addresses) override;
  void Configure(u8 reconstruct_gaps, u8 reconstruction_aggressiveness, u8 read_target_opcodes,
                 u8 abort_on_opcode_failure, u8 in_random_decompression, u8 display_raw_packets, u8 set_max_gap,
                 u32 max_gap, TraceConfigItems *tgt_options_in, const char *utdl_string_in,
                 TraceConfigItems *tgt_options_out, char **utdl_string_out, TraceTriggerCaps *trigger_caps,
                 TracePluginInfo *plugin_info, char **info_string, u32 *raw_packet_size, u32 *result,
                 u32 *num_osa_commands, char ***osa_commands, u32 *num_registers, u32 **registers) override;
  void AppInfoUpdated(TraceAppInfo *app_info, TracePluginInfo *plugin_info, u8 *have_plugin_info) override;
  void AddMemoryRanges(u64 aid, u32 num, MemRangeInfo *mem_ranges) override;
  void Decode(u32 shm_key, u32 packet_offset, u32 num_packets, u32 max_packets, u32 trigger_packet,
              TraceTargetState *target_state, u8 first_chunk, u8 last_chunk, const char *start_cookie,
              const char *end_cookie, const char *secondary_sync_cookie, u64 last_timestamp,
              u8 last_timestamp_set) override;
  void ShmDone(u32 shm_key) override;
  void LoadRawHeader(u32 bytes, u8 *header, u8 has_timestamps, TraceConfigItems *tgt_options_out,
                     u32 *result) override;
  void ValidateReconstructorSetup(u32 seed, u32 num_device_ranges, u64 *device_range_start_addrs,
                                  u64 *device_range_end_addrs) override;
  void CheckConfigItemChange(const char *changed_item_name, TraceConfigItems *items_in,
                             TraceConfigItems *items_out, char **error_string, u32 *result) override;

  // The frame's messages to the trace server.
  void sendDecodeResponse(const ::DecodeResponse &response) override;
  void notifyUserOfTraceProblem(const char *message, const char *help_key) override;

  // The error hook's view of this connection.
  bool isUp() override;
  bool printToCommandPane(u8 error, const char *message) override;

  // The delayer's turn: runs the Decodes that were waiting when it fired, in
  // their order.
  void runWaitingDecodes();

 private:
  // A response without packets: stop reason stopReason, and error when not
  // NULL.
  void answerWithoutPackets(u32 stopReason, const char *error);
  // The answer to a Decode when there is no decoder: why there is none.
  void answerWithoutDecoder();
  // Runs one Decode, or answers why it cannot, then answers the Decodes
  // refused behind it.
  void runWaiting(WaitingDecode *decode);
  // Answers every waiting decode with error and forgets it.
  void answerPendingDecodes(const char *error);
  void answerRefused(u32 count);
  // Deletes the decoder, or keeps it until its running decode returns; the
  // messages go back to standard error when they came here.
  void retireDecoder();

  TracePlugin *decoder_ = NULL;
  // The last Initialize named a code no decoder serves, this one.
  u8 unservedArch_ = 0;
  u32 unservedArchCode_ = 0;
  // The decoder whose decode is running, and one that was replaced meanwhile.
  TracePlugin *decoding_ = NULL;
  TracePlugin *retired_ = NULL;
  // At most DECODES_WAITING_MAX, oldest first.
  std::deque<WaitingDecode *> pending_;
  // Armed while Decodes wait for a turn that has not begun.
  DecodeDelayer *delayer_ = NULL;
};

#endif

// TracePluginSTP: the trace server's connection to one decoder. It serves the
// TracePlugin protocol: Initialize makes the decoder (through the decoder
// registry), the other messages drive it, and each Decode waits for the
// connection's DecodeDelayer, which runs it at the next top-level turn of
// the event loop, never inside a nested wait; it is answered with
// DecodeResponse.
//
// Every Decode is answered, in the order the Decodes came: each owes its
// connection one answer, kept in the connection's OwedAnswers until the
// answers before it have left. A Decode that runs is answered when its
// turn comes; a disabled decoder's answer (no packets) and a request that
// cannot run (no decoder, a segment that does not open or is too small for
// the packets named, a cookie that is not JSON, a decoder replaced before
// the request ran, no packet buffer to be had, too many Decodes of the
// connection owed) leave as soon as those before them have: stop reason 3
// and an error_description for the latter. A disconnect forgets what is
// owed. Calls before a successful Initialize answer result 0; one-way
// messages are ignored.
//
// While the newest decoder is this connection's, the program's messages go
// to this trace server's command pane (the error hook's sink).
#ifndef TRACE_PLUGIN_STP_H
#define TRACE_PLUGIN_STP_H

#include <deque>
#include <memory>
#include <vector>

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
// costs reads into pages already there. A decode copies at most
// DECODE_WINDOW_BYTES, so that is what it keeps. What a decode has not
// copied into it reads as zero, never as an earlier decode's input: each
// reserve clears what was copied since the one before, which costs what
// that copying did and no more.
class DecodeInputCopy {
 public:
  DecodeInputCopy() = default;
  DecodeInputCopy(const DecodeInputCopy &) = delete;
  DecodeInputCopy &operator=(const DecodeInputCopy &) = delete;
  ~DecodeInputCopy();
  // Room for at least bytes, all zero.
  u8 *reserve(u64 bytes);
  // Copies length bytes at offset of the segment open as handle to `at`
  // bytes into the room: the bytes copied, fewer when the segment ends
  // before them.
  u64 copy(int handle, u64 offset, u64 at, u64 length);

 private:
  struct Span {
    u64 at, length;
  };
  u8 *data_ = NULL;
  u64 capacity_ = 0;
  // What was copied since the last reserve; a copy that goes on from where
  // one ended grows its span.
  std::vector<Span> copied_;
};

// The most bytes of raw packets and timestamps one decode copies out of its
// input segment, whatever the chunk the trace server names: a larger chunk
// is decoded a window at a time, each answer asking for the rest from where
// it stopped, as a stop for room does.
enum { DECODE_WINDOW_BYTES = 8 << 20 };
// What a decode copies of its window before the decoder begins; each time
// the decoder has read all it holds and asks for more, the copy doubles
// (within the window), so a decoder that stops early costs what it read.
enum { DECODE_FIRST_PIECE_BYTES = 64 << 10 };
// Decodes of one connection that may wait for their turn or for the answers
// before theirs; those that arrive while so many wait are refused, each
// answered in its turn.
enum { DECODES_WAITING_MAX = 16 };

// One Decode waiting for its turn: the request's fields with the texts of
// its cookies. It holds nothing of its segment, which it opens read-only
// only when its turn comes; while it runs, it is its decoder's input.
class WaitingDecode final : public DecodeInput {
 public:
  WaitingDecode(TracePlugin *decoder, const DecodeRequest &request);
  // Frees the cookies and closes the segment.
  ~WaitingDecode();
  WaitingDecode(const WaitingDecode &) = delete;
  WaitingDecode &operator=(const WaitingDecode &) = delete;

  // Parses the cookies, kept as texts until the Decode runs so that only
  // the running Decode's trees are held, however many wait. False, with the
  // error set, when one does not parse.
  bool parseCookies();
  // Opens the segment read-only, hands the decoder the chunk's first window
  // in copy and copies its first piece there, with the timestamps: the
  // segment is the trace server's to change and cut, so the decoder reads
  // only the copy. False, with the error set, when the segment does not
  // open or does not hold them.
  bool readInput(DecodeInputCopy *copy);
  // The decoder's input: more of the window copied as the decoder asks,
  // through the descriptor readInput opened. Once the segment no longer
  // holds the packets asked for (it was cut), nothing more is copied and
  // the chunk fails with the reason.
  u32 fetch(u32 packets) override;
  // The answer to the request: packets past the window are asked for again
  // from where the decoder stopped, as when it stops for room.
  void completeResult(DecodeResult *result) override;
  const char *error() const { return error_.text(); }
  DecodeArgs *args() { return &args_; }
  TracePlugin *decoder() const { return decoder_; }

 private:
  // Where the chunk lies in a segment of segment_size bytes: false, with the
  // error set, when the segment does not hold it.
  bool placeChunk(u64 segment_size);
  bool parseCookie(const char *name, const char *text, JsNode **cookie);
  // Copies packets [held_, end) of the window: false, with the error set,
  // when the segment no longer holds them.
  bool copyPackets(u32 end);

  TracePlugin *decoder_;
  UTString startCookie_, endCookie_, secondarySyncCookie_;
  u32 shm_key_, packet_offset_, num_packets_, max_packets_;
  // The segment while the Decode runs, -1 before and after, and the copy
  // the decoder reads.
  int handle_ = -1;
  DecodeInputCopy *copy_ = NULL;
  // Where the window and its timestamps lie in the segment, and where the
  // timestamps lie in the copy when it holds them (the window is at its
  // start).
  u64 raw_offset_ = 0;
  u64 timestamps_offset_ = 0;
  u64 stamps_at_ = 0;
  bool copy_stamps_ = false;
  u32 packet_size_ = 0;
  // Packets of the window, of the chunk after it, and copied so far.
  u32 window_packets_ = 0;
  u32 packets_left_ = 0;
  u32 held_ = 0;
  // The segment no longer held what the decoder asked for.
  bool cut_ = false;
  DecodeArgs args_;
  UTString error_;
};

// One answer a connection owes: a Decode that waits for its turn to run, or
// an answer known when its Decode came, which leaves once those before it
// have. Consecutive refusals are one entry with their count. It owns its
// Decode, so it is moved, never copied.
struct OwedAnswer {
  enum Kind : u8 { RUN, REFUSED, CANCELLED, DISABLED, NO_DECODER };
  Kind kind;
  // RUN: its turn has begun (it was waiting when the delayer fired).
  u8 due;
  // DISABLED: the request's last_chunk.
  u8 last_chunk;
  // NO_DECODER: the last Initialize named arch, which no decoder serves.
  u8 unserved;
  u32 arch;
  // REFUSED: how many.
  u64 count;
  // RUN: the request.
  std::unique_ptr<WaitingDecode> decode;
};

// The answers one connection owes, oldest first. At most
// DECODES_WAITING_MAX of them are not refusals; refusals come only then and
// a run of them is one entry, so the queue holds at most
// 2 * DECODES_WAITING_MAX + 1 entries besides the waiting Decodes' fields
// and cookie texts, however many Decodes a trace server sends.
class OwedAnswers {
 public:
  OwedAnswers() = default;
  OwedAnswers(const OwedAnswers &) = delete;
  OwedAnswers &operator=(const OwedAnswers &) = delete;
  ~OwedAnswers() { clear(); }

  // DECODES_WAITING_MAX answers other than refusals are owed: the next
  // Decode is refused.
  bool full() const { return waiting_ >= DECODES_WAITING_MAX; }
  // Owes answer (a refusal joins the refusals at the back).
  void owe(OwedAnswer answer);
  // Marks the Decodes now waiting to run as due: their turn has begun.
  void markDue();
  // The oldest answer when it may leave now: not a Decode waiting to run,
  // or, when runDue, one that is due. Taken from the queue into answer
  // (a refusal one at a time).
  bool takeNext(bool runDue, OwedAnswer *answer);
  // Every Decode waiting to run is answered as cancelled instead.
  void cancelWaiting();
  // Forgets every answer owed.
  void clear();

 private:
  std::deque<OwedAnswer> owed_;
  // Answers owed that are not refusals.
  u32 waiting_ = 0;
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

  // The delayer's turn: answers what is owed, running the Decodes that were
  // waiting when it fired, in their order.
  void runWaitingDecodes();

 private:
  // A response without packets: stop reason stopReason, and error when not
  // NULL.
  void answerWithoutPackets(u32 stopReason, const char *error);
  // What a Decode that comes now is owed: RUN when it is to run.
  OwedAnswer answerFor(u8 last_chunk) const;
  // The answer to a Decode when there is no decoder: why there is none.
  void answerWithoutDecoder(const OwedAnswer &owed);
  // Sends the owed answers, oldest first, while the oldest may leave: a
  // Decode waiting to run stops them unless runDue and its turn has begun.
  // Inside another sending of answers it leaves them to that one, which
  // goes on with what was added meanwhile, so that none overtakes another.
  void answerOwed(bool runDue);
  void answer(OwedAnswer owed);
  // Runs one Decode, or answers why it cannot.
  void runWaiting(WaitingDecode *decode);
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
  OwedAnswers owed_;
  // Answers are being sent (a Decode running among them).
  u8 answering_ = 0;
  // Armed while Decodes wait for a turn that has not begun.
  DecodeDelayer *delayer_ = NULL;
};

#endif

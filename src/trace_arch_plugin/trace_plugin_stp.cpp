/*
 * Serves a trace server's messages on one connection. Each Decode becomes an entry of a queue
 * whose answers leave in the order of arrival. One that can run waits as a WaitingDecode for a
 * zero-delay alarm, then opens its shared memory segment, checks the chunk against the segment's
 * size, copies packets piece by piece into a buffer shared by the process and passes them to the
 * decoder. Initialize has to come first, as it makes the decoder the other messages act on. A
 * decoder replaced while it is decoding is kept until that decode returns.
 */
#include "trace_plugin_stp.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "gen_alloc.h"
#include "gen_random.h"
#include "gen_shm.h"
#include "gen_string.h"
#include "genout.h"
#include "json_parse.h"
#include "trace_decoder_registry.h"

namespace {

const u32 IDLE_CONNECTION_MS = 300000;
const u32 IDLE_CONNECTION_STEP_MS = 1000;

// A memory range keeps its 32-bit file offset when the 64-bit one is unset.
void widen_file_offset(MemRangeInfo *range) {
  // A file_offset of 4096 with file_offset_64 at 0 gives 4096 in both; a 64-bit offset that is
  // already set wins.
  if (range->file_offset_64 == 0) range->file_offset_64 = range->file_offset;
}

// Whether the decoder reads the timestamp area of the input segment.
bool reads_timestamps(const TracePluginInfo &info) {
  // Timestamps embedded in the packets need no separate area, unless the decoder takes its cycle
  // counts from the timestamp buffer.
  return (info.has_timestamps && !info.timestamps_embedded_in_packets) || info.use_timestamp_buffer_for_cycle_counts;
}

}  // namespace

// ---- DecodeInputCopy ----------------------------------------------------------

DecodeInputCopy::~DecodeInputCopy() { gen_free_hook(data_); }

// Returns a buffer that is zero throughout. A larger request gets a fresh zeroed block; otherwise
// only the spans copied since the last reserve are cleared, so a small chunk after a large one
// does not pay for the whole capacity. Pointers from an earlier reserve may be dangling
// afterwards.
u8 *DecodeInputCopy::reserve(u64 bytes) {
  // Never an empty request, so that even an empty chunk has an address.
  if (bytes < 8) bytes = 8;
  if (bytes > capacity_) {
    // Nothing held is kept, so no copy through a realloc.
    gen_free_hook(data_);
    data_ = (u8 *)gen_calloc_hook(1, bytes);
    capacity_ = bytes;
  } else {
    for (const Span &span : copied_) memset(data_ + span.at, 0, span.length);
  }
  copied_.clear();
  return data_;
}

// The range from at to at + length must lie within the bytes reserved. A piece that starts where a
// recorded span ends extends that span, so a chunk read in many pieces still leaves a short list
// to clear. The result is the number of bytes read, which callers compare with length.
u64 DecodeInputCopy::copy(int handle, u64 offset, u64 at, u64 length) {
  // A short read may have written more than it counts: all asked for is
  // cleared at the next reserve.
  auto joined =
      std::find_if(copied_.begin(), copied_.end(), [at](const Span &span) { return span.at + span.length == at; });
  if (joined != copied_.end())
    joined->length += length;
  else
    copied_.push_back({at, length});
  return gen_shmread_at(handle, offset, data_ + at, length);
}

namespace {

// Decodes never overlap (one runs only at the top level of the loop), so
// one copy serves every connection.
DecodeInputCopy &input_copy() {
  static DecodeInputCopy copy;
  return copy;
}

}  // namespace

// ---- WaitingDecode ----------------------------------------------------------

WaitingDecode::WaitingDecode(TracePlugin *decoder, const DecodeRequest &request)
    : decoder_(decoder),
      startCookie_(request.start_cookie),
      endCookie_(request.end_cookie),
      secondarySyncCookie_(request.secondary_sync_cookie),
      shm_key_(request.shm_key),
      packet_offset_(request.packet_offset),
      num_packets_(request.num_packets),
      max_packets_(request.max_packets),
      args_() {
  // Only the plain request values are set here; the data pointers, the sizes and the cookies stay
  // zero until readInput and parseCookies fill them.
  args_.trigger_packet = request.trigger_packet;
  args_.target_state = request.target_state;
  args_.first_chunk = request.first_chunk;
  args_.last_chunk = request.last_chunk;
  args_.last_timestamp = request.last_timestamp;
  args_.last_timestamp_set = request.last_timestamp_set;
}

// The segment stays open for as long as this object lives, because fetch reads from it while the
// decoder runs.
WaitingDecode::~WaitingDecode() {
  gen_shmread_close(handle_);
  JsFree(args_.start_cookie);
  JsFree(args_.end_cookie);
  JsFree(args_.secondary_sync_cookie);
}

// The chunk and its timestamps must lie inside the segment: every size is
// worked out in 64 bits against the size the segment really has. The
// decode is given the chunk's first window, so a chunk of 4 GiB and more
// is decoded like any other.
bool WaitingDecode::placeChunk(u64 segment_size) {
  // The segment holds max_packets_ packets, then one 8-byte timestamp for each. With 16-byte
  // packets and max_packets_ 1000, needed is 16000, or 24000 with timestamps. A chunk at
  // packet_offset_ 100 then has raw_offset_ 1600 and timestamps_offset_ 16000 + 800 = 16800.
  u64 size = decoder_->getRawPacketSize();
  u64 needed = size * max_packets_;
  // Asked when the Decode runs, not when it arrives, so the decoder's current plugin_info decides.
  bool timestamps = reads_timestamps(decoder_->plugin_info);
  if (timestamps) needed += 8ull * max_packets_;
  u64 end = (u64)packet_offset_ + num_packets_;
  if (end > max_packets_ || needed > segment_size) {
    error_.sprintf("Decode: packets %u to %llu of %u (%llu bytes each, timestamps %s) do not fit the %llu bytes of "
                   "segment %u",
                   packet_offset_, (unsigned long long)end, max_packets_, (unsigned long long)size,
                   timestamps ? "after them" : "none", (unsigned long long)segment_size, shm_key_);
    return false;
  }
  u64 per_packet = size + (timestamps ? 8 : 0);
  // A packet size of zero without timestamps would divide by zero; the whole chunk is then one
  // window.
  u64 window = per_packet == 0 ? num_packets_ : DECODE_WINDOW_BYTES / per_packet;
  // A packet larger than the window is still handed over, one at a time.
  if (window == 0) window = 1;
  // A chunk handed over in part is not the last one, whatever its request
  // says: the rest follows.
  window_packets_ = num_packets_ < window ? num_packets_ : (u32)window;
  packets_left_ = num_packets_ - window_packets_;
  if (packets_left_ != 0) args_.last_chunk = 0;
  packet_size_ = (u32)size;
  raw_offset_ = size * packet_offset_;
  args_.raw_size = (u32)(size * window_packets_);
  if (timestamps) {
    args_.timestamps_size = 8 * window_packets_;
    timestamps_offset_ = size * max_packets_ + 8ull * packet_offset_;
  }
  return true;
}

// Places the chunk, reserves room for the whole window but copies only a first piece; fetch brings
// the rest when the decoder asks. The reservation has to cover the window at once, since args_
// points into the buffer and it must not move during the decode. On false, error_ says why.
bool WaitingDecode::readInput(DecodeInputCopy *copy) {
  u64 segment_size = 0;
  handle_ = gen_shmopen_read(shm_key_, &segment_size);
  if (handle_ == -1) {
    error_.sprintf("Decode: shared memory segment %u cannot be opened", shm_key_);
    return false;
  }
  if (!placeChunk(segment_size)) return false;
  u32 raw_size = args_.raw_size, stamps_size = args_.timestamps_size;
  // The timestamps follow the chunk, 8-byte aligned.
  stamps_at_ = ((u64)raw_size + 7) & ~(u64)7;
  copy_ = copy;
  u8 *room = copy->reserve(stamps_at_ + stamps_size);
  copy_stamps_ = stamps_size != 0;
  args_.raw_data = room;
  args_.timestamps = copy_stamps_ ? (const u64 *)(room + stamps_at_) : NULL;
  u32 per_packet = packet_size_ + (stamps_size != 0 ? 8 : 0);
  // This may come out as 0 for very large packets; the first fetch then starts from nothing held.
  u32 first = per_packet == 0 ? window_packets_ : DECODE_FIRST_PIECE_BYTES / per_packet;
  return copyPackets(first < window_packets_ ? first : window_packets_);
}

// Makes at least the asked number of packets available if the window has them, and returns how
// many are held. With 100 held, asking for 150 copies up to 200, and asking for 500 copies up to
// 500. Once a read has failed, cut_ stops further reads and the count stays where it was, so a
// caller must expect fewer than it asked for.
u32 WaitingDecode::fetch(u32 packets) {
  if (packets <= held_ || cut_) return held_;
  // Doubling what is held keeps the reads few, and the copy within twice
  // what the decoder reads.
  u64 end = packets > 2ull * held_ ? packets : 2ull * held_;
  cut_ = !copyPackets(end < window_packets_ ? (u32)end : window_packets_);
  return held_;
}

// Extends the held packets from held_ to end, which must not be below held_. held_ advances only
// after both the packets and their timestamps have arrived in full, so a failed piece is never
// counted.
bool WaitingDecode::copyPackets(u32 end) {
  u64 count = (u64)end - held_, raw_bytes = count * packet_size_, raw_at = (u64)held_ * packet_size_;
  const char *missing = NULL;
  if (copy_->copy(handle_, raw_offset_ + raw_at, raw_at, raw_bytes) != raw_bytes)
    missing = "packets";
  else if (copy_stamps_ &&
           copy_->copy(handle_, timestamps_offset_ + 8ull * held_, stamps_at_ + 8ull * held_, 8 * count) != 8 * count)
    missing = "timestamps";
  if (missing != NULL) {
    error_.sprintf("Decode: segment %u was cut while it was read and no longer holds the chunk's %s", shm_key_,
                   missing);
    return false;
  }
  held_ = end;
  return true;
}

// Adjusts the decoder's result, which knows only the window, to the chunk that was requested. If
// 1000 packets were asked for and the window took 600, packets_left_ is 400: a finished window is
// reported as nearly full with end_offset 400, and an early stop with end_offset 50 becomes 450. A
// cut segment turns the result into a failure instead.
void WaitingDecode::completeResult(DecodeResult *result) {
  if (cut_) {
    fail_decode_result(result, gen_strdup(error_.text()));
    return;
  }
  if (packets_left_ == 0) return;
  if (result->stop_reason == STOP_CHUNK_DONE) {
    result->stop_reason = STOP_BUFFER_NEARLY_FULL;
    result->end_offset = packets_left_;
  } else if (result->stop_reason == STOP_BUFFER_NEARLY_FULL || result->stop_reason == STOP_OPCODE_MISSING) {
    result->end_offset += packets_left_;
  }
}

// Stops at the first cookie that does not parse, so error_ names that one; the cookies parsed
// before it are freed by the destructor.
bool WaitingDecode::parseCookies() {
  return parseCookie("start_cookie", startCookie_.text(), &args_.start_cookie) &&
         parseCookie("end_cookie", endCookie_.text(), &args_.end_cookie) &&
         parseCookie("secondary_sync_cookie", secondarySyncCookie_.text(), &args_.secondary_sync_cookie);
}

bool WaitingDecode::parseCookie(const char *name, const char *text, JsNode **cookie) {
  // A cookie that is missing or empty is no error and stays NULL in args_.
  if (text == NULL || text[0] == '\0') return true;
  UTString parse_error;
  *cookie = JsParse(text, parse_error);
  if (*cookie != NULL) return true;
  error_.sprintf("Decode %s JsParse error: %s", name, parse_error.text());
  return false;
}

// ---- OwedAnswers ----------------------------------------------------------

void OwedAnswers::owe(OwedAnswer answer) {
  // Refusals in a row share one entry with a count, so a peer that keeps sending past the limit
  // does not make the queue grow. They are left out of waiting_ as well.
  if (answer.kind == OwedAnswer::REFUSED && !owed_.empty() && owed_.back().kind == OwedAnswer::REFUSED) {
    owed_.back().count++;
    return;
  }
  if (answer.kind != OwedAnswer::REFUSED) waiting_++;
  owed_.push_back(std::move(answer));
}

// Only Decodes queued at this moment become due; one that arrives while these are being answered
// stays unmarked and needs another alarm.
void OwedAnswers::markDue() {
  for (OwedAnswer &owed : owed_)
    if (owed.kind == OwedAnswer::RUN) owed.due = 1;
}

// Looks only at the oldest entry, so a Decode that may not run yet holds back everything behind it
// and the order of answers is kept. False means that nothing can be answered now.
bool OwedAnswers::takeNext(bool runDue, OwedAnswer *answer) {
  if (owed_.empty()) return false;
  OwedAnswer &oldest = owed_.front();
  if (oldest.kind == OwedAnswer::RUN && !(runDue && oldest.due)) return false;
  // An entry with count 3 yields three separate answers and leaves the queue with the last of
  // them.
  if (oldest.kind == OwedAnswer::REFUSED && oldest.count > 1) {
    // A refusal owns nothing: the others stay behind as they are.
    oldest.count--;
    *answer = OwedAnswer();
    answer->kind = OwedAnswer::REFUSED;
    answer->count = 1;
    return true;
  }
  if (oldest.kind != OwedAnswer::REFUSED) waiting_--;
  *answer = std::move(oldest);
  owed_.pop_front();
  return true;
}

// The entries keep their places and still count in waiting_, because the peer is owed an answer
// for each; only the WaitingDecode with its decoder pointer is dropped.
void OwedAnswers::cancelWaiting() {
  for (OwedAnswer &owed : owed_) {
    if (owed.kind != OwedAnswer::RUN) continue;
    owed.decode.reset();
    owed.kind = OwedAnswer::CANCELLED;
  }
}

void OwedAnswers::clear() {
  owed_.clear();
  waiting_ = 0;
}

// ---- DecodeDelayer ----------------------------------------------------------

DecodeDelayer::DecodeDelayer(TracePluginSTP *service) : AlarmHandler(0), service_(service) {}

// The service drops its pointer to this object during the call.
void DecodeDelayer::onAlarm() { service_->runWaitingDecodes(); }

// ---- IdleConnRetryHandler ------------------------------------------------------

IdleConnRetryHandler::IdleConnRetryHandler(STPSpecClass *spec, u32 stepMs)
    : TimeoutSTPRetryHandler(spec->getTransport(), IDLE_CONNECTION_MS), stepMs_(stepMs), spec_(spec) {}

// Testing the connection first ends a wait as soon as its own connection is down.
bool IdleConnRetryHandler::shouldRetry() { return !spec_->isDown() && STPRetryHandler::shouldRetry(); }

// Idlers and timers keep running while a send waits. The timers run as a nested turn here, unlike
// in the main loop, so a decode alarm does not start a second Decode inside the wait of the first.
void IdleConnRetryHandler::waitOnce() {
  IdleNotifier *notifier = IdleNotifier::instance();
  notifier->notifyIdlers(false);
  notifier->runTimers(true);
  notifier->wait((i32)stepMs_, true, true);
}

bool IdleConnRetryHandler::isNestable() { return false; }

// ---- TracePluginSTP -------------------------------------------------------------

TracePluginSTP::TracePluginSTP(STPTransport *transport, u32 localRN, u32 remoteRN) {
  // This comes before the retry handler is made, whose constructor asks this object for its
  // transport.
  attach(transport, localRN, remoteRN, 0);
  setRetryHandler(new IdleConnRetryHandler(this, IDLE_CONNECTION_STEP_MS));
}

TracePluginSTP::~TracePluginSTP() {
  // The pending alarm goes first, as it would call back into this object, then the waiting Decodes
  // that point to the decoder, and the decoder last.
  delete delayer_;
  owed_.clear();
  retireDecoder();
  delete retired_;
}

// Nothing owed can be answered any more: the waiting Decodes are not run.
void TracePluginSTP::onDisconnect() { owed_.clear(); }

void TracePluginSTP::Initialize(TraceInitData *init_data, u32 *version, char **arch_name, u32 *num_symbols_to_lookup,
                                char ***symbols_to_lookup, u32 *result) {
  if (decoder_ != NULL) {
    // The old decoder's Decodes are cancelled and answered before the new one is made. If this
    // call arrives while an answer is being sent, answerOwed returns at once and the outer loop
    // sends the cancellations.
    retireDecoder();
    owed_.cancelWaiting();
    answerOwed(false);
  }
  decoder_ = TracePlugin_CreateRegistered(this, init_data);
  if (decoder_ == NULL) {
    unservedArch_ = 1;
    // Kept so that later Decodes can name the code in their error text.
    unservedArchCode_ = init_data->arch;
    *result = 0;
    return;
  }
  unservedArch_ = 0;
  // The newest decoder's connection takes the messages, as long as it is up.
  trace_plugin_set_command_pane(this);
  *symbols_to_lookup = decoder_->getSymbolsToLookup(num_symbols_to_lookup);
  if (!decoder_->startCpuPlugin()) {
    *result = 0;
    return;
  }
  *version = 0;
  *arch_name = gen_strdup(decoder_->getArchName());
  *result = 1;
}

// The Initialize reply for a code nobody serves is empty: the Decodes after
// it say what went wrong.
void TracePluginSTP::answerWithoutDecoder(const OwedAnswer &owed) {
  if (!owed.unserved) {
    answerWithoutPackets(STOP_FAILED, "Decode before a successful Initialize");
    return;
  }
  UTString served, error;
  TracePlugin_DescribeRegistered(&served);
  error.sprintf("Decode without a decoder: Initialize named the architecture code %u, which this plugin does not "
                "serve; Initialize again with one it serves (%s)",
                owed.arch, served.text());
  answerWithoutPackets(STOP_FAILED, error.text());
}

// Detaches the current decoder. If it is inside runDecode, it is parked in retired_, which
// runWaiting deletes after the call returns; deleting it here would pull it from under its own
// running code. The command pane is cleared only when it is this connection, so a newer connection
// keeps it.
void TracePluginSTP::retireDecoder() {
  if (trace_plugin_command_pane() == this) trace_plugin_set_command_pane(NULL);
  if (decoder_ == decoding_) {
    delete retired_;
    retired_ = decoder_;
  } else {
    delete decoder_;
  }
  decoder_ = NULL;
}

void TracePluginSTP::SymbolLookupResult(u32 num_address_pairs, u64 *start_addresses, u64 *end_addresses) {
  if (decoder_ == NULL) return;
  decoder_->putSymbolAddresses(num_address_pairs, start_addresses, end_addresses);
}

void TracePluginSTP::Configure(u8 reconstruct_gaps, u8 reconstruction_aggressiveness, u8 read_target_opcodes,
                               u8 abort_on_opcode_failure, u8 in_random_decompression, u8 display_raw_packets,
                               u8 set_max_gap, u32 max_gap, TraceConfigItems *tgt_options_in,
                               const char *utdl_string_in, TraceConfigItems *tgt_options_out,
                               char **utdl_string_out, TraceTriggerCaps *trigger_caps, TracePluginInfo *plugin_info,
                               char **info_string, u32 *raw_packet_size, u32 *result, u32 *num_osa_commands,
                               char ***osa_commands, u32 *num_registers, u32 **registers) {
  TracePlugin *d = decoder_;
  if (d == NULL) return;
  // Gap reconstruction needs a decoder that has gaps, but validation turns it on regardless of the
  // request.
  d->reconstruct_gaps = (reconstruct_gaps && d->plugin_info.has_gaps) || d->validate_reconstruction;
  d->reconstruction_aggressiveness = reconstruction_aggressiveness;
  d->read_target_opcodes = read_target_opcodes;
  d->abort_on_opcode_failure = abort_on_opcode_failure;
  d->in_random_decompression = in_random_decompression;
  d->display_raw_packets = display_raw_packets;
  // Without set_max_gap the decoder keeps the limit it had.
  if (set_max_gap) d->max_gap = max_gap;
  d->config_items = *tgt_options_in;
  d->utdl_string = gen_strdup_free(d->utdl_string, utdl_string_in);
  // The output values are read only after configure() has succeeded, since it may change them; on
  // failure they are left as they came in.
  if (!d->configure()) return;
  *tgt_options_out = d->config_items;
  *utdl_string_out = gen_strdup(d->utdl_string);
  *trigger_caps = d->trigger_caps;
  *plugin_info = d->plugin_info;
  // A decoder hands over a new string, and the reply frees it.
  *info_string = (char *)d->getInfoString();
  *raw_packet_size = d->getRawPacketSize();
  *osa_commands = d->getOsaCommands(num_osa_commands);
  *registers = d->getRegisterNumbers(num_registers);
  *result = 1;
}

void TracePluginSTP::AppInfoUpdated(TraceAppInfo *app_info, TracePluginInfo *plugin_info, u8 *have_plugin_info) {
  if (decoder_ == NULL) return;
  TraceAppInfo &info = decoder_->app_info;
  info = *app_info;
  // The offsets are widened before appInfoUpdated() runs, so the decoder sees file_offset_64
  // filled in.
  for (i32 a = 0; a < info.num_address_spaces; a++) {
    AddressSpace &space = info.as_info[a];
    for (i32 r = 0; r < space.num_mem_ranges; r++) widen_file_offset(&space.mem_range_info[r]);
  }
  decoder_->appInfoUpdated();
  *plugin_info = decoder_->plugin_info;
  *have_plugin_info = 1;
}

void TracePluginSTP::AddMemoryRanges(u64 aid, u32 num, MemRangeInfo *mem_ranges) {
  if (decoder_ == NULL) return;
  AddressSpace *space = decoder_->app_info.findAddressSpace(aid);
  // Ranges for an address space the decoder does not know are dropped.
  if (space == NULL) return;
  for (u32 i = 0; i < num; i++) widen_file_offset(&mem_ranges[i]);
  space->addMemoryRanges(mem_ranges, (i32)num);
}

void TracePluginSTP::Decode(u32 shm_key, u32 packet_offset, u32 num_packets, u32 max_packets, u32 trigger_packet,
                            TraceTargetState *target_state, u8 first_chunk, u8 last_chunk, const char *start_cookie,
                            const char *end_cookie, const char *secondary_sync_cookie, u64 last_timestamp,
                            u8 last_timestamp_set) {
  // The kind of answer is settled on arrival, yet even one that needs no decoding joins the queue,
  // so it cannot overtake an older Decode. With nothing older waiting, answerOwed(false) sends it
  // at once.
  OwedAnswer owed = answerFor(last_chunk);
  if (owed.kind == OwedAnswer::RUN) {
    DecodeRequest request = {shm_key,      packet_offset,  num_packets, max_packets,           trigger_packet,
                             *target_state, first_chunk,   last_chunk,  start_cookie,          end_cookie,
                             secondary_sync_cookie,        last_timestamp,                     last_timestamp_set};
    owed.decode.reset(new WaitingDecode(decoder_, request));
    // One alarm serves all Decodes that arrive before it fires.
    if (delayer_ == NULL) delayer_ = new DecodeDelayer(this);
  }
  owed_.owe(std::move(owed));
  answerOwed(false);
}

// The limit is tested first, so a full queue refuses whatever state the decoder is in. The
// architecture code is stored with the entry, and a later Initialize does not change what this
// answer reports.
OwedAnswer TracePluginSTP::answerFor(u8 last_chunk) const {
  OwedAnswer owed = OwedAnswer();
  if (owed_.full()) {
    owed.kind = OwedAnswer::REFUSED;
    owed.count = 1;
  } else if (decoder_ == NULL) {
    owed.kind = OwedAnswer::NO_DECODER;
    owed.unserved = unservedArch_;
    owed.arch = unservedArchCode_;
  } else if (decoder_->plugin_info.disabled) {
    owed.kind = OwedAnswer::DISABLED;
    owed.last_chunk = last_chunk;
  } else {
    owed.kind = OwedAnswer::RUN;
  }
  return owed;
}

void TracePluginSTP::runWaitingDecodes() {
  // The delayer deletes itself after this; Decodes that arrive from here on
  // arm the next one and wait for the next turn.
  delayer_ = NULL;
  owed_.markDue();
  answerOwed(true);
}

// Sends answers until the oldest entry has to wait. Sending can bring in further messages that end
// up here again; answering_ turns those calls away and the running loop picks up their entries, so
// answers neither nest nor change order. The reference taken before the loop keeps this object
// alive until answering_ has been reset.
void TracePluginSTP::answerOwed(bool runDue) {
  if (answering_) return;
  answering_ = 1;
  // An answer's wait may drop the connection's last other reference.
  addRef();
  OwedAnswer owed;
  while (owed_.takeNext(runDue, &owed)) answer(std::move(owed));
  answering_ = 0;
  release();
}

// Takes the entry by value, so its WaitingDecode, with the open segment and the cookies, goes away
// once the answer is done.
void TracePluginSTP::answer(OwedAnswer owed) {
  switch (owed.kind) {
    case OwedAnswer::RUN:
      runWaiting(owed.decode.get());
      break;
    case OwedAnswer::REFUSED: {
      UTString text;
      text.sprintf("Decode refused: %d Decodes of this connection were already waiting", (int)DECODES_WAITING_MAX);
      answerWithoutPackets(STOP_FAILED, text.text());
      break;
    }
    case OwedAnswer::CANCELLED:
      answerWithoutPackets(STOP_FAILED, "Decode cancelled: a new Initialize replaced the decoder");
      break;
    case OwedAnswer::DISABLED:
      // A disabled decoder reports the chunk as done without packets, which is not a failure.
      answerWithoutPackets(owed.last_chunk ? STOP_LAST_CHUNK_DONE : STOP_CHUNK_DONE, NULL);
      break;
    case OwedAnswer::NO_DECODER:
      answerWithoutDecoder(owed);
      break;
  }
}

// A chunk that cannot be read or a cookie that does not parse is answered here, without reaching
// the decoder.
void TracePluginSTP::runWaiting(WaitingDecode *decode) {
  if (!decode->readInput(&input_copy()) || !decode->parseCookies()) {
    gen_error("%s\n", decode->error());
    answerWithoutPackets(STOP_FAILED, decode->error());
    return;
  }
  // Marks the decoder as in use, so an Initialize arriving during runDecode retires it instead of
  // deleting it; the lines after the call undo the mark and delete it if that happened.
  decoding_ = decode->decoder();
  decoding_->runDecode(decode->args(), decode);
  decoding_ = NULL;
  delete retired_;
  retired_ = NULL;
}

void TracePluginSTP::answerWithoutPackets(u32 stopReason, const char *error) {
  sendDecodeResponse(::DecodeResponse::withoutPackets(stopReason, error));
}

void TracePluginSTP::ShmDone(u32 shm_key) {
  if (decoder_ != NULL) decoder_->shmDone(shm_key);
}

void TracePluginSTP::LoadRawHeader(u32 bytes, u8 *header, u8 has_timestamps, TraceConfigItems *tgt_options_out,
                                   u32 *result) {
  if (decoder_ == NULL) return;
  // Set before loadRawHeader, so the decoder already knows about timestamps when it reads the
  // header.
  decoder_->plugin_info.has_timestamps = has_timestamps;
  *result = decoder_->loadRawHeader(header, bytes) ? 1 : 0;
  *tgt_options_out = decoder_->config_items;
}

void TracePluginSTP::ValidateReconstructorSetup(u32 seed, u32 num_device_ranges, u64 *device_range_start_addrs,
                                                u64 *device_range_end_addrs) {
  if (decoder_ == NULL) return;
  // Seeding the generator makes a validation run repeatable. The flags set below rule out parallel
  // decoding and make a later Configure turn gap reconstruction on.
  gen_srandom(seed);
  decoder_->plugin_info.can_decode_in_parallel = 0;
  decoder_->validate_reconstruction = 1;
  decoder_->validation_gap = 0;
  decoder_->validation_seed = seed;
  if (num_device_ranges == 0) return;
  decoder_->has_device_ranges = 1;
  for (u32 i = 0; i < num_device_ranges; i++)
    decoder_->device_ranges.merge(device_range_start_addrs[i], device_range_end_addrs[i]);
}

void TracePluginSTP::CheckConfigItemChange(const char *changed_item_name, TraceConfigItems *items_in,
                                           TraceConfigItems *items_out, char **error_string, u32 *result) {
  if (decoder_ == NULL) return;
  *result = decoder_->checkConfigItemChange(changed_item_name, items_in, items_out, error_string) ? 1 : 0;
}

// The leading :: is needed because the member function DecodeResponse hides the struct of the same
// name.
void TracePluginSTP::sendDecodeResponse(const ::DecodeResponse &r) {
  DecodeResponse(r.shm_key, r.num_packets, r.start_offset, r.start_cookie, r.end_offset, r.end_cookie,
                 r.end_cookie_not_valid, r.stop_reason, r.opcode_miss_addr, r.opcode_miss_aid, r.error_description,
                 r.have_secondary_sync, r.need_secondary_sync, 1, NULL, NULL);
}

void TracePluginSTP::notifyUserOfTraceProblem(const char *message, const char *help_key) {
  NotifyUserOfTraceProblem(message, help_key, 1, NULL, NULL);
}

// A connection without a transport counts as not being behind, so isDown() alone decides.
bool TracePluginSTP::isUp() {
  STPTransport *transport = getTransport();
  return !isDown() && (transport == NULL || !transport->isBehind());
}

// Collecting the failure locally lets the message hook fall back to the default output when the
// send fails.
bool TracePluginSTP::printToCommandPane(u8 error, const char *message) {
  STPError failure;
  PrintToCommandPane(error, message, 1, NULL, &failure);
  return failure.code == STP_ERR_NONE;
}

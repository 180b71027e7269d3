// The decoder frame: the packet writers on the ring's current buffer, the
// chunk frame with its cookie keys, and the decode driver.
#include "trace_plugin.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_shm.h"
#include "gen_string.h"
#include "gen_version.h"
#include "genout.h"
#include "json_write.h"
#include "trace_config_item_names.h"
#include "trace_events.h"
#include "trace_special_ids.h"
#include "ut_charbuffer.h"
#include "xswitch.h"

// Points to the plugin constructed last. The destructor clears it only when it still names the
// dying plugin, so deleting an older one leaves a newer one in place.
TracePlugin *current_plugin;

namespace {

const u32 SHARED_BUFFER_BYTES = 0x800000;
const u32 BUFFER_SIZE_LIMIT = 0x4000000;
const u32 BUFFER_SIZE_MINIMUM = 0x10000;
const u64 NO_THREAD = 0xFFFFFFFFull;
const u32 ZEPHYNE_OS = 10;

TCS_ID space_id(u64 aid) { return TCS_ID::fromId64(aid, TCS_ENTITY_ADDRESS_SPACE, 0, 0); }

// The compact text of a cookie, "" for none; frees the tree.
char *cookie_text(JsNode **cookie) {
  UTCharBuffer text;
  if (*cookie != NULL) JsWrite(&text, *cookie);
  JsFree(*cookie);
  *cookie = NULL;
  return gen_strdup(text.text() != NULL ? text.text() : "");
}

// Leaves *value alone when the cookie yields no number for key, so the caller's earlier value
// serves as the default.
void read_u64(const JsNode *cookie, const char *key, u64 *value) {
  i64 read;
  if (JsObjectGetInt64(cookie, key, &read)) *value = (u64)read;
}

void set_plugin_info_defaults(TracePluginInfo *info) {
  memset(info, 0, sizeof *info);
  info->has_pcs = 1;
  info->has_access_types = 1;
  info->can_append = 1;
  info->can_decode_in_parallel = 1;
  // With the switch off the size stays 0, because setOutputBufferSize then returns without
  // changing it.
  info->output_buffer_size = xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] ? SHARED_BUFFER_BYTES : 0;
}

}  // namespace

TracePlugin::TracePlugin(TraceFrameSink *sink, const TraceInitData *init)
    : user_notified(0),
      raw_line_len(0),
      init_data(*init),
      utdl_string(NULL),
      reconstruct_gaps(0),
      reconstruction_aggressiveness(0),
      read_target_opcodes(0),
      abort_on_opcode_failure(0),
      display_raw_packets(0),
      max_gap(40),
      in_random_decompression(0),
      validate_reconstruction(0),
      validation_gap(0),
      validation_seed(0),
      has_device_ranges(0),
      wall_clock_sync(0),
      service(sink),
      last_tid_write_address_value(0),
      curr_tid(0),
      curr_aid(0),
      cpu_plugin(NULL),
      decode_args(NULL),
      kernel_uses_mva(0),
      task_tracker(NULL),
      prev_instr_packet(NULL),
      last_timestamp(0),
      chunk_ended_(false),
      decode_input_(NULL) {
  set_plugin_info_defaults(&plugin_info);
  // init_data was copied in the initializer list, so taskAwareness can already read the OS from it
  // here.
  if (taskAwareness()) ZephyneTaskTracker::registerSymbols(this);
  rawDisplayReset();
  current_plugin = this;
}

TracePlugin::~TracePlugin() {
  ring.destroy();
  delete cpu_plugin;
  gen_free_hook(utdl_string);
  delete task_tracker;
  if (current_plugin == this) current_plugin = NULL;
}

bool TracePlugin::taskAwareness() const {
  return xswitch_values[XSWITCH_GENERIC_ZEPHYNE_TRACE_TASK_AWARENESS] && init_data.os == ZEPHYNE_OS;
}

// A trace CPU plugin is optional: without one described for the CPU the
// decoder decodes all the same, only reconstruction is not offered.
bool TracePlugin::startCpuPlugin() {
  delete cpu_plugin;
  bool described = false;
  cpu_plugin = TraceCpuPluginBridge::start(this, init_data.cpu_type, &described);
  // False only when a plugin was described for the CPU and did not start.
  return cpu_plugin != NULL || !described;
}

bool TracePlugin::configure() {
  user_notified = 0;
  wall_clock_sync = config_items.getBool(TCI_NAME_WALL_CLOCK_SYNC);
  if (cpu_plugin != NULL) {
    cpu_plugin->configure(init_data.cpu_type, init_data.bigendian, init_data.bigendian_code, reconstruct_gaps,
                          reconstruction_aggressiveness, &plugin_info, &kernel_uses_mva);
    plugin_info.has_variable_length_instructions = cpu_plugin->has_variable_length_instructions;
    plugin_info.has_64bit_regs = cpu_plugin->has_64bit_regs;
  }
  bool applied = applyTargetOptions();
  // An existing tracker rules out parallel decoding. Without one, an instrumented kernel makes the
  // plugin ask for the task list, from which appInfoUpdated can then build the tracker.
  if (task_tracker != NULL)
    plugin_info.can_decode_in_parallel = 0;
  else if (taskAwareness() && ZephyneTaskTracker::isKernelInstrumented(this))
    plugin_info.needs_task_list = 1;
  return applied;
}

void TracePlugin::appInfoUpdated() {
  // This empties the opcode cache and makes the supervisor space current, whatever space the
  // decoder was in; the last line of this method selects curr_aid again.
  opcode_cache.setAppInfo(&app_info, init_data.bigendian_code);
  parseOsaResponses(app_info.num_osa_commands, app_info.osa_commands);
  // The second half of the test matters on later updates: the tracker itself set has_tids, and its
  // table must still be reloaded. When has_tids came from elsewhere and there is no tracker, none
  // is created.
  if (taskAwareness() && (!plugin_info.has_tids || task_tracker != NULL)) {
    if (task_tracker == NULL) task_tracker = ZephyneTaskTracker::create(this);
    if (task_tracker != NULL && task_tracker->loadTaskTable()) {
      plugin_info.has_tids = 1;
      plugin_info.can_decode_in_parallel = 0;
    } else {
      delete task_tracker;
      task_tracker = NULL;
    }
  }
  // Without address spaces or a tracker, threads can still be followed by watching data writes to
  // one known address; trackTidWrite does that once use_tid_write_address is set.
  if (!init_data.has_address_spaces && app_info.num_tasks > 0 && app_info.tid_write_address != 0 &&
      task_tracker == NULL) {
    plugin_info.has_tids = 1;
    plugin_info.use_tid_write_address = 1;
  }
  // Called directly, since switchAddressSpace would return early for an unchanged curr_aid and
  // leave the cache on the supervisor.
  opcode_cache.setAddressSpace(space_id(curr_aid));
}

DecodeResponse DecodeResponse::withoutPackets(u32 stop_reason, const char *error) {
  DecodeResponse response;
  memset(&response, 0, sizeof response);
  response.shm_key = NO_PACKET_BUFFER_KEY;
  response.stop_reason = stop_reason;
  // Only the pointer is stored, so the text must outlive the response; runDecode frees it after
  // answerWithoutBuffer has sent it.
  response.error_description = error;
  return response;
}

// Decodes one chunk and sends exactly one response, also on failure. The order is: take a buffer,
// restore state from the start cookie, decode, write the end cookie, check the buffer for lost
// pages, and send. Cookie and error texts belong to this method and are freed after sending.
void TracePlugin::runDecode(DecodeArgs *args, DecodeInput *input) {
  char *ring_error = NULL;
  if (ring.takeForDecode(plugin_info.output_buffer_size, &ring_error) == NULL) {
    answerWithoutBuffer(ring_error);
    gen_free_hook(ring_error);
    return;
  }
  // Comes before beginChunk, which selects the address space in the CPU plugin; the plugin's reset
  // must not follow that selection.
  resetForDecode();
  beginChunk(args->start_cookie);
  DecodeResult result;
  memset(&result, 0, sizeof result);
  chunk_ended_ = false;
  decode_input_ = input;
  u8 *copy = NULL;
  if (in_random_decompression && args->raw_data != NULL) {
    // The private copy is of the whole chunk.
    if (input != NULL) input->fetch(UINT32_MAX);
    copy = (u8 *)gen_memdup(args->raw_data, args->raw_size);
    if (copy == NULL) {
      result.stop_reason = STOP_FAILED;
      result.error_description =
          gen_strprintf("No memory for a private copy of the %u-byte chunk; it was not decoded.", args->raw_size);
    } else {
      args->raw_data = copy;
      prepareRandomDecompression(args);
    }
  }
  // A failed copy skips only the decoding. The chunk is still ended and answered, so the server
  // gets the error text together with a valid end cookie.
  if (result.stop_reason != STOP_FAILED) {
    if (args->first_chunk) {
      // Lets a new trace notify the user again, once.
      user_notified = 0;
      if (task_tracker != NULL) task_tracker->startChunk(args);
      if (display_raw_packets) addString("%s, %s", gen_getprogname(), gen_getversionstring(false));
    }
    decode_args = args;
    decode(args, &result);
    decode_args = NULL;
  }
  // A decoder that forgot to end its chunk still answers with its packets.
  if (!chunk_ended_) endChunk(&result);
  gen_free_hook(copy);
  // Only a normal end is turned into the last-chunk reason; a failure or another early stop in the
  // last chunk keeps its own reason.
  if (result.stop_reason == STOP_CHUNK_DONE && args->last_chunk) result.stop_reason = STOP_LAST_CHUNK_DONE;
  if (input != NULL) input->completeResult(&result);
  decode_input_ = NULL;
  ring.cur_buf->last_instruction = NULL;
  // Checked after the last packet was written and before the response is built, so a damaged
  // segment is never announced with a packet count.
  const int lost = ring.cur_buf->lostPages();
  if (lost != GEN_SHM_WHOLE) failLostBuffer(&result, lost);
  // Turns the cookie trees into text and frees them, so result no longer owns any cookie from here
  // on.
  char *start_text = cookie_text(&result.start_cookie);
  char *end_text = cookie_text(&result.end_cookie);
  DecodeResponse response = {
      ring.cur_buf->shm_key,     result.num_packets, result.start_offset,         start_text,
      result.end_offset,         end_text,           result.end_cookie_not_valid, result.stop_reason,
      result.opcode_miss_addr,   curr_aid,           result.error_description,    result.have_secondary_sync,
      result.need_secondary_sync};
  // The response borrows its three texts, which is why they are freed only after this call.
  service->sendDecodeResponse(response);
  gen_free_hook(result.error_description);
  gen_free_hook(start_text);
  gen_free_hook(end_text);
  // A segment is private memory from its first lost page on: new segments
  // for the next decode.
  if (lost != GEN_SHM_WHOLE) ring.destroy();
}

u32 TracePlugin::readablePackets(u32 wanted) {
  // UINT32_MAX stands for no limit when runDecode was given no input, and outside a decode.
  return decode_input_ != NULL ? decode_input_->fetch(wanted) : UINT32_MAX;
}

void TracePlugin::answerWithoutBuffer(const char *error) {
  gen_error("%s\n", error);
  service->sendDecodeResponse(DecodeResponse::withoutPackets(STOP_FAILED, error));
}

// Takes over why and frees the text it replaces. The count drops to 0 so that no packet of the
// buffer is reported, while the offsets and cookies stay as they were.
void fail_decode_result(DecodeResult *result, char *why) {
  gen_free_hook(result->error_description);
  result->error_description = why;
  result->num_packets = 0;
  result->stop_reason = STOP_FAILED;
}

void TracePlugin::failLostBuffer(DecodeResult *result, int lost) {
  const u32 key = ring.cur_buf->shm_key;
  fail_decode_result(
      result,
      lost == GEN_SHM_NO_ROOM
          ? gen_strprintf("The system has no room for the packet buffer segment %u: its shared memory is full", key)
          : gen_strprintf("The packet buffer segment %u was cut while the decoder wrote to it", key));
}

void TracePlugin::resetForDecode() {
  ring.cur_buf->reset();
  if (cpu_plugin != NULL) cpu_plugin->resetForChunk();
  // The pointer leads into the buffer of the previous decode, which may be reused or gone by now.
  prev_instr_packet = NULL;
  last_timestamp = 0;
}

// Without a cookie the chunk starts in address space 0 with no thread. With one, a key that is
// absent keeps the value left by the previous chunk; aid is preset to curr_aid for that reason.
bool TracePlugin::beginChunk(const JsNode *start_cookie) {
  u64 aid = 0;
  if (start_cookie != NULL) {
    aid = curr_aid;
    read_u64(start_cookie, "last_tid_write_address_value", &last_tid_write_address_value);
    read_u64(start_cookie, "curr_tid", &curr_tid);
    read_u64(start_cookie, "curr_aid", &aid);
  } else {
    last_tid_write_address_value = NO_THREAD;
    curr_tid = TSP_TID_None.getId();
  }
  switchAddressSpace(aid);
  // Runs last, so the decoder's own state is restored with the thread and address space already in
  // place.
  return restoreChunkState(start_cookie);
}

// Writes the same three keys that beginChunk reads; a key added to one side needs its partner on
// the other. A second call replaces the first cookie instead of leaking it.
void TracePlugin::endChunk(DecodeResult *result) {
  chunk_ended_ = true;
  JsFree(result->end_cookie);
  result->end_cookie = JsNewObject();
  // The casts to i64 keep the bits: an all-ones value is stored as -1 and read_u64 turns it back.
  JsObjectAddInt64(result->end_cookie, "last_tid_write_address_value", (i64)last_tid_write_address_value);
  JsObjectAddInt64(result->end_cookie, "curr_tid", (i64)curr_tid);
  JsObjectAddInt64(result->end_cookie, "curr_aid", (i64)curr_aid);
  result->num_packets = (u32)ring.cur_buf->count();
  // Called once the cookie and the packet count are filled in, so the decoder can add its own keys
  // to the finished object.
  saveChunkState(result);
}

void TracePlugin::notifyUserOfTraceProblem(const char *message, const char *help_key) {
  // Further problems stay silent until configure or the first chunk of a trace clears the flag.
  if (user_notified) return;
  user_notified = 1;
  service->notifyUserOfTraceProblem(message, help_key);
}

void TracePlugin::switchAddressSpace(u64 aid) {
  // The CPU plugin is told even when the space is unchanged; the early return below saves only the
  // opcode cache switch.
  if (cpu_plugin != NULL) cpu_plugin->selectInsnAddressSpace(aid);
  if (aid == curr_aid) return;
  curr_aid = aid;
  opcode_cache.setAddressSpace(space_id(aid));
}

void TracePlugin::setOutputBufferSize(u32 bytes) {
  if (!xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM]) return;
  // Sizes above the limit are held to it; a buffer too small for the room a
  // decoder keeps free for one trace word would stop every chunk before its
  // first word, for ever.
  if (bytes > BUFFER_SIZE_LIMIT) bytes = BUFFER_SIZE_LIMIT;
  // Zero passes through unchanged. Otherwise 0x8000 becomes 0x10000, and 0x5000000 was already cut
  // to 0x4000000 above.
  if (bytes != 0 && bytes < BUFFER_SIZE_MINIMUM) bytes = BUFFER_SIZE_MINIMUM;
  if (bytes == plugin_info.output_buffer_size) return;
  plugin_info.output_buffer_size = bytes;
  // The buffers have the old size; the next takeForDecode makes a pair with the new one.
  ring.destroy();
}

void TracePlugin::vreport(u32 event, const char *format, va_list args) {
  char *text = gen_vstrprintf(format, args);
  addEventPacket(event);
  addString("%s", text);
  gen_free_hook(text);
}

void TracePlugin::report(u32 event, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vreport(event, format, args);
  va_end(args);
}

// Gives the CPU plugin its chance to act on the previous instruction before another record goes
// in. Writers that call it must do so before their own put, or the order of the records changes.
void TracePlugin::flushReconstruction() {
  if (reconstruct_gaps && cpu_plugin != NULL) cpu_plugin->reconstruct_prev_inst(this);
}

void TracePlugin::addInstructionPacket(u64 address, u32 opcode, u32 length_code, u8 exec_flags, u16 cycles,
                                       u64 timestamp, u8 flags) {
  flushReconstruction();
  TS_Packet record = TS_Packet_instruction(address, opcode, length_code, exec_flags, cycles, timestamp, flags,
                                           plugin_info.has_variable_length_instructions != 0);
  // Set before the tracker runs, because debug text written from there is stamped last_timestamp +
  // 1.
  last_timestamp = timestamp;
  if (task_tracker != NULL) task_tracker->onInstruction(address);
  // Taken after the tracker, which may write packets of its own first: the
  // slot must be the one this record takes.
  TS_Packet *slot = (TS_Packet *)ring.cur_buf->write;
  // Points to the slot before the record is in it; the put on the next line fills it.
  if (reconstruct_gaps) prev_instr_packet = slot;
  ring.cur_buf->put(record);
  ring.cur_buf->updateLastInstruction();
  if (task_tracker == NULL || cpu_plugin == NULL) return;
  // Needs the record in its slot, so it follows the put. An exception return is reported to the
  // tracker only after the returning instruction itself was written.
  const TraceInsnInfo *info = cpu_plugin->lookupInsnInfo(slot);
  if (info != NULL && (info->flags & TRACE_INSN_EXCEPTION_RETURN)) task_tracker->onExceptionReturn();
}

void TracePlugin::addDataPacket(u8 access, u64 address, u8 size, u64 value, u8 data_flags) {
  if (size > TSP_DATA_SIZE_MAX) {
    gen_warning("The trace decoder attempted to add a data packet which exceeds the maximum size of 8 bytes.");
    return;
  }
  ring.cur_buf->put(TS_Packet_data(access, address, size, value, data_flags));
  // Runs after the put, so a thread switch found here is written behind the data record that
  // caused it.
  trackTidWrite(ring.cur_buf->newest());
}

// The value written is what is remembered, not the task's thread id it
// matched: a repeated write of the same value switches nothing, even when a
// short write matched an id with more bits.
void TracePlugin::trackTidWrite(const TS_Packet *data) {
  if (!plugin_info.use_tid_write_address || data->data.address != app_info.tid_write_address) return;
  // An unknown value may mean any thread, so the current one is given up. Remembering NO_THREAD
  // lets the next known write be matched afresh.
  if (data->data.access & TSP_ACCESS_VALUE_UNKNOWN) {
    last_tid_write_address_value = NO_THREAD;
    addPidPacket(NO_THREAD, curr_aid, 1);
    return;
  }
  u64 value = data->data.value;
  if (value == last_tid_write_address_value || (value >> 32) != 0) return;
  // A short write is compared on its own bits only: for 2 bytes the mask is 0xFFFF, so 0x2345
  // matches a task id of 0x12345. From 4 bytes on the constant is used, as shifting a 32-bit value
  // by 32 is undefined.
  u32 mask = data->data.size < 4 ? (1u << (8 * data->data.size)) - 1 : 0xFFFFFFFFu;
  for (i32 i = 0; i < app_info.num_tasks; i++) {
    const Task &task = app_info.task_info[i];
    // The first match in table order wins. A value that matches no task changes nothing, not even
    // the remembered value.
    if ((TCS_ID::toPidValue((u32)task._tid_tcs_id.getId()) & mask) != value) continue;
    last_tid_write_address_value = value;
    const AddressSpace *space = app_info.findAddressSpace(task._aid_tcs_id.getId());
    // For a task in a virtual address space, on a target that has address spaces, the write is
    // remembered but no PID packet is added.
    if (!(init_data.has_address_spaces && space != NULL && space->is_virtual))
      addPidPacket(task._tid_tcs_id.getId(), curr_aid, 1);
    return;
  }
}

// Passes the event to the task tracker. False means that the event packet is to be left out, which
// only the tracker's answer to a return from exception can cause.
bool TracePlugin::trackEvent(u32 event) {
  if (task_tracker == NULL) return true;
  if (event == TRACE_EVENT_FIFO_OVERFLOW)
    task_tracker->onFifoOverflow();
  else if (traceEventRow(event)->is_exception)
    task_tracker->onException();
  else if (event == TRACE_EVENT_RETURN_FROM_EXCEPTION)
    return task_tracker->onExceptionReturn();
  return true;
}

void TracePlugin::addEventPacket(u32 event) {
  // The number is used to look up a row of the event table, so it is checked before trackEvent
  // does that.
  gen_assertf(event < TRACE_EVENT_COUNT, "Event number %u has no row in the event table.", event);
  flushReconstruction();
  bool keep = trackEvent(event);
  TS_Packet record = TS_Packet_event(event);
  if (reconstruct_gaps && cpu_plugin != NULL)
    cpu_plugin->onEventPacket(ring.cur_buf->first + (u32)ring.cur_buf->count(), &record);
  if (keep) ring.cur_buf->put(record);
}

void TracePlugin::vaddString(const char *format, va_list args) {
  flushReconstruction();
  char *text = gen_vstrprintf(format, args);
  ring.cur_buf->putText(text, (u32)gen_strlen(text));
  gen_free_hook(text);
}

void TracePlugin::addString(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vaddString(format, args);
  va_end(args);
}

void TracePlugin::addPidPacket(u64 tid, u64 aid, u8 switch_address_space) {
  // On a target with neither thread ids nor address spaces a PID packet would carry nothing, so
  // none is written.
  if (!plugin_info.has_tids && !init_data.has_address_spaces) return;
  // Address space 0 is exempt from this test. An unknown space only causes a warning: the packet
  // is still written, and the thread is not checked.
  if (aid != 0 && app_info.findAddressSpace(aid) == NULL) {
    gen_warning("Adding PID packet for unknown AddressSpace. aid=0x%llx", (unsigned long long)aid);
  } else if (tid != NO_THREAD) {
    TCS_ID thread = TCS_ID::fromId64(tid, TCS_ENTITY_THREAD, 0, 0);
    const Task *task = app_info.findTaskByTid(thread);
    // A thread id found in the table is not enough; it must also be the same thread within this
    // address space. Otherwise an invalid-trace event goes in first and the packet then carries
    // NO_THREAD.
    if (task == NULL || !app_info.isSameThread(aid, thread, task->_aid_tcs_id.getId(), task->_tid_tcs_id)) {
      report(TRACE_EVENT_INVALID_TRACE, "Adding PID for unknown Task. tid=0x%llx", (unsigned long long)tid);
      tid = NO_THREAD;
    }
  }
  curr_tid = tid;
  flushReconstruction();
  ring.cur_buf->put(TS_Packet_pid(tid, aid));
  const TS_Packet *record = ring.cur_buf->newest();
  // Follows the put, so the PID packet is already in the buffer when the opcode source changes.
  if (init_data.has_address_spaces && switch_address_space) switchAddressSpace(aid);
  // The CPU plugin hears of the switch only while this chunk has no instruction yet, that is,
  // before addInstructionPacket has set prev_instr_packet.
  if (reconstruct_gaps && cpu_plugin != NULL && prev_instr_packet == NULL) cpu_plugin->onPidPacket(record);
}

void TracePlugin::addRawBytes(i32 count, const u8 *bytes) { ring.cur_buf->putRawBytes(count, bytes); }

void TracePlugin::addOpaquePacket(const u8 bytes[16]) { ring.cur_buf->put(TS_Packet_opaque(bytes)); }

void TracePlugin::addDebugText(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = gen_vstrprintf(format, args);
  va_end(args);
  addDebugTextPlain(text, (u32)gen_strlen(text));
  gen_free_hook(text);
}

void TracePlugin::addDebugTextPlain(const char *text, u32 n) {
  flushReconstruction();
  // Stamped one past the last instruction, so text before the first instruction of a chunk gets 1.
  // The pieces are always stored, and marked hidden unless raw packets are displayed.
  ring.cur_buf->putPieces((const u8 *)text, n, last_timestamp + 1, display_raw_packets ? 0 : TSP_PIECE_HIDDEN);
}

void TracePlugin::addInlineData(i32 count, const u8 *bytes, u64 timestamp) {
  flushReconstruction();
  // A negative count is written as an empty piece; cast directly it would become a huge length.
  ring.cur_buf->put(TS_Packet_piece(timestamp, 0, bytes, count > 0 ? (u32)count : 0));
}

void TracePlugin::addTimedValuePacket(u32 word, u64 value, u64 timestamp) {
  flushReconstruction();
  ring.cur_buf->put(TS_Packet_timed_value(word, value, timestamp));
}

void TracePlugin::addTimedMarkerPacket(u64 value, u64 timestamp) {
  ring.cur_buf->put(TS_Packet_timed_marker(value, timestamp));
}

void TracePlugin::addWallClockSyncPacket(u64 clock, u32 value, u64 timestamp) {
  if (wall_clock_sync) ring.cur_buf->put(TS_Packet_wall_clock_sync(clock, value, timestamp));
}

TS_Packet *TracePlugin::nextDataPacket(PacketNumber n, PacketNumber *found) const {
  return ring.cur_buf->nextDataPacket(n, found);
}

bool TracePlugin::virtualToPhysical(u64 va, u64 aid, u64 *pa) const {
  TraceTranslation target = {&app_info, init_data.cpu_type.cpuMajorType, init_data.is_PALISADOR_version_10_or_later,
                             kernel_uses_mva};
  // The leading :: is needed because the member of the same name hides the free function.
  return ::virtualToPhysical(&target, va, aid, pa);
}

bool TracePlugin::taskForAddress(u64 pc, u64 address, u64 *tid, u8 force) const {
  return ::taskForAddress(&app_info, init_data.scheduler_start_addr, init_data.scheduler_end_addr, pc, address, tid,
                          force);
}

// May be called only in the kernel address space. The range excludes its end: for 0x1000 to
// 0x2000, a pc of 0x1FFF is inside and 0x2000 is not.
bool TracePlugin::checkSchedulerRange(u64 pc) {
  gen_assert(curr_aid == TSP_AID_Kernel.getId(), "curr_aid == TSP_AID_Kernel", __FILE__, __LINE__, 0);
  if (pc < init_data.scheduler_start_addr || pc >= init_data.scheduler_end_addr) return false;
  // Skipped when the kernel thread is already current, so a run of scheduler instructions does not
  // repeat the packet.
  if (curr_tid != TSP_TID_Kernel.getId()) addPidPacket(TSP_TID_Kernel.getId(), 0, 1);
  return true;
}

// An empty line already holds the opening bracket, which rawDisplayFlush closes.
void TracePlugin::rawDisplayReset() {
  raw_line[0] = '[';
  raw_line[1] = '\0';
  raw_line_len = 1;
}

void TracePlugin::rawDisplayPrintf(const char *format, ...) {
  if (!display_raw_packets || raw_line_len >= sizeof raw_line - 1) return;
  va_list args;
  va_start(args, format);
  char *text = gen_vstrprintf(format, args);
  va_end(args);
  // One byte is kept for the terminator. In a 256-byte line with 250 used, 5 bytes are left and
  // longer text is cut to fit.
  u32 room = (u32)sizeof raw_line - 1 - raw_line_len;
  u32 n = (u32)gen_strlen(text);
  if (n > room) n = room;
  memcpy(raw_line + raw_line_len, text, n);
  raw_line_len += n;
  raw_line[raw_line_len] = '\0';
  gen_free_hook(text);
}

void TracePlugin::rawDisplayFlush(const u8 *bytes, u32 count) {
  if (!display_raw_packets) return;
  rawDisplayPrintf("]");
  // Stops as soon as the line is full, since rawDisplayPrintf would drop the remaining bytes
  // anyway.
  for (u32 i = 0; i < count && raw_line_len < sizeof raw_line - 1; i++) rawDisplayPrintf(" 0x%02x", bytes[i]);
  // Goes in as one string, and the line is reset only after it was written.
  addString("%s", raw_line);
  rawDisplayReset();
}

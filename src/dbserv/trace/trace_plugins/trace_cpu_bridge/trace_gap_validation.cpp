// The randomized self-check of gap reconstruction.
#include <stdarg.h>

#include <vector>

#include "gen_alloc.h"
#include "gen_random.h"
#include "genout.h"
#include "trace_events.h"
#include "trace_gap_reconstruction.h"

namespace {

const u32 EVENT_ERROR = 63;
const u32 EVENT_WARNING = 64;

// Feeds one reference packet through the writer of its type; copy_events:
// events are copied as they are, without the writer's effects.
void feed(TracePlugin *p, const TS_Packet &packet, bool copy_events) {
  switch (packet.type) {
    case TSP_INSTRUCTION: {
      // Without variable-length instructions, length_code 1 stands for 2 bytes and any other code
      // is passed on as 4. Otherwise the code goes to the writer as it is.
      u32 length = packet.instruction.length_code;
      if (!p->plugin_info.has_variable_length_instructions) length = length == 1 ? 2 : 4;
      p->addInstructionPacket(packet.instruction.address, packet.instruction.opcode, length,
                              packet.instruction.exec_flags, 1, 0, 0);
      return;
    }
    case TSP_DATA:
      p->addDataPacket(packet.data.access, packet.data.address, packet.data.size, packet.data.value,
                       packet.data.data_flags);
      return;
    case TSP_PID:
      p->addPidPacket(packet.pid.tid, packet.pid.aid, 1);
      return;
    case TSP_EVENT:
      // With copy_events set, the event leaves the switch and is stored unchanged by the raw put
      // at the end.
      if (!copy_events) {
        p->addEventPacket(packet.event.event);
        return;
      }
      break;
    default:
      break;
  }
  // The raw put bypasses the packet writers, so the pending instruction is replayed first. That
  // replay may append rebuilt data packets, which have to land before this packet.
  if (p->cpu_plugin != NULL && p->reconstruct_gaps) p->cpu_plugin->reconstruct_prev_inst(p);
  p->cur_buf()->put(packet);
}

// An exception event, or one whose class is not 0, makes a stretch of trace unusable as a test
// gap.
bool breaks_the_gap(const TS_Packet &packet) {
  if (packet.type != TSP_EVENT) return false;
  const TraceEventRow *row = traceEventRow(packet.event.event);
  return (row != NULL && row->is_exception) || eventClass(packet.event.event) != 0;
}

// One gap's comparison and its counts.
class GapCheck {
 public:
  // end_ is the index of the resume instruction. Pairing and comparing stop before it, while
  // feedRest includes it.
  GapCheck(TracePlugin *p, const TS_Packet *reference, i32 start, i32 resume)
      : p_(p), ref_(reference), cursor_(start), end_(resume), errors_(0), exec_mismatches_(0) {}

  // Compares the packets written from written on with the skipped ones.
  void compare(const std::vector<TS_Packet> &written);
  void nothingWritten();
  // Feeds what was not compared, up to and with the resume instruction;
  // true when an instruction at the resume address was among them.
  bool feedRest(u64 resume_address);
  void finish(bool found);

 private:
  void error(const char *format, ...) GEN_PRINTF(2, 3);
  // The partner of w among the skipped packets, or -1.
  i32 partner(const TS_Packet &w);
  void compareInstruction(const TS_Packet &w, const TS_Packet &r, bool *keep_partner);
  void compareData(const TS_Packet &w, const TS_Packet &r);

  TracePlugin *p_;
  const TS_Packet *ref_;
  i32 cursor_, end_;
  u32 errors_, exec_mismatches_;
};

// The seed and gap number in front of the text let a failing gap be found again by running with
// the same seed. Each call also raises errors_, which makes finish write the error event.
void GapCheck::error(const char *format, ...) {
  char *text;
  va_list args;
  va_start(args, format);
  text = gen_vstrprintf(format, args);
  va_end(args);
  gen_message("Seed 0x%x, Gap %d: %s", p_->validation_seed, (i32)p_->validation_gap, text);
  gen_free_hook(text);
  errors_++;
}

// Searches forward from cursor_ for the first packet of w's type. Other packets are passed over
// silently until an instruction turns up that w is not. That one is reported and cursor_ stays on
// it, so the next written instruction can still pair with it.
i32 GapCheck::partner(const TS_Packet &w) {
  char hex[24];
  for (i32 k = cursor_; k < end_; k++) {
    if (ref_[k].type == w.type) return k;
    if (ref_[k].type == TSP_INSTRUCTION) {
      error("Instruction at 0x%s skipped by reconstruction.\n", gen_str64(hex, ref_[k].instruction.address, 'x'));
      cursor_ = k;
      return -1;
    }
  }
  error("extra packets reconstructed.\n");
  // Ends the comparison, so surplus packets are reported once and not one by one.
  cursor_ = end_;
  return -1;
}

void GapCheck::compareInstruction(const TS_Packet &w, const TS_Packet &r, bool *keep_partner) {
  char a[24], b[24];
  if (w.instruction.address != r.instruction.address) {
    // A reconstructed instruction at dotsyscall_addr is tolerated where the reference has another
    // address. The reference packet is kept as partner for the next written one.
    if (w.instruction.address == p_->init_data.dotsyscall_addr) {
      *keep_partner = true;
      return;
    }
    error("PC Mismatch.\nReconstructed 0x%s , should have been 0x%s\n", gen_str64(a, w.instruction.address, 'x'),
          gen_str64(b, r.instruction.address, 'x'));
  }
  // Differing execution flags are only counted here; finish decides whether the count is printed.
  if (w.instruction.exec_flags != r.instruction.exec_flags) exec_mismatches_++;
  if (w.instruction.length_code != r.instruction.length_code)
    error("Opcode length mismatch.\nPC = 0x%s, reconstructed %d, should have been %d\n",
          gen_str64(a, w.instruction.address, 'x'), w.instruction.length_code, r.instruction.length_code);
}

void GapCheck::compareData(const TS_Packet &w, const TS_Packet &r) {
  char a[24], b[24];
  if (w.data.address != r.data.address)
    error("Data addr Mismatch.\nReconstructed 0x%s, should have been 0x%s\n", gen_str64(a, w.data.address, 'x'),
          gen_str64(b, r.data.address, 'x'));
  // With access bit 0x08 set, only the address is compared and not the value.
  bool known = !(w.data.access & 0x08);
  if (known && !dataPacketsMatch(&r, &w, p_->init_data.bigendian))
    error("Data value Mismatch.\nReconstructed 0x%s, should have been 0x%s\n", gen_str64(a, w.data.value, 'x'),
          gen_str64(b, r.data.value, 'x'));
}

void GapCheck::compare(const std::vector<TS_Packet> &written) {
  for (const TS_Packet &w : written) {
    // Once the skipped range is used up, remaining written packets are not looked at.
    if (cursor_ >= end_) return;
    i32 k = partner(w);
    if (k < 0) continue;
    bool keep_partner = false;
    if (w.type == TSP_INSTRUCTION) compareInstruction(w, ref_[k], &keep_partner);
    if (w.type == TSP_DATA) compareData(w, ref_[k]);
    cursor_ = keep_partner ? k : k + 1;
  }
}

void GapCheck::nothingWritten() {
  // The search needs no bound of its own, because the packet at end_ is an instruction.
  i32 first_instruction = cursor_;
  while (ref_[first_instruction].type != TSP_INSTRUCTION) first_instruction++;
  if (first_instruction != end_) error("reconstruction did nothing.\n");
}

bool GapCheck::feedRest(u64 resume_address) {
  char hex[24];
  bool found = false;
  // After a complete comparison cursor_ equals end_, and only the resume instruction is fed. If
  // the comparison stopped short, the instructions left before the resume address are reported,
  // and all the remaining packets are still fed so that the buffer continues from the full trace.
  for (; cursor_ <= end_; cursor_++) {
    const TS_Packet &r = ref_[cursor_];
    if (r.type == TSP_INSTRUCTION && r.instruction.address == resume_address)
      found = true;
    else if (r.type == TSP_INSTRUCTION && !found)
      error("Instruction at 0x%s not reconstructed.\n", gen_str64(hex, r.instruction.address, 'x'));
    feed(p_, r, true);
  }
  return found;
}

// Errors outrank warnings. A gap that reconstructGap gave up on was neither compared nor fed, so
// it gets no event here.
void GapCheck::finish(bool found) {
  if (!found && exec_mismatches_ > 0) error("%d Execution mismatches.\n", (i32)exec_mismatches_);
  if (errors_ > 0)
    p_->addEventPacket(EVENT_ERROR);
  else if (exec_mismatches_ > 0 || found)
    p_->addEventPacket(EVENT_WARNING);
  p_->validation_gap++;
}

// The packets written since index from of the current buffer.
std::vector<TS_Packet> written_since(TracePlugin *p, u32 from) {
  // The result is a copy, as later feeds append to the same buffer.
  const TS_Packet *base = (const TS_Packet *)p->cur_buf()->base;
  return std::vector<TS_Packet>(base + from, base + p->cur_buf()->count());
}

}  // namespace

bool dataPacketsMatch(const TS_Packet *r, const TS_Packet *x, u8 big_endian) {
  // For the 8-byte value 0x1122334455667788, a 4-byte reference must be 0x11223344 on a big-endian
  // target and 0x55667788 on a little-endian one.
  if (r->data.size == 4 && x->data.size == 8)
    return r->data.value == (big_endian ? x->data.value >> 32 : x->data.value & 0xFFFFFFFFull);
  if (r->data.size != x->data.size) return false;
  // Size 2 gives the mask 0xFFFF. Size 8 is handled apart, because shifting a 64-bit value by 64
  // is undefined.
  u64 mask = r->data.size >= 8 ? ~0ull : (1ull << (8 * r->data.size)) - 1;
  return (r->data.value & mask) == (x->data.value & mask);
}

void validateReconstruction(TracePlugin *p, const TS_Packet *reference, i32 count) {
  i32 i = 0;
  while (i < count) {
    // If gen_random yields 0 to 0x7FFFFFFF, keep is 1 to 1001 instructions, gap is 1 to 26, and
    // swallow is true about half the time. The number and order of these draws determine which
    // gaps a seed produces.
    u32 keep = (u32)gen_random() / 2147483 + 1;
    u32 gap = (u32)gen_random() / 85899345 + 1;
    bool swallow = (u32)gen_random() / 0x3FFFFFFF != 0;
    for (u32 kept = 0; i < count && kept < keep; i++) {
      // Only instructions count towards keep. The loop ends right behind the last one kept, with
      // its data packets still ahead; they are fed next, or become part of the gap when swallow is
      // set.
      kept += reference[i].type == TSP_INSTRUCTION;
      feed(p, reference[i], false);
    }
    while (!swallow && i < count && reference[i].type != TSP_INSTRUCTION) feed(p, reference[i++], false);
    i32 start = i, resume = i;
    u32 skipped = 0;
    bool broken = false;
    for (; resume < count; resume++) {
      // With gap 2, the first two instructions from start are skipped and the third becomes the
      // resume point.
      if (reference[resume].type == TSP_INSTRUCTION && skipped++ == gap) break;
      broken = broken || breaks_the_gap(reference[resume]);
    }
    // No instruction is left to resume at, so the loop after this one feeds everything from the
    // gap's start.
    if (resume >= count) break;
    if (broken) continue;  // new numbers, from the gap's start
    // Taken before the reconstruction, so that only its own packets are compared.
    u32 from = p->cur_buf()->count();
    const TS_Packet &at = reference[resume];
    reconstructGap(p, at.instruction.address, at.instruction.exec_flags);
    std::vector<TS_Packet> written = written_since(p, from);
    bool gave_up = false;
    for (const TS_Packet &w : written) gave_up = gave_up || (w.type == TSP_EVENT && w.event.event == TRACE_EVENT_FIFO_OVERFLOW);
    GapCheck check(p, reference, start, resume);
    if (written.empty())
      check.nothingWritten();
    else if (!gave_up)
      check.compare(written);
    // After giving up, the skipped packets are not fed, so the overflow event stands in their
    // place.
    bool found = !gave_up && check.feedRest(at.instruction.address);
    check.finish(found);
    // feedRest has already fed the resume instruction. After giving up it has not been fed, so the
    // next round begins with it.
    i = gave_up ? resume : resume + 1;
  }
  for (; i < count; i++) feed(p, reference[i], false);
}

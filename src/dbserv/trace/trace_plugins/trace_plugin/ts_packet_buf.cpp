// Packet buffers in shared-memory segments made once and reused for every
// chunk; the writers append whole records.
#include "ts_packet_buf.h"

#include <errno.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_shm.h"
#include "genout.h"

namespace {

// Makes and attaches a segment; NULL, with the matching text and the
// system's reason in *error, when it cannot. A segment drawn under a
// reserved key is given back and another drawn.
u8 *attach_new_segment(u32 size, u32 *key, const char *get_failed, const char *attach_failed, char **error) {
  for (;;) {
    int handle = gen_shmget(key, size, 1);
    // A failed gen_shmget() skips the attach, so errno still holds its reason when the message is
    // built.
    void *view = handle == -1 ? NULL : gen_shmat(handle, 0);
    if (view == NULL) {
      *error = gen_strprintf("%s: %s", handle == -1 ? get_failed : attach_failed, strerror(errno));
      return NULL;
    }
    // The key is known only once the segment is made, so a reserved one is detached and the loop
    // tries again.
    if (*key >= TS_PACKET_BUF_FIRST_KEY) return (u8 *)view;
    gen_shmdt(view);
  }
}

}  // namespace

TS_Packet_Buf::TS_Packet_Buf(u32 size) : last_instruction(NULL), shm_key(0), busy(0), next(NULL), error_(NULL) {
  if (size != 0) {
    base = attach_new_segment(size, &shm_key, "TS_Packet_Buf::TS_Packet_Buf shmget failed",
                              "TS_Packet_Buf::TS_Packet_Buf shmat failed", &error_);
  } else {
    size = TS_PACKET_BUF_DEFAULT_BYTES;
    base = attach_new_segment(size, &shm_key, "TS_Packet_Buf::TS_Packet_Buf shmget2 failed",
                              "TS_Packet_Buf::TS_Packet_Buf shmat2 failed", &error_);
  }
  write = base;
  // Rounds down to whole 32-byte records: a size of 100 gives 96 bytes, 3 records.
  end = base == NULL ? NULL : base + (size & ~(u32)(sizeof(TS_Packet) - 1));
  // Nothing is present yet; ready equal to write makes the first put() call makeReady().
  ready = base;
}

TS_Packet_Buf::~TS_Packet_Buf() {
  if (base != NULL) gen_shmdt(base);
  gen_free_hook(error_);
}

int TS_Packet_Buf::lostPages() const { return gen_shmlost(base); }

void TS_Packet_Buf::reset() {
  // ready keeps its place, so pages already made present are not asked for again when the buffer
  // is refilled.
  write = base;
  first = PacketNumber_Zero;
}

void TS_Packet_Buf::putText(const char *text, u32 n) {
  for (u32 at = 0; at < n; at += TSP_TEXT_BYTES) {
    // Passes all that remains and lets TS_Packet_text() cut it: 40 bytes become records of 16, 16
    // and 8.
    put(TS_Packet_text(at == 0 ? TSP_TEXT_START : TSP_TEXT_MORE, text + at, n - at));
  }
}

void TS_Packet_Buf::putRawBytes(i32 n, const u8 *bytes) {
  // With n = 30 the records start at bytes 4, 16 and 28 and hold 12, 12 and 2 bytes; n of 4 or
  // less writes none.
  for (i32 at = 4; at < n; at += TSP_RAW_BYTES_MAX) put(TS_Packet_raw(bytes + at, (u32)(n - at)));
}

void TS_Packet_Buf::putPieces(const u8 *bytes, u32 n, u64 timestamp, u8 piece_flags) {
  u32 at = 0;
  // The test comes last so that an empty text still gets its one record. 16 bytes give pieces of
  // 7, 7 and 2, all with the same timestamp.
  do {
    u8 flags = (u8)(piece_flags | (at == 0 ? TSP_PIECE_FIRST : 0));
    put(TS_Packet_piece(timestamp, flags, bytes + at, n - at));
    at += TSP_PIECE_BYTES_MAX;
  } while (at < n);
}

TS_Packet *TS_Packet_Buf::nextDataPacket(PacketNumber n, PacketNumber *found) const {
  for (TS_Packet *packet = packetAt(n + 1); packet != NULL && (u8 *)packet < write; packet++) {
    if (packet->type == TSP_INSTRUCTION) return NULL;
    if (packet->type != TSP_DATA) continue;
    // The first data packet decides: with non-zero flags the search ends, and *found stays unset.
    if (packet->data.data_flags != 0) return NULL;
    *found = numberOf(packet);
    return packet;
  }
  return NULL;
}

void TS_Packet_Buf::makeReady() {
  if (ready == end) full();
  u64 n = (u64)(end - ready);
  if (n > (u64)TS_PACKET_BUF_READY_BYTES) n = TS_PACKET_BUF_READY_BYTES;
  // A segment cut by its reader, or without room, refuses; its pages then
  // fault in as written.
  gen_shmpopulate(ready, n);
  // Blocks and end are both multiples of 32 bytes from base, so write lands exactly on ready and
  // put() needs only an equality test.
  ready += n;
}

void TS_Packet_Buf::full() { gen_assertf(false, "plugin packet buffer filled."); }

// When the newest packet is of another type, last_instruction keeps its earlier value.
bool TS_Packet_Buf::updateLastInstruction() {
  TS_Packet *packet = newest();
  if (packet == NULL || packet->type != TSP_INSTRUCTION) return false;
  last_instruction = packet;
  return true;
}

TS_Packet *TS_Packet_Buf::packetAt(PacketNumber n) const {
  if (n < first || !(n < first + (u32)count())) return NULL;
  return (TS_Packet *)(base + sizeof(TS_Packet) * (n.value() - first.value()));
}

// Checks against end, not write, so a slot not yet written gets a number too, unlike in
// packetAt().
PacketNumber TS_Packet_Buf::numberOf(const TS_Packet *packet) const {
  const u8 *at = (const u8 *)packet;
  if (at < base || at >= end) return PacketNumber_Invalid;
  return first + (u32)((at - base) / sizeof(TS_Packet));
}

u16 TS_Packet_Buf::addCyclesToLastInstruction(u16 n) {
  // The type is checked again because reset() leaves last_instruction alone, and its slot may
  // since hold another record.
  if (last_instruction == NULL || last_instruction->type != TSP_INSTRUCTION) return 0;
  // The sum wraps at 16 bits: 0xFFFF plus 1 returns 0, the same result as having no instruction.
  last_instruction->instruction.cycles = (u16)(last_instruction->instruction.cycles + n);
  return last_instruction->instruction.cycles;
}

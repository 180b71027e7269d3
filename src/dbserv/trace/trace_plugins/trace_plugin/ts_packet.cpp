// Packet records built whole in a zeroed local and returned by value, so a
// writer stores each with one 32-byte copy and no allocation.
#include "ts_packet.h"

#include <string.h>

namespace {

// Builds 32-byte packet records and reads their timestamps back. Each builder starts from a zeroed
// record carrying its type, fills the matching union member and returns it by value, so bytes it
// does not set stay 0. Counts larger than a record holds are cut here, and a caller with more
// bytes has to build further records. The timestamp readers go by the type byte, since the field
// does not sit at the same offset in every type.
TS_Packet blank(u8 type) {
  TS_Packet packet;
  memset(&packet, 0, sizeof packet);
  packet.type = type;
  return packet;
}

// The opcode bits an instruction of the length code holds.
u32 cut_opcode(u32 opcode, u32 length_code) {
  switch (length_code) {
    case 1:
      return opcode & 0xFFu;
    case 2:
      return opcode & 0xFFFFu;
    case 3:
      return opcode & 0xFFFFFFu;
  }
  return opcode;
}

u32 at_most(u32 n, u32 limit) { return n < limit ? n : limit; }

}  // namespace

TS_Packet TS_Packet_instruction(u64 address, u32 opcode, u32 length_code, u8 exec_flags, u16 cycles, u64 timestamp,
                                u8 flags, bool variable_length) {
  TS_Packet packet = blank(TSP_INSTRUCTION);
  packet.flags = flags;
  packet.instruction.address = address;
  packet.instruction.timestamp = timestamp;
  // For a variable-length target, opcode 0x12345678 with length code 2 is stored as 0x5678, while
  // codes other than 1 to 3 keep all 32 bits. For a fixed-length target the opcode is stored
  // uncut, whatever the code.
  packet.instruction.opcode = variable_length ? cut_opcode(opcode, length_code) : opcode;
  packet.instruction.length_code = variable_length ? (u8)length_code : (u8)(length_code == 2);
  packet.instruction.exec_flags = exec_flags;
  packet.instruction.cycles = cycles;
  return packet;
}

TS_Packet TS_Packet_data(u8 access, u64 address, u8 size, u64 value, u8 data_flags) {
  TS_Packet packet = blank(TSP_DATA);
  packet.data.address = address;
  packet.data.value = value;
  packet.data.access = access;
  packet.data.size = size;
  packet.data.data_flags = data_flags;
  return packet;
}

TS_Packet TS_Packet_event(u32 event) {
  TS_Packet packet = blank(TSP_EVENT);
  packet.event.event = event;
  return packet;
}

TS_Packet TS_Packet_text(u8 type, const char *text, u32 n) {
  TS_Packet packet = blank(type);
  // A text of 16 bytes or more fills the field and leaves no terminating NUL, so a reader must
  // stop at 16.
  memcpy(packet.text.text, text, at_most(n, TSP_TEXT_BYTES));
  return packet;
}

TS_Packet TS_Packet_pid(u64 tid, u64 aid) {
  TS_Packet packet = blank(TSP_PID);
  packet.pid.tid = tid;
  packet.pid.aid = aid;
  return packet;
}

TS_Packet TS_Packet_raw(const u8 *bytes, u32 count) {
  TS_Packet packet = blank(TSP_RAW_BYTES);
  packet.raw.count = at_most(count, TSP_RAW_BYTES_MAX);
  memcpy(packet.raw.bytes, bytes, packet.raw.count);
  return packet;
}

TS_Packet TS_Packet_opaque(const u8 bytes[16]) {
  TS_Packet packet = blank(TSP_OPAQUE);
  memcpy(packet.opaque.bytes, bytes, sizeof packet.opaque.bytes);
  return packet;
}

TS_Packet TS_Packet_piece(u64 timestamp, u8 piece_flags, const u8 *bytes, u32 n) {
  TS_Packet packet = blank(TSP_PIECE);
  u32 count = at_most(n, TSP_PIECE_BYTES_MAX);
  packet.piece.timestamp = timestamp;
  // count is at most 7 and so stays within bits 0-2, clear of the flags: 5 bytes with
  // TSP_PIECE_FIRST give 0x45. The timestamp above is stored as passed, without adding the one
  // that TS_Packet_get_timestamp() takes off.
  packet.piece.piece = (u8)(count | piece_flags);
  // An empty piece never touches bytes, which may then be NULL.
  if (count != 0) memcpy(packet.piece.bytes, bytes, count);
  return packet;
}

TS_Packet TS_Packet_timed_value(u32 word, u64 value, u64 timestamp) {
  TS_Packet packet = blank(TSP_TIMED_VALUE);
  packet.timed_value.value = value;
  packet.timed_value.word = word;
  packet.timed_value.timestamp = timestamp;
  return packet;
}

TS_Packet TS_Packet_timed_marker(u64 value, u64 timestamp) {
  TS_Packet packet = blank(TSP_TIMED_MARKER);
  packet.marker.value = value;
  packet.marker.timestamp = timestamp;
  return packet;
}

TS_Packet TS_Packet_wall_clock_sync(u64 clock, u32 value, u64 timestamp) {
  TS_Packet packet = blank(TSP_WALL_CLOCK_SYNC);
  packet.wall_clock.timestamp = timestamp;
  // The value is widened to 64 bits before the shift by 40, which a 32-bit operand could not take.
  // Clock 0x1122334455667788 and value 0xAABBCCDD give 0xBBCCDD4455667788.
  packet.wall_clock.sync = (clock & 0xFFFFFFFFFFull) | (u64)(value & 0xFFFFFFu) << 40;
  return packet;
}

bool TS_Packet_has_timestamp(const TS_Packet *packet) {
  switch (packet->type) {
    case TSP_INSTRUCTION:
    case TSP_PIECE:
    case TSP_TIMED_VALUE:
    case TSP_TIMED_MARKER:
    case TSP_WALL_CLOCK_SYNC:
      return true;
  }
  return false;
}

u64 TS_Packet_get_timestamp(const TS_Packet *packet) {
  switch (packet->type) {
    case TSP_INSTRUCTION:
    case TSP_TIMED_MARKER:
    case TSP_WALL_CLOCK_SYNC:
      // One member serves all three types, because each keeps its timestamp at offset 16 of the
      // record.
      return packet->instruction.timestamp;
    case TSP_TIMED_VALUE:
      return packet->timed_value.timestamp;
    case TSP_PIECE: {
      u64 stored = packet->piece.timestamp;
      // Undoes the plus one: 101 gives 100. A stored 0, or a value with the top bit set, comes
      // back unchanged.
      return (i64)stored > 0 ? stored - 1 : stored;
    }
  }
  return ~0ull;
}

// Does not check that the type has a timestamp: for a data packet the result points at its value,
// so ask TS_Packet_has_timestamp() first. For a piece it gives the stored number, one not yet
// taken off.
u64 *TS_Packet_timestamp_field(TS_Packet *packet) {
  return packet->type == TSP_TIMED_VALUE ? &packet->timed_value.timestamp : &packet->instruction.timestamp;
}

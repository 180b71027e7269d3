// TS_Packet: the 32-byte packet record the decoder writes into shared memory
// for the trace server. Little-endian, naturally aligned; byte 0 is the type.
// Bytes a type does not list are reserved and always written as 0.
#ifndef TS_PACKET_H
#define TS_PACKET_H

#include <stddef.h>

#include "gen_types.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packet records are stored in host order");

enum {
  TSP_INSTRUCTION = 0,
  TSP_DATA = 1,
  TSP_EVENT = 2,
  TSP_TEXT_MORE = 3,
  TSP_TEXT_START = 4,
  TSP_PID = 5,
  TSP_RAW_BYTES = 6,
  TSP_OPAQUE = 8,
  TSP_PIECE = 9,
  TSP_TIMED_VALUE = 10,
  TSP_TIMED_MARKER = 11,
  TSP_WALL_CLOCK_SYNC = 12
};

enum {
  TSP_TEXT_BYTES = 16,
  TSP_RAW_BYTES_MAX = 12,
  TSP_PIECE_BYTES_MAX = 7,
  TSP_PIECE_FIRST = 0x40,   // first piece of a text
  TSP_PIECE_HIDDEN = 0x80,  // debug text written while raw display is off
  TSP_DATA_SIZE_MAX = 8
};

// The access bit of a data packet whose value the trace did not give.
enum { TSP_ACCESS_VALUE_UNKNOWN = 0x08 };

struct TS_Packet {
  u8 type;
  u8 flags;  // 1: made by reconstruction
  u8 reserved[6];
  union {
    struct {
      u64 address;
      u64 timestamp;
      u32 opcode;
      u8 length_code;
      u8 exec_flags;
      u16 cycles;
    } instruction;
    struct {
      u64 address;
      u64 value;
      u8 access;
      u8 size;
      u8 data_flags;
      u8 reserved[5];
    } data;
    struct {
      u64 reserved;
      u32 event;
      u8 reserved2[12];
    } event;
    struct {
      u64 reserved;
      char text[TSP_TEXT_BYTES];
    } text;
    struct {
      u64 reserved;
      u64 tid;
      u64 aid;
    } pid;
    struct {
      u64 reserved;
      u32 count;
      u8 bytes[TSP_RAW_BYTES_MAX];
    } raw;
    struct {
      u64 zero;
      u8 bytes[16];
    } opaque;
    struct {
      u64 reserved;
      u64 timestamp;
      u8 piece;  // bits 0-2 byte count, TSP_PIECE_FIRST, TSP_PIECE_HIDDEN
      u8 bytes[TSP_PIECE_BYTES_MAX];
    } piece;
    struct {
      u64 value;
      u32 word;
      u32 reserved;
      u64 timestamp;
    } timed_value;
    struct {
      u64 value;
      u64 timestamp;
      u64 reserved;
    } marker;
    struct {
      u64 zero;
      u64 timestamp;
      u64 sync;  // clock value in bits 0-39, the second value in bits 40-63
    } wall_clock;
  };
};

static_assert(sizeof(TS_Packet) == 32, "a packet record is 32 bytes");
static_assert(offsetof(TS_Packet, instruction.cycles) == 30, "instruction layout");
static_assert(offsetof(TS_Packet, data.data_flags) == 26, "data layout");
static_assert(offsetof(TS_Packet, raw.bytes) == 20, "raw-bytes layout");
static_assert(offsetof(TS_Packet, piece.bytes) == 25, "piece layout");
static_assert(offsetof(TS_Packet, timed_value.timestamp) == 24, "timed-value layout");
static_assert(offsetof(TS_Packet, wall_clock.sync) == 24, "wall-clock layout");

// Record builders. Each gives a whole record, reserved bytes zero.
// variable_length: the target has instructions of several lengths, so the
// length code is kept and the opcode cut to it; otherwise byte 28 is 1 for
// a 16-bit instruction (length code 2) and 0 for any other.
TS_Packet TS_Packet_instruction(u64 address, u32 opcode, u32 length_code, u8 exec_flags, u16 cycles, u64 timestamp,
                                u8 flags, bool variable_length);
TS_Packet TS_Packet_data(u8 access, u64 address, u8 size, u64 value, u8 data_flags);
TS_Packet TS_Packet_event(u32 event);
// type TSP_TEXT_START or TSP_TEXT_MORE; at most 16 of the n bytes, NUL-padded.
TS_Packet TS_Packet_text(u8 type, const char *text, u32 n);
TS_Packet TS_Packet_pid(u64 tid, u64 aid);
// 1 to 12 bytes.
TS_Packet TS_Packet_raw(const u8 *bytes, u32 count);
TS_Packet TS_Packet_opaque(const u8 bytes[16]);
// At most 7 of the n bytes; piece_flags are TSP_PIECE_FIRST and TSP_PIECE_HIDDEN.
TS_Packet TS_Packet_piece(u64 timestamp, u8 piece_flags, const u8 *bytes, u32 n);
TS_Packet TS_Packet_timed_value(u32 word, u64 value, u64 timestamp);
TS_Packet TS_Packet_timed_marker(u64 value, u64 timestamp);
// The low 40 bits of clock and the low 24 bits of value packed into sync.
TS_Packet TS_Packet_wall_clock_sync(u64 clock, u32 value, u64 timestamp);

// Types 0, 9, 10, 11 and 12 carry a timestamp.
bool TS_Packet_has_timestamp(const TS_Packet *packet);
// The timestamp; a piece record stores it plus one. All ones for types
// without a timestamp.
u64 TS_Packet_get_timestamp(const TS_Packet *packet);
// The timestamp field: offset 24 for type 10, else offset 16.
u64 *TS_Packet_timestamp_field(TS_Packet *packet);

#endif

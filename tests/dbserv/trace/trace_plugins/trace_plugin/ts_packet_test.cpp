/*
 * Pins the memory layout of TS_Packet by building records through the TS_Packet_ constructors and
 * comparing their raw bytes with fixed hex strings. The strings hold numbers lowest byte first, so
 * they match on a little-endian host. A second test reads timestamps back through the accessors
 * and checks where in the record those look for them. A changed offset, width or type code shows
 * up as a differing byte.
 */
#include "ts_packet.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// The record as the trace server sees it: 32 bytes in hex, one blank between
// bytes and "|" every 8 bytes for the reader.
std::string hex_of(const TS_Packet &packet) {
  // The loop below reads bytes 0 to 31 through this pointer, so the record must be at least 32
  // bytes long.
  const u8 *bytes = (const u8 *)&packet;
  std::string text;
  char byte[4];
  for (int i = 0; i < 32; i++) {
    snprintf(byte, sizeof byte, "%02x", bytes[i]);
    text += byte;
    // Byte 31 also satisfies i % 8 == 7, so without this exit the text would end in a bar.
    if (i == 31) break;
    text += (i % 8 == 7) ? " | " : " ";
  }
  return text;
}

// Distinct, rising bytes make a shifted, swapped or shortened copy visible at once.
const u8 kSixteen[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// A fixed-length instruction stores 1 at byte 28 for length 2 and 0 for length 4, and keeps its
// whole opcode. A variable-length one stores the length itself and clears the opcode bytes beyond
// it: 0xAABBCCDD with length 3 becomes dd cc bb 00, while length 5 leaves all four bytes.
TEST(TS_PacketRecords, GoldenBytesOfEveryType) {
  struct Case {
    const char *what;
    TS_Packet packet;
    // Input too long for its field is cut: 19 characters of text become 16, and 8 bytes of a piece
    // become 7 behind a control byte, where c7 is 0x80 + 0x40 + 7. The wall clock record keeps
    // five bytes of its first argument and three of its second, so 0xFF123456789A loses its ff.
    const char *bytes;
  } cases[] = {
      {"instruction, fixed length, 16-bit",
       TS_Packet_instruction(0x1122334455667788ull, 0xDEADBEEF, 2, 1, 0x1234, 0x0102030405060708ull, 1, false),
       "00 01 00 00 00 00 00 00 | 88 77 66 55 44 33 22 11 | 08 07 06 05 04 03 02 01 | ef be ad de 01 01 34 12"},
      {"instruction, fixed length, 32-bit", TS_Packet_instruction(0x80001000, 0x27BDFFE0, 4, 1, 3, 9, 0, false),
       "00 00 00 00 00 00 00 00 | 00 10 00 80 00 00 00 00 | 09 00 00 00 00 00 00 00 | e0 ff bd 27 00 01 03 00"},
      {"instruction, variable length, 24-bit", TS_Packet_instruction(0x10, 0xAABBCCDD, 3, 1, 0, 0, 0, true),
       "00 00 00 00 00 00 00 00 | 10 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | dd cc bb 00 03 01 00 00"},
      {"instruction, variable length, 8-bit", TS_Packet_instruction(0, 0xAABBCCDD, 1, 0, 0, 0, 0, true),
       "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | dd 00 00 00 01 00 00 00"},
      {"instruction, variable length, code 5 keeps all", TS_Packet_instruction(0, 0xAABBCCDD, 5, 0, 0, 0, 0, true),
       "00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | dd cc bb aa 05 00 00 00"},
      {"data", TS_Packet_data(0x81, 0xA0000010, 8, 0xCAFEF00D12345678ull, 2),
       "01 00 00 00 00 00 00 00 | 10 00 00 a0 00 00 00 00 | 78 56 34 12 0d f0 fe ca | 81 08 02 00 00 00 00 00"},
      {"event", TS_Packet_event(65),
       "02 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 41 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00"},
      {"text start, short", TS_Packet_text(TSP_TEXT_START, "Hi!", 3),
       "04 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 48 69 21 00 00 00 00 00 | 00 00 00 00 00 00 00 00"},
      {"text continuation, full", TS_Packet_text(TSP_TEXT_MORE, "0123456789abcdefXYZ", 19),
       "03 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 30 31 32 33 34 35 36 37 | 38 39 61 62 63 64 65 66"},
      {"pid", TS_Packet_pid(0xFFFFFFFF, 0x1234),
       "05 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | ff ff ff ff 00 00 00 00 | 34 12 00 00 00 00 00 00"},
      {"raw bytes", TS_Packet_raw(kSixteen, 2),
       "06 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 02 00 00 00 a0 a1 00 00 | 00 00 00 00 00 00 00 00"},
      {"raw bytes, full", TS_Packet_raw(kSixteen, 12),
       "06 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 0c 00 00 00 a0 a1 a2 a3 | a4 a5 a6 a7 a8 a9 aa ab"},
      {"opaque", TS_Packet_opaque(kSixteen),
       "08 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | a0 a1 a2 a3 a4 a5 a6 a7 | a8 a9 aa ab ac ad ae af"},
      {"piece, first, hidden", TS_Packet_piece(6, TSP_PIECE_FIRST | TSP_PIECE_HIDDEN, (const u8 *)"abcdefgh", 8),
       "09 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 06 00 00 00 00 00 00 00 | c7 61 62 63 64 65 66 67"},
      {"piece, empty", TS_Packet_piece(1, TSP_PIECE_FIRST, NULL, 0),
       "09 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 | 40 00 00 00 00 00 00 00"},
      {"timed value", TS_Packet_timed_value(0xA1B2C3D4, 0x1122334455667788ull, 0x99),
       "0a 00 00 00 00 00 00 00 | 88 77 66 55 44 33 22 11 | d4 c3 b2 a1 00 00 00 00 | 99 00 00 00 00 00 00 00"},
      {"timed marker", TS_Packet_timed_marker(7, 0x0102),
       "0b 00 00 00 00 00 00 00 | 07 00 00 00 00 00 00 00 | 02 01 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00"},
      {"wall clock sync", TS_Packet_wall_clock_sync(0xFF123456789Aull, 0xAB654321, 5),
       "0c 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 05 00 00 00 00 00 00 00 | 9a 78 56 34 12 21 43 65"},
  };
  for (const Case &c : cases) EXPECT_EQ(hex_of(c.packet), c.bytes) << c.what;
}

TEST(TS_PacketRecords, Timestamps) {
  struct Case {
    TS_Packet packet;
    bool has;
    // Records without a timestamp answer ~0ull, because 0 is a real answer, as the first piece
    // shows. A piece made with 5 answers 4, yet the golden piece made with 1 holds 01, so the low
    // bit is dropped on reading, not on storing.
    u64 value;
  } cases[] = {
      {TS_Packet_instruction(0, 0, 0, 0, 0, 77, 0, false), true, 77},
      {TS_Packet_piece(0, 0, NULL, 0), true, 0},
      {TS_Packet_piece(5, 0, NULL, 0), true, 4},
      {TS_Packet_piece(0x8000000000000000ull, 0, NULL, 0), true, 0x8000000000000000ull},
      {TS_Packet_timed_value(1, 2, 3), true, 3},
      {TS_Packet_timed_marker(1, 2), true, 2},
      {TS_Packet_wall_clock_sync(1, 2, 9), true, 9},
      {TS_Packet_event(2), false, ~0ull},
      {TS_Packet_pid(1, 2), false, ~0ull},
      {TS_Packet_data(1, 2, 3, 4, 0), false, ~0ull},
  };
  for (const Case &c : cases) {
    // The unary plus promotes the type to int, so a failure prints a number and not a character.
    EXPECT_EQ(TS_Packet_has_timestamp(&c.packet), c.has) << +c.packet.type;
    EXPECT_EQ(TS_Packet_get_timestamp(&c.packet), c.value) << +c.packet.type;
  }
  TS_Packet timed = TS_Packet_timed_value(1, 2, 3);
  // The casts make the difference count bytes; a timed value keeps its time behind the value, in
  // the last eight bytes.
  EXPECT_EQ((u8 *)TS_Packet_timestamp_field(&timed) - (u8 *)&timed, 24);
  TS_Packet event = TS_Packet_event(1);
  // An event has no timestamp but still gets a pointer, to byte 16, where its own number lies. Ask
  // TS_Packet_has_timestamp before writing through it.
  EXPECT_EQ((u8 *)TS_Packet_timestamp_field(&event) - (u8 *)&event, 16);
}

}  // namespace

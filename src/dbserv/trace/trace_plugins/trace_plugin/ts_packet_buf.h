// TS_Packet_Buf: one shared-memory segment of packet records that the trace
// server maps by its key and reads after a decode response.
#ifndef TS_PACKET_BUF_H
#define TS_PACKET_BUF_H

#include "gen_types.h"
#include "packet_number.h"
#include "ts_packet.h"

enum { TS_PACKET_BUF_DEFAULT_BYTES = 0x200000 };
// Keys below this name no packet buffer: a response without packets carries
// key 1, and the trace server's ShmDone for it must release nothing.
enum { TS_PACKET_BUF_FIRST_KEY = 2 };
// The segment's pages are made present this many bytes at a time, as the
// records reach them: one call per block instead of a fault per page.
enum { TS_PACKET_BUF_READY_BYTES = 0x100000 };

class TS_Packet_Buf {
 public:
  // A segment of size bytes (0: the default size) under a key of at least
  // TS_PACKET_BUF_FIRST_KEY. A segment that cannot be made or attached (the
  // system's limits reached, say) leaves the buffer without one, and error()
  // says why; such a buffer is only deleted.
  explicit TS_Packet_Buf(u32 size);
  // Detaches the segment, which then loses its name.
  ~TS_Packet_Buf();
  // Why the buffer has no segment; NULL when it has one.
  const char *error() const { return error_; }
  TS_Packet_Buf(const TS_Packet_Buf &) = delete;
  TS_Packet_Buf &operator=(const TS_Packet_Buf &) = delete;

  i32 count() const { return (i32)((write - base) / sizeof(TS_Packet)); }
  // Empties the buffer; the first packet is number 0 again.
  void reset();
  // Whether records written could not reach the segment, and why: the
  // reader cut it under them, or the system had no room for its pages
  // (GEN_SHM_CUT, GEN_SHM_NO_ROOM; GEN_SHM_WHOLE when all reached it).
  int lostPages() const;
  // Appends one record; a full buffer ends the process with exit code 1.
  void put(const TS_Packet &packet) {
    if (write == ready) makeReady();
    __builtin_memcpy(write, &packet, sizeof packet);
    write += sizeof packet;
  }
  // A text as one type-4 record of its first 16 bytes and type-3 records of
  // each further 16; an empty text writes nothing.
  void putText(const char *text, u32 n);
  // Type-6 records of 12 bytes each from bytes 4 to n - 1 of the block; the
  // first 4 bytes are never written.
  void putRawBytes(i32 n, const u8 *bytes);
  // Type-9 records of up to 7 bytes each, the first one flagged as such,
  // every one with piece_flags added; an empty text writes one empty record.
  void putPieces(const u8 *bytes, u32 n, u64 timestamp, u8 piece_flags);
  // The data packet of instruction packet n: the first data packet after it
  // and before the next instruction, when its data flags are 0.
  TS_Packet *nextDataPacket(PacketNumber n, PacketNumber *found) const;
  TS_Packet *newest() const { return write == base ? NULL : (TS_Packet *)(write - sizeof(TS_Packet)); }
  // last_instruction = the newest packet when it is an instruction.
  bool updateLastInstruction();
  TS_Packet *packetAt(PacketNumber n) const;
  PacketNumber numberOf(const TS_Packet *packet) const;
  // Adds n (wrapping) to the last instruction's cycles: the new value, or 0
  // when there is none.
  u16 addCyclesToLastInstruction(u16 n);

  PacketNumber first;
  u8 *base;
  u8 *write;
  u8 *end;  // base + the size cut to whole records
  u8 *ready;  // the pages below are present: records up to here fault nothing
  TS_Packet *last_instruction;
  u32 shm_key;
  u8 busy;
  TS_Packet_Buf *next;

 private:
  // The next block's pages made present; a full buffer ends the process.
  void makeReady();
  static void full();

  char *error_;
};

#endif

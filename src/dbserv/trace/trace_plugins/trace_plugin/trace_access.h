// Small vocabularies on memory accesses and instruction lengths.
#ifndef TRACE_ACCESS_H
#define TRACE_ACCESS_H

#include "gen_types.h"
#include "ts_packet.h"

// The name of an access kind by its low 3 bits; with with_cache_state a read
// also tells "Miss" (bit 7 set) or "Hit".
const char *accessTypeName(u8 access, u8 with_cache_state);
// Bytes of the instruction of packet on the trace architecture arch.
u32 get_trace_inst_len(u32 arch, u32 unused1, u32 unused2, const TS_Packet *packet);
// v shifted right by 8, sign kept.
i64 scaleDown8(i64 value);
// v shifted left by 8 within 64 bits.
u64 scaleUp8(u64 value);

#endif

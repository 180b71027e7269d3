// Gap reconstruction: when trace was lost between the last traced
// instruction and the address where trace resumes, the program is stepped
// in the trace CPU plugin from the knowledge kept so far. Branches the
// plugin cannot decide are tried both ways under checkpoints; the gap is
// filled only when exactly one path reaches the resume address.
#ifndef TRACE_GAP_RECONSTRUCTION_H
#define TRACE_GAP_RECONSTRUCTION_H

#include "trace_cpu_bridge.h"

enum {
  GAP_WORK_PACKETS = 200,  // packets one search level can produce
  GAP_MAX_DEPTH = 8        // undecidable instructions on one path
};

// Results of a search.
enum {
  GAP_ABANDONED = -1,  // opcode missing, address beyond 32 bits, too deep, or a failed indirect branch with
                       // switch 1366
  GAP_NOT_FOUND = 0,   // not within the budget, or the walk ended
  GAP_FOUND = 1,       // on exactly one path
  GAP_AMBIGUOUS = 2    // on more than one path
};

// Execution decisions and answers: 0 not executed, 1 executed, 2 unknown
// (as a decision: ask the plugin).
enum { GAP_EXEC_UNKNOWN = 2 };

// Fills the gap behind the last instruction of the current buffer up to
// resume_address with packets flagged as reconstructed; false, with event 2
// "FIFO Overflow" written, when it cannot.
bool reconstructGap(TracePlugin *plugin, u64 resume_address, u8 resume_executed);

// Walks from address writing instruction and data packets to out. *budget:
// the packet limit on entry (at most GAP_WORK_PACKETS count), the packets
// produced on return. decision forces the first instruction's execution (0
// or 1) or asks the plugin (2). The checkpoint of an undecidable
// instruction's chosen way is handed to *chain.
i32 searchGap(TracePlugin *plugin, u64 address, u8 mode16, u64 resume_address, u8 resume_executed, TS_Packet *out,
              u64 first_pn, u8 decision, u32 *budget, Checkpoint **chain, u32 depth);

// The self-check: replays a fully traced reference through the packet
// writers, cuts random gaps out of it (gen_random, seeded with
// validation_seed), lets reconstructGap fill each and prints one line per
// difference. Each gap ends with event 63 "Error" or 64 "Warning".
void validateReconstruction(TracePlugin *plugin, const TS_Packet *reference, i32 count);

// Whether a reconstructed data packet carries the reference's value; a
// 4-byte reference matches the half of an 8-byte value that holds it.
bool dataPacketsMatch(const TS_Packet *reference, const TS_Packet *reconstructed, u8 big_endian);

#endif

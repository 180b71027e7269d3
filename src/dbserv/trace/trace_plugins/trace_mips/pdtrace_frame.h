// PDtrace trace frames: the five formats, the rules that tell a frame's type
// and length from its first bits, and unpacking a frame's bits into a
// TraceFrame record. The frame layouts and the TraceFrame fields are tables
// that the code walks, so the unpacker, the length rule, the description and
// the saved state cannot disagree about a field.
#ifndef PDTRACE_FRAME_H
#define PDTRACE_FRAME_H

#include <stddef.h>

#include "gen_types.h"
#include "pdtrace_fields.h"

// The configuration the frame formats depend on. Build it through
// pdtraceCheckedWidth for the widths, so that every frame fits 64 bits.
struct PDtraceFrameConfig {
  bool ad_bus_32bit = false;
  bool trace_tc_numbers = false;
  u32 tc_bits = 0;
  bool cm_present = false;
  bool perf_counter_trace = false;
  bool tlsif = false;            // Fcr/Im (and LSm) bits: cache misses and function calls traced
  u32 data_order_bits = 4;
  bool cycle_accurate = false;
  bool has_pcs = true;           // continuous PC trace or discrete mode
  u32 mode = 0;                  // 0 continuous, 1 discrete
  u32 cd_mode = 0;               // data capture bits: PDTRACE_CAPTURE_
  u32 tc_number = 0;             // the TC this decoder follows
};

// Widest fields a frame may declare: with them the longest frame (TF4 on the
// 32-bit bus with function-call bits, TC number and a 4-bit CM extension)
// is exactly 64 bits.
const u32 PDTRACE_MAX_TC_BITS = 8;
const u32 PDTRACE_MAX_DATA_ORDER_BITS = 7;

// value limited to 0..max; a value outside is replaced by the nearest limit,
// with a warning naming the item when warn is set.
u32 pdtraceCheckedWidth(const char *label, i64 value, u32 max, bool warn);

// The bits of one frame as cut from the trace words.
struct RawTraceFrame {
  u64 val = 0;                   // bit 0 is the frame's first bit
  i32 bits = 0;                  // length; PDTRACE_LENGTH_UNKNOWN while not measurable
  i32 bits_filled = 0;           // bits present; fewer than bits: continues in the next word
  u64 original_trace_word = 0;   // index of the word the frame began in
  u64 tw_stall_cycles = 0;       // stall cycles counted before it
};

const i32 PDTRACE_LENGTH_UNKNOWN = 65;

// The fields of TraceFrame, in order: name, C type, kind of the saved value
// (a PDtraceFieldKind).
#define PDTRACE_TRACE_FRAME_FIELDS(X) \
  X(inscomp, u32, INT32)              \
  X(ttype, u32, INT32)                \
  X(id, u32, INT32)                   \
  X(tc_index, u32, INT32)             \
  X(tw_index, u64, UINT64)            \
  X(has_tpc, u8, BOOL)                \
  X(tpc_ad, u64, INT64)               \
  X(tpc_tend, u8, BOOL)               \
  X(tpc_tmode, u8, BOOL)              \
  X(has_tda, u8, BOOL)                \
  X(tda_ad, u64, INT64)               \
  X(tda_load, u8, BOOL)               \
  X(tda_tend, u8, BOOL)               \
  X(tda_tmode, u8, BOOL)              \
  X(has_tdd, u8, BOOL)                \
  X(tdd_ad, u64, INT64)               \
  X(tdd_tend, u8, BOOL)               \
  X(tdd_tmode, u8, BOOL)              \
  X(data_order, u32, INT32)           \
  X(has_tpm, u8, BOOL)                \
  X(tpm_ad, u64, INT64)               \
  X(tpm_tend, u8, BOOL)               \
  X(tpm_tmode, u8, BOOL)              \
  X(tcb_code, u8, UINT8)              \
  X(tcb_info, u8, UINT8)              \
  X(ttype_used, u8, BOOL)             \
  X(tf_type, u32, INT32)              \
  X(cm_bits, u8, UINT8)               \
  X(has_pcv_data, u8, BOOL)           \
  X(pcv_bits, u64, UINT64)            \
  X(stall_cycles, u64, UINT64)        \
  X(lock_stalls, u8, BOOL)            \
  X(Im, u8, BOOL)                     \
  X(Fcr, u8, BOOL)                    \
  X(LSm, u8, BOOL)

// One unpacked frame. AD values are zero-extended 32-bit values.
struct TraceFrame {
#define PDTRACE_DECLARE_FIELD(name, type, kind) type name = 0;
  PDTRACE_TRACE_FRAME_FIELDS(PDTRACE_DECLARE_FIELD)
#undef PDTRACE_DECLARE_FIELD
};

enum TraceFrameFieldId {
#define PDTRACE_FIELD_ID(name, type, kind) TF_FIELD_##name,
  PDTRACE_TRACE_FRAME_FIELDS(PDTRACE_FIELD_ID)
#undef PDTRACE_FIELD_ID
  TF_FIELD_COUNT
};

// The field table, indexed by TraceFrameFieldId: the names are the cookie
// keys' texts.
extern const PDtraceField traceFrameFields[TF_FIELD_COUNT];
inline u64 traceFrameFieldGet(const TraceFrame &frame, int field) {
  return pdtraceFieldGet(&frame, traceFrameFields[field]);
}
inline void traceFrameFieldSet(TraceFrame *frame, int field, u64 value) {
  pdtraceFieldSet(frame, traceFrameFields[field], value);
}

// The parts of a frame that hold an address or value, by the TTypes that
// fill them: what unpacking stores, what the description shows (in the
// table's order) and what matching moves from frame to frame.
struct TraceFramePart {
  u32 ttype_mask;
  int has, ad, tend, tmode, load;  // field ids; load is TF_FIELD_COUNT where the part has none
  const char *label;               // the description's "<label>=<value>"
};
enum { TF_PART_PC, TF_PART_DA, TF_PART_DD, TF_PART_PM, TF_PART_COUNT };
extern const TraceFramePart traceFrameParts[TF_PART_COUNT];

// InsComp and TType values and their names in the decoder's texts.
enum { INSCOMP_NI, INSCOMP_I, INSCOMP_IL, INSCOMP_IS, INSCOMP_IPC, INSCOMP_IB, INSCOMP_ILB, INSCOMP_ISB };
enum { TTYPE_NT, TTYPE_TPC, TTYPE_TLA, TTYPE_TSA, TTYPE_TD, TTYPE_TMOAS, TTYPE_TU1, TTYPE_TU2 };
const char *pdtraceInsCompName(u32 inscomp);  // "-" for a value outside 0..7
const char *pdtraceTTypeName(u32 ttype);

// What an InsComp says of the instruction it completes. A TF6 (all ones)
// completes none.
inline bool pdtraceIsInstruction(u32 inscomp) { return inscomp >= INSCOMP_I && inscomp <= INSCOMP_ISB; }
inline bool pdtraceIsLoad(u32 inscomp) { return inscomp == INSCOMP_IL || inscomp == INSCOMP_ILB; }
inline bool pdtraceIsStore(u32 inscomp) { return inscomp == INSCOMP_IS || inscomp == INSCOMP_ISB; }
inline bool pdtraceIsLoadOrStore(u32 inscomp) { return pdtraceIsLoad(inscomp) || pdtraceIsStore(inscomp); }
inline bool pdtraceIsBranch(u32 inscomp) {
  return inscomp == INSCOMP_IB || inscomp == INSCOMP_ILB || inscomp == INSCOMP_ISB;
}

// Whether the frame carries a user-trace word or a counter value, which the
// unpacker writes and marks the frame used for: nothing of the frame's own
// instruction went to another frame.
inline bool pdtraceCarriesRider(const TraceFrame &tf) {
  return tf.ttype == TTYPE_TU1 || tf.ttype == TTYPE_TU2 || tf.has_pcv_data;
}

// A TMOAS word: bit 15 marks a SYNC word (bits 16-19 then count the loads
// pending at it); mode bits 0x300 within 0x700 say debug mode.
const u64 PDTRACE_TMOAS_SYNC = 0x8000;
inline bool pdtraceSaysDebugMode(u64 tmoas) { return (tmoas & 0x700) == 0x300; }
inline u32 pdtracePendingCount(u64 sync_word) { return (u32)(sync_word >> 16) & 0xF; }

// The capture bits of PDtraceFrameConfig::cd_mode.
const u32 PDTRACE_CAPTURE_LOAD_ADDRESS = 0x2, PDTRACE_CAPTURE_STORE_ADDRESS = 0x4;
const u32 PDTRACE_CAPTURE_LOAD_VALUE = 0x8, PDTRACE_CAPTURE_STORE_VALUE = 0x10;
const u32 PDTRACE_CAPTURE_ADDRESSES = PDTRACE_CAPTURE_LOAD_ADDRESS | PDTRACE_CAPTURE_STORE_ADDRESS;
const u32 PDTRACE_CAPTURE_VALUES = PDTRACE_CAPTURE_LOAD_VALUE | PDTRACE_CAPTURE_STORE_VALUE;

// Frames that carry no TC number of a traced TC (a TF6 gets 255) belong to
// no TC record; only tc_index below this selects one.
const u32 PDTRACE_TC_RECORDS = 10;
bool traceFrameHasTcRecord(const TraceFrame &frame);

// 2 to 6: the frame type of a frame's first bits.
u32 pdtraceFrameType(u32 low_bits);
// Length in bits of the frame whose first bits are `bits`, `available` of
// them present; PDTRACE_LENGTH_UNKNOWN when its CM extension lies beyond them.
i32 traceFrameLength(const PDtraceFrameConfig &config, u64 bits, i32 available);
// Whether the frame's first bits are a TF6 reporting a trace FIFO overflow
// (TCBcode 15, TCBinfo 1); looks at nothing else and writes nothing.
bool pdtraceIsFifoOverflow(u64 bits);

// The step a relative PC (TMode 0, one piece) gives from the current PC:
// its AD field as a signed 16-bit count of halfwords, less 4. IPC and IB
// frames read it alike.
i64 pdtraceRelativePcStep(u64 tpc_ad);

// Where the unpacker's texts and unmatched data addresses go.
class PDtraceFrameOutput {
 public:
  virtual ~PDtraceFrameOutput() = default;
  virtual void debugText(const char *text) = 0;          // always written
  virtual void optionalDebugText(const char *text) = 0;  // only with DEBUG_TRACE on
  virtual void string(const char *text) = 0;
  // A load or store address, or a data value, that no instruction will take;
  // tend marks the last piece of one sent in pieces.
  virtual void dataAddress(u32 ad, bool tmode, u32 ttype, i32 data_order, bool tend) = 0;
};

// Unpacks one frame, writes its texts and steps *tf_id once.
TraceFrame unpackTraceFrame(const PDtraceFrameConfig &config, const RawTraceFrame &raw, u32 *tf_id,
                            PDtraceFrameOutput *output);

// "<id> InsComp: <n>(<name>)" and the frame's PC, DA, DD and PM parts; a new
// string the caller frees with gen_free_hook.
char *describeTraceFrame(const TraceFrame &frame);

#endif

#include "pdtrace_words.h"

#include "gen_byteorder.h"
#include "gen_format.h"

namespace {

u64 low_bits(u64 value, i32 count) {
  if (count <= 0) return 0;
  return count >= 64 ? value : value & ((1ull << count) - 1);
}

u64 shifted_down(u64 value, i32 count) { return count >= 64 ? 0 : value >> count; }

u32 read_half(const u8 *bytes) {
  u32 value = 0;
  gen_getu32(bytes, &value, false);
  return value;
}

// The source mask is formed in 8 bits: a wider source field is read as 8.
u32 source_bits_of(const PDtraceStreamConfig &config) {
  return config.source_bits < PDTRACE_MAX_SOURCE_BITS ? config.source_bits : PDTRACE_MAX_SOURCE_BITS;
}

bool is_incomplete(const RawTraceFrame &frame) { return frame.bits < 0 || frame.bits_filled < frame.bits; }

struct word_text {
  char text[128];
};

}  // namespace

PDtraceWordStream::Result PDtraceWordStream::decodeWords(const PDtraceStreamConfig &config, const u8 *raw,
                                                         size_t words, PDtraceWordSink *sink) {
  Result result;
  u32 source_bits = source_bits_of(config);
  for (size_t i = 0; i < words && result.status == PDTRACE_STATUS_GO_ON; ++i) {
    if (!sink->roomForWord()) {
      result.out_of_room = true;
      break;
    }
    u32 high = read_half(raw + 8 * i), low = read_half(raw + 8 * i + 4);
    u64 word = (u64)high << 32 | low;
    word_text t;
    if ((low & PDTRACE_MARKER_MASK) == PDTRACE_MARKER) {
      gen_snprintf(t.text, sizeof t.text, "Injected: %08x%08x", high, low);
      sink->optionalDebugText(t.text);
      result.has_marker = true;
      result.marker_high = high;
      result.marker_low = low;
      if (low == PDTRACE_MARKER && high == 0) {
        queue_.clear();
        sink->flush(nullptr);
      }
    } else {
      gen_snprintf(t.text, sizeof t.text, "TW%llu: %08x%08x", (unsigned long long)trace_word_index, high, low);
      sink->debugText(t.text);
      u32 start = (u32)(word & 0xF);
      u32 source = (u32)(word >> 4) & ((1u << source_bits) - 1);
      if (start == 0) {
        sink->optionalDebugText("NULL start");
      } else if (source == config.core_id) {
        result.status = decodeCoreWord(config, word, start, sink);
      } else if (source == PDTRACE_SOURCE_CM) {
        gen_snprintf(t.text, sizeof t.text, "CM Packet: %08x:%08x, TW: %llu", high, low,
                     (unsigned long long)trace_word_index);
        sink->string(t.text);
      } else if (config.system_trace &&
                 (source == PDTRACE_SOURCE_SYSTEM_TRACE_1 || source == PDTRACE_SOURCE_SYSTEM_TRACE_2)) {
        gen_snprintf(t.text, sizeof t.text, "System Trace Packet: %08x:%08x", high, low);
        sink->string(t.text);
      }
    }
    ++trace_word_index;
    ++result.words_read;
  }
  return result;
}

// A word of this core: wrap bits for the newest frame, then new frames.
int PDtraceWordStream::decodeCoreWord(const PDtraceStreamConfig &config, u64 word, u32 start,
                                      PDtraceWordSink *sink) {
  i32 source_bits = (i32)source_bits_of(config);
  u64 bits = word >> (4 + source_bits);
  i32 available = 60 - source_bits;
  i32 wrap_count = (i32)(start - 1) * 4;
  if (wrap_count > available) wrap_count = available;
  u64 wrap = low_bits(bits, wrap_count);
  bits = shifted_down(bits, wrap_count);
  available -= wrap_count;

  int status = PDTRACE_STATUS_GO_ON;
  if (wrap_count > 0 && !queue_.empty() && is_incomplete(queue_.back()) && queue_.back().bits >= 0) {
    // Only the newest frame can be waiting for its rest.
    RawTraceFrame &newest = queue_.back();
    if (newest.bits_filled < 64) newest.val |= wrap << newest.bits_filled;
    newest.bits_filled = newest.bits_filled + wrap_count < 64 ? newest.bits_filled + wrap_count : 64;
    // Its length may hang on bits that only now arrived (a CM extension,
    // or the bits that tell its type).
    newest.bits = traceFrameLength(config.frames, newest.val, newest.bits_filled);
    skip_stall_proc = false;
  } else if (wrap_count > 0) {
    if (wrap != 0) {
      word_text t;
      gen_snprintf(t.text, sizeof t.text, "Leftover wrap bits: %08x", (u32)wrap);
      sink->optionalDebugText(t.text);
    }
  } else if (!queue_.empty()) {
    status = overflowTest(config, &bits, &available, sink);
  }
  cutFrames(config, bits, available);
  return status == PDTRACE_STATUS_GO_ON ? drain(sink) : status;
}

// A word that continues nothing while a frame waits: either the FIFO
// overflowed (a TF6 saying so starts the word) or the waiting frame is
// as complete as it will get.
int PDtraceWordStream::overflowTest(const PDtraceStreamConfig &config, u64 *bits, i32 *available,
                                    PDtraceWordSink *sink) {
  bool marker = config.frames.cycle_accurate && !skip_stall_proc;
  if (marker && (*bits & 1)) return PDTRACE_STATUS_GO_ON;
  u64 frame_bits = marker ? *bits >> 1 : *bits;
  i32 frame_available = marker ? *available - 1 : *available;
  i32 length = frame_available < 15 ? frame_available : 15;
  if (length > 0 && pdtraceIsFifoOverflow(low_bits(frame_bits, length))) {
    RawTraceFrame overflow{low_bits(frame_bits, length), 15, length, trace_word_index, 0};
    queue_.clear();
    sink->flush(&overflow);
    *bits = shifted_down(frame_bits, length);
    *available = frame_available - length;
    skip_stall_proc = false;  // the next frame has its marker again
    return PDTRACE_STATUS_GO_ON;
  }
  RawTraceFrame oldest = queue_.front();
  queue_.pop_front();
  return handOn(oldest, sink);
}

void PDtraceWordStream::cutFrames(const PDtraceStreamConfig &config, u64 bits, i32 available) {
  while (available > 0) {
    if (config.frames.cycle_accurate && !skip_stall_proc) {
      while (available > 0 && (bits & 1)) {
        ++stall_cycle_count;
        bits >>= 1;
        --available;
      }
      if (available == 0) return;
      bits >>= 1;  // the frame's marker
      if (--available == 0) {
        // The frame starts the next word without a marker; the stall count
        // waits for it rather than becoming a frame of its own.
        skip_stall_proc = true;
        return;
      }
    }
    i32 length = traceFrameLength(config.frames, bits, available);
    i32 present = length < available ? length : available;
    queue_.push_back(RawTraceFrame{low_bits(bits, present), length, present, trace_word_index, stall_cycle_count});
    bits = shifted_down(bits, present);
    available -= present;
    stall_cycle_count = 0;
    skip_stall_proc = false;
  }
}

// Hands on every complete frame; an incomplete newest one waits for the
// next word.
int PDtraceWordStream::drain(PDtraceWordSink *sink) {
  while (!queue_.empty()) {
    if (queue_.size() == 1 && is_incomplete(queue_.front())) break;
    RawTraceFrame oldest = queue_.front();
    queue_.pop_front();
    int status = handOn(oldest, sink);
    if (status != PDTRACE_STATUS_GO_ON) return status;
  }
  return PDTRACE_STATUS_GO_ON;
}

int PDtraceWordStream::handOn(RawTraceFrame frame, PDtraceWordSink *sink) {
  int status = sink->processFrame(frame);
  if (status == PDTRACE_STATUS_NO_ROOM) queue_.push_front(frame);
  return status;
}

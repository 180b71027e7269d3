// Drives the PDtrace decoder as the trace server does: a decoder for
// architecture 37, core 0, big-endian code, the loadable segments of a MIPS
// ELF file as its memory ranges, configuration items set by name, and raw
// trace words fed in chunks, each end cookie carried as text (JsWrite, then
// JsParse) into the next chunk.
#ifndef PDTRACE_DECODE_HARNESS_H
#define PDTRACE_DECODE_HARNESS_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "pdtrace_test_encoder.h"
#include "trace_plugin_pdtrace.h"

namespace pdtrace_test {

struct ElfSegment {
  uint64_t address;
  uint64_t size;  // bytes in the file
  uint64_t offset;
};

// The PT_LOAD segments of a 32-bit big-endian ELF file; false when the file
// is not one.
bool read_elf_segments(const std::string &path, std::vector<ElfSegment> *segments);
// The big-endian word at pc in the file's segments; 0 outside them.
uint32_t elf_opcode_at(const std::vector<ElfSegment> &segments, const std::vector<uint8_t> &elf, uint32_t pc);

struct ChunkOutcome {
  uint32_t stop_reason;
  uint32_t end_offset;
  uint64_t opcode_miss_addr;
};

class DecodeHarness : private TraceFrameSink {
 public:
  DecodeHarness();
  ~DecodeHarness();
  // The ELF's loadable segments become the opcode cache's memory ranges;
  // with from_file false the ranges name no file, so every opcode is missing
  // until pokeFromElf supplies its block.
  bool loadElf(const std::string &path, bool from_file = true);
  bool pokeFromElf(uint64_t address);
  // A program that lies in no file: its opcodes from base on, and zeros
  // around it up to whole blocks. With on_demand every opcode is missing
  // until the decoder asks for it (stop reason 2) and decodeAll supplies its
  // block; otherwise all are in the cache from the start.
  void setProgram(uint32_t base, const std::vector<uint32_t> &opcodes, bool on_demand);
  // The block of address from the program, or else from the ELF.
  bool supplyOpcodes(uint64_t address);
  // NAME as labelled ("Trace PC (Core 0)"), or a per-core item of core 0 by
  // its base name; VALUE as the item's text; an item not in the simplest
  // configuration is added as Bool for "On" and "Off", else as Num. False
  // for a value the item cannot take.
  bool setItem(const std::string &name, const std::string &value);
  // "NAME=VALUE" lines, each through setItem.
  bool setItems(const std::string &lines);
  void configure();

  // One chunk of raw words, which input (when given) makes readable as the
  // decoder reads them; the packets it wrote are appended to packets.
  ChunkOutcome decodeChunk(const uint8_t *raw, size_t words, bool first, bool last, DecodeInput *input = nullptr);
  // The whole stream in chunks of chunk_words (0: one chunk), resuming at
  // end_offset after a stop for a full buffer or a missing opcode (which
  // is then supplied by supplyOpcodes). False when a chunk stops for good.
  bool decodeAll(const std::vector<uint8_t> &raw, size_t chunk_words);
  // As decodeAll, with chunks ending at the given word positions (then at
  // the stream's end). From a word other than 0, or with first false, the
  // decode goes on from the cookie held, as a trace server resumes it.
  bool decodeAllCut(const std::vector<uint8_t> &raw, const std::vector<size_t> &ends, size_t from = 0,
                    bool first = true);

  TracePluginPDtrace &decoder() { return *decoder_; }
  std::vector<TS_Packet> packets;
  std::vector<uint32_t> stop_reasons;  // of every chunk decoded
  // With keep_chunk_ends, where each chunk of decodeAllCut ended: the next
  // word to read, the packets written so far and its end cookie.
  bool keep_chunk_ends = false;
  struct ChunkEnd {
    size_t word;
    size_t packets;
    std::string cookie;
  };
  std::vector<ChunkEnd> chunk_ends;
  std::string cookie;     // the last end cookie, as text
  std::string error;      // why decodeAll gave up
  double decode_seconds = 0;  // spent inside the decoder's runDecode
  std::vector<ElfSegment> segments;
  std::string elf_path;

 private:
  void sendDecodeResponse(const DecodeResponse &response) override;
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  DecodeResponse last_{};
  std::string end_cookie_;
  std::unique_ptr<TracePluginPDtrace> decoder_;
  uint32_t program_base_ = 0;
  std::vector<uint32_t> program_;
};

// Instruction packets as "%08x %08x" lines (address, opcode), and data
// packets as "%02x %08x %u %08x" lines (access, address, size, value):
// what the any-cut property compares.
std::string instruction_line(const TS_Packet &packet);
std::string data_line(const TS_Packet &packet);
std::vector<std::string> instruction_lines(const std::vector<TS_Packet> &packets);
std::vector<std::string> data_lines(const std::vector<TS_Packet> &packets);

// Everything a decode wrote that must not depend on where it stopped or was
// cut: instruction and data lines, events, PIDs, the strings (debug texts
// name chunks and words, so they are left out) and the total of cycles
// (each instruction's, and those counted before a chunk's first one).
// data_after holds, for each data packet, the number of instruction
// packets before it; texts_after and texts_events the numbers of instruction
// and event packets before each text (where it lies, not compared).
struct Records {
  std::vector<std::string> instructions, data, events, pids, texts;
  std::vector<size_t> data_after, texts_after, texts_events;
  uint64_t cycles = 0;
  bool operator==(const Records &o) const {
    return instructions == o.instructions && data == o.data && data_after == o.data_after && events == o.events &&
           pids == o.pids && texts == o.texts && cycles == o.cycles;
  }
};
Records records_of(const std::vector<TS_Packet> &packets);
// The first list where two records part and the line there, for a failure.
std::string first_difference(const Records &got, const Records &want);

// How a trace server may drive a decode: opcodes supplied only when asked
// (stop reason 2), small packet buffers (stop reason 4; DEBUG_TRACE is
// turned on to fill them), chunks of chunk_words or ending at the cuts.
struct DecodeWay {
  std::string name;
  bool opcodes_on_demand = false;
  uint32_t buffer_bytes = 0;  // 0: the default
  size_t chunk_words = 0;     // 0: one chunk, unless cuts are given
  std::vector<size_t> cuts;
};
// A new decoder with the items and the program at base decodes raw the
// given way; false, with the reason in *error, when it gives up.
bool decode_program(const std::string &items, uint32_t base, const std::vector<uint32_t> &program,
                    const std::vector<uint8_t> &raw, const DecodeWay &way, Records *records, std::string *error);
// The ways a stop or a cut must change nothing in, for a stream of words:
// opcodes on demand, one word per chunk (with and without them), 64 KiB
// buffers with debug texts; with single_cuts also cut once at every word.
std::vector<DecodeWay> stop_ways(size_t words, bool single_cuts);
// Decodes whole into *whole, then every way; each way that failed or wrote
// other records gives a line (none: the property holds).
std::string differences_from_whole(const std::string &items, uint32_t base, const std::vector<uint32_t> &program,
                                   const std::vector<uint8_t> &raw, const std::vector<DecodeWay> &ways,
                                   Records *whole);

// Where the user-trace words and counter values of a decode depart from
// those sent, by overflow segment (first_of: each segment's first
// instruction in the decode). User-trace words are written as their frames
// come in: all, in order, each before the first instruction whose frame came
// after it. Counter values are written as their frames are handled or
// dropped: right before the instruction whose own frame carried one, on an
// NI frame just before or after the instruction before it (the NI frames
// behind an instruction are dropped before it is handled); an overflow may
// lose those still held, not those on frames before the segment's bound.
std::string riding_differences(const std::vector<std::vector<RidingText>> &sent, const std::vector<size_t> &bounds,
                               const Records &got, const std::vector<size_t> &first_of);

// Where a whole decode of a random trace departs from the trace's model:
// the instructions between overflows, each load's and store's data packet
// and event 43 only where a value never reached the trace; no other event
// than these and the overflows' (none: it agrees).
std::string differences_from_model(const RandomTrace &t, const Records &whole);

}  // namespace pdtrace_test

#endif

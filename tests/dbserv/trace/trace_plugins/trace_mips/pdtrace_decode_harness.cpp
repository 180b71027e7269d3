/*
 * Runs the PDtrace decoder over raw trace words and checks what it wrote. Items, configuration and
 * opcodes are set first, then chunks are decoded in a loop, each resuming from the cookie of the
 * one before. The decoder answers through a callback that fills last_ and end_cookie_, which
 * decodeChunk reads as soon as runDecode returns. The collected packets are boiled down to
 * Records, lists of text lines. These are compared either with other ways of decoding the same
 * words, or with the model of a random trace, split into segments at overflow events.
 */
#include "pdtrace_decode_harness.h"

#include <stdio.h>
#include <string.h>

#include <chrono>

#include "gen_alloc.h"
#include "gen_number.h"
#include "gen_string.h"
#include "json_parse.h"
#include "ut_string.h"
#include "xswitch.h"

namespace pdtrace_test {

namespace {

const uint32_t ARCH_PDTRACE = 37;
const uint32_t PT_LOAD = 1;
// Must stay a power of two: addresses are rounded to blocks with the mask ~(MISS_BLOCK - 1).
const uint64_t MISS_BLOCK = 1024;

// Each byte is widened before the shift, so a first byte of 0x80 or more does not land in the sign
// bit of an int.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Appends to *bytes without clearing it. An empty file also gives true, so callers check the size
// before they index.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  fclose(f);
  return true;
}

// The simplest configuration: continuous PC trace on a 32-bit bus, W = 4,
// core 0, TC 0, nothing else.
void add_simplest_items(TraceConfigItems *items) {
  static const char *const address_choices[] = {"Off", "Loads", "Stores", "Loads and Stores"};
  // Code i belongs to choice i of the names above. The codes are bit flags: "Loads and Stores" is
  // 2 | 4 = 6 here and 8 | 16 = 24 for the values, so the two items never share a bit.
  static const u32 address_codes[] = {0, 2, 4, 6};
  static const char *const value_choices[] = {"Off", "Loads", "Stores", "Loads and Stores"};
  static const u32 value_codes[] = {0, 8, 16, 24};
  items->addNum("TW src width", 2, 0);
  items->addBool("Has 32 bit AD bus", 1, 0);
  items->addNum("Data Order Bit Width", 4, 0);
  items->addNum("TCbits", 0, 0);
  items->addBool("CM Present", 0, 0);
  items->addBool("Performance Counter Trace Enable", 0, 0);
  items->addBool("System Trace Enable", 0, 0);
  items->addBool("CM Trace Enable", 0, 0);
  items->addBool("DEBUG_TRACE", 0, 0);
  items->addNumForCore("PDtrace Core ID Number", 0, 0, 0);
  items->addNumForCore("PDtrace TC ID Number", 0, 0, 0);
  items->addBoolForCore("Trace PC", 1, 0, 0);
  items->addBoolForCore("Trace TC numbers", 0, 0, 0);
  items->addBoolForCore("Trace Cache Misses and Function Calls", 0, 0, 0);
  items->addBoolForCore("Filtered Data Mode", 0, 0, 0);
  items->addBoolForCore("Cycle Accurate Trace", 0, 0, 0);
  items->addChoiceForCore("Data Address Capture", 4, address_choices, "Off", address_codes, 0);
  items->addChoiceForCore("Data Value Capture", 4, value_choices, "Off", value_codes, 0);
}

bool is_on_off(const std::string &value) { return value == "On" || value == "Off"; }

}  // namespace

// The whole word must fit both the segment and the file. In a segment at 0x1000 of 8 bytes, 0x1004
// is the last pc accepted, as 0x1005 + 4 passes 0x1008. A zero word in the file gives the same
// result as a pc outside.
uint32_t elf_opcode_at(const std::vector<ElfSegment> &segments, const std::vector<uint8_t> &elf, uint32_t pc) {
  for (const ElfSegment &s : segments)
    if (pc >= s.address && pc + 4 <= s.address + s.size && s.offset + (pc - s.address) + 4 <= elf.size()) {
      const uint8_t *p = &elf[s.offset + (pc - s.address)];
      return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
  return 0;
}

// Appends to *segments, so a caller that reuses the vector clears it first. The 52 bytes asked for
// are the ELF32 file header, which keeps the fixed offsets below in range; bytes 4 and 5 select
// 32-bit and big-endian.
bool read_elf_segments(const std::string &path, std::vector<ElfSegment> *segments) {
  std::vector<uint8_t> elf;
  if (!read_file(path, &elf) || elf.size() < 52 || memcmp(elf.data(), "\x7f" "ELF", 4) != 0 || elf[4] != 1 ||
      elf[5] != 2)
    return false;
  uint32_t phoff = be32(&elf[28]);
  uint16_t phentsize = be16(&elf[42]), phnum = be16(&elf[44]);
  for (uint32_t i = 0; i < phnum; ++i) {
    // Computed in 64 bits so that a large table offset cannot wrap round and pass the bounds check
    // below.
    uint64_t at = (uint64_t)phoff + (uint64_t)i * phentsize;
    if (at + 32 > elf.size()) return false;
    const uint8_t *ph = &elf[at];
    // The size taken is the one in the file (offset 16), not the one in memory, so zero-filled
    // data has no range, and a segment with no file bytes is left out.
    if (be32(ph) == PT_LOAD && be32(ph + 16) > 0) segments->push_back(ElfSegment{be32(ph + 8), be32(ph + 16), be32(ph + 4)});
  }
  return !segments->empty();
}

// Passing this makes the harness the sink for the decoder's responses. The simplest items are only
// added here; configure() is left to the caller, who changes items before it.
DecodeHarness::DecodeHarness() {
  TraceInitData init = {};
  init.arch = ARCH_PDTRACE;
  init.core_num = 0;
  init.bigendian = 1;
  init.bigendian_code = 1;
  decoder_.reset(static_cast<TracePluginPDtrace *>(TracePlugin_Create(this, &init)));
  add_simplest_items(&decoder_->config_items);
}

DecodeHarness::~DecodeHarness() = default;

bool DecodeHarness::loadElf(const std::string &path, bool from_file) {
  // read_elf_segments appends, so segments of an earlier ELF would otherwise stay in the list.
  segments.clear();
  if (!read_elf_segments(path, &segments)) return false;
  elf_path = path;
  TraceAppInfo &app = decoder_->app_info;
  app.clear();
  app.as_info = new AddressSpace[1];
  app.num_address_spaces = 1;
  AddressSpace &space = app.as_info[0];
  space._aid_tcs_id = TCS_ID::fromId64(0, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
  std::vector<MemRangeInfo> ranges;
  // The ranges carry flag 0 when from_file is false. The decoder is told of the change only after
  // the ranges are in place.
  for (const ElfSegment &s : segments)
    ranges.push_back(MemRangeInfo{s.address, s.size, from_file ? (u32)MEM_RANGE_FROM_HOST_FILE : 0u, 0, s.offset, (char *)path.c_str()});
  space.addMemoryRanges(ranges.data(), (i32)ranges.size());
  decoder_->appInfoUpdated();
  return true;
}

// Looks for the exact name first, then for the core 0 label. An existing item keeps its type and
// the value must suit it; a new item gets its type from the value.
bool DecodeHarness::setItem(const std::string &name, const std::string &value) {
  TraceConfigItems &items = decoder_->config_items;
  TraceConfigItem *item = items.findItem(name.c_str());
  // Recurses once at most, since the longer name has just been found.
  if (item == nullptr && items.findItem((name + " (Core 0)").c_str()) != nullptr) return setItem(name + " (Core 0)", value);
  if (item == nullptr) {
    if (is_on_off(value)) return items.addBool(name.c_str(), value == "On", 0) != nullptr;
    char *number = normalizeNumberText(value.c_str());
    bool ok = number != nullptr && items.addNum(name.c_str(), gen_strtoull(number, NULL, 0), 0) != nullptr;
    gen_free_hook(number);
    return ok;
  }
  // All checks come before the old value is freed, so a rejected value leaves the item as it was.
  if (item->type == TCI_BOOL && !is_on_off(value)) return false;
  if (item->type == TCI_CHOICE && !items.isValidChoice(name.c_str(), value.c_str())) return false;
  if (item->type == TCI_NUM) {
    // The normalized number serves only as a check; the text is stored as it was given.
    char *number = normalizeNumberText(value.c_str());
    if (number == nullptr) return false;
    gen_free_hook(number);
  }
  // The item owns its value as a heap string, so the old one is freed and a fresh copy put in its
  // place.
  gen_free_hook(item->value);
  item->value = gen_strdup(value.c_str());
  return true;
}

// Stops at the first bad line, with the items of earlier lines already set. A final newline is
// optional, but an empty line in between fails because it has no '='.
bool DecodeHarness::setItems(const std::string &lines) {
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(at, end - at);
    // The first '=' divides the line, so a value may itself contain one.
    size_t equals = line.find('=');
    if (equals == std::string::npos || !setItem(line.substr(0, equals), line.substr(equals + 1))) return false;
    at = end + 1;
  }
  return true;
}

void DecodeHarness::configure() { decoder_->configure(); }

// The cookie's text is copied during the call and the pointers in last_ are then cleared, so
// nothing kept here points into the decoder's response. A response without a cookie leaves "",
// which decodeChunk turns into a null start cookie next time.
void DecodeHarness::sendDecodeResponse(const DecodeResponse &response) {
  last_ = response;
  end_cookie_ = response.end_cookie != nullptr ? response.end_cookie : "";
  last_.end_cookie = nullptr;
  last_.start_cookie = nullptr;
  last_.error_description = nullptr;
}

// Relies on runDecode having called sendDecodeResponse before it returns, because the outcome and
// the next cookie are read from what that callback stored.
ChunkOutcome DecodeHarness::decodeChunk(const uint8_t *raw, size_t words, bool first, bool last, DecodeInput *input) {
  DecodeArgs args = {};
  args.raw_data = raw;
  args.raw_size = (u32)(words * 8);
  args.first_chunk = first;
  args.last_chunk = last;
  UTString parse_error;
  args.start_cookie = cookie.empty() ? nullptr : JsParse(cookie.c_str(), parse_error);
  auto started = std::chrono::steady_clock::now();
  decoder_->runDecode(&args, input);
  // Only runDecode is timed; parsing the cookie and copying the packets stay outside.
  decode_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  JsFree(args.start_cookie);
  TS_Packet_Buf *buf = decoder_->cur_buf();
  const TS_Packet *records = (const TS_Packet *)buf->base;
  // The packets are copied out before shmDone hands the buffer back by its key.
  packets.insert(packets.end(), records, records + buf->count());
  decoder_->shmDone(buf->shm_key);
  cookie = end_cookie_;
  stop_reasons.push_back(last_.stop_reason);
  return ChunkOutcome{last_.stop_reason, last_.end_offset, last_.opcode_miss_addr};
}

// Only the inner ends are listed: 10 words in chunks of 4 give 4 and 8, and decodeAllCut adds the
// 10. Bytes after the last whole 8-byte word are not decoded.
bool DecodeHarness::decodeAll(const std::vector<uint8_t> &raw, size_t chunk_words) {
  size_t words = raw.size() / 8;
  if (chunk_words == 0) chunk_words = words > 0 ? words : 1;
  std::vector<size_t> ends;
  for (size_t end = chunk_words; end < words; end += chunk_words) ends.push_back(end);
  return decodeAllCut(raw, ends);
}

bool DecodeHarness::decodeAllCut(const std::vector<uint8_t> &raw, const std::vector<size_t> &cuts, size_t from,
                                 bool first) {
  size_t words = raw.size() / 8;
  std::vector<size_t> ends;
  // Keeps only cuts that rise and lie strictly between from and the end. With 8 words, cuts 4, 4,
  // 2, 9 leave just 4. An empty stream still gets one chunk of no words, marked as the last.
  for (size_t end : cuts)
    if (end > from && end < words && (ends.empty() || end > ends.back())) ends.push_back(end);
  ends.push_back(words);
  size_t at = from;
  for (size_t end : ends) {
    // Decodes up to the same end again and again until the decoder says the chunk is done, each
    // time from the first word not yet read.
    for (int stalls = 0;;) {
      bool last = end == words;
      size_t packets_before = packets.size();
      ChunkOutcome outcome = decodeChunk(raw.data() + 8 * at, end - at, first, last);
      first = false;
      // end_offset counts the words left unread. For a chunk from 10 to 20 with end_offset 3, 7
      // words were read and the next call starts at 17.
      size_t read = (end - at) - outcome.end_offset;
      at += read;
      if (keep_chunk_ends) chunk_ends.push_back(ChunkEnd{at, packets.size(), cookie});
      // Retried without touching the stall count, since a miss may come before anything is read or
      // written. It cannot be retried if no block can be supplied for the address.
      if (outcome.stop_reason == STOP_OPCODE_MISSING) {
        if (!supplyOpcodes(outcome.opcode_miss_addr)) {
          error = "opcode missing outside the program";
          return false;
        }
        continue;
      }
      if (outcome.stop_reason == STOP_FAILED) {
        error = "decoding failed";
        return false;
      }
      if (outcome.stop_reason == STOP_LAST_CHUNK_DONE) return true;
      if (outcome.stop_reason == STOP_CHUNK_DONE) break;
      // A chunk that reads nothing, writes nothing and stops again is stuck.
      bool progress = read > 0 || packets.size() > packets_before;
      // Any progress resets the count, so it takes three fruitless stops, with no progress in
      // between, to give up.
      stalls = progress ? 0 : stalls + 1;
      if (stalls > 2) {
        error = "no progress";
        return false;
      }
    }
  }
  // Reached when the decoder ends the chunk marked last as an ordinary one.
  error = "the last chunk did not end the decode";
  return false;
}

// base is taken to be a multiple of 4, because supplyOpcodes walks each block in steps of 4 from
// its start and indexes the program by the distance from base.
void DecodeHarness::setProgram(uint32_t base, const std::vector<uint32_t> &opcodes, bool on_demand) {
  program_base_ = base;
  program_ = opcodes;
  decoder_->read_target_opcodes = on_demand;
  if (on_demand) return;
  // Rounds outwards to whole blocks. Two opcodes at 0x80000410 end at 0x80000418 and give the
  // single block 0x80000400 to 0x80000800. The 64-bit sum keeps a program at the top of the
  // address space from wrapping.
  uint64_t start = base & ~(MISS_BLOCK - 1), end = ((uint64_t)base + 4 * opcodes.size() + MISS_BLOCK - 1) & ~(MISS_BLOCK - 1);
  for (uint64_t block = start; block < end; block += MISS_BLOCK) supplyOpcodes(block);
}

// A program set by setProgram takes precedence; the ELF serves only while program_ is empty. A
// block that overlaps no opcode gives false, which makes decodeAllCut give up.
bool DecodeHarness::supplyOpcodes(uint64_t address) {
  if (program_.empty()) return pokeFromElf(address);
  uint64_t start = address & ~(MISS_BLOCK - 1);
  uint64_t program_end = (uint64_t)program_base_ + 4 * program_.size();
  if (start + MISS_BLOCK <= program_base_ || start >= program_end) return false;
  for (uint64_t pc = start; pc < start + MISS_BLOCK; pc += 4)
    decoder_->opcode_cache.pokeU32(pc, pc >= program_base_ && pc < program_end ? program_[(pc - program_base_) / 4] : 0);
  return true;
}

// Reads the file anew on each call and uses the first segment that holds the address.
bool DecodeHarness::pokeFromElf(uint64_t address) {
  std::vector<uint8_t> elf;
  if (!read_file(elf_path, &elf)) return false;
  for (const ElfSegment &s : segments) {
    if (address < s.address || address >= s.address + s.size) continue;
    uint64_t start = address & ~(MISS_BLOCK - 1);
    // The block is clipped to the segment, and its end is counted from the clipped start. For a
    // segment at 0x1200 of 0x300 bytes, address 0x1234 gives 0x1200 to 0x1500.
    if (start < s.address) start = s.address;
    uint64_t end = start + MISS_BLOCK < s.address + s.size ? start + MISS_BLOCK : s.address + s.size;
    uint64_t offset = s.offset + (start - s.address);
    if (offset + (end - start) > elf.size()) return false;
    decoder_->opcode_cache.poke(start, &elf[offset], (u32)(end - start));
    return true;
  }
  return false;
}

std::string instruction_line(const TS_Packet &p) {
  char line[32];
  snprintf(line, sizeof line, "%08x %08x", (unsigned)p.instruction.address, (unsigned)p.instruction.opcode);
  return line;
}

std::string data_line(const TS_Packet &p) {
  char line[80];
  snprintf(line, sizeof line, "%02x %08llx %u %08llx", p.data.access, (unsigned long long)p.data.address, p.data.size,
           (unsigned long long)p.data.value);
  return line;
}

std::vector<std::string> instruction_lines(const std::vector<TS_Packet> &packets) {
  std::vector<std::string> lines;
  for (const TS_Packet &p : packets)
    if (p.type == TSP_INSTRUCTION) lines.push_back(instruction_line(p));
  return lines;
}

std::vector<std::string> data_lines(const std::vector<TS_Packet> &packets) {
  std::vector<std::string> lines;
  for (const TS_Packet &p : packets)
    if (p.type == TSP_DATA) lines.push_back(data_line(p));
  return lines;
}

// Walks the packets once. The *_after counts are taken at the moment a packet is met, so they give
// its place among the instructions.
Records records_of(const std::vector<TS_Packet> &packets) {
  Records r;
  char line[64];
  for (size_t i = 0; i < packets.size(); ++i) {
    const TS_Packet &p = packets[i];
    switch (p.type) {
      case TSP_INSTRUCTION:
        r.instructions.push_back(instruction_line(p));
        // Cycles are also taken from the timestamp's bits above the low 8: cycles 3 with timestamp
        // 0x500 adds 8 to the total.
        r.cycles += p.instruction.cycles + (p.instruction.timestamp >> 8);
        break;
      case TSP_DATA:
        r.data.push_back(data_line(p));
        r.data_after.push_back(r.instructions.size());
        break;
      case TSP_EVENT:
        // written_texts and differences_from_model read this line back by its format, so all three
        // must change together.
        snprintf(line, sizeof line, "%u after %zu", (unsigned)p.event.event, r.instructions.size());
        r.events.push_back(line);
        break;
      case TSP_PID:
        snprintf(line, sizeof line, "%llx %llx", (unsigned long long)p.pid.tid, (unsigned long long)p.pid.aid);
        r.pids.push_back(line);
        break;
      case TSP_TEXT_START:
        // strnlen bounds the read, as a text that fills its field need not end in a zero byte.
        r.texts.push_back(std::string(p.text.text, strnlen(p.text.text, TSP_TEXT_BYTES)));
        r.texts_after.push_back(r.instructions.size());
        r.texts_events.push_back(r.events.size());
        break;
      case TSP_TEXT_MORE:
        if (!r.texts.empty()) r.texts.back() += std::string(p.text.text, strnlen(p.text.text, TSP_TEXT_BYTES));
        break;
      default: break;
    }
  }
  return r;
}

namespace {

// Gives "" for equal lists. If one is the start of the other, the shorter shows "(end)": two lines
// against three that begin alike part at 2 of 3.
std::string first_line_difference(const char *what, const std::vector<std::string> &got,
                                  const std::vector<std::string> &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  return std::string(what) + " part at " + std::to_string(i) + " of " + std::to_string(want.size()) + ": got " +
         (i < got.size() ? got[i] : "(end)") + ", want " + (i < want.size() ? want[i] : "(end)");
}

}  // namespace

// Every list that parts adds its own message. Equal lists still leave the separating spaces, so
// test records with ==, not by whether this text is empty.
std::string first_difference(const Records &got, const Records &want) {
  std::string text = first_line_difference("instructions", got.instructions, want.instructions) + " " +
                     first_line_difference("data", got.data, want.data) + " " +
                     first_line_difference("events", got.events, want.events) + " " +
                     first_line_difference("pids", got.pids, want.pids) + " " +
                     first_line_difference("texts", got.texts, want.texts);
  if (got.cycles != want.cycles)
    text += " cycles " + std::to_string(got.cycles) + ", want " + std::to_string(want.cycles);
  return text;
}

bool decode_program(const std::string &items, uint32_t base, const std::vector<uint32_t> &program,
                    const std::vector<uint8_t> &raw, const DecodeWay &way, Records *records, std::string *error) {
  DecodeHarness h;
  if (!h.setItems(items)) {
    *error = "bad items: " + items;
    return false;
  }
  // Has to come before configure(), like the other items.
  if (way.buffer_bytes != 0) h.setItem("DEBUG_TRACE", "On");
  h.configure();
  h.setProgram(base, program, way.opcodes_on_demand);
  // The switch is global to the process. It is put back right after the decode, whether that
  // succeeded or not, so later decodes see the old value.
  u8 saved = xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM];
  if (way.buffer_bytes != 0) {
    xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
    h.decoder().setOutputBufferSize(way.buffer_bytes);
  }
  // Cuts win over chunk_words. When the decode fails, *records still gets what was written up to
  // that point.
  bool ok = way.cuts.empty() ? h.decodeAll(raw, way.chunk_words) : h.decodeAllCut(raw, way.cuts);
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = saved;
  *error = ok ? "" : h.error;
  *records = records_of(h.packets);
  return ok;
}

// Each way is one more decode of the whole stream, so single_cuts makes the work grow with the
// square of words. For 4 words it adds cuts at 1, 2 and 3, seven ways in all.
std::vector<DecodeWay> stop_ways(size_t words, bool single_cuts) {
  std::vector<DecodeWay> ways = {{"opcodes on demand", true, 0, 0, {}},
                                 {"one word per chunk", false, 0, 1, {}},
                                 {"one word per chunk, opcodes on demand", true, 0, 1, {}},
                                 {"64 KiB buffers with debug texts", false, 64 * 1024, 0, {}}};
  for (size_t k = 1; single_cuts && k < words; ++k) ways.push_back({"cut at word " + std::to_string(k), false, 0, 0, {k}});
  return ways;
}

std::string differences_from_whole(const std::string &items, uint32_t base, const std::vector<uint32_t> &program,
                                   const std::vector<uint8_t> &raw, const std::vector<DecodeWay> &ways,
                                   Records *whole) {
  std::string error, differences;
  // Without this baseline there is nothing to compare with, so its failure ends the check. A later
  // way that fails only adds its line and the rest still run.
  if (!decode_program(items, base, program, raw, DecodeWay{"whole", false, 0, 0, {}}, whole, &error))
    return "whole: " + error + "\n";
  for (const DecodeWay &way : ways) {
    Records got;
    if (!decode_program(items, base, program, raw, way, &got, &error))
      differences += way.name + ": " + error + "\n";
    else if (!(got == *whole))
      differences += way.name + ": " + first_difference(got, *whole) + "\n";
  }
  return differences;
}

namespace {

// A decoder's instruction, with its data packet and its events 43.
struct Reported {
  std::string instruction, data;
  // A count rather than a flag, so a second event 43 on one instruction shows up as a difference.
  uint32_t missing = 0;
};

// Uses the format of instruction_line, since the two are compared as text. The pc must lie inside
// the program; the index is not checked.
std::string model_line(const ModelRecord &m, const std::vector<uint32_t> &program) {
  char line[32];
  snprintf(line, sizeof line, "%08x %08x", m.pc, program[(m.pc - RANDOM_PROGRAM_BASE) / 4]);
  return line;
}

std::string model_data(const ModelRecord &m) {
  // An empty string matches Reported::data for an instruction that got no data packet.
  if (!m.access) return "";
  char line[80];
  snprintf(line, sizeof line, "%02x %08x %u %08x", m.packet.access, m.packet.address, m.packet.size, m.packet.value);
  return line;
}

std::string describe(const Reported &got) {
  return got.instruction + (got.data.empty() ? "" : " data " + got.data) +
         (got.missing != 0 ? " event 43 x" + std::to_string(got.missing) : "");
}

}  // namespace

namespace {

// rfind from position 0 can match only at the start, so it does not search the rest of the text.
bool starts(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

struct Written {
  std::string text;
  size_t after;  // instructions of its segment before it
};

std::vector<std::vector<Written>> written_texts(const Records &got, bool counters, const std::vector<size_t> &first_of) {
  std::vector<std::vector<Written>> texts(first_of.size());
  for (size_t i = 0; i < got.texts.size(); ++i) {
    const std::string &t = got.texts[i];
    if (!(counters ? starts(t, "Performance Counter Value") : starts(t, "User Trace"))) continue;
    size_t segment = 0;
    // The segment is the number of overflow events written before the text. The match is at the
    // start of the line, so an event 12 does not count as event 2.
    for (size_t e = 0; e < got.texts_events[i]; ++e) segment += starts(got.events[e], "2 after ");
    // Makes the position relative to its segment: with 40 instructions before the segment, a text
    // after 43 of them is stored as 3.
    if (segment < texts.size()) texts[segment].push_back(Written{t, got.texts_after[i] - first_of[segment]});
  }
  return texts;
}

// Positions count the instructions before a text. A counter value with own 7 must lie at exactly
// 7; one with no own but after 5 may lie at 5 or 6. User-trace words have no lower limit here, as
// their order is checked instead.
size_t earliest_at(const RidingText &t) {
  if (!t.counter) return 0;
  return t.own >= 0 ? (size_t)t.own : t.after >= 0 ? (size_t)t.after : 0;
}

size_t latest_at(const RidingText &t) { return t.own >= 0 ? (size_t)t.own : (size_t)(t.after + 1); }

// Pairs each written text with one sent text, then looks for sent ones left over. Returns the
// first difference only.
std::string segment_riding_differences(const std::vector<RidingText> &want, size_t bound,
                                       const std::vector<Written> &got, bool counters, size_t segment) {
  std::vector<const RidingText *> sent;
  for (const RidingText &t : want)
    if (t.counter == counters) sent.push_back(&t);
  std::string where = "segment " + std::to_string(segment) + (counters ? " counter value " : " user trace ");
  std::vector<bool> matched(sent.size(), false);
  size_t next = 0;  // user-trace words come in order
  for (const Written &w : got) {
    // A user-trace word is tried against the next one sent and nothing else. A counter value takes
    // the first unused entry with the same text whose range allows its position, so equal values
    // are still paired one to one.
    size_t i = counters ? 0 : next;
    while (i < sent.size() && (matched[i] || sent[i]->text != w.text || w.after < earliest_at(*sent[i]) ||
                               w.after > latest_at(*sent[i])))
      i = counters ? i + 1 : sent.size();
    if (i == sent.size())
      return where + w.text + " after " + std::to_string(w.after) + " instructions: not sent there" +
             (!counters && next < sent.size() ? " (next sent: " + sent[next]->text + ", before instruction " +
                                                    std::to_string(latest_at(*sent[next]) + 1) + ")"
                                              : "");
    matched[i] = true;
    next = i + 1;
  }
  // Each user-trace word must have been written. A counter value may be absent when its frame is
  // at or past bound, where an overflow can have lost it.
  for (size_t i = 0; i < sent.size(); ++i)
    if (!matched[i] && (!counters || sent[i]->frame < bound))
      return where + sent[i]->text + " (frame " + std::to_string(sent[i]->frame) + ") not written";
  return "";
}

}  // namespace

// Checks the user-trace words of all segments before any counter value. bounds needs an entry for
// each segment compared.
std::string riding_differences(const std::vector<std::vector<RidingText>> &sent, const std::vector<size_t> &bounds,
                               const Records &got, const std::vector<size_t> &first_of) {
  for (bool counters : {false, true}) {
    std::vector<std::vector<Written>> texts = written_texts(got, counters, first_of);
    for (size_t s = 0; s < sent.size() && s < texts.size(); ++s) {
      std::string difference = segment_riding_differences(sent[s], bounds[s], texts[s], counters, s);
      if (!difference.empty()) return difference;
    }
  }
  return "";
}

// Rebuilds the segments from the decode's flat lists, then compares event causes, the number of
// overflows, each segment's instructions and last the texts. The first stage that differs gives
// the result, since later ones would be misaligned.
std::string differences_from_model(const RandomTrace &t, const Records &whole) {
  // The decoder's instructions, split where it wrote an overflow's event.
  std::vector<std::vector<Reported>> segments(1);
  std::vector<size_t> first_of(1, 0);  // the index of each segment's first instruction
  size_t next_data = 0, next_event = 0;
  std::string other_events;
  // Takes the events that lie no later than the given instruction count and leaves next_event at
  // the first later one for the next call.
  auto take_events = [&](size_t after) {
    for (; next_event < whole.events.size(); ++next_event) {
      unsigned event = 0;
      size_t at = 0;
      if (sscanf(whole.events[next_event].c_str(), "%u after %zu", &event, &at) != 2 || at > after) return;
      if (event == 2) {
        segments.emplace_back();
        first_of.push_back(at);
      } else if (event == 43 && at > 0 && !segments.back().empty()) {
        // Charged to the last instruction of the current segment. An event 43 with no instruction
        // before it in its segment falls through to other_events.
        ++segments.back().back().missing;
      } else {
        other_events += " " + whole.events[next_event];
      }
    }
  };
  for (size_t i = 0; i < whole.instructions.size(); ++i) {
    // Runs before instruction i is added, so "43 after 5" is handled at i = 5 and charged to
    // instruction 4.
    take_events(i);
    segments.back().push_back(Reported{whole.instructions[i], "", 0});
    // A data packet follows its instruction, hence i + 1. Several packets are joined into one
    // string, so a surplus one also fails the comparison.
    for (; next_data < whole.data.size() && whole.data_after[next_data] == i + 1; ++next_data)
      segments.back().back().data += whole.data[next_data];
  }
  // Picks up events written after the last instruction, which the loop does not reach.
  take_events(whole.instructions.size());
  if (!other_events.empty()) return "events the model has no cause for:" + other_events;
  if (segments.size() != t.segments.size())
    return std::to_string(segments.size() - 1) + " overflows reported, " + std::to_string(t.segments.size() - 1) +
           " in the trace";
  for (size_t s = 0; s < segments.size(); ++s) {
    const std::vector<Reported> &got = segments[s];
    const ModelSegment &want = t.segments[s];
    std::string where = "overflow segment " + std::to_string(s) + ", instruction ";
    bool last = s + 1 == segments.size();
    for (size_t i = 0; i < got.size() && i < want.records.size(); ++i) {
      const ModelRecord &m = want.records[i];
      Reported expected{model_line(m, t.program), model_data(m), m.value_missing ? 1u : 0u};
      if (got[i].instruction != expected.instruction || got[i].data != expected.data ||
          got[i].missing != expected.missing)
        return where + std::to_string(first_of[s] + i) + ": got " + describe(got[i]) + ", want " +
               describe(expected);
    }
    // The last segment must be complete, while an overflow may cost an earlier one its tail. With
    // surely_reported 7 and 10 records, 7 to 10 instructions are accepted.
    size_t least = last ? want.records.size() : want.surely_reported;
    if (got.size() < least || got.size() > want.records.size())
      return where + "count: got " + std::to_string(got.size()) + ", want " +
             (last ? std::to_string(least) : std::to_string(least) + " to " + std::to_string(want.records.size()));
  }
  std::vector<std::vector<RidingText>> texts;
  std::vector<size_t> bounds;
  for (size_t s = 0; s < t.segments.size(); ++s) {
    const ModelSegment &want = t.segments[s];
    texts.push_back(want.texts);
    // Where no instruction can have been lost, SIZE_MAX makes every counter value due. Otherwise
    // the bound is the frame of the first record that may be missing.
    bool all = s + 1 == t.segments.size() || want.surely_reported >= want.records.size();
    bounds.push_back(all ? SIZE_MAX : want.records[want.surely_reported].frame);
  }
  return riding_differences(texts, bounds, whole, first_of);
}

}  // namespace pdtrace_test

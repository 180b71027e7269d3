// pdtrace_replay: decodes a file of raw PDtrace words as the trace server
// would have the decoder decode it, and prints the instructions and, with
// --data, the loads and stores.
//   pdtrace_replay --elf PROG --raw TRACE [--chunk-words N] [--data] [--time] [--item "NAME=VALUE"]...
// Architecture 37, core 0, big-endian code; the ELF's loadable segments are
// the opcode cache's memory ranges. One line "%08x %08x" (PC, opcode) per
// instruction packet on standard output, and with --data, in packet order,
// one line "D %02x %08x %u %08x" (access, address, size, value) per data
// packet; messages on standard error. With --time, instead of the packets,
// one line "instructions=I trace_bytes=B seconds=S": the time spent inside
// the decoder over the whole stream, the opcodes it reads from the ELF
// included, with no peer between.
// Exit 0 when the stream decoded, 1 otherwise. Ended by a signal (SIGTERM,
// SIGINT, SIGHUP, SIGPIPE) it removes its packet segments first.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "gen_shm.h"
#include "pdtrace_decode_harness.h"

namespace {

const char USAGE[] =
    "usage: pdtrace_replay --elf PROG --raw TRACE [--chunk-words N] [--data] [--time] [--item \"NAME=VALUE\"]...\n";

int usage(const std::string &why) {
  fprintf(stderr, "pdtrace_replay: %s\n%s", why.c_str(), USAGE);
  return 1;
}

bool takes_value(const std::string &option) {
  return option == "--elf" || option == "--raw" || option == "--chunk-words" || option == "--item";
}

// A name the decoder has no item of would be added and never read.
bool known_item(pdtrace_test::DecodeHarness &harness, const std::string &name) {
  TraceConfigItems &items = harness.decoder().config_items;
  return items.findItem(name.c_str()) != nullptr || items.findItem((name + " (Core 0)").c_str()) != nullptr;
}

bool read_file(const std::string &path, std::vector<uint8_t> *bytes) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  fclose(f);
  return true;
}

// False, with errno saying why, when the file does not open for reading.
bool can_open(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

bool parse_count(const char *text, size_t *count) {
  char *end = nullptr;
  unsigned long long value = strtoull(text, &end, 0);
  if (end == text || *end != '\0' || value == 0 || text[0] == '-') return false;
  *count = (size_t)value;
  return true;
}

// The names of the packet segments would outlive the process: they go,
// and the signal then ends it as it would have.
void remove_segments_and_end(int number) {
  gen_shm_unlink_created();
  raise(number);
}

void end_without_segments_on_signals() {
  struct sigaction action = {};
  action.sa_handler = remove_segments_and_end;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaction(number, &action, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  end_without_segments_on_signals();
  std::string elf, raw_path;
  size_t chunk_words = 0;
  bool data = false, timed = false;
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--data" || arg == "--time") {
      (arg == "--data" ? data : timed) = true;
      continue;
    }
    if (!takes_value(arg)) return usage("unknown option " + arg);
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const char *value = argv[++i];
    if (arg == "--elf") {
      elf = value;
    } else if (arg == "--raw") {
      raw_path = value;
    } else if (arg == "--chunk-words") {
      if (!parse_count(value, &chunk_words)) return usage("--chunk-words needs a positive number");
    } else if (arg == "--item") {
      const char *equals = strchr(value, '=');
      if (equals == nullptr) return usage("--item needs NAME=VALUE");
      items.emplace_back(std::string(value, equals), std::string(equals + 1));
    }
  }
  if (elf.empty() || raw_path.empty()) return usage("--elf and --raw are required");
  std::vector<uint8_t> raw;
  if (!read_file(raw_path, &raw)) {
    fprintf(stderr, "pdtrace_replay: cannot read the trace %s: %s\n", raw_path.c_str(), strerror(errno));
    return 1;
  }
  if (!can_open(elf)) {
    fprintf(stderr, "pdtrace_replay: cannot read the program %s: %s; give --elf the MIPS program the trace was "
                    "recorded from\n", elf.c_str(), strerror(errno));
    return 1;
  }
  pdtrace_test::DecodeHarness harness;
  if (!harness.loadElf(elf)) {
    fprintf(stderr, "pdtrace_replay: %s is not a 32-bit big-endian ELF file with loadable segments\n", elf.c_str());
    return 1;
  }
  for (const auto &item : items) {
    if (!known_item(harness, item.first)) {
      fprintf(stderr, "pdtrace_replay: the decoder has no item \"%s\"; give an item's name as its configuration "
                      "lists it, \" (Core 0)\" left out or not\n", item.first.c_str());
      return 1;
    }
    if (!harness.setItem(item.first, item.second)) {
      fprintf(stderr, "pdtrace_replay: the item \"%s\" cannot take the value \"%s\"\n", item.first.c_str(),
              item.second.c_str());
      return 1;
    }
  }
  harness.configure();
  bool decoded = harness.decodeAll(raw, chunk_words);
  size_t instructions = 0;
  for (const TS_Packet &p : harness.packets) {
    if (p.type == TSP_INSTRUCTION) instructions++;
    if (timed) continue;
    if (p.type == TSP_INSTRUCTION) printf("%s\n", pdtrace_test::instruction_line(p).c_str());
    if (p.type == TSP_DATA && data) printf("D %s\n", pdtrace_test::data_line(p).c_str());
  }
  if (timed) printf("instructions=%zu trace_bytes=%zu seconds=%.6f\n", instructions, raw.size(), harness.decode_seconds);
  if (!decoded) fprintf(stderr, "pdtrace_replay: the stream did not decode: %s\n", harness.error.c_str());
  return decoded ? 0 : 1;
}

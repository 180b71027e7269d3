#include "doubling_table.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <fstream>

#include "doubling_memory.h"

namespace {

// One row: a sequence of pieces repeated inside a frame, one piece as a long
// line before many short ones, or one piece as a long text before many uses
// of it.
enum RowKind { REPEATED, LONG_LINE_FIRST, LONG_TEXT_REUSED };
struct Row {
  size_t frame;
  std::vector<size_t> pieces;
  RowKind kind;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text between the quotes of a dictionary line, escapes decoded.
bool unquote(const std::string &line, std::string *piece) {
  size_t open = line.find('"');
  size_t close = line.rfind('"');
  if (open == std::string::npos || close <= open) return false;
  piece->clear();
  for (size_t i = open + 1; i < close; i++) {
    char c = line[i];
    if (c == '\\' && i + 1 < close) {
      c = line[++i];
      if (c == 'x' && i + 2 < close && hex_value(line[i + 1]) >= 0 && hex_value(line[i + 2]) >= 0) {
        c = (char)(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2]));
        i += 2;
      }
    }
    piece->push_back(c);
  }
  return true;
}

std::string repeated(const std::string &sequence, size_t bytes) {
  std::string text;
  text.reserve(bytes + sequence.size());
  while (text.size() < bytes) text += sequence;
  return text;
}

std::string sequence_of(const std::vector<std::string> &pieces, const Row &row) {
  std::string sequence;
  for (size_t piece : row.pieces) sequence += pieces[piece];
  return sequence;
}

std::string input_of(const DoublingParser &parser, const std::vector<std::string> &pieces, const Row &row,
                     size_t bytes) {
  const DoublingFrame &frame = parser.frames[row.frame];
  std::string body;
  const std::string &piece = pieces[row.pieces[0]];
  if (row.kind == LONG_LINE_FIRST) {
    body = repeated(piece, bytes / 2) + "\n" + repeated(piece + "\n", bytes / 2);
  } else if (row.kind == LONG_TEXT_REUSED) {
    body = repeated(piece, bytes / 2) + repeated(frame.reuse, bytes / 2);
  } else {
    body = repeated(sequence_of(pieces, row), bytes);
  }
  return frame.prefix + body + frame.suffix;
}

// Printable: other bytes as \xNN, the whole cut to a readable length.
std::string row_name(const std::vector<std::string> &pieces, const Row &row) {
  const char *kinds[] = {" ", " long line first ", " long text reused "};
  std::string name = "frame " + std::to_string(row.frame) + kinds[row.kind];
  std::string sequence = sequence_of(pieces, row);
  for (unsigned char c : sequence) {
    char escaped[8];
    snprintf(escaped, sizeof escaped, c >= 0x20 && c < 0x7F && c != '\\' ? "%c" : "\\x%02x", c);
    name += escaped;
    if (name.size() > 80) return name + "...";
  }
  return name;
}

// Whether the sequence of piece indexes is the least of its rotations and
// not a repetition of a shorter one: every other rotation repeats to the
// same text, shifted.
bool first_of_its_rotations(const std::vector<size_t> &sequence) {
  bool all_same = std::all_of(sequence.begin(), sequence.end(), [&](size_t p) { return p == sequence[0]; });
  if (sequence.size() > 1 && all_same) return false;
  std::vector<size_t> rotation = sequence;
  for (size_t i = 1; i < sequence.size(); i++) {
    std::rotate(rotation.begin(), rotation.begin() + 1, rotation.end());
    if (rotation < sequence) return false;
  }
  return true;
}

// Triples are made of the first pieces of a dictionary, which lists the
// structural ones first: all triples of every piece would take hours.
const size_t kTriplePieces = 8;

// Each piece alone and each pair in every frame; each triple of the first
// pieces in the first frame; each piece as a long line before short ones in
// the first frame; each piece as a long text before its uses in every frame
// that has uses.
std::vector<Row> rows_of(const DoublingParser &parser, size_t count) {
  std::vector<Row> rows;
  for (size_t frame = 0; frame < parser.frames.size(); frame++) {
    for (size_t a = 0; a < count; a++) {
      rows.push_back({frame, {a}, REPEATED});
      for (size_t b = 0; b < count; b++)
        if (first_of_its_rotations({a, b})) rows.push_back({frame, {a, b}, REPEATED});
      if (!parser.frames[frame].reuse.empty()) rows.push_back({frame, {a}, LONG_TEXT_REUSED});
    }
  }
  size_t triple_pieces = std::min(count, kTriplePieces);
  for (size_t a = 0; a < count; a++) rows.push_back({0, {a}, LONG_LINE_FIRST});
  for (size_t a = 0; a < triple_pieces; a++)
    for (size_t b = 0; b < triple_pieces; b++)
      for (size_t c = 0; c < triple_pieces; c++)
        if (first_of_its_rotations({a, b, c})) rows.push_back({0, {a, b, c}, REPEATED});
  return rows;
}

double thread_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// Processor time per parse: at least one parse and 2 ms, so that a parse
// that ends at its first bytes is timed over many.
double seconds_per_parse(const DoublingParser &parser, const std::string &input) {
  int runs = 0;
  double start = thread_seconds(), elapsed;
  do {
    parser.parse(input);
    runs++;
    elapsed = thread_seconds() - start;
  } while (elapsed < 0.002);
  return elapsed / runs;
}

// Memory below an eighth of N counts as what any parse holds: the ratio of
// two tiny peaks says nothing about the input.
const long long kMemoryFloor = DOUBLING_N / 8;

struct Ratios {
  double time;
  double memory;
};

// The inputs of n and 2n bytes are timed in turns, each the least of its
// rounds, so that a burst of load elsewhere on the machine falls on both
// alike; the first parse of each counts the memory it holds.
Ratios ratios_of(const DoublingParser &parser, const std::vector<std::string> &pieces, const Row &row, size_t n,
                 int rounds) {
  const std::string small = input_of(parser, pieces, row, n);
  const std::string large = input_of(parser, pieces, row, 2 * n);
  long long peak[2];
  double best[2] = {1e30, 1e30};
  for (int i = 0; i < 2; i++) {
    doubling_memory_start();
    parser.parse(i == 0 ? small : large);
    peak[i] = doubling_memory_stop();
  }
  for (int round = 0; round < rounds; round++)
    for (int i = 0; i < 2; i++) best[i] = std::min(best[i], seconds_per_parse(parser, i == 0 ? small : large));
  return {best[1] / best[0], (double)(peak[1] + kMemoryFloor) / (double)(peak[0] + kMemoryFloor)};
}

void run_table(benchmark::State &state, const DoublingParser &parser) {
  // Large blocks come from the heap and stay there: the page faults of fresh
  // memory are the kernel's cost, and differ between the sizes as the
  // allocator's own thresholds move.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  std::vector<std::string> pieces = doubling_pieces(std::string(QZT_FUZZ_DIR "/") + parser.harness + ".dict");
  if (pieces.empty()) {
    state.SkipWithError("no pieces: the dictionary is missing or empty");
    return;
  }
  std::vector<Row> rows = rows_of(parser, pieces.size());
  Ratios worst = {0, 0};
  std::string worst_time_row, worst_memory_row;
  int above = 0;
  for (auto _ : state) {
    for (const Row &row : rows) {
      Ratios r = ratios_of(parser, pieces, row, DOUBLING_N, 2);
      // A ratio near the bound is measured again, longer, at N, 2N and 4N,
      // and the least counts. A parse that costs the square of its input
      // shows near 4 at every size; a burst of load elsewhere seldom falls
      // on three measurements alike; the processor's second-level cache
      // holds an input of N but not one of 2N; and an input that passes a
      // check on its length at 2N and not at N (a count no greater than the
      // bytes left) costs little at N and its length at 2N, once.
      size_t n = DOUBLING_N;
      for (int attempt = 0; attempt < 3 && (r.time > 2.1 || r.memory > 2.1); attempt++, n *= 2) {
        Ratios again = ratios_of(parser, pieces, row, n, 9);
        r = {std::min(r.time, again.time), std::min(r.memory, again.memory)};
      }
      std::string name = row_name(pieces, row);
      if (r.time > DOUBLING_BOUND || r.memory > DOUBLING_BOUND) {
        above++;
        printf("doubling/%s: %s: time %.2f memory %.2f\n", parser.name, name.c_str(), r.time, r.memory);
      }
      if (r.time > worst.time) worst.time = r.time, worst_time_row = name;
      if (r.memory > worst.memory) worst.memory = r.memory, worst_memory_row = name;
    }
  }
  state.counters["rows"] = (double)rows.size();
  state.counters["time_ratio"] = worst.time;
  state.counters["memory_ratio"] = worst.memory;
  state.counters["above_bound"] = above;
  state.SetLabel("worst time: " + worst_time_row + " | worst memory: " + worst_memory_row);
  printf("doubling/%s: %zu rows, worst time ratio %.2f (%s), worst memory ratio %.2f (%s)\n", parser.name,
         rows.size(), worst.time, worst_time_row.c_str(), worst.memory, worst_memory_row.c_str());
  fflush(stdout);
}

}  // namespace

std::vector<std::string> doubling_pieces(const std::string &dictionary_path) {
  std::vector<std::string> pieces;
  std::ifstream file(dictionary_path);
  std::string line, piece;
  while (std::getline(file, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    if (unquote(line, &piece) && !piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

void register_doubling_parser(const DoublingParser &parser) {
  benchmark::RegisterBenchmark((std::string("doubling/") + parser.name).c_str(),
                               [parser](benchmark::State &state) { run_table(state, parser); })
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
}

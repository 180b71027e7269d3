// The repetition doubling table: for each parser of outside input, inputs
// that repeat every short sequence of its grammar's pieces (each piece and
// each pair inside each of its frames, each triple of its first eight
// pieces), plus one long line before many short ones, and one long text
// before many uses of it, at N and 2N bytes. A row's ratio is the cost of 2N over
// the cost of N, in processor time and in the peak of memory held; a parser
// whose cost grows faster than its input shows a ratio well above 2.
//
// A grammar's pieces are the libFuzzer dictionary of its fuzz harness
// (tests/fuzz/<harness>.dict), so a piece added there gets its rows here and
// its repetitions in the fuzzer alike.
#ifndef DOUBLING_TABLE_H
#define DOUBLING_TABLE_H

#include <string>
#include <vector>

struct DoublingFrame {
  std::string prefix;  // before the repeated body: an opener, a header, a count
  std::string suffix;
  // When set, the frame also has rows of each piece as one long text (half
  // the input) right after the prefix, then this repeated over the other
  // half: a use of what the prefix and the long text make (a macro, say),
  // which each repetition reads again.
  std::string reuse = "";
};

struct DoublingParser {
  const char *name;
  const char *harness;  // whose dictionary holds the pieces
  std::vector<DoublingFrame> frames;
  void (*parse)(const std::string &input);
};

// The pieces of a libFuzzer dictionary file: one quoted text per line,
// optionally named, with \\, \" and \xNN escapes; '#' lines are comments.
std::vector<std::string> doubling_pieces(const std::string &dictionary_path);

// Registers the benchmark "doubling/<name>", which runs every row of the
// parser and reports the worst ratios, and prints every row above the bound.
void register_doubling_parser(const DoublingParser &parser);

// Bytes of the smaller input of each row.
const size_t DOUBLING_N = 512 * 1024;
// A row whose ratio passes this is reported as super-linear.
const double DOUBLING_BOUND = 2.3;

#endif

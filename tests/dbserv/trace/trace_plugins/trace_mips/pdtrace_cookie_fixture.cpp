/*
 * Reads and writes test cases as lines of text, and decodes a case either from its start or from a
 * saved cookie. Both decodes share one preparation and one set of chunk cuts, so a cookie taken at
 * a chunk's end can be resumed at the word where the next chunk starts. The writer and the reader
 * agree on a fixed order of lines and on the number base of each field, so a change to one needs
 * the same change to the other.
 */
#include "pdtrace_cookie_fixture.h"

#include <stdio.h>

#include <fstream>
#include <sstream>

#include "xswitch.h"

namespace pdtrace_test {

namespace {

// The packet-buffer size of a way holds while a decode runs.
class BufferSwitch {
 public:
  // The switch lives outside the harness, so the destructor puts the old value back on early
  // returns too. With bytes 0 the value is left as it stands.
  explicit BufferSwitch(uint32_t bytes) : saved_(xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM]) {
    if (bytes != 0) xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
  }
  ~BufferSwitch() { xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = saved_; }

 private:
  u8 saved_;
};

bool prepare(const FixtureCase &c, DecodeHarness *h, std::string *error) {
  if (!h->setItems(c.items)) {
    *error = "bad items: " + c.items;
    return false;
  }
  // DEBUG_TRACE must be among the items before configure() runs, which is why it is set here and
  // not beside the buffer size below.
  if (c.way.buffer_bytes != 0) h->setItem("DEBUG_TRACE", "On");
  h->configure();
  h->setProgram(c.base, c.program, c.way.opcodes_on_demand);
  if (c.way.buffer_bytes != 0) h->decoder().setOutputBufferSize(c.way.buffer_bytes);
  return true;
}

std::vector<size_t> ends_of(const FixtureCase &c) {
  std::vector<size_t> ends;
  // Cuts are counted in 8-byte words. With chunk_words 5, a trace of 12 words is cut at 5 and 10,
  // and one of 10 words only at 5, since its end is no cut. With chunk_words 0 there are no cuts.
  for (size_t end = c.way.chunk_words; c.way.chunk_words > 0 && end < c.raw.size() / 8; end += c.way.chunk_words)
    ends.push_back(end);
  return ends;
}

std::string hex_of(const std::vector<uint8_t> &bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    // The leading zero matters because read_case takes two digits a byte: 5 must come out as "05".
    // The third char of pair holds the terminating null.
    snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

void write_records(std::ostream &out, const Records &r) {
  for (const std::string &line : r.instructions) out << "I " << line << '\n';
  // The count and the text are paired by index, so data_after must be as long as data.
  for (size_t i = 0; i < r.data.size(); ++i) out << "D " << r.data_after[i] << ' ' << r.data[i] << '\n';
  for (const std::string &line : r.events) out << "E " << line << '\n';
  for (const std::string &line : r.pids) out << "P " << line << '\n';
  for (const std::string &line : r.texts) out << "T " << line << '\n';
  // This line comes last because read_records stops at it; the record lists carry no lengths of
  // their own.
  out << "C " << r.cycles << '\n';
}

// Reads record lines up to and with the "C" line.
bool read_records(std::istream &in, Records *r) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2) return false;
    std::string rest = line.substr(2);
    switch (line[0]) {
      case 'I': r->instructions.push_back(rest); break;
      case 'D': {
        size_t space = rest.find(' ');
        if (space == std::string::npos) return false;
        // Only the first space splits the line, so the data text may hold spaces itself.
        // std::stoul throws on a text that is no number instead of giving false.
        r->data_after.push_back(std::stoul(rest.substr(0, space)));
        r->data.push_back(rest.substr(space + 1));
        break;
      }
      case 'E': r->events.push_back(rest); break;
      case 'P': r->pids.push_back(rest); break;
      case 'T': r->texts.push_back(rest); break;
      case 'C': r->cycles = std::stoull(rest); return true;
      default: return false;
    }
  }
  // The stream ended before a "C" line, so the records are incomplete.
  return false;
}

// The words after a keyword on one line.
std::istringstream words_after(const std::string &line, const std::string &keyword) {
  return std::istringstream(line.substr(keyword.size()));
}

bool read_case(std::istream &in, const std::string &name, FixtureCase *c, std::string *error) {
  c->name = name;
  std::string line, raw;
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test. The comma expression sets the error and returns false.
  if (!std::getline(in, line) || line.rfind("items ", 0) != 0) return *error = name + ": no items", false;
  c->items = line.substr(6);
  // Items span several lines in memory but one in the file, with '|' for each line feed; an item
  // therefore cannot contain a '|' of its own.
  for (char &ch : c->items)
    if (ch == '|') ch = '\n';
  if (!std::getline(in, line) || line.rfind("program ", 0) != 0) return *error = name + ": no program", false;
  std::istringstream program = words_after(line, "program ");
  program >> std::hex >> c->base;
  for (uint32_t opcode; program >> opcode;) c->program.push_back(opcode);
  if (!std::getline(in, line) || line.rfind("raw ", 0) != 0) return *error = name + ": no raw words", false;
  for (size_t at = 4; at + 1 < line.size(); at += 2) c->raw.push_back((uint8_t)std::stoul(line.substr(at, 2), 0, 16));
  if (!std::getline(in, line) || line.rfind("way ", 0) != 0) return *error = name + ": no way", false;
  std::istringstream way = words_after(line, "way ");
  // The digest is the only hexadecimal number on this line, so the base is switched for it and
  // back for the chunk count, as write_fixture does.
  way >> c->way.opcodes_on_demand >> c->way.buffer_bytes >> c->way.chunk_words >> std::hex >> c->cookies_digest >>
      std::dec >> c->chunks;
  // The loop leaves the first line that is no cookie in `line`, and that one has to be "end".
  while (std::getline(in, line) && line.rfind("cookie ", 0) == 0) {
    FixtureCookie cookie;
    std::istringstream at = words_after(line, "cookie ");
    at >> cookie.chunk >> cookie.word;
    if (!std::getline(in, cookie.text) || !read_records(in, &cookie.rest))
      return *error = name + ": a cookie cut short", false;
    c->cookies.push_back(cookie);
  }
  if (line != "end") return *error = name + ": no end", false;
  return true;
}

}  // namespace

bool decode_fixture_trace(const FixtureCase &c, DecodeHarness *h, std::string *error) {
  if (!prepare(c, h, error)) return false;
  // Set before decoding so that h->chunk_ends holds the cookies the callers compare and digest.
  h->keep_chunk_ends = true;
  BufferSwitch buffers(c.way.buffer_bytes);
  if (h->decodeAllCut(c.raw, ends_of(c))) return true;
  *error = h->error;
  return false;
}

bool decode_rest(const FixtureCase &c, const FixtureCookie &cookie, Records *rest, std::string *error) {
  DecodeHarness h;
  if (!prepare(c, &h, error)) return false;
  BufferSwitch buffers(c.way.buffer_bytes);
  h.cookie = cookie.text;
  // The cuts are those of the whole trace, not counted anew from the cookie's word. *rest receives
  // the packets decoded so far even when this fails.
  bool ok = h.decodeAllCut(c.raw, ends_of(c), cookie.word, false);
  *error = ok ? "" : h.error;
  *rest = records_of(h.packets);
  return ok;
}

uint64_t cookies_digest(const std::vector<DecodeHarness::ChunkEnd> &ends) {
  // The line feed after each cookie keeps the borders in the hash: "ab", "c" and "a", "bc" would
  // otherwise give the same digest. The cast to uint8_t stops a negative char from being
  // sign-extended into the upper bits.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const DecodeHarness::ChunkEnd &end : ends)
    for (char ch : end.cookie + "\n") hash = (hash ^ (uint8_t)ch) * 0x100000001b3ull;
  return hash;
}

bool write_fixture(const std::string &path, const std::vector<FixtureCase> &cases) {
  std::ofstream out(path);
  for (const FixtureCase &c : cases) {
    std::string items = c.items;
    for (char &ch : items)
      if (ch == '\n') ch = '|';
    out << "case " << c.name << "\nitems " << items << "\nprogram " << std::hex << c.base;
    for (uint32_t opcode : c.program) out << ' ' << opcode;
    out << std::dec << "\nraw " << hex_of(c.raw) << "\nway " << c.way.opcodes_on_demand << ' ' << c.way.buffer_bytes
        << ' ' << c.way.chunk_words << ' ' << std::hex << c.cookies_digest << std::dec << ' ' << c.chunks << '\n';
    for (const FixtureCookie &cookie : c.cookies) {
      out << "cookie " << cookie.chunk << ' ' << cookie.word << '\n' << cookie.text << '\n';
      write_records(out, cookie.rest);
    }
    out << "end\n";
  }
  return bool(out);
}

bool read_fixture(const std::string &path, std::vector<FixtureCase> *cases, std::string *error) {
  std::ifstream in(path);
  if (!in) return *error = "cannot read " + path, false;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and '#' lines are skipped only between cases; inside a case read_case expects
    // its lines without gaps.
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("case ", 0) != 0) return *error = "not a case: " + line.substr(0, 40), false;
    FixtureCase c;
    if (!read_case(in, line.substr(5), &c, error)) return false;
    cases->push_back(c);
  }
  // A file without cases is an error, so a test looping over the cases cannot pass by doing
  // nothing.
  return !cases->empty() || (*error = "no cases in " + path, false);
}

}  // namespace pdtrace_test

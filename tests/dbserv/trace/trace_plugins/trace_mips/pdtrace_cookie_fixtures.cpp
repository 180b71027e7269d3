// pdtrace_cookie_fixtures FILE: writes the cookie fixture the cookie tests
// read. The file holds what the decoder wrote when it was made; writing it
// again with a changed decoder would hide a change of the cookie, so it is
// made once and kept.
#include <stdio.h>
#include <string.h>

#include <set>

#include "pdtrace_cookie_fixture.h"

namespace {

using namespace pdtrace_test;

// What a cookie holds that a restore must bring back.
std::set<std::string> features_of(const std::string &cookie) {
  std::set<std::string> f;
  if (cookie.find("\"tf_cache_size\" : 0,") == std::string::npos) f.insert("frames");
  if (cookie.find("\"tf_queue_size\" : 0") == std::string::npos) f.insert("raw frames");
  if (cookie.find("\"pending_loads\" : 0,") == std::string::npos) f.insert("pending loads");
  if (cookie.find("unmatched_piece") != std::string::npos) f.insert("held pieces");
  if (cookie.find("resume_queue") != std::string::npos) f.insert("resume");
  if (cookie.find("retry_stage") != std::string::npos) f.insert("retry stage");
  int in_sync = 0;
  for (int tc = 0; tc < 10; ++tc)
    in_sync += cookie.find("\"tc" + std::to_string(tc) + ".is_in_sync\" : true") != std::string::npos;
  if (in_sync == 10) f.insert("every TC");
  return f;
}

RandomTrace trace_where(size_t steps, bool (*wanted)(const RandomTrace &)) {
  for (uint32_t seed = 1;; ++seed) {
    RandomTrace t = random_trace(seed, steps);
    if (wanted(t)) return t;
  }
}

bool has(const RandomTrace &t, const char *item) { return t.items.find(item) != std::string::npos; }

FixtureCase case_of(const std::string &name, const RandomTrace &t, const std::vector<PackedFrame> &frames,
                    const DecodeWay &way) {
  FixtureCase c;
  c.name = name;
  c.items = t.items;
  c.base = RANDOM_PROGRAM_BASE;
  c.program = t.program;
  c.raw = raw_bytes(pack_frames(frames, t.packing));
  c.way = way;
  return c;
}

// Decodes the case, keeps the digest of its cookies and, for each thing a
// cookie can hold, the first cookie that holds it with what follows it.
bool complete(FixtureCase *c) {
  DecodeHarness h;
  std::string error;
  if (!decode_fixture_trace(*c, &h, &error)) {
    fprintf(stderr, "%s: %s\n", c->name.c_str(), error.c_str());
    return false;
  }
  c->cookies_digest = cookies_digest(h.chunk_ends);
  c->chunks = h.chunk_ends.size();
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < h.chunk_ends.size(); ++i) {
    std::set<std::string> f = features_of(h.chunk_ends[i].cookie);
    size_t before = seen.size();
    seen.insert(f.begin(), f.end());
    if (seen.size() == before) continue;
    FixtureCookie cookie;
    cookie.chunk = i;
    cookie.word = h.chunk_ends[i].word;
    cookie.text = h.chunk_ends[i].cookie;
    if (!decode_rest(*c, cookie, &cookie.rest, &error)) {
      fprintf(stderr, "%s, cookie %zu: %s\n", c->name.c_str(), i, error.c_str());
      return false;
    }
    c->cookies.push_back(cookie);
  }
  fprintf(stderr, "%s: %zu chunks, %zu cookies:", c->name.c_str(), c->chunks, c->cookies.size());
  for (const std::string &f : seen) fprintf(stderr, " %s,", f.c_str());
  fprintf(stderr, "\n");
  return true;
}

// Ten copies of a trace, one a TC, interleaved a few frames at a time.
std::vector<PackedFrame> every_tc(const RandomTrace &t) {
  std::vector<PackedFrame> frames;
  const size_t block = 6;
  for (size_t at = 0; at < t.frames.size(); at += block)
    for (uint32_t tc = 0; tc < 10; ++tc)
      for (size_t i = at; i < at + block && i < t.frames.size(); ++i) {
        frames.push_back(t.frames[i]);
        frames.back().tc = tc;
      }
  return frames;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pdtrace_cookie_fixtures FILE\n");
    return 2;
  }
  std::vector<FixtureCase> cases;
  RandomTrace tcs = trace_where(40, [](const RandomTrace &t) { return t.packing.tc_bits == 4; });
  cases.push_back(case_of("every TC", tcs, every_tc(tcs), DecodeWay{"", false, 0, 5, {}}));
  RandomTrace narrow = trace_where(120, [](const RandomTrace &t) {
    return has(t, "Has 32 bit AD bus=Off") && has(t, "Data Value Capture=Loads") && t.packing.tc_bits > 0;
  });
  cases.push_back(case_of("pending loads on the 16-bit bus", narrow, narrow.frames, DecodeWay{"", false, 0, 2, {}}));
  RandomTrace held = trace_where(120, [](const RandomTrace &t) {
    return has(t, "Has 32 bit AD bus=Off") && has(t, "Data Address Capture=Loads and Stores") &&
           has(t, "Data Value Capture=Loads and Stores");
  });
  FixtureCase pieces = case_of("held pieces", held, held.frames, DecodeWay{"", false, 0, 3, {}});
  for (size_t at; (at = pieces.items.find("Capture=Loads and Stores")) != std::string::npos;)
    pieces.items.replace(at, strlen("Capture=Loads and Stores"), "Capture=Off");
  cases.push_back(pieces);
  RandomTrace stops = trace_where(600, [](const RandomTrace &t) { return has(t, "Data Value Capture=Loads"); });
  cases.push_back(case_of("stops for opcodes and room", stops, stops.frames, DecodeWay{"", true, 64 * 1024, 40, {}}));
  for (FixtureCase &c : cases)
    if (!complete(&c)) return 1;
  return write_fixture(argv[1], cases) ? 0 : 1;
}

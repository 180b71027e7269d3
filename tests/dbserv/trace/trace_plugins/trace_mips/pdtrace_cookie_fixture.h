// Cookies a decoder wrote in the middle of a trace, kept in a file with the
// trace that made them: a decoder must write the same cookie texts for the
// same trace, and a cookie from the file must restore into the packets that
// the rest of the trace gave after it.
#ifndef PDTRACE_COOKIE_FIXTURE_H
#define PDTRACE_COOKIE_FIXTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"

namespace pdtrace_test {

// One cookie of a decode, the word the next chunk starts at and what the
// decode gives from there on.
struct FixtureCookie {
  size_t chunk = 0;
  size_t word = 0;
  std::string text;
  Records rest;
};

// One trace, how it is decoded (chunks ending every chunk_words, opcodes on
// demand or not, packet buffers of buffer_bytes; 0 the default), a digest of
// every end cookie of the decode in order, and some of those cookies whole.
struct FixtureCase {
  std::string name;
  std::string items;  // "NAME=VALUE" lines
  uint32_t base = 0;
  std::vector<uint32_t> program;
  std::vector<uint8_t> raw;
  DecodeWay way;
  uint64_t cookies_digest = 0;
  size_t chunks = 0;
  std::vector<FixtureCookie> cookies;
};

// Decodes the case's trace from its start the case's way; false with the
// reason in *error when it gives up.
bool decode_fixture_trace(const FixtureCase &c, DecodeHarness *h, std::string *error);
// A new decoder given the cookie decodes the rest of the trace from its word
// in the case's chunks.
bool decode_rest(const FixtureCase &c, const FixtureCookie &cookie, Records *rest, std::string *error);
// FNV-1a of the end cookies of every chunk, each followed by a line feed.
uint64_t cookies_digest(const std::vector<DecodeHarness::ChunkEnd> &ends);

bool write_fixture(const std::string &path, const std::vector<FixtureCase> &cases);
bool read_fixture(const std::string &path, std::vector<FixtureCase> *cases, std::string *error);

}  // namespace pdtrace_test

#endif

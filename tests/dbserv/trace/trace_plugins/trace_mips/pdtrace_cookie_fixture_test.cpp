// Cookies kept from an earlier decoder: the same trace decoded the same way
// writes the same cookie texts, and each kept cookie, given to a new
// decoder, gives the packets that followed it then.
#include <gtest/gtest.h>

#include "pdtrace_cookie_fixture.h"

namespace {

using namespace pdtrace_test;

std::vector<FixtureCase> fixture_cases() {
  std::vector<FixtureCase> cases;
  std::string error;
  EXPECT_TRUE(read_fixture(PDTRACE_COOKIE_FIXTURE, &cases, &error)) << error;
  return cases;
}

TEST(PDtraceCookieFixture, TheSameTraceWritesTheSameCookieTexts) {
  for (const FixtureCase &c : fixture_cases()) {
    DecodeHarness h;
    std::string error;
    ASSERT_TRUE(decode_fixture_trace(c, &h, &error)) << c.name << ": " << error;
    ASSERT_EQ(h.chunk_ends.size(), c.chunks) << c.name;
    for (const FixtureCookie &cookie : c.cookies) {
      EXPECT_EQ(h.chunk_ends[cookie.chunk].word, cookie.word) << c.name << ", chunk " << cookie.chunk;
      EXPECT_EQ(h.chunk_ends[cookie.chunk].cookie, cookie.text) << c.name << ", chunk " << cookie.chunk;
    }
    EXPECT_EQ(cookies_digest(h.chunk_ends), c.cookies_digest) << c.name << ": the cookie of some other chunk differs";
  }
}

TEST(PDtraceCookieFixture, AKeptCookieRestoresIntoThePacketsThatFollowedIt) {
  for (const FixtureCase &c : fixture_cases()) {
    for (const FixtureCookie &cookie : c.cookies) {
      Records rest;
      std::string error;
      EXPECT_TRUE(decode_rest(c, cookie, &rest, &error)) << c.name << ", chunk " << cookie.chunk << ": " << error;
      EXPECT_TRUE(rest == cookie.rest) << c.name << ", chunk " << cookie.chunk << ": "
                                       << first_difference(rest, cookie.rest);
    }
  }
}

}  // namespace

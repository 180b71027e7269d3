#include "gen_url.h"

#include <gtest/gtest.h>

#include <string>

#include "taken_text.h"

namespace {

TEST(UrlTest, SplitsSchemeHostAndPath) {
  struct Case {
    const char *text;
    bool is_url;
    const char *host;  // "(NULL)" without "://"
    long path;         // offset into the text, -1 for NULL
    const char *scheme;
  } cases[] = {
      {"x://h/p", true, "h", 5, "x"},
      {"c:/x://y", false, "y", 8, "c:/x"},
      {"a/b://c", false, "c", 7, "a/b"},
      {"http://host:80", true, "host:80", 14, "http"},
      {"file:///tmp/a", true, "", 7, "file"},
      {"://", true, "", 3, ""},
      {"s://h/a://b", true, "h", 5, "s"},
      {"no scheme", false, "(NULL)", -1, "(NULL)"},
      {"c:\\x", false, "(NULL)", -1, "(NULL)"},
      {nullptr, false, "(NULL)", -1, "(NULL)"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.text ? t.text : "NULL");
    EXPECT_EQ(gen_is_url(t.text), t.is_url);
    int length = -1;
    const char *host = gen_url_host(t.text, &length);
    // The host points to a run of bytes that goes on into the path, so the length has to bound it.
    EXPECT_EQ(host != nullptr ? std::string(host, (size_t)length) : "(NULL)", t.host);
    if (host == nullptr) {
      EXPECT_EQ(length, 0);
    }
    EXPECT_EQ(take_text(gen_url_hostdup(t.text)).value_or("(NULL)"), t.host);
    const char *path = gen_url_path(t.text);
    EXPECT_EQ(path != nullptr ? path - t.text : -1, t.path);
    EXPECT_EQ(take_text(gen_url_scheme(t.text)).value_or("(NULL)"), t.scheme);
  }
}

}  // namespace

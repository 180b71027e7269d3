#include "gen_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gen_alloc.h"

namespace {

using Text = std::optional<std::string>;

Text text_or_null(const char *s) { return s != nullptr ? Text(s) : std::nullopt; }

// The text of a new string, which is then freed through the hook.
Text take(char *s) {
  Text text = text_or_null(s);
  gen_free_hook(s);
  return text;
}

// Offset of a result pointer into its text, -1 for NULL.
long offset_in(const char *text, const char *result) { return result != nullptr ? result - text : -1; }

TEST(UrlTest, SplitsSchemeHostAndPath) {
  struct Case {
    const char *text;
    bool is_url;
    const char *host;  // NULL without "://"
    long path;
    const char *scheme;
  } cases[] = {
      {"x://h/p", true, "h", 5, "x"},
      {"c:/x://y", false, "y", 8, "c:/x"},
      {"a/b://c", false, "c", 7, "a/b"},
      {"http://host:80", true, "host:80", 14, "http"},
      {"file:///tmp/a", true, "", 7, "file"},
      {"://", true, "", 3, ""},
      {"s://h/a://b", true, "h", 5, "s"},
      {"no scheme", false, nullptr, -1, nullptr},
      {"c:\\x", false, nullptr, -1, nullptr},
      {nullptr, false, nullptr, -1, nullptr},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.text ? t.text : "NULL");
    EXPECT_EQ(gen_is_url(t.text), t.is_url);
    int length = -1;
    const char *host = gen_url_host(t.text, &length);
    EXPECT_EQ(host != nullptr ? Text(std::string(host, length)) : std::nullopt,
              text_or_null(t.host));
    EXPECT_EQ(take(gen_url_hostdup(t.text)), text_or_null(t.host));
    EXPECT_EQ(offset_in(t.text, gen_url_path(t.text)), t.path);
    EXPECT_EQ(take(gen_url_scheme(t.text)), text_or_null(t.scheme));
  }
}

}  // namespace

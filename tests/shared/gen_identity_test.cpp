#include "gen_identity.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "gen_alloc.h"

namespace {

// The user name is looked up once per process, so each case asks in a child
// of its own.
TEST(UserNameTest, IsANewCopyOfTheLoginName) {
  struct passwd *entry = getpwuid(geteuid());
  ChildResult child = run_in_child([] {
    char *first = gen_getusername();
    char *second = gen_getusername();
    if (first == nullptr || second == nullptr) {
      printf("NULL");
    } else {
      printf("%s|%s|%s", first, second, first != second ? "copies" : "same");
    }
    gen_free_hook(first);
    gen_free_hook(second);
  });
  if (entry == nullptr) {
    EXPECT_EQ(child.out, "NULL");
  } else {
    std::string name = entry->pw_name;
    EXPECT_EQ(child.out, name + "|" + name + "|copies");
  }
}

TEST(UserNameTest, IsNullForAUserWithoutAnEntry) {
  const uid_t stranger = 54321;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the user";
  if (getpwuid(stranger) != nullptr) GTEST_SKIP() << "the user database knows uid 54321";
  ChildResult child = run_in_child([stranger] {
    if (seteuid(stranger) != 0) return;
    char *name = gen_getusername();
    printf("%s", name != nullptr ? name : "NULL");
  });
  EXPECT_EQ(child.out, "NULL");
}

TEST(HostNameTest, IsTheSystemsHostNameLookedUpOnce) {
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  const char *name = gen_gethostname();
  EXPECT_STREQ(name, expected);
  EXPECT_EQ(gen_gethostname(), name);
}

// What the fully qualified name must be, asking the resolver directly.
std::string expected_fqdn(const std::string &host) {
  if (host.find('.') != std::string::npos) return host;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo *found = nullptr;
  std::string result = host;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    if (found->ai_canonname != nullptr) result = found->ai_canonname;
    freeaddrinfo(found);
  }
  return result;
}

TEST(HostNameTest, FullyQualifiedNameCompletesTheHostName) {
  const char *name = gen_getfqdn(false);
  EXPECT_EQ(std::string(name), expected_fqdn(gen_gethostname()));
  EXPECT_EQ(gen_getfqdn(true), name);
  EXPECT_STREQ(gen_getfqdn(false), name);
}

}  // namespace

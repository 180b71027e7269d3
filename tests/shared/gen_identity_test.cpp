#include "gen_identity.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <pwd.h>
#include <sched.h>
#include <stdio.h>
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
  ChildResult child = run_in_child([] {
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

// The canonical name the resolver gives for host, or host when it has none.
std::string canonical_name(const std::string &host) {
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

// A UTS namespace of its own lets a process set its host name and leaves the
// machine's as it is.
bool enter_own_uts_namespace() { return unshare(CLONE_NEWUTS) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWUTS) == 0; }

[[noreturn]] void print_fqdn_as(const std::string &host) {
  if (enter_own_uts_namespace() && sethostname(host.data(), host.size()) == 0)
    fprintf(stderr, "fqdn <%s>\n", gen_getfqdn(false));
  fflush(stderr);
  _exit(0);
}

// Host names of the test's choosing, so that nothing depends on how the
// machine's own name resolves: a name with a dot is taken as it is, one
// without is completed by the resolver; "localhost" resolves from the hosts
// file, the same way every time.
TEST(HostNameTest, FullyQualifiedNameCompletesAHostNameWithoutDomain) {
  ChildResult probe = run_in_child([] { printf("%s", enter_own_uts_namespace() ? "yes" : "no"); });
  if (probe.out != "yes") GTEST_SKIP() << "no UTS namespace of its own for the test to set a host name in";
  // A new process per case: the host name is looked up once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::string host;
    std::string fqdn;
  } cases[] = {
      {"qzt-build.example.org", "qzt-build.example.org"},
      {"localhost", canonical_name("localhost")},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(print_fqdn_as(c.host), ::testing::ExitedWithCode(0), "fqdn <" + c.fqdn + ">") << c.host;
  }
}

TEST(HostNameTest, ReuseAnswersTheNameFoundBefore) {
  const char *name = gen_getfqdn(false);
  ASSERT_NE(name, nullptr);
  const std::string found = name;
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(gen_getfqdn(true), name);
  EXPECT_EQ(found, name);
}

}  // namespace

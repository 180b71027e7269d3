#include "gen_dynlib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "genout.h"

namespace {

typedef int (*TwiceFn)(int);
typedef void (*WatchFn)(int *);

const std::string fixture_path = DYNLIB_FIXTURE;
const char *const unknown_none = "Unknown dynamic library error: 0";

std::string without_so_suffix(const std::string &path) { return path.substr(0, path.size() - 3); }

// The loader's own text for a symbol the fixture lacks. It starts with the
// fixture's path, so the part that survives the cut at 99 characters depends
// on where the build lies.
std::string loader_text_for_missing_symbol(const char *symbol) {
  void *module = dlopen(fixture_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return "";
  dlerror();
  dlsym(module, symbol);
  const char *text = dlerror();
  std::string copy = text != nullptr ? text : "";
  dlclose(module);
  return copy;
}

TEST(DynLib, LoadsALibraryAndCallsItsFunction) {
  ASSERT_EQ(fixture_path.substr(fixture_path.size() - 3), ".so");
  for (const std::string &name : {fixture_path, without_so_suffix(fixture_path)}) {
    SCOPED_TRACE(name);
    void *module = gen_dlopen(name.c_str(), 0);
    ASSERT_NE(module, nullptr) << gen_dlerror();
    TwiceFn twice = (TwiceFn)gen_dlsym(module, "fixture_twice");
    ASSERT_NE(twice, nullptr) << gen_dlerror();
    EXPECT_EQ(twice(21), 42);
    EXPECT_STREQ(gen_dlerror(), unknown_none);
    EXPECT_TRUE(gen_dlclose(module));
  }
}

TEST(DynLib, CloseUnloadsTheLibrary) {
  void *module = gen_dlopen(fixture_path.c_str(), 0);
  ASSERT_NE(module, nullptr);
  WatchFn watch = (WatchFn)gen_dlsym(module, "fixture_watch_unload");
  ASSERT_NE(watch, nullptr);
  int unloaded = 0;
  watch(&unloaded);
  EXPECT_TRUE(gen_dlclose(module));
  EXPECT_EQ(unloaded, 1);
}

// Each failure leaves its text for one gen_dlerror; the next one describes
// no error at all.
TEST(DynLib, FailuresLeaveTheirTextForOneDlerror) {
  void *module = gen_dlopen(fixture_path.c_str(), 0);
  ASSERT_NE(module, nullptr);

  const std::string loader_text = loader_text_for_missing_symbol("no_such_symbol");
  ASSERT_NE(loader_text.find("no_such_symbol"), std::string::npos) << loader_text;
  EXPECT_EQ(gen_dlsym(module, "no_such_symbol"), nullptr);
  std::string text = gen_dlerror();
  EXPECT_EQ(text, loader_text.substr(0, 99));
  EXPECT_STREQ(gen_dlerror(), unknown_none);

  // The text is that of the name as given, not of the ".so" retry.
  const std::string missing = "/nonexistent/qzt_missing_library";
  EXPECT_EQ(gen_dlopen(missing.c_str(), 0), nullptr);
  text = gen_dlerror();
  EXPECT_EQ(text.substr(0, missing.size() + 2), missing + ": ") << text;
  EXPECT_STREQ(gen_dlerror(), unknown_none);

  // A later success replaces a failure nobody read.
  EXPECT_EQ(gen_dlsym(module, "no_such_symbol"), nullptr);
  EXPECT_NE(gen_dlsym(module, "fixture_twice"), nullptr);
  EXPECT_STREQ(gen_dlerror(), unknown_none);

  EXPECT_TRUE(gen_dlclose(module));
}

TEST(DynLib, LongErrorTextIsCutToTheBuffer) {
  const std::string missing = "/nonexistent/" + std::string(150, 'x');
  EXPECT_EQ(gen_dlopen(missing.c_str(), 0), nullptr);
  std::string text = gen_dlerror();
  EXPECT_EQ(text, missing.substr(0, 99));
}

// NULL and empty names never mean the running program or the whole process,
// and a NULL module is refused rather than crashing the loader.
TEST(DynLib, MissingHandlesAndNamesFailCleanly) {
  void *module = gen_dlopen(fixture_path.c_str(), 0);
  ASSERT_NE(module, nullptr);
  const struct {
    const char *what;
    bool (*call)(void *module);
  } cases[] = {
      {"open NULL", [](void *) { return gen_dlopen(NULL, 0) == NULL; }},
      {"open empty", [](void *) { return gen_dlopen("", 0) == NULL; }},
      {"symbol in NULL module", [](void *) { return gen_dlsym(NULL, "malloc") == NULL; }},
      {"NULL symbol", [](void *m) { return gen_dlsym(m, NULL) == NULL; }},
      {"close NULL", [](void *) { return !gen_dlclose(NULL); }},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(c.call(module)) << c.what;
    EXPECT_STREQ(gen_dlerror(), "Unknown dynamic library error: 22") << c.what;
  }
  EXPECT_TRUE(gen_dlclose(module));
}

TEST(DynLib, DlsymReportPrintsAnErrorOnlyForAMissingSymbol) {
  ChildResult child = run_in_child([] {
    gen_setprogname("prog");
    void *module = gen_dlopen(fixture_path.c_str(), 0);
    TwiceFn twice = (TwiceFn)gen_dlsym_report(module, "fixture_twice");
    printf("%d ", twice != NULL ? twice(2) : -1);
    printf("%s", gen_dlsym_report(module, "no_such_symbol") == NULL ? "null" : "found");
  });
  EXPECT_EQ(child.out, "4 null");
  EXPECT_EQ(child.err, "prog: error: Could not resolve \"no_such_symbol\"\n");
}

}  // namespace

/*
 * Checks the client through which the attribute reader asks its host about macros and files, the
 * macro table, and the hooks for install directories. The static AttrClient functions take the
 * client as an argument and fall back to a default where it has no callback. With callbacks set,
 * the context given to setCallbacks comes back as their first argument, and the release callback
 * runs when the client is deleted. The install hooks are one global structure, so the test that
 * changes them has to put the old values back.
 */
#include "ut_attrclient.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "attr_memfiles.h"
#include "gen_installdirs.h"
#include "ut_attrreader.h"

namespace {

TEST(AttrClientTest, WithoutCallbacksTheDefaultsAnswer) {
  AttrClient client;
  EXPECT_FALSE(AttrClient::isDefined(&client, "X"));
  EXPECT_EQ(nullptr, AttrClient::valueOf(nullptr, "X"));
  EXPECT_EQ(nullptr, AttrClient::runCommand(&client, "ls"));
  EXPECT_TRUE(AttrClient::acceptFile(nullptr, nullptr, "p", 0));
  EXPECT_TRUE(AttrClient::acceptFile(&client, "a", "p", 3));
  // The file is created first so that the default opener, which goes to the real file system, has
  // something to open.
  char path[] = "/tmp/attrclientXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = AttrClient::openFile(&client, path, "rt");
  EXPECT_NE(nullptr, f);
  if (f) fclose(f);
  close(fd);
  unlink(path);
  AttrClient::nodeWritten(&client);
}

// Collects one entry per callback, so that a single comparison shows both which ran and in what
// order. It has to outlive the client, whose release callback still writes to it.
struct Calls {
  std::string log;
};

TEST(AttrClientTest, CallbacksGetTheContext) {
  Calls calls;
  {
    AttrClient *client = new AttrClient;
    // The arguments are the context, then the callbacks for release, is defined, value, command,
    // accept file, open file and node written. Opening is left null here.
    client->setCallbacks(
        &calls, [](void *c) { ((Calls *)c)->log += "release;"; },
        [](void *, const char *name) { return name[0] == 'D'; }, [](void *, const char *) { return "v"; },
        [](void *, const char *) { return (char *)nullptr; },
        [](void *c, const char *from, const char *, i32 depth) {
          ((Calls *)c)->log += std::string(from ? from : "-") + std::to_string(depth) + ";";
          return depth < 2;
        },
        nullptr, [](void *c) { ((Calls *)c)->log += "node;"; });
    EXPECT_TRUE(AttrClient::isDefined(client, "Dx"));
    EXPECT_FALSE(AttrClient::isDefined(client, "x"));
    EXPECT_STREQ("v", AttrClient::valueOf(client, "x"));
    // Depth 2 fails the test "depth < 2", so the refusal comes from the callback and not from the
    // default, which accepts.
    EXPECT_FALSE(AttrClient::acceptFile(client, "a.udb", "b.udb", 2));
    AttrClient::nodeWritten(client);
    delete client;
  }
  EXPECT_EQ("a.udb2;node;release;", calls.log);
}

TEST(AttrClientTest, FirstSyntaxOverrideOfAnIndexWins) {
  AttrClient *client = new AttrClient;
  // Index 0 is the comment character and index 2 the one that starts a directive, as the tokens
  // below show. A second override of the same index returns false and changes nothing.
  EXPECT_TRUE(client->setSyntaxChar(0, ';'));
  EXPECT_FALSE(client->setSyntaxChar(0, '!'));
  EXPECT_TRUE(client->setSyntaxChar(2, '@'));
  MemFiles files;
  files.add("t", "x ; comment\n@define N 3\n% not a directive\n");
  AttrClient *memClient = files.client();
  memClient->setSyntaxChar(0, ';');
  memClient->setSyntaxChar(2, '@');
  AttrReader reader(0, 1, nullptr, memClient);
  ASSERT_TRUE(reader.open("t"));
  std::string tokens;
  while (char *t = reader.nextToken()) tokens += std::string(t) + "|";
  // The comment is gone, "@define" was carried out without giving a token, and '%' has become an
  // ordinary character.
  EXPECT_EQ("x|%|not|a|directive|", tokens);
  EXPECT_STREQ("3", reader.macros()->lookup("N"));
  // The reader only borrows the client, so it is deleted here.
  delete memClient;
  delete client;
}

TEST(AttrClientTest, MacroTable) {
  MacroTable table;
  table.define("A", "1");
  table.define("E", nullptr);
  // The N forms use just the given number of characters: "Bxx" with 1 is B, and "2yy" with 1 is 2.
  table.defineN("Bxx", 1, "2yy", 1);
  table.defineUT(UTString("C"), UTString("3"));
  table.define("A", "one");
  EXPECT_STREQ("one", table.lookup("A"));
  EXPECT_STREQ("", table.lookup("E"));
  EXPECT_STREQ("2", table.lookupN("Bzz", 1));
  EXPECT_STREQ("3", table.lookupUT(UTString("C")));
  EXPECT_EQ(nullptr, table.lookup("D"));
  MacroTable other;
  other.define("A", "other");
  other.define("D", "4");
  // Importing adds what is missing but never replaces: A keeps "one" while D is new. A null table
  // is ignored.
  table.importAll(&other);
  table.importAll(nullptr);
  EXPECT_STREQ("one", table.lookup("A"));
  EXPECT_STREQ("4", table.lookup("D"));
  table.undefine("A");
  table.undefineN("Dq", 1);
  table.undefineUT(UTString("nope"));
  EXPECT_EQ(nullptr, table.lookup("A"));
  EXPECT_EQ(nullptr, table.lookup("D"));
  // Of A, B, C, D and E, the removal of A and D leaves three; removing an unknown name has no
  // effect.
  EXPECT_EQ(3u, table.entries().count());
}

TEST(AttrClientTest, InstallDirectoriesThroughTheHook) {
  // The structure is shared by the whole process. It is copied here and restored at the end, so
  // that later tests find the normal answers.
  AttrInstallDirs saved = attr_install_dirs;
  // By default the support library answers.
  EXPECT_EQ(gen_getinstalldir(4), attr_install_dir(4));
  EXPECT_EQ(gen_is_ide_install(), attr_is_ide_install());
  attr_install_dirs = {nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(nullptr, attr_install_dir(2));
  EXPECT_FALSE(attr_is_ide_install());
  attr_install_dirs.installDir = [](int kind) { return kind == 2 ? "/opt/tools" : (const char *)nullptr; };
  attr_install_dirs.isIdeInstall = [] { return true; };
  EXPECT_STREQ("/opt/tools", attr_install_dir(2));
  // Each hook stands alone: setting installDir does not supply an answer for the defaults
  // directory.
  EXPECT_EQ(nullptr, attr_defaults_dir(2));
  EXPECT_TRUE(attr_is_ide_install());
  attr_install_dirs = saved;
}

}  // namespace

/*
 * Makes a directory with mkdtemp and deletes its tree with nftw.
 */
#include "temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

std::string temp_base() {
  const char *base = getenv("TMPDIR");
  return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

TempDir::TempDir() {
  std::string pattern = temp_base() + "/qzt_test_XXXXXX";
  // mkdtemp rewrites the X's in place.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

TempDir::~TempDir() {
  // Children come before their directory, as remove needs it empty; links are not followed.
  if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

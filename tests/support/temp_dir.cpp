#include "temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

TempDir::TempDir(const std::string &prefix) {
  std::string pattern = "/tmp/" + prefix + "_XXXXXX";
  if (mkdtemp(&pattern[0]) == NULL) throw std::runtime_error("cannot make a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A directory that cannot be removed only stays behind.
  if (system(("rm -rf '" + path_ + "'").c_str()) != 0) return;
}

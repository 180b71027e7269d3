// Runs a harness over every file of the given corpus directories, without
// libFuzzer: the corpus, with every input that once failed, is replayed by
// the ordinary test build.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

std::vector<std::string> files_of(const std::string &directory) {
  std::vector<std::string> files;
  DIR *dir = opendir(directory.c_str());
  if (dir == NULL) return files;
  for (dirent *entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
    std::string path = directory + "/" + entry->d_name;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(path);
  }
  closedir(dir);
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  size_t replayed = 0;
  for (int i = 1; i < argc; i++) {
    for (const std::string &path : files_of(argv[i])) {
      std::ifstream file(path, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      fprintf(stderr, "%s\n", path.c_str());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      replayed++;
    }
  }
  printf("replayed %zu inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}

// Runs a fuzz target over every file of the directories given, so that its
// corpus is an ordinary test in builds without libFuzzer.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  // Read first: the target may change the working directory.
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; i++) {
    DIR *dir = opendir(argv[i]);
    if (dir == nullptr) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::vector<std::string> paths;
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') paths.push_back(std::string(argv[i]) + "/" + entry->d_name);
    closedir(dir);
    for (const std::string &path : paths) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      inputs.push_back(bytes);
    }
  }
  LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string &bytes : inputs) LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size());
  printf("%d inputs replayed\n", (int)inputs.size());
  return inputs.empty() ? 1 : 0;
}

// Replays a fuzzing corpus without the fuzzing engine, so that the corpus
// runs as an ordinary test in every build: each argument is a file or a
// directory of files, fed to the harness in name order.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == NULL) {
    fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  std::string bytes;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, got);
  fclose(f);
  LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int replayed = 0;
  for (int i = 1; i < argc; i++) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "missing %s\n", argv[i]);
      return 1;
    }
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
      DIR *dir = opendir(argv[i]);
      while (struct dirent *entry = dir != NULL ? readdir(dir) : NULL)
        if (entry->d_name[0] != '.') files.push_back(std::string(argv[i]) + "/" + entry->d_name);
      if (dir != NULL) closedir(dir);
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(argv[i]);
    }
    for (const std::string &file : files) {
      if (!replay_file(file)) return 1;
      replayed++;
    }
  }
  printf("replayed %d inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}

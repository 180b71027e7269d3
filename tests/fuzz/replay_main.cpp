// Replays a fuzzing corpus without the fuzzing engine, so that the corpus
// runs as an ordinary test in every build: each argument is a file or a
// directory of files, fed to the harness in name order. With a first
// argument "--share K/N" (1 <= K <= N) only every Nth input from the Kth
// is fed, so that N runs share a corpus that takes long.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Harnesses that prepare themselves once define it, as libFuzzer expects.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

struct Share {
  unsigned k = 1, n = 1;
};

// "--share K/N" at argv[*first]: taken, and *first moved past it; false
// when it is malformed.
bool take_share(int argc, char **argv, int *first, Share *share) {
  if (*first >= argc || std::string(argv[*first]) != "--share") return true;
  char end = 0;
  if (*first + 1 >= argc || sscanf(argv[*first + 1], "%u/%u%c", &share->k, &share->n, &end) != 2 || share->k < 1 ||
      share->k > share->n)
    return false;
  *first += 2;
  return true;
}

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
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  int first = 1;
  Share share;
  if (!take_share(argc, argv, &first, &share)) {
    fprintf(stderr, "usage: %s [--share K/N] file-or-directory...\n", argv[0]);
    return 1;
  }
  int replayed = 0, seen = 0;
  for (int i = first; i < argc; i++) {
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
      if (seen++ % share.n != share.k - 1) continue;
      if (!replay_file(file)) return 1;
      replayed++;
    }
  }
  printf("replayed %d inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}

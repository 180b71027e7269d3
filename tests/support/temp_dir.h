// A fresh directory under $TMPDIR (else /tmp), removed with everything in it
// when the object ends.
#ifndef TEMP_DIR_H
#define TEMP_DIR_H

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // Empty when the directory could not be made.
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

#endif

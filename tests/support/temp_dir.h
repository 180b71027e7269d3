// A fresh directory under /tmp for one test, removed with everything in it
// when the object goes.
#ifndef TEMP_DIR_H
#define TEMP_DIR_H

#include <string>

class TempDir {
 public:
  // prefix names the test in the directory's name.
  explicit TempDir(const std::string &prefix);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path()/relative.
  std::string at(const std::string &relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

#endif

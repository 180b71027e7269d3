// Another local user racing a process for a new file's name, made exact: a
// body runs in a process that the caller traces, and each time that process
// is about to create a file exclusively (O_CREAT with O_EXCL) in a given
// directory, the caller creates a file of that name first, in the window
// between whatever checks the body made and its exclusive open.
#ifndef NAME_RACE_H
#define NAME_RACE_H

#include <functional>
#include <string>
#include <vector>

struct NameRace {
  bool traced = false;  // false: this system lets no process trace another
  int status = 0;       // the body's process's wait status
  std::vector<std::string> taken;  // the names created first, in order
};

// Runs body (which ends its process with _exit(0) when it returns) and takes
// the names of its first `times` exclusive creations in dir.
NameRace run_with_names_taken(const std::function<void()> &body, const std::string &dir, int times);

#endif

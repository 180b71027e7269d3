// The trace server's side of the decoder's lookups, scripted by a test: it
// answers the symbols a decoder listed (SymbolLookupResult) and sends the
// application info with the answers to its OSA commands (AppInfoUpdated),
// through the same decoder calls the service handlers make.
#ifndef FAKE_TRACE_SERVER_H
#define FAKE_TRACE_SERVER_H

#include <map>
#include <string>
#include <vector>

#include "gen_types.h"
#include "trace_plugin.h"

class FakeTraceServer {
 public:
  // Symbols not given are answered with start and end 0, as unresolved.
  void setSymbol(const std::string &name, u64 start, u64 end = 0);
  // An empty response stands for a command the server ran without answer.
  void setOsaAnswer(const std::string &command, const std::string &response);
  // A task of the kernel address space (id 0).
  void addTask(u64 tid);

  // Answers every name the decoder listed, in the order it listed them.
  void answerSymbols(TracePlugin *plugin) const;
  // Sends one address space (the kernel's), the tasks and the OSA answers.
  void sendAppInfo(TracePlugin *plugin) const;

 private:
  struct Range {
    u64 start, end;
  };
  std::map<std::string, Range> symbols_;
  std::map<std::string, std::string> answers_;
  std::vector<u64> tasks_;
};

#endif

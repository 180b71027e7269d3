/*
 * Keeps scripted symbols, OSA answers and tasks, and plays them into a decoder on request. Setting
 * a symbol or command again replaces its earlier answer, while tasks stay in the order added,
 * repeats included. Both sending methods are const, so one script can serve several decoders.
 */
#include "fake_trace_server.h"

#include "gen_alloc.h"
#include "gen_string.h"

void FakeTraceServer::setSymbol(const std::string &name, u64 start, u64 end) { symbols_[name] = {start, end}; }

void FakeTraceServer::setOsaAnswer(const std::string &command, const std::string &response) {
  answers_[command] = response;
}

void FakeTraceServer::addTask(u64 tid) { tasks_.push_back(tid); }

void FakeTraceServer::answerSymbols(TracePlugin *plugin) const {
  u32 count = 0;
  char **names = plugin->getSymbolsToLookup(&count);
  std::vector<u64> starts(count), ends(count);
  for (u32 i = 0; i < count; i++) {
    auto found = symbols_.find(names[i]);
    if (found != symbols_.end()) {
      starts[i] = found->second.start;
      ends[i] = found->second.end;
    }
    // The list and its strings are the caller's to free, through the allocation hook.
    gen_free_hook(names[i]);
  }
  gen_free_hook(names);
  plugin->putSymbolAddresses(count, starts.data(), ends.data());
}

void FakeTraceServer::sendAppInfo(TracePlugin *plugin) const {
  TraceAppInfo info;
  info.num_address_spaces = 1;
  info.as_info = new AddressSpace[1];
  info.as_info[0]._aid_tcs_id = TCS_ID::fromId64(0, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
  info.num_tasks = (i32)tasks_.size();
  info.task_info = tasks_.empty() ? NULL : new Task[tasks_.size()];
  for (size_t i = 0; i < tasks_.size(); i++) info.task_info[i].setRaw(0, tasks_[i], 0, NULL, 0);
  info.num_osa_commands = (i32)answers_.size();
  info.osa_commands = answers_.empty() ? NULL : new OsaCommand[answers_.size()];
  i32 i = 0;
  // The map hands the commands out in sorted order, not in the order they were set.
  for (const auto &answer : answers_) {
    info.osa_commands[i].command = gen_strdup(answer.first.c_str());
    info.osa_commands[i].response = gen_strdup(answer.second.c_str());
    i++;
  }
  plugin->app_info = info;
  plugin->appInfoUpdated();
}

// The plugin program as the suite runs it, under the stand-in router of the
// test tree:
// - start-up to ready (launched until its service is registered) and
//   shutdown, against a trivial program that connects to the same router,
//   takes its plugin id and ends;
// - Decode round trips of the traced MIPS program in realistic chunks
//   through the real plugin, relayed over the router's socket as the suite's
//   router relays them, against the same requests on a direct connection.
//   Only the decode phase counts (the stand-in trace server's clock, from its
//   first Decode to its last response), so start-up and negotiation weigh on
//   neither side.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "peer_process.h"

namespace {

#if defined(PDTRACE_PLUGIN) && defined(ROUTER_PEER) && defined(ROUTER_CLIENT_PEER) && defined(MIPS_TRACE)

const int STEP_MS = 60000;
const char *const CHUNK_WORDS = "512";

bool have_trace() { return access((std::string(MIPS_TRACE) + ".raw").c_str(), R_OK) == 0; }

// Launched by the router until the router has seen it end.
bool launch_and_end(const char *program, const char *ready, const char *end_command) {
  PeerProcess router({ROUTER_PEER, "--launch", program});
  std::string line;
  if (!router.lineStarting(ready, &line, STEP_MS)) return false;
  if (end_command != nullptr) router.send(end_command);
  return router.lineStarting("exit 0", &line, STEP_MS) && router.wait(STEP_MS);
}

void startup_plugin(benchmark::State &state) {
  for (auto _ : state)
    if (!launch_and_end(PDTRACE_PLUGIN, "reserved rn=", "close")) return state.SkipWithError("the plugin did not run");
}

void startup_trivial(benchmark::State &state) {
  for (auto _ : state)
    if (!launch_and_end(ROUTER_CLIENT_PEER, "negotiated", nullptr)) return state.SkipWithError("the client did not run");
}

// One session of the stand-in trace server against a fresh plugin; the
// seconds of its decode phase, or a negative value with *why set.
double decode_session(bool direct, std::string *why) {
  PeerProcess router({ROUTER_PEER, "--launch", PDTRACE_PLUGIN});
  std::string line;
  if (!router.lineStarting("reserved rn=100", &line, STEP_MS)) return *why = "the plugin did not register", -1;
  std::string port;
  std::unique_ptr<PeerProcess> server;
  std::string trace = MIPS_TRACE;
  std::vector<std::string> files = {trace + ".raw", trace + ".ranges", trace + ".items", CHUNK_WORDS};
  if (direct) {
    std::vector<std::string> argv = {TRACE_SERVER_PEER, "count", "listen"};
    argv.insert(argv.end(), files.begin(), files.end());
    server = std::make_unique<PeerProcess>(argv);
    if (!server->lineStarting("listening port ", &line, STEP_MS)) return *why = "the trace server did not listen", -1;
    router.send("connect 9 100 300 hold direct " + line.substr(15));
  } else {
    router.send("relay 100 300");
    if (!router.lineStarting("relay port ", &line, STEP_MS)) return *why = "no relay", -1;
    std::vector<std::string> argv = {TRACE_SERVER_PEER, "count", line.substr(11)};
    argv.insert(argv.end(), files.begin(), files.end());
    server = std::make_unique<PeerProcess>(argv);
    router.send("connect 9 100 300 relay");
  }
  if (!router.lineStarting("recv ConnectionAcceptedEvent", &line, STEP_MS) || line.find("accept=1") == std::string::npos)
    return *why = "the plugin refused the connection", -1;
  if (!server->lineStarting("summary ", &line, STEP_MS)) return *why = "the trace server did not finish", -1;
  server->wait(STEP_MS);
  router.send("drop 100 300");
  std::string end;
  router.lineStarting("exit ", &end, STEP_MS);
  size_t at = line.find("seconds=");
  return at == std::string::npos ? (*why = "no decode time", -1) : atof(line.c_str() + at + 8);
}

void decode_round_trips(benchmark::State &state, bool direct) {
  if (!have_trace()) return state.SkipWithError("no traced MIPS program");
  for (auto _ : state) {
    std::string why;
    double seconds = decode_session(direct, &why);
    if (seconds < 0) return state.SkipWithError(why.c_str());
    state.SetIterationTime(seconds);
  }
}

void decode_relayed(benchmark::State &state) { decode_round_trips(state, false); }
void decode_direct(benchmark::State &state) { decode_round_trips(state, true); }

BENCHMARK(startup_plugin)->Name("plugin start-up to ready and shutdown|ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(startup_trivial)->Name("plugin start-up to ready and shutdown|trivial client")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decode_relayed)->Name("plugin decode round trips|ours")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_direct)->Name("plugin decode round trips|direct")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

// The program under attack, as the hostile peer sees it from outside: it
// starts the program as the suite's router does and plays that router, keeps
// one honest trace server connected (the probe), opens further trace-server
// connections for attacks, and reads what the kernel says about the process
// (descriptors, mappings, children, memory).
#ifndef HOSTILE_TARGET_H
#define HOSTILE_TARGET_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostile_codec.h"

namespace hostile {

// Whether the program is built with AddressSanitizer, as this peer is.
bool sanitized();
// How long the program may take for what it does in ms on a quiet machine
// with a plain build, as a ceiling for a wait that ends at the event: three
// times that, for a machine whose other work leaves the program a third of a
// core, and five times more under a sanitizer, which runs the program
// several times slower. A hang still fails; a slow build or a busy machine
// does not.
int allowed_ms(int ms);

// One socket to the program, with what came in and is not yet taken.
struct Conn {
  int fd = -1;
  bool closed = false;
  bool bad = false;       // sent a frame this side cannot read
  bool unread = false;    // left unread on purpose
  std::string in;
  std::vector<Frame> frames;
  uint32_t sequence = 1;
  uint32_t own_rn = 0, their_rn = 0;
  Peer peer;
  size_t frames_seen = 0;
  size_t decode_responses = 0;
};

struct LaunchOptions {
  std::vector<std::string> args_before;  // before the connect option
  std::vector<std::string> args_after;
  bool stdin_closed = false;
  // Runs when the program asks the router for the state manager, before the
  // answer goes out.
  std::function<void()> on_state_manager_request;
  // Sent instead of the plugin id: the start-up is then left to the caller.
  bool shutdown_instead_of_id = false;
  bool expect_connection = true;
  // How long each step of the start-up may take.
  int step_ms = allowed_ms(10000);
  // The program's limit of open descriptors; 0 keeps this process's.
  unsigned open_files = 0;
};

struct Usage {
  int fds = -1;
  long rss_kb = -1, hwm_kb = -1;
  int children = -1;
  std::set<std::string> shm_mappings;
};

class Target {
 public:
  Target(std::string program, std::string home);
  ~Target();

  // Starts the program and plays the router up to a registered service and a
  // probe that has decoded once; the text of what went wrong otherwise.
  std::string start(const LaunchOptions &options = LaunchOptions());
  bool running();
  // The end status as waitpid gives it (-1 while it runs).
  int status() const { return status_; }
  // Waits for the end; false when it did not come within ms.
  bool waitEnd(int ms);
  void kill();
  std::string errorText() const;  // what the program wrote, and its last pane lines

  // Every wait from here on ends by ms from now, so that a program that
  // hangs costs an attack that much at most, however many waits it has;
  // 0 lifts the limit.
  void limitWaits(int ms);
  bool pastLimit() const;

  // Reads every connection for up to ms (0: what is there now).
  void pump(int ms);
  // Writes all bytes, reading meanwhile; false when the program did not take
  // them within ms or the connection went.
  bool write(Conn *conn, const std::string &bytes, int ms = allowed_ms(5000));
  uint32_t nextSequence(Conn *conn) { return ++conn->sequence; }
  std::string message(Conn *conn, const std::string &name, uint32_t flags, const std::string &body, uint32_t *seq = nullptr);

  Conn &router() { return router_; }
  const Names &routerNames() const;
  const Names &serverNames() const;
  std::string routerEvent(const std::string &name, const std::string &body);

  // A new trace-server connection the program opens to us; negotiated
  // unless told otherwise (then the program's NEGOTIATE is waiting).
  // The remote RN is a new one unless given.
  Conn *openServer(bool negotiate = true, uint32_t remote = 0);
  // Asks the program to connect for remote RN to 127.0.0.1:port.
  bool requestConnection(uint32_t remote, int port);
  // The router drops the connection and the trace server closes it.
  void dropServer(Conn *conn);
  bool sendDrop(Conn *conn);
  void closeServer(Conn *conn);
  // A call and its reply, empty on failure.
  std::string call(Conn *conn, const std::string &name, const std::string &body, int ms = allowed_ms(5000));
  void initialize(Conn *conn);
  void configure(Conn *conn);

  // A good Decode on the probe connection answered within ms; the reason
  // otherwise.
  // Without release, the packet buffer it names stays busy.
  std::string probe(int ms, bool release = true);
  // A round trip through the router connection, so that what went before on
  // it has been handled.
  bool routerRoundTrip(int ms);
  Usage usage() const;
  void resetPeak() const;
  // The probe's packet ring, and the packet segments every answer so far
  // named.
  const std::set<std::string> &ringSegments() const { return ring_; }
  const std::set<std::string> &answeredSegments() const { return answered_; }
  // Whether the segment of that name is still the one an answer named, not
  // one another process made later under the same key.
  bool isAnsweredSegment(const std::string &name) const;
  std::vector<std::string> startEvents() const { return start_events_; }
  pid_t pid() const { return pid_; }

 private:
  void handleRouterFrame(const Frame &f);
  void notePane(Conn *conn, const Frame &f);
  void noteResponse(Conn *conn, const Frame &f);
  bool waitFor(const std::function<bool()> &done, int ms);
  long long until(int ms) const;
  int acceptDirect(int ms);

  std::string program_, home_, log_path_;
  pid_t pid_ = -1;
  int status_ = -1;
  Conn router_;
  int listen_fd_ = -1;
  int direct_fd_ = -1;
  int direct_port_ = 0;
  bool registered_ = false;
  uint32_t next_remote_rn_ = 300;
  uint32_t round_trips_ = 0;
  std::vector<std::unique_ptr<Conn>> servers_;
  Conn *probe_ = nullptr;
  std::string probe_segment_;
  uint32_t probe_key_ = 0;
  std::set<std::string> ring_, answered_;
  std::map<std::string, ino_t> answered_identity_;
  std::vector<std::string> start_events_;
  std::vector<std::string> pane_;  // the last lines to the command panes
  LaunchOptions options_;
  long long limit_ms_ = 0;
};

}  // namespace hostile

#endif

// A bridge program run as a child process by the end-to-end tests.
#pragma once

#include "harness.h"
#include "jack_peer.h"
#include "loss_judge.h"
#include "seq_peer.h"

#include <functional>

namespace e2e {

// The file a bridge's JACK runs are traced into (libcycle_trace.so), removed
// with it.
class TraceFile {
  public:
    TraceFile();
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    const std::string& path() const {
        return path_;
    }

  private:
    std::string path_;
};

// `env` with libcycle_trace.so preloaded (behind any library it preloads
// already), tracing into `file`: for any JACK client a test starts.
std::map<std::string, std::string> traced_env(const std::map<std::string, std::string>& env,
                                              const TraceFile& file);

struct BridgeProcess {
    std::unique_ptr<Child> child;
    peers::SeqAddress port; // its one sequencer port
    std::string name;       // its client name
    std::unique_ptr<TraceFile> trace_file;
    // Its JACK client's runs so far (empty where it ran without the trace).
    peers::RunTrace trace() const;
};

// Starts `argv` with its JACK client traced (libcycle_trace.so, behind any
// library that `env` preloads) and waits until the bridge runs: a sequencer client named
// `name` has its port, SIGINT and SIGTERM are handled, its main thread waits
// in its main loop (so its JACK client is active), and then `connect` has
// made its JACK connection (returning 0, or EEXIST once an earlier attempt
// made it), for at most `start_wait`: longer behind a wrapper that slows the
// program down many times over (valgrind).
BridgeProcess start_bridge(const std::vector<std::string>& argv, const std::string& name,
                           peers::SeqPeer& seq, const std::function<int()>& connect,
                           const std::map<std::string, std::string>& env = {},
                           std::chrono::milliseconds start_wait = long_wait);

// Waits until velkin_bridge, started by start_bridge, has read all that was
// sent to it and waits in its main loop again.
void wait_main_loop(const BridgeProcess& velkin, const std::string& name);

// Starts velkin_bridge, `argv` being the program and its arguments (behind a
// wrapper such as valgrind, if any), under the client name `name`, with its
// JACK port "capture" connected to the JACK peer's input, and waits until it
// runs its main loop.
BridgeProcess start_velkin(peers::SeqPeer& seq, peers::JackPeer& jack,
                           const std::vector<std::string>& argv,
                           const std::string& name = "velkin_bridge",
                           const std::map<std::string, std::string>& env = {},
                           std::chrono::milliseconds start_wait = long_wait);

// Starts dornel_bridge likewise, fed from the JACK peer's output, with the
// sequencer peer subscribed to its port "capture".
BridgeProcess start_dornel(peers::SeqPeer& seq, peers::JackPeer& jack,
                           const std::vector<std::string>& argv,
                           const std::string& name = "dornel_bridge",
                           const std::map<std::string, std::string>& env = {},
                           std::chrono::milliseconds start_wait = long_wait);

// The JACK hop of velkin_bridge's path into the JACK peer, and of the JACK
// peer's into dornel_bridge, with the runs of both so far; the writer's runs
// from `from_us` on (jack_get_time()).
JackHop velkin_hop(const BridgeProcess& velkin, const peers::JackPeer& jack,
                   jack_time_t from_us = 0);
JackHop dornel_hop(const peers::JackPeer& jack, const BridgeProcess& dornel,
                   jack_time_t from_us = 0);

// The bytes of each event.
std::vector<Bytes> bytes_of(const std::vector<peers::JackEvent>& events);

// For a helper: skips the test (GTEST_SKIP) when the messages of `sent`
// that did not come out (`received`) were lost to the server's scheduling,
// as SKIP_IF_LOST_TO_SERVER does in a test; the test then returns
// (::testing::Test::IsSkipped()).
void skip_if_lost_to_server(const std::vector<Bytes>& sent, const std::vector<Bytes>& received,
                            const JackHop& hop);

// What came out of velkin_bridge into the JACK peer (whose record it
// clears) once `expected.size()` events have, or the long wait has passed,
// and two more periods have run. Where fewer came out, the messages are
// judged by the trace of velkin_bridge's runs from `since` on
// (skip_if_lost_to_server); `since` moves to now.
std::vector<Bytes> velkin_output(const BridgeProcess& velkin, peers::JackPeer& jack,
                                 const std::vector<Bytes>& expected, jack_time_t& since);

// Whether velkin_bridge has handled everything sent to it within the suite's
// long wait: nothing left in its kernel input pool, and its main thread back
// in poll.
bool wait_read_all(const BridgeProcess& velkin);
// What to show when velkin_bridge has not read all: where each of its
// threads waits, the sequencer's clients with their pools, and how many
// lines it has said.
std::string describe_intake(const BridgeProcess& velkin);

// Whether fewer than 100 cells of the bridge's kernel input pool are in use
// within the suite's long wait, far below its 2000. Senders of long bursts
// call it every 25 events so that the kernel never drops any.
bool wait_input_room(const BridgeProcess& velkin);

// Stops the bridge with SIGTERM: it must end with status 0 and have written
// nothing (but missed_periods_line).
void stop_quietly(Child& bridge);

// Runs `argv`, which must fail setup: exit status 1, `line` the last line on
// standard error and the only one of `ours` there, nothing on standard output.
void expect_setup_failure(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const std::string& line,
                          const std::vector<std::string>& ours);

} // namespace e2e

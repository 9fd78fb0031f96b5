#include "bridge_process.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace e2e {

TraceFile::TraceFile() {
    static int counter = 0;
    path_ = "/tmp/e2e-" + std::to_string(getpid()) + "-trace-" + std::to_string(++counter);
}

TraceFile::~TraceFile() {
    unlink(path_.c_str());
}

peers::RunTrace BridgeProcess::trace() const {
    std::optional<peers::RunTrace> trace;
    if (trace_file) trace = peers::read_run_trace(trace_file->path(), name);
    if (!trace) {
        trace.emplace();
        trace->client = name;
    }
    return *trace;
}

namespace {

// A JACK connection carries data from some period after jack_connect has
// returned: on jackd2 the next one, on PipeWire once the daemon has set the
// link up, some periods later. Until then a message sent through the bridge
// is lost, so a test's first messages could be. This sends numbered probes
// (a controller on channel 16) until the one sent last has come through:
// those before it have come through or are lost, and no other is on its way.
void pass_probe(const std::function<void(const Bytes&)>& send,
                const std::function<bool(const Bytes&)>& arrived) {
    for (int number = 0; number < 128; ++number) {
        const Bytes probe{0xbf, 0x77, static_cast<unsigned char>(number)};
        send(probe);
        if (wait_until([&] { return arrived(probe); }, 1s)) return;
    }
    throw std::runtime_error("no message passed the new JACK connection");
}

} // namespace

std::map<std::string, std::string> traced_env(const std::map<std::string, std::string>& env,
                                              const TraceFile& file) {
    std::map<std::string, std::string> traced = env;
    std::string& preload = traced["LD_PRELOAD"];
    preload = preload.empty() ? CYCLE_TRACE_LIBRARY : preload + " " + CYCLE_TRACE_LIBRARY;
    traced["CYCLE_TRACE_FILE"] = file.path();
    if (traced["ASAN_OPTIONS"].empty()) traced["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return traced;
}

BridgeProcess start_bridge(const std::vector<std::string>& argv, const std::string& name,
                           peers::SeqPeer& seq, const std::function<int()>& connect,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds start_wait) {
    auto trace_file = std::make_unique<TraceFile>();
    auto traced = traced_env(env, *trace_file);
    BridgeProcess bridge{std::make_unique<Child>(argv, traced), {}, name, std::move(trace_file)};
    QuietJack quiet;
    // Its JACK port is connected only once jack_activate has returned. JACK2
    // lets a port be connected as soon as the client has marked itself
    // active, before the server has put it into its graph: the client
    // connected to it then waits for a client that the server never runs,
    // and a server in sync mode waits for that, ten times its client timeout
    // (five minutes, as e2e_memcheck runs it), before it runs the next cycle
    // that the bridge's jack_activate is waiting for.
    bool up = wait_until(
        [&] {
            if (!bridge.child->running()) return true;
            auto client = seq.find_client(name);
            if (!client) return false;
            auto ports = seq.ports_of(*client);
            if (ports.empty()) return false;
            bridge.port = {*client, ports[0].port};
            if (!catches_signals(bridge.child->pid(), {SIGINT, SIGTERM}) ||
                !waiting_in_main_loop(bridge.child->pid()))
                return false;
            int connected = connect();
            return connected == 0 || connected == EEXIST;
        },
        start_wait);
    if (!up || !bridge.child->running())
        throw std::runtime_error(
            name + " did not start (" + (bridge.child->running() ? "running" : "ended") +
            ", sequencer port " + std::to_string(bridge.port.client) + ":" +
            std::to_string(bridge.port.port) + ", signals " +
            (catches_signals(bridge.child->pid(), {SIGINT, SIGTERM}) ? "" : "not ") +
            "handled, last JACK message: " + QuietJack::last_message() +
            "): " + bridge.child->err() + "\n" + describe_threads(bridge.child->pid()));
    return bridge;
}

void wait_main_loop(const BridgeProcess& velkin, const std::string& name) {
    if (!wait_read_all(velkin))
        throw std::runtime_error(name + " did not reach its main loop:\n" +
                                 describe_threads(velkin.child->pid()));
}

BridgeProcess start_velkin(peers::SeqPeer& seq, peers::JackPeer& jack,
                           const std::vector<std::string>& argv, const std::string& name,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds start_wait) {
    BridgeProcess bridge = start_bridge(
        argv, name, seq,
        [&] {
            return jack_connect(jack.client(), (name + ":capture").c_str(), jack.in_port().c_str());
        },
        env, start_wait);
    // Until a message has passed, the new connection may not carry any.
    auto send = [&](const Bytes& probe) { seq.send_midi(probe, bridge.port); };
    auto arrived = [&](const Bytes& probe) {
        for (const auto& e : jack.received())
            if (e.bytes == probe) return true;
        return false;
    };
    pass_probe(send, arrived);
    jack.clear_received();
    wait_main_loop(bridge, name);
    return bridge;
}

BridgeProcess start_dornel(peers::SeqPeer& seq, peers::JackPeer& jack,
                           const std::vector<std::string>& argv, const std::string& name,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds start_wait) {
    BridgeProcess bridge = start_bridge(
        argv, name, seq,
        [&] {
            return jack_connect(jack.client(), jack.out_port().c_str(),
                                (name + ":playback").c_str());
        },
        env, start_wait);
    seq.connect_from(bridge.port);
    auto send = [&](const Bytes& probe) { jack.send_in_one_period({{0, probe}}, long_wait); };
    auto arrived = [&](const Bytes& probe) {
        seq.collect_for(10ms);
        for (const auto& e : seq.received())
            if (e.type == SND_SEQ_EVENT_CONTROLLER && e.raw.data.control.channel == 15 &&
                e.raw.data.control.param == probe[1] && e.raw.data.control.value == probe[2])
                return true;
        return false;
    };
    pass_probe(send, arrived);
    seq.clear_received();
    return bridge;
}

JackHop velkin_hop(const BridgeProcess& velkin, const peers::JackPeer& jack, jack_time_t from_us) {
    return {velkin.trace(), "capture", jack.trace(), "in", from_us};
}

JackHop dornel_hop(const peers::JackPeer& jack, const BridgeProcess& dornel, jack_time_t from_us) {
    return {jack.trace(), "out", dornel.trace(), "playback", from_us};
}

std::vector<Bytes> bytes_of(const std::vector<peers::JackEvent>& events) {
    std::vector<Bytes> bytes;
    for (const auto& e : events)
        bytes.push_back(e.bytes);
    return bytes;
}

void skip_if_lost_to_server(const std::vector<Bytes>& sent, const std::vector<Bytes>& received,
                            const JackHop& hop) {
    SKIP_IF_LOST_TO_SERVER(sent, received, hop);
}

std::vector<Bytes> velkin_output(const BridgeProcess& velkin, peers::JackPeer& jack,
                                 const std::vector<Bytes>& expected, jack_time_t& since) {
    jack.wait_events(expected.size(), long_wait);
    EXPECT_TRUE(jack.wait_periods(2, long_wait));
    auto received = bytes_of(jack.received());
    jack.clear_received();
    if (received.size() < expected.size())
        skip_if_lost_to_server(expected, received, velkin_hop(velkin, jack, since));
    since = jack_get_time();
    return received;
}

bool wait_read_all(const BridgeProcess& velkin) {
    return wait_until(
        [&] {
            return seq_input_pool(velkin.port.client, "Cells in use") == 0 &&
                   waiting_in_poll(velkin.child->pid());
        },
        long_wait);
}

std::string describe_intake(const BridgeProcess& velkin) {
    if (!velkin.child->running()) {
        std::string said = velkin.child->err();
        return "velkin_bridge has ended; the end of what it said:\n" +
               said.substr(said.size() > 4096 ? said.size() - 4096 : 0);
    }
    return "velkin_bridge's threads:\n" + describe_threads(velkin.child->pid()) +
           "lines said: " + std::to_string(velkin.child->err_lines().size()) + "\n" +
           read_file("/proc/asound/seq/clients");
}

bool wait_input_room(const BridgeProcess& velkin) {
    return wait_until([&] { return seq_input_pool(velkin.port.client, "Cells in use") < 100; },
                      long_wait);
}

void stop_quietly(Child& bridge) {
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(long_wait), 0);
    EXPECT_EQ(without_missed_periods(bridge.err_lines()), std::vector<std::string>{});
    EXPECT_EQ(bridge.out(), "");
}

void expect_setup_failure(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const std::string& line,
                          const std::vector<std::string>& ours) {
    SCOPED_TRACE(line);
    Child bridge(argv, env);
    EXPECT_EQ(bridge.wait_exit(long_wait), 1);
    auto lines = bridge.err_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), line);
    EXPECT_EQ(lines_among(lines, ours), std::vector<std::string>{line});
    EXPECT_EQ(bridge.out(), "");
}

} // namespace e2e

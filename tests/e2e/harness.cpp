/*
 * Test-side helpers for running child processes and private JACK servers, and for reading a
 * process's state from /proc. Child spawns a program with its stdout and stderr sent to temporary
 * files, and reaps it with non-blocking waits that wait_until polls. JackServer starts either
 * jackd or a PipeWire daemon as a Child and does not return until a separate jack_wait child
 * reaches it. Environment variables set here with setenv reach every later Child, because Child
 * copies this process's environment when it spawns. The /proc readers work on one-off snapshots,
 * so they can race with the process they look at.
 */
#include "harness.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

// Read by Child to start each child from this process's current environment.
extern char** environ;

namespace e2e {

// The condition is tested at least once, even with a zero timeout, and once more before the
// deadline is checked, so a condition that turns true just at the deadline still counts.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// A file that cannot be opened gives an empty string, which the /proc readers below treat as "not
// found".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// The pid and a per-process counter keep names apart between test binaries and between children,
// e.g. "/tmp/e2e-1234-1-out" and then "/tmp/e2e-1234-2-err".
std::string temp_path(const char* what) {
    static int counter = 0;
    return "/tmp/e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + what;
}

} // namespace

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
    // Starts from a copy of this process's environment; entries without '=' are dropped.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [key, value] : env) {
        if (value.empty())
            merged.erase(key);
        else
            merged[key] = value;
    }
    // envp and args point into env_strings and argv, so both vectors must outlive the posix_spawnp
    // call.
    std::vector<std::string> env_strings;
    for (auto& [key, value] : merged)
        env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads it gets end of file at once instead of
    // the test runner's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Nothing else of ours: the JACK library's sockets are not close-on-exec,
    // and a child holding this process's connection to a JACK server would
    // keep it open after we close it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with default signal dispositions and an empty mask,
    // whatever the test runner has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int result = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (result != 0) throw std::runtime_error("cannot start " + argv[0]);
}

// A child that has not been reaped yet is killed and waited for, so that no zombie is left, before
// its output files are removed.
Child::~Child() {
    if (!status_) {
        kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

void Child::signal(int signal_number) {
    // Once a child is reaped its pid may belong to another process, so it is signalled only while
    // status_ is empty.
    if (!status_) kill(pid_, signal_number);
}

// status_ is set only once waitpid has reaped the child, so a pid is never waited for twice; a
// child killed by SIGKILL, for example, reads as 137.
bool Child::running() {
    if (status_) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return !status_;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    // Returns status_, which stays empty if the child is still running when the timeout runs out.
    wait_until([&] { return !running(); }, timeout);
    return status_;
}

std::string Child::out() {
    return read_file(out_path_);
}

std::string Child::err() {
    return read_file(err_path_);
}

// The newlines are dropped; a last line without a newline still counts as a line.
std::vector<std::string> Child::err_lines() {
    std::vector<std::string> lines;
    std::istringstream in(err());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool on_pipewire() {
    // Read once and cached, so setting E2E_JACK after the first call changes nothing.
    static const bool pipewire = [] {
        const char* jack = std::getenv("E2E_JACK");
        return jack && std::string(jack) == "pipewire";
    }();
    return pipewire;
}

int pipewire_release() {
    static const int release = [] {
        // "3.1.4.2 (using PipeWire 1.4.2)"
        std::string version = jack_get_version_string();
        auto at = version.find("PipeWire ");
        if (at == std::string::npos) return 0;
        int major = 0, minor = 0;
        // The 9 characters skipped are "PipeWire "; for "PipeWire 1.4.2" sscanf reads 1 and 4,
        // giving 104.
        std::sscanf(version.c_str() + at + 9, "%d.%d", &major, &minor);
        return major * 100 + minor;
    }();
    return release;
}

// Measured: 1.4.2 (Debian 13) does both, 1.6.9 neither, as 0.3.65 (Debian
// 12). The 1.5 series between them, never in Debian, is taken to be 1.4's.
bool sysex_in_pieces() {
    // 104 and 105 qualify; 106 (1.6.x) does not, and neither does 0 (jackd2, or a version string
    // without "PipeWire ").
    return pipewire_release() >= 104 && pipewire_release() < 106;
}

bool splits_events() {
    return sysex_in_pieces();
}

namespace {

// PipeWire's clients find a daemon by the name of its socket in
// XDG_RUNTIME_DIR (PIPEWIRE_REMOTE), which also outranks a server name that
// a client gives, and load PipeWire's JACK library from its own directory
// (as pw-jack has it: ld.so expands ${LIB}).
std::map<std::string, std::string> server_env(const std::string& name,
                                              bool pipewire = on_pipewire()) {
    // JACK_NO_START_SERVER makes a client fail when the server is absent, instead of starting a
    // server of its own.
    std::map<std::string, std::string> env{{"JACK_DEFAULT_SERVER", name},
                                           {"JACK_NO_START_SERVER", "1"}};
    if (pipewire) {
        env["PIPEWIRE_REMOTE"] = name;
        env["LD_LIBRARY_PATH"] = "/usr/${LIB}/pipewire-0.3/jack";
    }
    return env;
}

// The runtime directory that PipeWire's daemons and clients share: a private
// one unless the caller has one.
void prepare_pipewire_runtime() {
    // An existing XDG_RUNTIME_DIR is used as is. Otherwise the private directory is set in this
    // process's environment, so every later Child, the daemon included, sees the same one. A
    // failing mkdir, for example on a directory that already exists, is ignored.
    if (std::getenv("XDG_RUNTIME_DIR")) return;
    std::string dir = "/tmp/e2e-pipewire-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

} // namespace

// Sets the variables in this process, so that both this process's JACK clients and any Child
// started afterwards use them.
void use_jack_server(const std::string& name) {
    for (const auto& [key, value] : server_env(name))
        setenv(key.c_str(), value.c_str(), 1);
}

std::map<std::string, std::string> no_jack_server_env() {
    return server_env("no_such_server");
}

namespace {

std::string silenced;
// The line is kept rather than printed, so that a test can report why its last probe failed.
void ignore_jack_message(const char* message) {
    silenced = message;
}
void print_jack_message(const char* message) {
    std::fprintf(stderr, "%s\n", message);
}

} // namespace

QuietJack::QuietJack() {
    jack_set_error_function(ignore_jack_message);
}

// Restores printing to stderr, not whatever handler was installed before.
QuietJack::~QuietJack() {
    jack_set_error_function(print_jack_message);
}

std::string QuietJack::last_message() {
    return silenced;
}

bool jack_connect_on(const std::string& server, const std::string& source,
                     const std::string& destination) {
    Child connect({"jack_connect", "-s", server, source, destination}, server_env(server));
    // An empty optional (jack_connect still running after long_wait) does not equal 0, so a
    // timeout counts as failure.
    return connect.wait_exit(long_wait) == 0;
}

JackServer::JackServer(std::string name, int period, Options options)
    : name_(std::move(name)), pipewire_(options.pipewire) {
    std::string frames = std::to_string(period);
    if (pipewire_) {
        prepare_pipewire_runtime();
        // The daemon's settings: its name, and one fixed period.
        config_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/config-" + name_;
        // The daemon reads this drop-in directory because XDG_CONFIG_HOME points at config_ when
        // it starts.
        std::string drop_ins = config_ + "/pipewire/pipewire.conf.d";
        std::filesystem::create_directories(drop_ins);
        // Setting the minimum and maximum quantum to the same value as the quantum fixes the
        // period, e.g. 4096 frames, which is 85 ms at 48000 Hz.
        std::ofstream(drop_ins + "/server.conf")
            << "context.properties = {\n  core.name = " << name_
            << "\n  default.clock.rate = 48000\n  default.clock.quantum = " << frames
            << "\n  default.clock.min-quantum = " << frames
            << "\n  default.clock.max-quantum = " << frames << "\n}\n";
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"pipewire"},
            std::map<std::string, std::string>{{"XDG_CONFIG_HOME", config_},
                                               {"PIPEWIRE_LATENCY", frames + "/48000"}});
    } else {
        // Without real-time scheduling unless asked (E2E_JACK_REALTIME=1): a
        // VM under emulation cannot hold it, and the tests need not.
        const char* realtime = std::getenv("E2E_JACK_REALTIME");
        std::vector<std::string> argv{"jackd", "-n", name_};
        argv.push_back(realtime && std::string(realtime) == "1" ? "--realtime" : "--no-realtime");
        argv.insert(argv.end(), options.jackd_options.begin(), options.jackd_options.end());
        // The driver's options must come after "-d dummy", so any jackd_options go in before it.
        argv.insert(argv.end(), {"-d", "dummy", "-r", "48000", "-p", frames});
        child_ = std::make_unique<Child>(argv);
    }
    // Asked from another process: one process can be a client of one JACK
    // server only.
    Child probe({"jack_wait", "-s", name_, "-w", "-t",
                 std::to_string(std::chrono::seconds(long_wait).count())},
                client_env());
    // Given five seconds more than jack_wait's own -t limit, so normally jack_wait ends with its
    // own status instead of being cut off here.
    auto status = probe.wait_exit(long_wait + 5s);
    // If this throws, child_ has already been constructed and its destructor kills the server.
    if (status != 0 || !child_->running())
        throw std::runtime_error("the JACK server \"" + name_ + "\" did not start (" +
                                 (child_->running() ? "running" : "ended") + ", jack_wait " +
                                 (status ? "ended with status " + std::to_string(*status)
                                         : std::string("still waiting")) +
                                 ": " + probe.out() + probe.err() + "): " + child_->err());
}

JackServer::~JackServer() {
    stop();
    if (!config_.empty()) std::filesystem::remove_all(config_);
}

std::map<std::string, std::string> JackServer::client_env() const {
    return server_env(name_, pipewire_);
}

void JackServer::stop(int signal_number) {
    if (!child_->running()) return;
    child_->signal(signal_number);
    // SIGKILL follows only if the first signal did not end the server within long_wait.
    if (!child_->wait_exit(long_wait)) {
        child_->signal(SIGKILL);
        child_->wait_exit(long_wait);
    }
}

std::vector<std::string> without_sequencer(std::vector<std::string> argv) {
    if (!has_sequencer()) return argv;
    // The tmpfs is mounted in a private mount namespace, so it hides /dev/snd from the wrapped
    // command only. The "sh" after the script becomes $0, so "$@" is exactly argv.
    std::vector<std::string> wrapped{"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     "mount -t tmpfs none /dev/snd && exec \"$@\"",
                                     "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::vector<std::string> without_missed_periods(const std::vector<std::string>& lines) {
    // In simulated time no period is missed: the line stays, and fails the
    // check it is in.
    const char* strict = std::getenv("E2E_STRICT");
    // With E2E_STRICT=1 the lines are returned unchanged.
    if (strict != nullptr && std::string(strict) == "1") return lines;
    std::vector<std::string> kept;
    // Only exact matches are removed; a line that merely contains the text stays.
    for (const auto& line : lines)
        if (line != missed_periods_line) kept.push_back(line);
    return kept;
}

std::vector<std::string> lines_among(const std::vector<std::string>& lines,
                                     const std::vector<std::string>& ours) {
    std::vector<std::string> found;
    // Kept in the order of `lines`, with repeats. A line that appears twice in `ours` is added
    // twice.
    for (const auto& line : lines)
        for (const auto& own : ours)
            if (line == own) found.push_back(line);
    return found;
}

bool catches_signals(pid_t pid, std::initializer_list<int> signals) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // SigCgt holds a hexadecimal mask of the signals that have handlers. Signal s is bit s -
        // 1, so SIGTERM (15) is 0x4000.
        if (line.rfind("SigCgt:", 0) != 0) continue;
        unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        for (int s : signals)
            if (!(caught & (1ull << (s - 1)))) return false;
        return true;
    }
    // Also false when there is no status file, for example when the process has gone.
    return false;
}

std::optional<int> seq_input_pool(int client, const std::string& figure) {
    std::istringstream clients(read_file("/proc/asound/seq/clients"));
    // The trailing space keeps client 12 from matching "Client 128".
    std::string wanted = "Client " + std::to_string(client) + " ";
    bool in_client = false, in_input_pool = false;
    for (std::string line; std::getline(clients, line);) {
        // Each client header resets the input pool state, so a figure is only taken from the
        // wanted client's own "Input pool" section.
        if (line.rfind("Client ", 0) == 0) {
            in_client = line.rfind(wanted, 0) == 0;
            in_input_pool = false;
        } else if (in_client && line.find("Input pool") != std::string::npos) {
            in_input_pool = true;
        } else if (in_client && in_input_pool && line.find(figure) != std::string::npos) {
            // The number after the first ':' of the line, e.g. "Cells in use : 3" gives 3.
            return std::stoi(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}

std::string describe_threads(pid_t pid) {
    std::string out;
    std::string task = "/proc/" + std::to_string(pid) + "/task/";
    Child list({"ls", task});
    list.wait_exit(long_wait);
    std::istringstream tids(list.out());
    // Each word of ls's output is a thread id; a thread that ends in the meantime leaves its
    // fields empty.
    for (std::string tid; tids >> tid;) {
        std::string comm = read_file(task + tid + "/comm");
        std::string stat = read_file(task + tid + "/stat");
        std::string syscall = read_file(task + tid + "/syscall");
        std::string wchan = read_file(task + tid + "/wchan");
        // The state comes after the last ')', since the thread name inside the parentheses may
        // itself contain spaces or ')'.
        auto paren = stat.rfind(')');
        out += "  thread " + tid + " " + comm.substr(0, comm.find('\n')) + " state " +
               (paren != std::string::npos ? stat.substr(paren + 2, 1) : "?") + " syscall " +
               syscall.substr(0, syscall.find(' ')) + " waiting in " + wchan + "\n";
    }
    return out;
}

namespace {

// The system call the process's main thread waits in, or -1.
long main_thread_syscall(pid_t pid) {
    std::istringstream syscall(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    syscall >> number;
    return number;
}

bool is_poll(long number) {
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

} // namespace

bool waiting_in_poll(pid_t pid) {
    return is_poll(main_thread_syscall(pid));
}

bool waiting_in_main_loop(pid_t pid) {
    long number = main_thread_syscall(pid);
    // The sleep calls also count as the main loop, for the bridge that waits in its pause instead
    // of poll().
    return is_poll(number) || number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

Stopped::Stopped(pid_t pid) : pid_(pid) {
    // SIGSTOP is not acted on at once, so the constructor does not return until the process shows
    // state 'T' or long_wait passes.
    kill(pid_, SIGSTOP);
    // Wait until it is really stopped ('T' in /proc/<pid>/stat).
    wait_until(
        [&] {
            std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
            auto paren = stat.rfind(')');
            // The bounds check covers an empty or truncated stat file, which is what a process
            // that has ended gives.
            return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
        },
        long_wait);
}

Stopped::~Stopped() {
    // Sent even if the process never showed as stopped.
    kill(pid_, SIGCONT);
}

bool has_sequencer() {
    struct stat st;
    // Must be a character device, not merely a path that exists.
    return stat("/dev/snd/seq", &st) == 0 && S_ISCHR(st.st_mode);
}

} // namespace e2e

// Judges what did not come out of a path through one JACK hop by the run
// trace of the hop's two clients, as the end-to-end tests do, for a test that
// runs as a script (the demo): a loss passes only where the trace shows that
// the server did not run the reader after the writer in the writer's cycle,
// or ran it then with a port without the message.
//
//   trace_judge SENT RECEIVED WRITER_TRACE WRITER_PORT READER_TRACE READER_PORT
//
// SENT: one message a line, its bytes in hexadecimal ("90 3C 64").
// RECEIVED: aseqdump's output, whose note-on, note-off and program-change
// lines are read as the messages they stand for. The traces are the files
// that libcycle_trace.so wrote (CYCLE_TRACE_FILE). Prints what became of
// each lost message; exits 0 when none was lost or every loss was the
// server's (but for E2E_STRICT=1, where none may be), 1 otherwise.
#include "loss_judge.h"
#include "run_trace.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

std::vector<e2e::Bytes> read_hex_lines(const std::string& path) {
    std::vector<e2e::Bytes> messages;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream bytes(line);
        e2e::Bytes message;
        for (unsigned value; bytes >> std::hex >> value;)
            message.push_back(static_cast<unsigned char>(value));
        if (!message.empty()) messages.push_back(message);
    }
    return messages;
}

// "  20:0   Note on                 0, note 60, velocity 100"
// "  20:0   Program change          0, program 5"
std::vector<e2e::Bytes> read_aseqdump(const std::string& path) {
    std::vector<e2e::Bytes> messages;
    std::ifstream in(path);
    auto byte = [](int value) { return static_cast<unsigned char>(value); };
    for (std::string line; std::getline(in, line);) {
        int channel, a, b;
        for (auto [name, status] : {std::pair{"Note on", 0x90}, std::pair{"Note off", 0x80}}) {
            auto at = line.find(name);
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at + std::strlen(name), " %d, note %d, velocity %d",
                            &channel, &a, &b) == 3)
                messages.push_back({byte(status | channel), byte(a), byte(b)});
        }
        const char* program = "Program change";
        auto at = line.find(program);
        if (at != std::string::npos && std::sscanf(line.c_str() + at + std::strlen(program),
                                                   " %d, program %d", &channel, &a) == 2)
            messages.push_back({byte(0xc0 | channel), byte(a)});
    }
    return messages;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: trace_judge SENT RECEIVED WRITER_TRACE WRITER_PORT READER_TRACE "
                     "READER_PORT\n";
        return 2;
    }
    auto sent = read_hex_lines(argv[1]);
    auto received = read_aseqdump(argv[2]);
    auto name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    auto writer = peers::read_run_trace(argv[3], name(argv[3]));
    auto reader = peers::read_run_trace(argv[5], name(argv[5]));
    if (!writer || !reader) {
        std::cerr << "trace_judge: no trace in " << (writer ? argv[5] : argv[3]) << "\n";
        return 1;
    }
    e2e::JackHop hop{*writer, argv[4], *reader, argv[6]};
    e2e::Verdict verdict = e2e::judge(sent, received, hop);
    bool servers = verdict.order_problem.empty() && !e2e::strict_judging();
    for (e2e::Fate fate : verdict.fates)
        servers = servers && (fate == e2e::Fate::arrived || e2e::servers_doing(fate));
    std::cout << sent.size() << " sent, " << verdict.count(e2e::Fate::arrived) << " came out";
    if (verdict.lost() == 0 && verdict.order_problem.empty()) {
        std::cout << "\n";
        return 0;
    }
    std::cout << "; the run trace of both JACK clients:\n" << verdict.report(sent, hop);
    std::cout << (servers ? "every loss the server's\n" : "a loss that is not the server's\n");
    return servers ? 0 : 1;
}

// Load tool: starts the built agent and measures it end to end.
//   (a) round trip of a trivial run over a kept-alive connection, against
//       spawning and waiting for the same bash directly from this process
//       (single-threaded at that point, so the baseline is a bare spawn);
//   (b) runs per second with 8 clients in parallel;
//   (c) time, peak memory and thread count with 1,000 runs at once (and
//       2,000 and 4,000), against 1,000 started by this process while it is
//       single-threaded;
//   (d) a run printing 100 MB: wall time and peak memory;
//   (e) memory while 8 connections each hold a 1 MiB head of 4-byte fields;
//   (f) memory while one connection sends 48 MiB of chunk extension;
//   (g) the agent's own cost of a run, pinned to one CPU and not: its CPU
//       time, context switches and migrations per run (summed over its
//       threads from /proc), beside the CPU time a bare spawn costs the
//       process that makes it (this one, while it is still single-threaded,
//       with the same standard handles); its share of the round trip beyond
//       that bare spawn plus a health round trip, from rounds of the three
//       back to back; health requests per agent CPU-second;
//   (h) the agent's memory at rest, and per idle kept-alive connection;
//   (i) the output limit (QELVA_AGENT_MAX_OUTPUT): the agent's peak memory
//       for a run printing 200 MB without the limit and with 1 MiB, and for
//       `yes` until a 3 s deadline with 1 MiB;
//   (ps) a real PowerShell (pwsh through a `powershell` link on the agent's
//       PATH), where one is installed: a run's round trip against a bare
//       spawn of the same `powershell -Command exit`, the agent's own CPU
//       per run, its peak memory during 20 runs at once.
//   (b/log) part (b) with the run log off and on, rounds back to back.
//   (t) TLS beside plain HTTP, one agent of each side by side: /health per
//       agent CPU-second on a kept-alive connection; the agent's CPU per new
//       connection (TLS 1.3 handshake, ECDSA P-256 certificate, against a
//       plain connection's), and handshakes per agent CPU-second; a run's
//       round trip; memory per idle kept-alive connection, and per stalled
//       handshake (silent, and stopped after its ClientHello, from many
//       source addresses) beside an idle plain connection's.
//   (s) what a host will take: the agent's CPU per run with QELVA_AGENT_SCRIPTS
//       naming a list of 10,000 hashes against unset, rounds back to back; with
//       QELVA_AGENT_MAX_RUNS=4, the time from the end of one of the 4 running
//       scripts to the start of the next waiting one, beside the time from a
//       request sent to its script's start on an agent with a free slot.
//   (k) the kill tree (QELVA_AGENT_KILL_TREE=1) in both of its Linux forms,
//       process groups and a control group per run, against off: runs per
//       second and the agent's CPU per run with 8 clients, the agent as
//       nobody in a control-group folder of its own (handed over for the
//       control groups); needs root, else skipped.
//   (m) the metrics (QELVA_AGENT_METRICS=1) against off, rounds back to
//       back: the agent's CPU per run, /health per agent CPU-second, and the
//       agent's CPU of one scrape of /metrics.
// `--output-limit` runs part (i) alone, `--tls` part (t), `--bounds` part (s) and
// `--kill-tree` part (k) (after the options before them); `--metrics` runs (m) alone.
// `--smoke` runs each part briefly, as CI does. Every loop is bounded and the
// agents are stopped at the end. The exit status is 1 when the agent does not
// start, a run or reply is wrong, or the agent dies under the load.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/agent_process.h"
#include "tests/support/powershell_host.h"
#include "tests/support/raw_client.h"

extern char** environ;

namespace {

using namespace qelva::testing;
using Clock = std::chrono::steady_clock;

bool smoke = false;
bool failed = false;
const char* agentBinary = QELVA_AGENT_BINARY;

void fail(const char* part, const std::string& what) {
    std::printf("(%s) FAILED: %s\n", part, what.c_str());
    failed = true;
}

std::string post(const std::string& body) {
    return "POST /run HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string runBody(const std::string& script, int timeout) {
    return R"({"check_id":"b","shell":"bash","script":")" + script + R"(","timeout_seconds":)" +
           std::to_string(timeout) + "}";
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double mebibytes(long kB) { return static_cast<double>(kB) / 1024.0; }

struct Percentiles {
    double median;
    double p99;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// A field of /proc/<pid>/status, in its own unit (kB for memory); -1 once the
// process is gone.
long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == name + ":") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Samples a process's resident memory until stopped; the peak it saw.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : thread_([this, pid] {
        while (running_) {
            peak_ = std::max(peak_.load(), statusField(pid, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    ~RssSampler() { stop(); }
    long stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> running_{true};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

struct Agent {
    std::uint16_t port = 0;
    std::unique_ptr<AgentProcess> process;

    explicit Agent(const char* part) {
        for (int attempt = 0; attempt < 5 && !process; ++attempt) {
            port = freePort();
            process = std::make_unique<AgentProcess>(std::to_string(port), agentBinary);
            if (!process->waitListening(port)) process.reset();
        }
        if (!process) fail(part, "the agent did not start");
    }
    explicit operator bool() const { return process != nullptr; }
    pid_t pid() const { return process->pid(); }
    // Still serving: it answers a health probe on a fresh connection.
    bool healthy() const {
        const auto reply = sendAndRead(port, kHealth);
        return reply && reply->body == "{\"status\":\"ok\"}\n";
    }
};

bool succeeded(const std::optional<Response>& reply) {
    return reply && reply->body.find(R"("status":"success")") != std::string::npos;
}

void roundTrip(const Agent& agent) {
    const int rounds = smoke ? 20 : 300;
    RawConnection connection(agent.port);
    const std::string request = post(runBody("exit 0", 10));
    std::vector<double> viaAgent;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!connection.send(request) || !succeeded(connection.readResponse())) return fail("a", "run failed");
        viaAgent.push_back(micros(Clock::now() - start));
    }

    std::vector<double> direct;
    char bash[] = "bash", flag[] = "-c", script[] = "exit 0";
    char* argv[] = {bash, flag, script, nullptr};
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        pid_t pid;
        if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) return fail("a", "spawn failed");
        int status;
        ::waitpid(pid, &status, 0);
        direct.push_back(micros(Clock::now() - start));
    }
    const Percentiles a = percentiles(viaAgent), d = percentiles(direct);
    std::printf("(a) round trip of exit 0: agent median %.0f us, p99 %.0f us; direct spawn median %.0f us, p99 %.0f us; "
                "ratio of medians %.3f\n",
                a.median, a.p99, d.median, d.p99, a.median / d.median);
}

void parallelClients(const Agent& agent) {
    constexpr int kClients = 8;
    const auto duration = std::chrono::seconds(smoke ? 1 : 5);
    std::atomic<long> runs{0}, failures{0};
    const auto until = Clock::now() + duration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            RawConnection connection(agent.port);
            const std::string request = post(runBody("exit 0", 10));
            while (Clock::now() < until && failures == 0) {
                const bool ok = connection.send(request) && succeeded(connection.readResponse());
                (ok ? runs : failures)++;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    std::printf("(b) %d clients: %.0f runs/s (%ld runs, %ld failed)\n", kClients,
                static_cast<double>(runs) / static_cast<double>(duration.count()), runs.load(), failures.load());
    if (failures > 0) fail("b", std::to_string(failures.load()) + " runs failed");
}

// A bash started as the agent starts one: stdin the null device, stdout and
// stderr the write ends of two fresh pipes, whose read ends are added to
// `reading`. The child's pid, or -1 (and nothing added) when it could not be
// started.
pid_t spawnBash(char* script, std::vector<pollfd>& reading) {
    static const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, null, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    char bash[] = "bash", flag[] = "-c";
    char* argv[] = {bash, flag, script, nullptr};
    pid_t pid;
    const bool spawned = ::posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (!spawned) {
        ::close(out[0]);
        ::close(err[0]);
        return -1;
    }
    reading.push_back({out[0], POLLIN, 0});
    reading.push_back({err[0], POLLIN, 0});
    return pid;
}

// Reads the pipes to their ends, closing each at its end, until all have
// ended or none has stirred for `quietMs`; then closes what is left. Whether
// all ended.
bool readToEnd(std::vector<pollfd>& reading, int quietMs) {
    std::size_t open = reading.size();
    char scratch[4096];
    while (open > 0 && ::poll(reading.data(), reading.size(), quietMs) > 0) {
        for (pollfd& fd : reading) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            if (::read(fd.fd, scratch, sizeof scratch) <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : reading) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    return open == 0;
}

// What this machine needs to start `runs` shells of sleep 2 at once and see
// them end, with the agent's standard handles, from a single thread: the
// machine's own figure beside the agent's for as many runs. Seconds, or a
// negative number when a spawn failed.
double bareManyAtOnce(int runs) {
    std::vector<pollfd> reading;
    std::vector<pid_t> children;
    const auto start = Clock::now();
    char script[] = "sleep 2";
    for (int i = 0; i < runs; ++i) {
        const pid_t pid = spawnBash(script, reading);
        if (pid < 0) break;
        children.push_back(pid);
    }
    const bool ended = readToEnd(reading, 30'000);
    for (const pid_t pid : children) {
        // Outputs still open after 30 s of silence: something hangs, and the
        // tool must end regardless.
        if (!ended) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ended && static_cast<int>(children.size()) == runs ? seconds : -1;
}

void manyAtOnce(int runs, double bareSeconds) {
    Agent agent("c");
    if (!agent) return;
    const long rssBefore = statusField(agent.pid(), "VmRSS");
    std::atomic<bool> sampling{true};
    long peakThreads = 0;
    std::thread sampler([&] {
        while (sampling) {
            peakThreads = std::max(peakThreads, statusField(agent.pid(), "Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = Clock::now();
    std::vector<std::unique_ptr<RawConnection>> connections;
    connections.reserve(static_cast<std::size_t>(runs));
    const std::string request = post(runBody("sleep 2", 30));
    for (int i = 0; i < runs; ++i) {
        connections.push_back(std::make_unique<RawConnection>(agent.port, std::chrono::seconds(60)));
        connections.back()->send(request);
    }
    int ok = 0;
    for (auto& connection : connections) ok += succeeded(connection->readResponse()) ? 1 : 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sampling = false;
    sampler.join();
    std::printf("(c) %d runs of sleep 2 at once: %d succeeded in %.2f s; agent peak RSS %.1f MiB (%.1f MiB at rest), "
                "peak threads %ld\n",
                runs, ok, seconds, mebibytes(statusField(agent.pid(), "VmHWM")), mebibytes(rssBefore), peakThreads);
    if (bareSeconds > 0) {
        std::printf("    the same %d started by a bare single-threaded spawner: %.2f s (agent / bare %.2f)\n", runs,
                    bareSeconds, seconds / bareSeconds);
    }
    if (ok != runs) fail("c", std::to_string(runs - ok) + " runs failed");
}

void hundredMegabytes() {
    Agent agent("d");
    if (!agent) return;
    const long bytes = smoke ? 10'000'000 : 100'000'000;
    RawConnection connection(agent.port, std::chrono::seconds(120));
    const auto start = Clock::now();
    connection.send(post(runBody("head -c " + std::to_string(bytes) + " /dev/zero | tr '\\\\0' x", 60)));
    const auto reply = connection.readResponse();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double peak = static_cast<double>(statusField(agent.pid(), "VmHWM")) * 1024.0;
    std::printf("(d) %ld MB of stdout: %s in %.2f s, reply %zu bytes; agent peak RSS %.1f MB = %.2f x the output\n",
                bytes / 1'000'000, succeeded(reply) ? "success" : "FAILED", seconds, reply ? reply->body.size() : 0,
                peak / 1e6, peak / static_cast<double>(bytes));
    if (!succeeded(reply) || reply->body.size() < static_cast<std::size_t>(bytes)) fail("d", "run failed");
}

void heldHeads() {
    Agent agent("e");
    if (!agent) return;
    constexpr int kConnections = 8;
    const std::string start = "GET /health HTTP/1.1\r\nHost: bench\r\n";
    // Fields "a:" with an empty value: four bytes each, up to 1 MiB, and no
    // blank line, so the agent holds every head while waiting for its end.
    std::string fields;
    while (fields.size() + 4 <= 1'048'576 - start.size()) fields += "a:\r\n";
    const long idle = statusField(agent.pid(), "VmRSS");
    RssSampler sampler(agent.pid());
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < kConnections; ++i) {
        connections.push_back(std::make_unique<RawConnection>(agent.port));
        if (!connections.back()->send(start + fields)) return fail("e", "the agent refused a head within the limit");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(smoke ? 300 : 1000));  // all of it read and parsed
    const long peak = sampler.stop();
    // Each head completed is still served.
    for (auto& connection : connections) {
        connection->send("\r\n");
        const auto reply = connection->readResponse();
        if (!reply || reply->statusLine != "HTTP/1.1 200 OK") return fail("e", "a held head was not served");
    }
    std::printf("(e) %d connections holding a %zu-byte head of 4-byte fields: agent RSS %.1f MiB above idle "
                "(%.1f MiB idle)\n",
                kConnections, start.size() + fields.size(), mebibytes(peak - idle), mebibytes(idle));
    if (!agent.healthy()) fail("e", "the agent stopped serving");
}

// (e), continued: complete heads of 1 MiB whose runs are under way. Each
// costs what its parsed head holds and little more; measured above the same
// runs with a small head, so that what a run costs anyway is not counted.
constexpr int kRunningHeads = 20;
constexpr std::size_t kRunningHead = 1'048'576;

// The agent's RSS while `kRunningHeads` runs of a few seconds, each with a
// head made of `fields` after the request line and Host, are under way; -1
// when a run failed.
long rssWhileHeadsRun(const Agent& agent, const std::string& fields) {
    const std::string body = runBody("sleep 4", 30);
    const std::string start = "POST /run HTTP/1.1\r\nHost: bench\r\n" + fields;
    const std::string end = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < kRunningHeads; ++i) {
        connections.push_back(std::make_unique<RawConnection>(agent.port));
        if (!connections.back()->send(start + end + body)) return -1;
    }
    // Every head parsed and its run started; every run still sleeping.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long rss = statusField(agent.pid(), "VmRSS");
    for (auto& connection : connections) {
        if (!succeeded(connection->readResponse())) return -1;
    }
    return rss;
}

// Header fields that bring the whole head, request line to blank line, to
// exactly kRunningHead bytes: `field`-sized ones, the last one padded.
std::string headFields(std::size_t field) {
    const std::size_t around = std::string("POST /run HTTP/1.1\r\nHost: bench\r\n").size() +
                               std::string("Content-Length: 99\r\n\r\n").size();
    std::string fields;
    while (around + fields.size() + 2 * field <= kRunningHead) fields += "a:" + std::string(field - 4, 'v') + "\r\n";
    return fields + "b:" + std::string(kRunningHead - around - fields.size() - 4, 'v') + "\r\n";
}

void runningHeads() {
    Agent agent("e");
    if (!agent) return;
    if (!agent.healthy()) return fail("e", "the agent did not answer");
    const long idle = statusField(agent.pid(), "VmRSS");
    const long small = rssWhileHeadsRun(agent, "");
    const long fourByte = rssWhileHeadsRun(agent, headFields(4));
    const long one = rssWhileHeadsRun(agent, headFields(kRunningHead));
    if (small < 0 || fourByte < 0 || one < 0) return fail("e", "a run with a large head failed");
    const auto each = [&](long rss) { return mebibytes(rss - small) / kRunningHeads; };
    std::printf("(e) %d runs under way, each with a complete %zu-byte head: %.2f MiB each in 4-byte fields, %.2f MiB "
                "each in one field (target: at most 1.2), above the same runs with a small head (%.1f MiB above "
                "idle, %.1f MiB idle)\n",
                kRunningHeads, kRunningHead, each(fourByte), each(one), mebibytes(small - idle), mebibytes(idle));
    // Measured against a shared machine's noise only in the full run.
    if (!smoke && std::max(each(fourByte), each(one)) > 1.2) fail("e", "a running request's head costs over 1.2 MiB");
    if (!agent.healthy()) fail("e", "the agent stopped serving");
}

void chunkExtension() {
    Agent agent("f");
    if (!agent) return;
    const std::size_t total = smoke ? 4u << 20 : 48u << 20;
    const long idle = statusField(agent.pid(), "VmRSS");
    RssSampler sampler(agent.pid());
    RawConnection connection(agent.port, std::chrono::seconds(5));
    std::size_t sent = 0;
    bool refused = !connection.send("POST /health HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n1;a=");
    const std::string block(64 << 10, 'b');
    while (!refused && sent < total) {
        refused = !connection.send(block);
        if (!refused) sent += block.size();
    }
    const auto reply = connection.readResponse();
    const long peak = sampler.stop();
    std::printf("(f) %.1f MiB of chunk extension sent%s; agent RSS %.1f MiB above idle (%.1f MiB idle); reply %s\n",
                static_cast<double>(sent) / 1048576.0, refused ? " before the agent closed the connection" : "",
                mebibytes(peak - idle), mebibytes(idle), reply ? reply->statusLine.c_str() : "none");
    if (!agent.healthy()) fail("f", "the agent stopped serving");
}

// What the kernel counted for all of a process's threads so far.
struct Counters {
    double cpuMicros = 0;  // on a CPU, from schedstat (nanoseconds)
    long switches = 0;     // voluntary and involuntary
    long migrations = 0;   // moves to another CPU
};

Counters counters(pid_t pid) {
    Counters total;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return total;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream schedstat(task + "/schedstat");
        double ns = 0;
        if (schedstat >> ns) total.cpuMicros += ns / 1000.0;
        std::ifstream status(task + "/status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                status >> value;
                total.switches += value;
            }
            status.ignore(4096, '\n');
        }
        std::ifstream sched(task + "/sched");
        std::string line;
        while (std::getline(sched, line)) {
            if (line.rfind("se.nr_migrations", 0) == 0) {
                total.migrations += std::atol(line.substr(line.find(':') + 1).c_str());
            }
        }
    }
    ::closedir(dir);
    return total;
}

// One bash run as the agent does it: stdin /dev/null, stdout and stderr
// pipes read to their end, then the child reaped. Only while this process is
// single-threaded is this a bare spawn.
bool bareSpawn() {
    std::vector<pollfd> reading;
    char script[] = "exit 0";
    const pid_t pid = spawnBash(script, reading);
    if (pid < 0) return false;
    readToEnd(reading, 10'000);
    ::waitpid(pid, nullptr, 0);
    return true;
}

// The CPUs this tool may use, as it was started; the pinned variant takes the
// first of them (a container may not offer CPU 0).
const cpu_set_t& allowedCpus() {
    static const cpu_set_t allowed = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) CPU_SET(0, &set);
        return set;
    }();
    return allowed;
}

bool pin(bool toOne) {
    cpu_set_t set = allowedCpus();
    if (toOne) {
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// CPU time of the calling thread so far: during the bare spawns, the whole
// of this process's own share of them.
double threadCpuMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Cost {
    double cpu = 0, spawnCpu = 0, switches = 0, migrations = 0, share = 0, run = 0, spawn = 0, health = 0,
           healthPerCpuSecond = 0;
};

// One agent, pinned to one CPU with this process (and so with its children)
// or free to move.
Cost runCost(bool pinned) {
    Cost cost;
    if (!pin(pinned)) {
        fail("g", "cannot set the CPU affinity");
        return cost;
    }
    Agent agent("g");
    if (!agent) return cost;
    const int samples = smoke ? 50 : 500;
    const auto window = std::chrono::milliseconds(smoke ? 500 : 4000);
    RawConnection connection(agent.port);
    const std::string run = post(runBody("exit 0", 10));
    for (int i = 0; i < samples / 2; ++i) {  // warm: pool threads, allocator, caches
        if (!connection.send(run) || !succeeded(connection.readResponse())) {
            fail("g", "run failed");
            return cost;
        }
    }

    // The share comes from rounds of one health request, one bare spawn and
    // one run back to back: the machine's mood drifts over seconds here, and
    // figures taken minutes apart would carry that drift into the difference.
    std::vector<double> healthTimes, spawnTimes, runTimes, shares;
    double spawnCpu = 0;
    for (int i = 0; i < samples; ++i) {
        const auto healthStart = Clock::now();
        if (!connection.send(kHealth) || !connection.readResponse()) {
            fail("g", "health failed");
            return cost;
        }
        const auto spawnStart = Clock::now();
        const double spawnCpuBefore = threadCpuMicros();
        if (!bareSpawn()) {
            fail("g", "spawn failed");
            return cost;
        }
        spawnCpu += threadCpuMicros() - spawnCpuBefore;
        const auto runStart = Clock::now();
        if (!connection.send(run) || !succeeded(connection.readResponse())) {
            fail("g", "run failed");
            return cost;
        }
        const auto end = Clock::now();
        healthTimes.push_back(micros(spawnStart - healthStart));
        spawnTimes.push_back(micros(runStart - spawnStart));
        runTimes.push_back(micros(end - runStart));
        shares.push_back(runTimes.back() - (spawnTimes.back() + healthTimes.back()));
    }
    cost.spawnCpu = spawnCpu / samples;
    cost.run = percentiles(runTimes).median;
    cost.spawn = percentiles(spawnTimes).median;
    cost.health = percentiles(healthTimes).median;
    cost.share = percentiles(shares).median;

    // CPU time and switches over runs alone.
    const Counters before = counters(agent.pid());
    const auto until = Clock::now() + window;
    long runs = 0;
    while (Clock::now() < until) {
        if (!connection.send(run) || !succeeded(connection.readResponse())) {
            fail("g", "run failed");
            return cost;
        }
        ++runs;
    }
    const Counters after = counters(agent.pid());
    cost.cpu = (after.cpuMicros - before.cpuMicros) / static_cast<double>(runs);
    cost.switches = static_cast<double>(after.switches - before.switches) / static_cast<double>(runs);
    cost.migrations = static_cast<double>(after.migrations - before.migrations) / static_cast<double>(runs);

    const Counters healthBefore = counters(agent.pid());
    long requests = 0;
    const auto healthUntil = Clock::now() + window / 2;
    while (Clock::now() < healthUntil) {
        if (!connection.send(kHealth) || !connection.readResponse()) {
            fail("g", "health failed");
            return cost;
        }
        ++requests;
    }
    const double cpuSeconds = (counters(agent.pid()).cpuMicros - healthBefore.cpuMicros) / 1e6;
    cost.healthPerCpuSecond = static_cast<double>(requests) / cpuSeconds;
    return cost;
}

void agentCost() {
    allowedCpus();
    const Cost pinned = runCost(true);
    const Cost free = runCost(false);
    pin(false);
    std::printf("(g) the agent's own cost of one run of exit 0 (one kept-alive connection, runs in sequence)\n"
                "    %-34s %12s %12s\n"
                "    %-34s %12.0f %12.0f\n"
                "    %-34s %12.0f %12.0f\n"
                "    %-34s %12.2f %12.2f\n"
                "    %-34s %12.2f %12.2f\n"
                "    %-34s %12.0f %12.0f\n"
                "    %-34s %12.0f %12.0f\n"
                "    %-34s %12.0f %12.0f\n"
                "    %-34s %12.0f %12.0f\n"
                "    %-34s %12.0f %12.0f\n",
                "", "pinned", "unpinned",                                        //
                "agent CPU per run (us)", pinned.cpu, free.cpu,                   //
                "bare spawner's CPU per spawn (us)", pinned.spawnCpu, free.spawnCpu,  //
                "context switches per run", pinned.switches, free.switches,       //
                "migrations per run", pinned.migrations, free.migrations,         //
                "run round trip, median (us)", pinned.run, free.run,              //
                "bare spawn, median (us)", pinned.spawn, free.spawn,              //
                "health round trip, median (us)", pinned.health, free.health,     //
                "share, median of rounds (us)", pinned.share, free.share,  //
                "health requests per agent CPU-s", pinned.healthPerCpuSecond, free.healthPerCpuSecond);
}

void idleMemory() {
    Agent agent("h");
    if (!agent) return;
    const int count = smoke ? 100 : 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long atRest = statusField(agent.pid(), "VmRSS");
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<RawConnection>(agent.port));
        if (!connections.back()->send(kHealth) || !connections.back()->readResponse()) {
            return fail("h", "a health request failed");
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long held = statusField(agent.pid(), "VmRSS");
    std::printf("(h) agent RSS after start-up %.2f MiB; %d idle kept-alive connections %.1f KiB each\n",
                mebibytes(atRest), count, static_cast<double>(held - atRest) / count);
    if (!agent.healthy()) fail("h", "the agent stopped serving");
}


// ---- PowerShell -------------------------------------------------------------

// `powershell -Command exit` started as the agent starts a run (stdin the null
// device, stdout and stderr pipes read to their ends, then reaped), found on
// PATH as the agent finds it. Only while this process is single-threaded is
// this a bare spawn.
bool bareSpawnPowerShell() {
    char program[] = "powershell", flag[] = "-Command", script[] = "exit";
    char* argv[] = {program, flag, script, nullptr};
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const bool spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::vector<pollfd> reading{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (!spawned) {
        for (const pollfd& p : reading) ::close(p.fd);
        return false;
    }
    const bool ended = readToEnd(reading, 60'000);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string powershellBody(const std::string& script, int timeout) {
    return R"({"check_id":"b","shell":"powershell","script":")" + script + R"(","timeout_seconds":)" +
           std::to_string(timeout) + "}";
}

// Middle half of sorted samples: the bare spawn's own noise.
double interquartile(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * 3 / 4] - samples[samples.size() / 4];
}

void powershellRuns() {
    const auto pwsh = findPwsh();
    if (!pwsh) {
        if (powershellRequired()) return fail("ps", *powershellMissing());
        std::printf("(ps) skipped: %s\n", powershellMissing()->c_str());
        return;
    }
    PowerShellLink link(*pwsh);
    if (!link.ok()) return fail("ps", "cannot link powershell to " + *pwsh);
    // The agent and the bare spawns find the link first on PATH; the rest of
    // the tool sees its own PATH again afterwards.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", link.searchPath().c_str(), 1);
    struct Restore {
        std::string path;
        ~Restore() { ::setenv("PATH", path.c_str(), 1); }
    } restore{savedPath};

    Agent agent("ps");
    if (!agent) return;
    RawConnection connection(agent.port, std::chrono::seconds(120));
    const std::string run = post(powershellBody("exit", 60));
    // Warm: the first pwsh builds its caches; the agent's pool and allocator.
    for (int i = 0; i < 2; ++i) {
        if (!bareSpawnPowerShell()) return fail("ps", "bare spawn failed");
        if (!connection.send(run) || !succeeded(connection.readResponse())) return fail("ps", "run failed");
    }

    // Rounds of one bare spawn and one run back to back, so that the
    // machine's drift over the seconds this takes falls on both alike.
    const int rounds = smoke ? 6 : 40;
    std::vector<double> spawnTimes, runTimes, differences;
    double spawnCpu = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto spawnStart = Clock::now();
        const double cpuBefore = threadCpuMicros();
        if (!bareSpawnPowerShell()) return fail("ps", "bare spawn failed");
        spawnCpu += threadCpuMicros() - cpuBefore;
        const auto runStart = Clock::now();
        if (!connection.send(run) || !succeeded(connection.readResponse())) return fail("ps", "run failed");
        const auto end = Clock::now();
        spawnTimes.push_back(micros(runStart - spawnStart));
        runTimes.push_back(micros(end - runStart));
        differences.push_back(runTimes.back() - spawnTimes.back());
    }
    // The agent's CPU over runs alone, one after another: all of it is
    // theirs, idle waits for each slow start included.
    const int alone = rounds / 2;
    const Counters before = counters(agent.pid());
    for (int i = 0; i < alone; ++i) {
        if (!connection.send(run) || !succeeded(connection.readResponse())) return fail("ps", "run failed");
    }
    const double agentCpu = (counters(agent.pid()).cpuMicros - before.cpuMicros) / alone;
    const Percentiles viaAgent = percentiles(runTimes), bare = percentiles(spawnTimes);
    std::printf("(ps) round trip of a powershell run of exit (%d rounds of one bare spawn and one run):\n"
                "     agent median %.0f us, p99 %.0f us; bare spawn median %.0f us, p99 %.0f us, interquartile %.0f us;\n"
                "     ratio of medians %.3f; run minus spawn, median of rounds %.0f us\n"
                "     agent CPU per run %.0f us; bare spawner's CPU per spawn %.0f us; ratio %.3f; "
                "agent CPU / bare spawn's wall time %.4f\n",
                rounds, viaAgent.median, viaAgent.p99, bare.median, bare.p99, interquartile(spawnTimes),
                viaAgent.median / bare.median, percentiles(differences).median, agentCpu, spawnCpu / rounds,
                agentCpu / (spawnCpu / rounds), agentCpu / bare.median);

    // Twenty at once, each long enough for all to be running together.
    constexpr int kAtOnce = 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long atRest = statusField(agent.pid(), "VmRSS");
    RssSampler sampler(agent.pid());
    const auto start = Clock::now();
    std::vector<std::unique_ptr<RawConnection>> connections;
    const std::string sleeper = post(powershellBody("Start-Sleep -Milliseconds 500; exit", 120));
    for (int i = 0; i < kAtOnce; ++i) {
        connections.push_back(std::make_unique<RawConnection>(agent.port, std::chrono::seconds(120)));
        if (!connections.back()->send(sleeper)) return fail("ps", "a run was refused");
    }
    int ok = 0;
    for (auto& c : connections) ok += succeeded(c->readResponse()) ? 1 : 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = sampler.stop();
    std::printf("(ps) %d powershell runs at once: %.2f s; agent RSS at rest %.2f MiB, peak %.2f MiB (+%.1f KiB per run)\n",
                kAtOnce, seconds, mebibytes(atRest), mebibytes(peak),
                static_cast<double>(peak - atRest) / kAtOnce);
    if (ok != kAtOnce) fail("ps", std::to_string(kAtOnce - ok) + " of the runs at once failed");
    if (!agent.healthy()) fail("ps", "the agent stopped serving");
}

// ---- (i) the output limit ------------------------------------------------

// An agent started with `QELVA_AGENT_MAX_OUTPUT` set to `limit`, or without
// it; AgentProcess passes this process's environment on.
std::unique_ptr<Agent> agentWithOutputLimit(const char* limit) {
    if (limit) {
        ::setenv("QELVA_AGENT_MAX_OUTPUT", limit, 1);
    } else {
        ::unsetenv("QELVA_AGENT_MAX_OUTPUT");
    }
    auto agent = std::make_unique<Agent>("i");
    ::unsetenv("QELVA_AGENT_MAX_OUTPUT");
    return agent;
}

struct LimitedRun {
    bool ok = false;
    std::size_t replyBytes = 0;
    double peakMiB = 0;
};

// One run of `script` on a fresh agent; its peak resident memory is the
// agent's whole life, which this run dominates.
LimitedRun limitedRun(const char* limit, const std::string& script, int timeout, const char* status) {
    LimitedRun result;
    const auto agent = agentWithOutputLimit(limit);
    if (!*agent) return result;
    RawConnection connection(agent->port, std::chrono::seconds(120));
    connection.send(post(runBody(script, timeout)));
    const auto reply = connection.readResponse();
    result.ok = reply && reply->body.find(std::string(R"("status":")") + status + '"') != std::string::npos;
    result.replyBytes = reply ? reply->body.size() : 0;
    result.peakMiB = mebibytes(statusField(agent->pid(), "VmHWM"));
    return result;
}

void outputLimit() {
    const long bytes = smoke ? 20'000'000 : 200'000'000;
    const std::string flood = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\\\0' y";
    const LimitedRun before = limitedRun(nullptr, flood, 120, "success");
    const LimitedRun after = limitedRun("1048576", flood, 120, "success");
    const LimitedRun yes = limitedRun("1048576", "yes", smoke ? 1 : 3, "timeout");
    std::printf("(i) %ld MB of stdout, agent peak RSS: no limit %.1f MiB (reply %zu bytes), 1 MiB limit %.1f MiB "
                "(reply %zu bytes) = %.3f x; yes until its deadline, 1 MiB limit: %.1f MiB (reply %zu bytes)\n",
                bytes / 1'000'000, before.peakMiB, before.replyBytes, after.peakMiB, after.replyBytes,
                before.peakMiB > 0 ? after.peakMiB / before.peakMiB : 0.0, yes.peakMiB, yes.replyBytes);
    if (!before.ok || !after.ok || !yes.ok) fail("i", "a run failed");
    if (after.replyBytes > (1u << 20) + 256 || yes.replyBytes > 2 * (1u << 20) + 256) {
        fail("i", "a limited reply is larger than the limit allows");
    }
}

// ---- The run log's cost -------------------------------------------------------------------------
// Part (b) with QELVA_AGENT_LOG_RUNS unset and set to 1: rounds of the two back to back, in
// alternating order, each on an agent of its own, so that drift in the machine's load reaches both
// alike. Beside the runs per second (which the machine's other load moves most), the agent's own
// CPU time per run, summed over its threads.

struct LoadFigures {
    double runsPerSecond = -1;  // -1: a run failed
    double agentCpuPerRun = 0;  // microseconds
};

LoadFigures clientsLoad(pid_t pid, std::uint16_t port, std::chrono::milliseconds duration) {
    constexpr int kClients = 8;
    std::atomic<long> runs{0}, failures{0};
    const double cpuBefore = counters(pid).cpuMicros;
    const auto until = Clock::now() + duration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            RawConnection connection(port);
            const std::string request = post(runBody("exit 0", 10));
            while (Clock::now() < until && failures == 0) {
                const bool ok = connection.send(request) && succeeded(connection.readResponse());
                (ok ? runs : failures)++;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    LoadFigures figures;
    if (failures > 0 || runs == 0) return figures;
    figures.runsPerSecond = static_cast<double>(runs) * 1000.0 / static_cast<double>(duration.count());
    figures.agentCpuPerRun = (counters(pid).cpuMicros - cpuBefore) / static_cast<double>(runs);
    return figures;
}

// An agent started by this part itself, its standard error going to a file (as the journal
// takes it: one write per line, never a full pipe), with or without the run log.
class LoggingAgent {
public:
    LoggingAgent(bool logRuns, const std::string& logFile) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "QELVA_AGENT_", 12) != 0) env.emplace_back(*e);
        }
        port = freePort();
        env.push_back("QELVA_AGENT_PORT=" + std::to_string(port));
        if (logRuns) env.push_back("QELVA_AGENT_LOG_RUNS=1");
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {const_cast<char*>(agentBinary), nullptr};
        if (::posix_spawn(&pid, agentBinary, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 1000 && pid > 0 && !RawConnection(port).connected(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    LoggingAgent(const LoggingAgent&) = delete;
    LoggingAgent& operator=(const LoggingAgent&) = delete;
    ~LoggingAgent() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    std::uint16_t port = 0;
};

void runLogCost() {
    const int rounds = smoke ? 1 : 10;
    const auto duration = std::chrono::milliseconds(smoke ? 500 : 2000);
    char logFile[] = "/tmp/qelva-run-log-XXXXXX";
    const int made = ::mkstemp(logFile);
    if (made < 0) return fail("b/log", "no scratch file for the log");
    ::close(made);
    std::vector<double> rateRatios, cpuRatios, offRates, onRates, offCpu, onCpu;
    for (int round = 0; round < rounds && !failed; ++round) {
        LoadFigures figures[2];
        for (int step = 0; step < 2; ++step) {
            const bool logging = (round % 2 == 0) == (step == 1);
            LoadFigures& figure = figures[logging ? 1 : 0];
            {
                LoggingAgent agent(logging, logFile);
                if (agent.pid <= 0 || !RawConnection(agent.port).connected()) {
                    fail("b/log", "the agent did not start");
                    break;
                }
                figure = clientsLoad(agent.pid, agent.port, duration);
            }
            if (figure.runsPerSecond < 0) {
                fail("b/log", "a run failed");
                break;
            }
            // The setting took effect, or not, as meant.
            std::ifstream written(logFile);
            const std::string log((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
            const bool logged = log.find(" run peer=") != std::string::npos;
            if (logged != logging) {
                fail("b/log", logging ? "no run was logged" : "a run was logged while off");
                break;
            }
        }
        offRates.push_back(figures[0].runsPerSecond);
        onRates.push_back(figures[1].runsPerSecond);
        offCpu.push_back(figures[0].agentCpuPerRun);
        onCpu.push_back(figures[1].agentCpuPerRun);
        rateRatios.push_back(figures[1].runsPerSecond / figures[0].runsPerSecond);
        cpuRatios.push_back(figures[1].agentCpuPerRun / figures[0].agentCpuPerRun);
    }
    ::unlink(logFile);
    if (failed) return;
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("(b/log) 8 clients, %d rounds of run log off and on back to back (medians):\n"
                "    runs/s off %.0f, on %.0f; on/off ratio %.3f (per round:",
                rounds, median(offRates), median(onRates), median(rateRatios));
    for (const double r : rateRatios) std::printf(" %.3f", r);
    std::printf(")\n    agent CPU per run off %.0f us, on %.0f us; on/off ratio %.3f (per round:", median(offCpu),
                median(onCpu), median(cpuRatios));
    for (const double r : cpuRatios) std::printf(" %.3f", r);
    std::printf(")\n");
}

// ---- (s) the script list and the slots ----

// Microseconds of the realtime clock, as bash's EPOCHREALTIME gives them.
double realtimeMicros() {
    return std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double readMicros(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    in >> text;
    text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
    return text.empty() ? -1 : std::stod(text);
}

// The agent's CPU per run of `exit 0` over one kept-alive connection; -1 when
// a run fails.
double cpuPerRun(const std::vector<std::string>& settings, int runs) {
    std::unique_ptr<AgentProcess> agent;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !agent; ++attempt) {
        port = freePort();
        agent = std::make_unique<AgentProcess>(std::to_string(port), agentBinary, settings);
        if (!agent->waitListening(port)) agent.reset();
    }
    if (!agent) return -1;
    RawConnection connection(port);
    const std::string request = post(runBody("exit 0", 10));
    for (int i = 0; i < 20; ++i) {
        if (!connection.send(request) || !succeeded(connection.readResponse())) return -1;
    }
    const double before = counters(agent->pid()).cpuMicros;
    for (int i = 0; i < runs; ++i) {
        if (!connection.send(request) || !succeeded(connection.readResponse())) return -1;
    }
    return (counters(agent->pid()).cpuMicros - before) / runs;
}

void hostBounds() {
    char pattern[] = "/tmp/run_load_bounds.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return fail("s", "no scratch directory");
    const std::string dir = pattern;
    // 9,999 made-up hashes and that of the script the runs send.
    {
        std::ofstream list(dir + "/scripts.sha256");
        unsigned long long x = 0x9e3779b97f4a7c15ull;
        char line[96];
        for (int i = 0; i < 9999; ++i) {
            std::string hex;
            for (int j = 0; j < 4; ++j) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::snprintf(line, sizeof line, "%016llx", x);
                hex += line;
            }
            list << hex << "  made-up-" << i << ".sh\n";
        }
        // sha256sum of "exit 0".
        list << "c22995adc29757a99bc9242926a5d5b5a8007ecc78f30943161cf072af42d9d2  exit0.sh\n";
    }
    const std::vector<std::string> listed{"QELVA_AGENT_SCRIPTS=" + dir + "/scripts.sha256"};
    const int rounds = smoke ? 1 : 6;
    const int runs = smoke ? 50 : 500;
    std::vector<double> unsetCpu, setCpu, ratios;
    for (int round = 0; round < rounds && !failed; ++round) {
        double figure[2] = {0, 0};
        for (int step = 0; step < 2; ++step) {
            const bool withList = (round % 2 == 0) == (step == 1);
            figure[withList ? 1 : 0] = cpuPerRun(withList ? listed : std::vector<std::string>{}, runs);
        }
        if (figure[0] < 0 || figure[1] < 0) {
            fail("s", "a run failed (is the list's hash of \"exit 0\" right?)");
            break;
        }
        unsetCpu.push_back(figure[0]);
        setCpu.push_back(figure[1]);
        ratios.push_back(figure[1] / figure[0]);
    }

    // The hand-over of a slot: 4 scripts running, ending 50 ms apart, and a
    // fifth waiting; the first to end gives it its slot.
    constexpr int kSlots = 4;
    const int samples = smoke ? 2 : 20;
    std::vector<double> handOvers, freshStarts;
    {
        std::unique_ptr<AgentProcess> agent;
        std::uint16_t port = 0;
        for (int attempt = 0; attempt < 5 && !agent; ++attempt) {
            port = freePort();
            agent = std::make_unique<AgentProcess>(std::to_string(port), agentBinary,
                                                   std::vector<std::string>{"QELVA_AGENT_MAX_RUNS=4"});
            if (!agent->waitListening(port)) agent.reset();
        }
        if (!agent) return fail("s", "the agent with QELVA_AGENT_MAX_RUNS did not start");
        for (int sample = 0; sample < samples && !failed; ++sample) {
            // A free slot: from the request sent to the script's first command.
            {
                RawConnection connection(port);
                const double sent = realtimeMicros();
                if (!connection.send(post(runBody("echo $EPOCHREALTIME > " + dir + "/fresh", 10))) ||
                    !succeeded(connection.readResponse())) {
                    return fail("s", "a run failed");
                }
                freshStarts.push_back(readMicros(dir + "/fresh") - sent);
            }
            std::vector<std::unique_ptr<RawConnection>> holders;
            for (int i = 0; i < kSlots; ++i) {
                holders.push_back(std::make_unique<RawConnection>(port));
                const std::string script = "sleep 0." + std::to_string(3 + i) + "; echo $EPOCHREALTIME > " + dir +
                                           "/end" + std::to_string(i);
                if (!holders.back()->send(post(runBody(script, 10)))) return fail("s", "a holder was not sent");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            RawConnection waiter(port);
            if (!waiter.send(post(runBody("echo $EPOCHREALTIME > " + dir + "/start", 10))) ||
                !succeeded(waiter.readResponse())) {
                return fail("s", "the waiting run failed");
            }
            for (auto& holder : holders) {
                if (!succeeded(holder->readResponse())) return fail("s", "a holder failed");
            }
            handOvers.push_back(readMicros(dir + "/start") - readMicros(dir + "/end0"));
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    if (failed) return;
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("(s) what a host will take\n"
                "    agent CPU per run of exit 0, %d rounds back to back (medians): unset %.0f us, with a list of\n"
                "    10,000 hashes %.0f us; ratio %.3f (goal <= 1.03; per round:",
                rounds, median(unsetCpu), median(setCpu), median(ratios));
    for (const double r : ratios) std::printf(" %.3f", r);
    std::printf(")\n    QELVA_AGENT_MAX_RUNS=4, %d samples (medians): end of a running script to the start of\n"
                "    the waiting one %.0f us; request sent to its script's start with a slot free %.0f us;\n"
                "    ratio %.2f\n",
                samples, median(handOvers), median(freshStarts), median(handOvers) / median(freshStarts));
}

// ---- (m) the metrics' cost ----

struct MetricsCost {
    double cpuPerRun = -1;
    double healthPerCpuSecond = -1;
    double cpuPerScrape = -1;
};

// One agent with the metrics `on` or off: its CPU per run of exit 0, /health
// requests per agent CPU-second, and (on) the CPU of one scrape; all over one
// kept-alive connection.
MetricsCost metricsCost(bool on, int runs, int healths, int scrapes) {
    MetricsCost cost;
    const std::vector<std::string> settings =
        on ? std::vector<std::string>{"QELVA_AGENT_METRICS=1"} : std::vector<std::string>{};
    std::unique_ptr<AgentProcess> agent;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !agent; ++attempt) {
        port = freePort();
        agent = std::make_unique<AgentProcess>(std::to_string(port), agentBinary, settings);
        if (!agent->waitListening(port)) agent.reset();
    }
    if (!agent) return cost;
    RawConnection connection(port);
    const std::string request = post(runBody("exit 0", 10));
    for (int i = 0; i < 20; ++i) {
        if (!connection.send(request) || !succeeded(connection.readResponse())) return cost;
    }
    double before = counters(agent->pid()).cpuMicros;
    for (int i = 0; i < runs; ++i) {
        if (!connection.send(request) || !succeeded(connection.readResponse())) return cost;
    }
    cost.cpuPerRun = (counters(agent->pid()).cpuMicros - before) / runs;
    before = counters(agent->pid()).cpuMicros;
    for (int i = 0; i < healths; ++i) {
        if (!connection.send(kHealth) || !connection.readResponse()) return MetricsCost{};
    }
    cost.healthPerCpuSecond = healths / ((counters(agent->pid()).cpuMicros - before) / 1e6);
    if (on) {
        const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
        before = counters(agent->pid()).cpuMicros;
        for (int i = 0; i < scrapes; ++i) {
            if (!connection.send(scrape)) return MetricsCost{};
            const auto got = connection.readResponse();
            if (!got || got->statusLine.find(" 200 ") == std::string::npos || got->body.find("qelva_agent_runs_finished_total") == std::string::npos) {
                return MetricsCost{};
            }
        }
        cost.cpuPerScrape = (counters(agent->pid()).cpuMicros - before) / scrapes;
    }
    return cost;
}

void metricsCosts() {
    const int rounds = smoke ? 1 : 6;
    const int runs = smoke ? 50 : 500;
    const int healths = smoke ? 2000 : 40000;
    const int scrapes = smoke ? 20 : 500;
    std::vector<double> cpuRatios, healthRatios, scrapeCpu, offCpu, onCpu;
    for (int round = 0; round < rounds && !failed; ++round) {
        MetricsCost figure[2];
        for (int step = 0; step < 2; ++step) {
            const bool on = (round % 2 == 0) == (step == 1);
            figure[on ? 1 : 0] = metricsCost(on, runs, healths, scrapes);
        }
        if (figure[0].cpuPerRun < 0 || figure[1].cpuPerRun < 0 || figure[1].cpuPerScrape < 0) {
            return fail("m", "a run, a health request or a scrape failed");
        }
        offCpu.push_back(figure[0].cpuPerRun);
        onCpu.push_back(figure[1].cpuPerRun);
        cpuRatios.push_back(figure[1].cpuPerRun / figure[0].cpuPerRun);
        healthRatios.push_back(figure[1].healthPerCpuSecond / figure[0].healthPerCpuSecond);
        scrapeCpu.push_back(figure[1].cpuPerScrape);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("(m) metrics (QELVA_AGENT_METRICS=1) against off, %d rounds back to back (medians):\n"
                "    agent CPU per run of exit 0: off %.0f us, on %.0f us, ratio %.3f (goal <= 1.02; per round:",
                rounds, median(offCpu), median(onCpu), median(cpuRatios));
    for (const double r : cpuRatios) std::printf(" %.3f", r);
    std::printf(")\n    /health per agent CPU-second, on / off: ratio %.3f (goal >= 0.98; per round:",
                median(healthRatios));
    for (const double r : healthRatios) std::printf(" %.3f", r);
    std::printf(")\n    agent CPU of one scrape of /metrics: %.0f us\n", median(scrapeCpu));
}

// ---- (t) TLS beside plain HTTP ----

// A CA and a server certificate for 127.0.0.1, ECDSA P-256, made by the
// openssl command in a fresh directory; its path, empty on failure.
std::string makeCertificates() {
    char pattern[] = "/tmp/run_load_tls.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::string();
    const std::string dir = pattern;
    const std::string commands =
        "cd '" + dir + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=bench-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=bench && printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile server.ext "
        "-out server.pem";
    if (std::system((commands + " >/dev/null 2>&1").c_str()) != 0) return std::string();
    return dir;
}

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// One client connection over TLS, blocking, on a loopback socket.
class TlsConnection {
public:
    TlsConnection(SSL_CTX* ctx, std::uint16_t port) : tcp_(port), ssl_(SSL_new(ctx)) {
        if (!tcp_.connected() || ssl_ == nullptr) return;
        SSL_set_fd(ssl_, tcp_.fd());
        ok_ = SSL_connect(ssl_) == 1;
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;
    ~TlsConnection() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    explicit operator bool() const { return ok_; }
    bool send(const std::string& bytes) {
        return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }
    // One reply framed by Content-Length; its body, nothing on failure.
    std::optional<std::string> readReply() {
        for (;;) {
            const std::size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t at = pending_.find("Content-Length: ");
                if (at == std::string::npos || at > end) return std::nullopt;
                const std::size_t length = std::stoul(pending_.substr(at + 16));
                if (pending_.size() >= end + 4 + length) {
                    std::string body = pending_.substr(end + 4, length);
                    pending_.erase(0, end + 4 + length);
                    return body;
                }
            }
            char chunk[16384];
            const int n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    const char* version() const { return SSL_get_version(ssl_); }

private:
    RawConnection tcp_;
    SSL* ssl_;
    bool ok_ = false;
    std::string pending_;
};

// A loopback connection from `source` (an address of 127/8), kept open and
// idle; its descriptor, or -1.
int connectFrom(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Handshakes that stall: each from a source of its own among 127.1/16 (the
// agent lets 16 a source in at once), either silent or stopped after the
// ClientHello. Closed when this ends.
class StalledHandshakes {
public:
    StalledHandshakes(SSL_CTX* ctx, std::uint16_t port, int count, bool hello) {
        for (int i = 0; i < count; ++i) {
            const std::string source = "127.1." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
            const int fd = connectFrom(source.c_str(), port);
            if (fd < 0) continue;
            fds_.push_back(fd);
            if (!hello) continue;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            SSL_connect(ssl);  // sends the hello, then would wait: it is left there
            ssls_.push_back(ssl);
        }
    }
    StalledHandshakes(const StalledHandshakes&) = delete;
    StalledHandshakes& operator=(const StalledHandshakes&) = delete;
    ~StalledHandshakes() {
        for (SSL* ssl : ssls_) SSL_free(ssl);
        for (const int fd : fds_) ::close(fd);
    }
    int size() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
    std::vector<SSL*> ssls_;
};

struct TlsAgents {
    std::uint16_t plainPort = 0, tlsPort = 0;
    std::unique_ptr<AgentProcess> plain, tls;
};

bool healthBody(const std::optional<std::string>& body) { return body && *body == "{\"status\":\"ok\"}\n"; }

void tlsBesidePlain() {
    const std::string dir = makeCertificates();
    if (dir.empty()) return fail("t", "the openssl command could not make the certificates");
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    // The key exchange most clients offer first, whatever this host's
    // OpenSSL configuration prefers (it may put P-384 first, which costs the
    // server several times more).
    SSL_CTX_set1_groups_list(ctx.get(), "X25519");
    SSL_CTX_load_verify_locations(ctx.get(), (dir + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    TlsAgents agents;
    for (int attempt = 0; attempt < 5 && !agents.plain; ++attempt) {
        agents.plainPort = freePort();
        agents.plain = std::make_unique<AgentProcess>(std::to_string(agents.plainPort), agentBinary);
        if (!agents.plain->waitListening(agents.plainPort)) agents.plain.reset();
    }
    for (int attempt = 0; attempt < 5 && !agents.tls; ++attempt) {
        agents.tlsPort = freePort();
        agents.tls = std::make_unique<AgentProcess>(
            std::to_string(agents.tlsPort), agentBinary,
            std::vector<std::string>{"QELVA_AGENT_TLS_CERT=" + dir + "/server.pem",
                                     "QELVA_AGENT_TLS_KEY=" + dir + "/server.key"});
        if (!agents.tls->waitListening(agents.tlsPort)) agents.tls.reset();
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    if (!agents.plain || !agents.tls) return fail("t", "an agent did not start");
    const pid_t plainPid = agents.plain->pid(), tlsPid = agents.tls->pid();

    // Health requests per agent CPU-second, kept alive; rounds of each side
    // in turn, so that the machine's drift falls on both.
    const auto window = std::chrono::milliseconds(smoke ? 200 : 1000);
    const int rounds = smoke ? 1 : 4;
    double plainRequests = 0, plainCpu = 0, tlsRequests = 0, tlsCpu = 0;
    {
        RawConnection plain(agents.plainPort);
        TlsConnection secure(ctx.get(), agents.tlsPort);
        if (!secure) return fail("t", "no TLS handshake");
        for (int r = 0; r < rounds; ++r) {
            double before = counters(plainPid).cpuMicros;
            for (const auto until = Clock::now() + window; Clock::now() < until; ++plainRequests) {
                if (!plain.send(kHealth) || !plain.readResponse()) return fail("t", "plain health failed");
            }
            plainCpu += counters(plainPid).cpuMicros - before;
            before = counters(tlsPid).cpuMicros;
            for (const auto until = Clock::now() + window; Clock::now() < until; ++tlsRequests) {
                if (!secure.send(kHealth) || !healthBody(secure.readReply())) return fail("t", "TLS health failed");
            }
            tlsCpu += counters(tlsPid).cpuMicros - before;
        }
    }
    const double plainRate = plainRequests / (plainCpu / 1e6), tlsRate = tlsRequests / (tlsCpu / 1e6);

    // The agent's CPU per new connection with one health request on it.
    const int fresh = smoke ? 30 : 400;
    double plainConnect = 0, tlsConnect = 0;
    std::string version = "?";
    {
        double before = counters(plainPid).cpuMicros;
        for (int i = 0; i < fresh; ++i) {
            RawConnection plain(agents.plainPort);
            if (!plain.send(kHealth) || !plain.readResponse()) return fail("t", "plain health failed");
        }
        plainConnect = (counters(plainPid).cpuMicros - before) / fresh;
        before = counters(tlsPid).cpuMicros;
        for (int i = 0; i < fresh; ++i) {
            TlsConnection secure(ctx.get(), agents.tlsPort);
            if (!secure.send(kHealth) || !healthBody(secure.readReply())) return fail("t", "TLS handshake failed");
            version = secure.version();
        }
        tlsConnect = (counters(tlsPid).cpuMicros - before) / fresh;
    }

    // A run's round trip, kept alive, in rounds of one of each.
    const int runs = smoke ? 20 : 300;
    std::vector<double> plainRuns, tlsRuns;
    {
        const std::string run = post(runBody("exit 0", 10));
        RawConnection plain(agents.plainPort);
        TlsConnection secure(ctx.get(), agents.tlsPort);
        for (int i = 0; i < runs; ++i) {
            auto start = Clock::now();
            if (!plain.send(run) || !succeeded(plain.readResponse())) return fail("t", "plain run failed");
            plainRuns.push_back(micros(Clock::now() - start));
            start = Clock::now();
            const auto body = secure.send(run) ? secure.readReply() : std::nullopt;
            if (!body || body->find(R"("status":"success")") == std::string::npos) return fail("t", "TLS run failed");
            tlsRuns.push_back(micros(Clock::now() - start));
        }
    }
    const double plainRun = percentiles(plainRuns).median, tlsRun = percentiles(tlsRuns).median;

    // Memory per idle kept-alive connection after one health request each.
    const int idle = smoke ? 100 : 1000;
    double plainIdle = 0, tlsIdle = 0;
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long before = statusField(plainPid, "VmRSS");
        std::vector<std::unique_ptr<RawConnection>> plain;
        for (int i = 0; i < idle; ++i) {
            plain.push_back(std::make_unique<RawConnection>(agents.plainPort));
            if (!plain.back()->send(kHealth) || !plain.back()->readResponse()) return fail("t", "plain health failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        plainIdle = static_cast<double>(statusField(plainPid, "VmRSS") - before) / idle;
        before = statusField(tlsPid, "VmRSS");
        std::vector<std::unique_ptr<TlsConnection>> secure;
        for (int i = 0; i < idle; ++i) {
            secure.push_back(std::make_unique<TlsConnection>(ctx.get(), agents.tlsPort));
            if (!secure.back()->send(kHealth) || !healthBody(secure.back()->readReply())) {
                return fail("t", "TLS health failed");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tlsIdle = static_cast<double>(statusField(tlsPid, "VmRSS") - before) / idle;
    }

    // Memory per stalled handshake, silent and after a ClientHello, well
    // within the handshake deadline (10 s), each set closed before the next.
    const int stalls = smoke ? 100 : 1000;
    double silentStall = 0, helloStall = 0;
    for (const bool hello : {false, true}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long before = statusField(tlsPid, "VmRSS");
        StalledHandshakes stalled(ctx.get(), agents.tlsPort, stalls, hello);
        if (stalled.size() < stalls) return fail("t", "stalled handshakes could not all connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (hello ? helloStall : silentStall) = static_cast<double>(statusField(tlsPid, "VmRSS") - before) / stalls;
    }

    std::printf("(t) TLS (%s, X25519, ECDSA P-256 certificate, no client certificate) beside plain HTTP,\n"
                "    agents side by side\n"
                "    %-44s %10s %10s %8s %s\n"
                "    %-44s %10.0f %10.0f %8.2f %s\n"
                "    %-44s %10.0f %10.0f %8.2f\n"
                "    %-44s %10.0f %10.0f %8.2f %s\n"
                "    %-44s %10.1f %10.1f %8.2f %s\n"
                "    %-44s %10s %10.0f\n"
                "    %-44s %10s %10.0f\n"
                "    %-44s %10.1f %10.1f %8.2f %s\n"
                "    %-44s %10.1f %10.1f %8.2f %s\n",
                version.c_str(), "", "plain", "TLS", "ratio", "goal",
                "health requests per agent CPU-s (kept alive)", plainRate, tlsRate, tlsRate / plainRate, ">= 0.5",
                "agent CPU per new connection + 1 health (us)", plainConnect, tlsConnect, tlsConnect / plainConnect,
                "run round trip of exit 0, median (us)", plainRun, tlsRun, tlsRun / plainRun, "<= 1.1",
                "RSS per idle kept-alive connection (KiB)", plainIdle, tlsIdle, tlsIdle / std::max(plainIdle, 0.1),
                "TLS: <= 16 KiB",
                "handshake's own agent CPU (us)", "", tlsConnect - plainConnect,
                "handshakes (+1 health each) per agent CPU-s", "", 1e6 / tlsConnect,
                "RSS per stalled handshake, silent (KiB)", plainIdle, silentStall,
                silentStall / std::max(plainIdle, 0.1), "<= idle plain + 4 KiB",
                "RSS per stalled handshake, after hello (KiB)", plainIdle, helloStall,
                helloStall / std::max(plainIdle, 0.1), "<= idle plain + 4 KiB");
    TlsConnection last(ctx.get(), agents.tlsPort);
    if (!last.send(kHealth) || !healthBody(last.readReply())) fail("t", "the TLS agent stopped serving");
}

}  // namespace

// ---- (k) the kill tree's two forms against off ----

// The cgroup v2 folder of this process's own group, or empty.
std::string ownControlGroupFolder() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line, own;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) == 0) own = line.substr(3);
    }
    std::ifstream mounts("/proc/self/mountinfo");
    while (!own.empty() && std::getline(mounts, line)) {
        const std::size_t dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (root != "/" && own.rfind(root, 0) != 0) return std::string();
        std::string rest = root == "/" ? own : own.substr(root.size());
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        return point + rest;
    }
    return std::string();
}

// The agent as `nobody`, started inside the control-group folder `folder`,
// its start-up lines in `logFile`.
class FolderAgent {
public:
    FolderAgent(const std::string& folder, bool killTree, const std::string& logFile) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "QELVA_AGENT_", 12) != 0) env.emplace_back(*e);
        }
        port = freePort();
        env.push_back("QELVA_AGENT_PORT=" + std::to_string(port));
        if (killTree) env.push_back("QELVA_AGENT_KILL_TREE=1");
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string command = "echo 0 > '" + folder + "/cgroup.procs' && exec setpriv --reuid=65534 "
                                    "--regid=65534 --clear-groups -- \"$0\" 2>'" + logFile + "'";
        char sh[] = "sh", flag[] = "-c";
        char* argv[] = {sh, flag, const_cast<char*>(command.c_str()), const_cast<char*>(agentBinary), nullptr};
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp.data()) != 0) pid = -1;
        for (int i = 0; i < 1000 && pid > 0 && !RawConnection(port).connected(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    FolderAgent(const FolderAgent&) = delete;
    FolderAgent& operator=(const FolderAgent&) = delete;
    ~FolderAgent() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t pid = -1;
    std::uint16_t port = 0;
};

// Moves what is left in `folder` (and its children) back to `to`, then
// removes them.
void removeFolder(const std::string& folder, const std::string& to) {
    const std::string command = "for d in '" + folder + "'/*/ '" + folder + "'; do [ -d \"$d\" ] || continue; "
                                "while read p; do echo $p > '" + to + "/cgroup.procs'; done < \"$d/cgroup.procs\"; "
                                "done; for d in '" + folder + "'/*/; do rmdir \"$d\" 2>/dev/null; done; rmdir '" +
                                folder + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(k) could not remove %s\n", folder.c_str());
}

void killTreeCost() {
    const std::string own = ownControlGroupFolder();
    if (::geteuid() != 0 || own.empty()) {
        std::printf("(k) kill tree forms: skipped (needs root and the cgroup v2 hierarchy)\n");
        return;
    }
    const int rounds = smoke ? 1 : 5;
    const auto duration = std::chrono::milliseconds(smoke ? 500 : 2000);
    char logFile[] = "/tmp/qelva-kill-tree-XXXXXX";
    const int made = ::mkstemp(logFile);
    if (made < 0) return fail("k", "no scratch file for the log");
    ::close(made);
    ::chmod(logFile, 0666);
    // Off, process groups (a folder the agent's user may not divide) and
    // control groups (one handed over as Delegate=yes hands it).
    struct Form {
        const char* name;
        bool killTree;
        bool delegated;
        const char* line;
    };
    const Form forms[] = {{"off", false, false, nullptr},
                          {"process groups", true, false, "kill tree: process groups ("},
                          {"control groups", true, true, "kill tree: control groups in "}};
    std::vector<double> rates[3], cpu[3];
    for (int round = 0; round < rounds && !failed; ++round) {
        for (int f = 0; f < 3 && !failed; ++f) {
            const Form& form = forms[(f + round) % 3];
            const int index = static_cast<int>(&form - forms);
            const std::string folder = own + "/qelva-bench-" + std::to_string(::getpid()) + "-" + std::to_string(index);
            if (::mkdir(folder.c_str(), 0755) != 0) return fail("k", "cannot make " + folder);
            if (form.delegated) {
                for (const char* item : {"", "/cgroup.procs", "/cgroup.subtree_control", "/cgroup.threads"}) {
                    if (::chown((folder + item).c_str(), 65534, 65534) != 0) fail("k", "cannot hand over " + folder);
                }
            }
            LoadFigures figure;
            {
                FolderAgent agent(folder, form.killTree, logFile);
                if (agent.pid <= 0 || !RawConnection(agent.port).connected()) {
                    fail("k", std::string("the agent did not start: ") + form.name);
                } else {
                    figure = clientsLoad(agent.pid, agent.port, duration);
                }
            }
            removeFolder(folder, own);
            std::ifstream written(logFile);
            const std::string log((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
            if (form.line ? log.find(form.line) == std::string::npos : log.find("kill tree") != std::string::npos) {
                fail("k", std::string("not the form meant: ") + form.name + ": " + log);
            }
            if (figure.runsPerSecond < 0) fail("k", std::string("a run failed: ") + form.name);
            rates[index].push_back(figure.runsPerSecond);
            cpu[index].push_back(figure.agentCpuPerRun);
        }
    }
    ::unlink(logFile);
    if (failed) return;
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("(k) kill tree, 8 clients, %d rounds of the three forms in turn (medians; agent as nobody):\n"
                "    %-16s %10s %16s %10s %10s\n",
                rounds, "form", "runs/s", "agent CPU/run us", "runs ratio", "CPU ratio");
    for (int index = 0; index < 3; ++index) {
        std::printf("    %-16s %10.0f %16.0f %10.3f %10.3f\n", forms[index].name, median(rates[index]),
                    median(cpu[index]), median(rates[index]) / median(rates[0]), median(cpu[index]) / median(cpu[0]));
    }
    std::printf("    goal: control groups' CPU ratio <= 1.3\n");
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (std::strcmp(argv[i], "--output-limit") == 0) {
            // Part (i) alone.
            outputLimit();
            return failed ? 1 : 0;
        } else if (std::strcmp(argv[i], "--bounds") == 0) {
            // Part (s) alone.
            hostBounds();
            return failed ? 1 : 0;
        } else if (std::strcmp(argv[i], "--kill-tree") == 0) {
            // Part (k) alone.
            killTreeCost();
            return failed ? 1 : 0;
        } else if (std::strcmp(argv[i], "--metrics") == 0) {
            // (m) alone.
            metricsCosts();
            return failed ? 1 : 0;
        } else if (std::strcmp(argv[i], "--tls") == 0) {
            // Part (t) alone.
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            tlsBesidePlain();
            return failed ? 1 : 0;
        } else if (std::strcmp(argv[i], "--agent") == 0 && i + 1 < argc) {
            agentBinary = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--smoke] [--agent PATH] [--output-limit] [--tls] [--bounds] [--kill-tree] [--metrics]\n",
                         argv[0]);
            return 2;
        }
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // First, while this process has no thread but its own.
    agentCost();
    powershellRuns();
    const int baselineRuns = smoke ? 100 : 1000;
    const double bareSeconds = bareManyAtOnce(baselineRuns);
    if (bareSeconds < 0) fail("c", "the bare spawner's shells did not all start and end");
    {
        Agent agent("a");
        if (!agent) return 1;
        roundTrip(agent);
        parallelClients(agent);
    }
    runLogCost();
    hostBounds();
    metricsCosts();
    for (const int runs : smoke ? std::vector<int>{100} : std::vector<int>{1000, 2000, 4000}) {
        manyAtOnce(runs, runs == baselineRuns ? bareSeconds : -1);
    }
    idleMemory();
    tlsBesidePlain();
    hundredMegabytes();
    heldHeads();
    runningHeads();
    chunkExtension();
    outputLimit();
    killTreeCost();
    return failed ? 1 : 0;
}

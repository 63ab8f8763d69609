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
//   (h) the agent's memory at rest, and per idle kept-alive connection.
//   (t) TLS beside plain HTTP, one agent of each side by side: /health per
//       agent CPU-second on a kept-alive connection; the agent's CPU per new
//       connection (TLS 1.3 handshake, ECDSA P-256 certificate, against a
//       plain connection's); a run's round trip; memory per idle kept-alive
//       connection.
// `--smoke` runs each part briefly, as CI does. Every loop is bounded and the
// agents are stopped at the end. The exit status is 1 when the agent does not
// start, a run or reply is wrong, or the agent dies under the load.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/agent_process.h"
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
    bool send(const std::string& bytes) { return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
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

    std::printf("(t) TLS (%s, ECDSA P-256, no client certificate) beside plain HTTP, agents side by side\n"
                "    %-44s %10s %10s %8s %s\n"
                "    %-44s %10.0f %10.0f %8.2f %s\n"
                "    %-44s %10.0f %10.0f %8.2f\n"
                "    %-44s %10.0f %10.0f %8.2f %s\n"
                "    %-44s %10.1f %10.1f %8.2f %s\n"
                "    %-44s %10s %10.0f\n",
                version.c_str(), "", "plain", "TLS", "ratio", "goal",
                "health requests per agent CPU-s (kept alive)", plainRate, tlsRate, tlsRate / plainRate, ">= 0.5",
                "agent CPU per new connection + 1 health (us)", plainConnect, tlsConnect, tlsConnect / plainConnect,
                "run round trip of exit 0, median (us)", plainRun, tlsRun, tlsRun / plainRun, "<= 1.1",
                "RSS per idle kept-alive connection (KiB)", plainIdle, tlsIdle, tlsIdle / std::max(plainIdle, 0.1),
                "TLS: <= 16 KiB",
                "handshake's own agent CPU (us)", "", tlsConnect - plainConnect);
    TlsConnection last(ctx.get(), agents.tlsPort);
    if (!last.send(kHealth) || !healthBody(last.readReply())) fail("t", "the TLS agent stopped serving");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (std::strcmp(argv[i], "--agent") == 0 && i + 1 < argc) {
            agentBinary = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--smoke] [--agent PATH]\n", argv[0]);
            return 2;
        }
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // First, while this process has no thread but its own.
    agentCost();
    const int baselineRuns = smoke ? 100 : 1000;
    const double bareSeconds = bareManyAtOnce(baselineRuns);
    if (bareSeconds < 0) fail("c", "the bare spawner's shells did not all start and end");
    {
        Agent agent("a");
        if (!agent) return 1;
        roundTrip(agent);
        parallelClients(agent);
    }
    for (const int runs : smoke ? std::vector<int>{100} : std::vector<int>{1000, 2000, 4000}) {
        manyAtOnce(runs, runs == baselineRuns ? bareSeconds : -1);
    }
    idleMemory();
    tlsBesidePlain();
    hundredMegabytes();
    heldHeads();
    chunkExtension();
    return failed ? 1 : 0;
}

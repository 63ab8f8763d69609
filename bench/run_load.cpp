// Load tool: starts the built agent and measures POST /run end to end.
//   (a) round trip of a trivial run over a kept-alive connection, against
//       spawning and waiting for the same bash directly from this process;
//   (b) runs per second with 8 clients in parallel;
//   (c) peak memory and thread count with 1,000 runs at once;
//   (d) a run printing 100 MB: wall time and peak memory.
// Every loop is bounded; the agent is stopped at the end.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/raw_client.h"

extern char** environ;

namespace {

using namespace qelva::testing;
using Clock = std::chrono::steady_clock;

std::string post(const std::string& body) {
    return "POST /run HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string runBody(const std::string& script, int timeout) {
    return R"({"check_id":"b","shell":"bash","script":")" + script + R"(","timeout_seconds":)" +
           std::to_string(timeout) + "}";
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Percentiles {
    double median;
    double p99;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// A field of /proc/<pid>/status, in its own unit (kB for memory).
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

struct Agent {
    std::uint16_t port = 0;
    std::unique_ptr<AgentProcess> process;

    Agent() {
        for (int attempt = 0; attempt < 5 && !process; ++attempt) {
            port = freePort();
            process = std::make_unique<AgentProcess>(std::to_string(port));
            if (!process->waitListening(port)) process.reset();
        }
    }
};

bool succeeded(const std::optional<Response>& reply) {
    return reply && reply->body.find(R"("status":"success")") != std::string::npos;
}

void roundTrip(const Agent& agent) {
    constexpr int kRounds = 300;
    RawConnection connection(agent.port);
    const std::string request = post(runBody("exit 0", 10));
    std::vector<double> viaAgent;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        connection.send(request);
        if (!succeeded(connection.readResponse())) {
            std::printf("(a) run failed\n");
            return;
        }
        viaAgent.push_back(micros(Clock::now() - start));
    }

    std::vector<double> direct;
    char bash[] = "bash", flag[] = "-c", script[] = "exit 0";
    char* argv[] = {bash, flag, script, nullptr};
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        pid_t pid;
        if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) return;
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
    const auto duration = std::chrono::seconds(5);
    std::atomic<long> runs{0}, failures{0};
    const auto until = Clock::now() + duration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            RawConnection connection(agent.port);
            const std::string request = post(runBody("exit 0", 10));
            while (Clock::now() < until) {
                connection.send(request);
                (succeeded(connection.readResponse()) ? runs : failures)++;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    std::printf("(b) %d clients: %.0f runs/s (%ld runs, %ld failed)\n", kClients,
                static_cast<double>(runs) / static_cast<double>(duration.count()), runs.load(), failures.load());
}

void thousandAtOnce() {
    Agent agent;
    constexpr int kRuns = 1000;
    const long rssBefore = statusField(agent.process->pid(), "VmRSS");
    std::atomic<bool> sampling{true};
    long peakThreads = 0;
    std::thread sampler([&] {
        while (sampling) {
            peakThreads = std::max(peakThreads, statusField(agent.process->pid(), "Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = Clock::now();
    std::vector<std::unique_ptr<RawConnection>> connections;
    const std::string request = post(runBody("sleep 2", 30));
    for (int i = 0; i < kRuns; ++i) {
        connections.push_back(std::make_unique<RawConnection>(agent.port, std::chrono::seconds(60)));
        connections.back()->send(request);
    }
    int ok = 0;
    for (auto& connection : connections) ok += succeeded(connection->readResponse()) ? 1 : 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sampling = false;
    sampler.join();
    std::printf("(c) %d runs of sleep 2 at once: %d succeeded in %.2f s; agent peak RSS %.1f MB (%.1f MB at rest), "
                "peak threads %ld\n",
                kRuns, ok, seconds, static_cast<double>(statusField(agent.process->pid(), "VmHWM")) / 1024.0,
                static_cast<double>(rssBefore) / 1024.0, peakThreads);
}

void hundredMegabytes() {
    Agent agent;
    constexpr long kBytes = 100'000'000;
    RawConnection connection(agent.port, std::chrono::seconds(120));
    const auto start = Clock::now();
    connection.send(post(runBody("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\\\0' x", 60)));
    const auto reply = connection.readResponse();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double peak = static_cast<double>(statusField(agent.process->pid(), "VmHWM")) * 1024.0;
    std::printf("(d) 100 MB of stdout: %s in %.2f s, reply %zu bytes; agent peak RSS %.1f MB = %.2f x the output\n",
                succeeded(reply) ? "success" : "FAILED", seconds, reply ? reply->body.size() : 0, peak / 1e6,
                peak / static_cast<double>(kBytes));
}

}  // namespace

int main() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    {
        Agent agent;
        if (!agent.process) {
            std::printf("agent did not start\n");
            return 1;
        }
        roundTrip(agent);
        parallelClients(agent);
    }
    thousandAtOnce();
    hundredMegabytes();
    return 0;
}

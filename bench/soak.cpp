// Soak and fault tool: starts the built agent and drives a mix of requests of
// every kind at it from many connections at once, checks every reply byte for
// byte, and reports counts and the agent's descriptors, threads, children and
// memory before, at peak and after.
//
//   soak                 the default run: about 24,000 requests, at most 5 minutes
//   soak --short         about a minute, as CI runs it
//   soak --scale N       N times the default counts (longer)
//   soak --minutes M     the time bound (default 5; requests not sent by then are reported)
//   soak --fault         the agent short of descriptors (RLIMIT_NOFILE 64): runs that cannot
//                        get their pipes answer "error" with the system's text, accepting backs
//                        off, nothing leaks, and every run succeeds again once the load drops
//   soak --agent PATH    another agent binary (default: the one built beside this tool)
//
// Exits 1 when any reply is wrong or the agent did not come back to where it
// started. Every loop is bounded; the agent is stopped at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The agent, and what /proc says of it.

class Agent {
public:
    Agent(const std::string& binary, std::uint16_t port) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "QELVA_AGENT_PORT=", 17) != 0) env.emplace_back(*e);
        }
        env.push_back("QELVA_AGENT_PORT=" + std::to_string(port));
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The agent's log goes to a file: a pipe nobody reads could fill.
        log_ = "/tmp/qelva-soak-" + std::to_string(::getpid()) + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent() {
        if (pid_ > 0 && alive()) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& logPath() const { return log_; }
    bool alive() const {
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

struct Resources {
    long descriptors = 0;
    long threads = 0;
    long children = 0;
    long rssKiB = 0;
};

long countEntries(const std::string& dir) {
    long n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

Resources measure(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Resources r;
    r.descriptors = countEntries(proc + "/fd");
    std::ifstream status(proc + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> r.threads;
        if (key == "VmRSS:") status >> r.rssKiB;
        status.ignore(4096, '\n');
    }
    if (DIR* d = ::opendir((proc + "/task").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream children(proc + "/task/" + e->d_name + "/children");
            std::string child;
            while (children >> child) ++r.children;
        }
        ::closedir(d);
    }
    return r;
}

// ---------------------------------------------------------------------------
// A blocking client with a time limit on every wait.

class Socket {
public:
    explicit Socket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until `done` says the bytes are complete, the peer closes, or
    // nothing arrives for `quiet`.
    std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::seconds quiet) {
        std::string got;
        char chunk[65536];
        while (!done(got)) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(quiet).count())) <= 0) break;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
};

// One response as the checks compare it: the head with each Date value of
// IMF-fixdate shape replaced by "*", then the body, de-chunked when chunked.
struct Parsed {
    std::size_t end = std::string::npos;  // where it ends in the bytes, npos when incomplete
    std::string canonical;
};

Parsed parseResponse(const std::string& bytes, std::size_t at) {
    Parsed p;
    const std::size_t headEnd = bytes.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return p;
    std::string head = bytes.substr(at, headEnd + 4 - at);
    for (std::size_t d = head.find("\r\nDate: "); d != std::string::npos; d = head.find("\r\nDate: ", d + 1)) {
        const std::size_t from = d + 8;
        const std::size_t to = head.find("\r\n", from);
        if (to - from == 29 && head.compare(to - 4, 4, " GMT") == 0) head.replace(from, to - from, "*");
    }
    std::size_t pos = headEnd + 4;
    std::string body;
    if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
        for (;;) {
            const std::size_t line = bytes.find("\r\n", pos);
            if (line == std::string::npos) return p;
            const std::size_t size = std::strtoul(bytes.c_str() + pos, nullptr, 16);
            pos = line + 2;
            if (size == 0) {
                if (bytes.size() < pos + 2) return p;
                pos += 2;  // no trailer fields
                break;
            }
            if (bytes.size() < pos + size + 2) return p;
            body.append(bytes, pos, size);
            pos += size + 2;
        }
    } else {
        std::size_t length = 0;
        const std::size_t field = head.find("\r\nContent-Length: ");
        if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 18, nullptr, 10);
        if (bytes.size() < pos + length) return p;
        body = bytes.substr(pos, length);
        pos += length;
    }
    p.end = pos;
    p.canonical = head + body;
    return p;
}

// The first `n` responses, canonical and joined; nothing when incomplete.
std::optional<std::string> responses(const std::string& bytes, int n) {
    std::string joined;
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) {
        const Parsed p = parseResponse(bytes, at);
        if (p.end == std::string::npos) return std::nullopt;
        joined += p.canonical;
        at = p.end;
    }
    return joined;
}

// ---------------------------------------------------------------------------
// The kinds of request, each with the exact bytes it must get back.

// A reply the agent holds whole is sent with its length; a longer one goes
// out chunked as it is written (compared here de-chunked).
constexpr std::size_t kBufferedReply = 2048;

std::string jsonReply(const std::string& status, const std::string& body) {
    const std::string framing = body.size() <= kBufferedReply
                                    ? "Content-Length: " + std::to_string(body.size())
                                    : std::string("Transfer-Encoding: chunked");
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nDate: *\r\n" + framing + "\r\n\r\n" + body;
}

std::string json200(const std::string& body) { return jsonReply("200 OK", body); }
std::string json400(const std::string& body) { return jsonReply("400 Bad Request", body); }

std::string runBody(const std::string& id, const std::string& shell, const std::string& script, int timeout) {
    return R"({"check_id":")" + id + R"(","shell":")" + shell + R"(","script":")" + script +
           R"(","timeout_seconds":)" + std::to_string(timeout) + "}";
}

std::string response(const std::string& id, const std::string& status, const std::string& out,
                     const std::string& err, long code) {
    return R"({"check_id":")" + id + R"(","status":")" + status + R"(","stdout":")" + out + R"(","stderr":")" +
           err + R"(","exit_code":)" + std::to_string(code) + "}\n";
}

std::string postRun(const std::string& body, const std::string& extra = "") {
    return "POST /run HTTP/1.1\r\nHost: soak\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

enum class Kind {
    Success,
    Exit3,
    Unsupported,
    TimeoutGrandchild,
    Megabyte,
    LeaveMidRun,
    LeaveMidBody,
    MalformedJson,
    HeadTooLarge,
    Chunked,
    PipelinedHealth,
    Continue,
    kCount
};

struct KindInfo {
    const char* name;
    int defaultCount;
    int requestsPerJob;
};

constexpr std::array<KindInfo, static_cast<std::size_t>(Kind::kCount)> kKinds{{
    {"success with output", 3000, 1},
    {"exit 3", 2000, 1},
    {"unsupported shell", 2000, 1},
    {"timeout, grandchild holds stdout", 300, 1},
    {"1 MB output", 300, 1},
    {"client leaves mid-run", 1000, 1},
    {"client leaves mid-body", 1000, 1},
    {"malformed JSON", 2000, 1},
    {"431 head", 200, 1},
    {"chunked body", 1500, 1},
    {"pipelined health (10 a connection)", 800, 10},
    {"100-continue", 1500, 1},
}};

constexpr std::size_t kHeadLimit = 1'048'576 + 4'096;
constexpr int kPipelined = 10;

struct Outcome {
    bool wrong = false;
    std::string detail;
};

// Runs answered with a descriptor shortage's error (fault mode), by its text.
std::mutex shortagesMutex;
std::map<std::string, long> shortages;

std::string ellipsis(const std::string& s) { return s.size() <= 300 ? s : s.substr(0, 300) + "..."; }

// `n` responses, then nothing more before the connection is closed or quiet.
Outcome check(const std::string& got, const std::string& expected, int n = 1) {
    const std::optional<std::string> seen = responses(got, n);
    if (seen && *seen == expected) return {};
    return {true, "expected [" + ellipsis(expected) + "] got [" + ellipsis(seen ? *seen : got) + "]"};
}

// `runErrors`: texts a run may answer instead of success when the agent is
// short of descriptors (the fault mode); empty otherwise.
Outcome runJob(Kind kind, int n, std::uint16_t port, const std::vector<std::string>& runErrors) {
    const std::string id = "k" + std::to_string(static_cast<int>(kind)) + "-" + std::to_string(n);
    const std::string num = std::to_string(n);
    Socket s(port);
    if (!s.ok()) return {true, "connect failed: " + std::string(std::strerror(errno))};
    auto oneReply = [](const std::string& b) { return responses(b, 1).has_value(); };
    auto runReply = [&](const std::string& got, const std::string& expected) {
        Outcome o = check(got, expected);
        if (!o.wrong || runErrors.empty()) return o;
        for (const std::string& text : runErrors) {
            if (responses(got, 1) == json200(response(id, "error", "", text, -1))) {
                const std::lock_guard lock(shortagesMutex);
                ++shortages[text];
                return Outcome{};
            }
        }
        return o;
    };

    switch (kind) {
        case Kind::Success: {
            s.send(postRun(runBody(id, "bash", "echo out-" + num + "; echo err-" + num + " >&2", 30)));
            return runReply(s.readUntil(oneReply, 60s), json200(response(id, "success", "out-" + num, "err-" + num, 0)));
        }
        case Kind::Exit3: {
            s.send(postRun(runBody(id, "bash", "exit 3", 30)));
            return runReply(s.readUntil(oneReply, 60s), json200(response(id, "error", "", "exit status 3", 3)));
        }
        case Kind::Unsupported: {
            s.send(postRun(runBody(id, "zsh", "echo no", 30)));
            return check(s.readUntil(oneReply, 60s), json200(response(id, "error", "", "unsupported shell", -1)));
        }
        case Kind::TimeoutGrandchild: {
            // The shell ends at once; the sleep it left holds stdout past the deadline.
            s.send(postRun(runBody(id, "bash", "sleep 6 & echo t", 3)));
            return runReply(s.readUntil(oneReply, 60s),
                            json200(response(id, "timeout", "t", "execution timed out", -1)));
        }
        case Kind::Megabyte: {
            s.send(postRun(runBody(id, "bash", "head -c 1000000 /dev/zero | tr '\\\\0' x", 60)));
            return runReply(s.readUntil(oneReply, 120s),
                            json200(response(id, "success", std::string(1'000'000, 'x'), "", 0)));
        }
        case Kind::LeaveMidRun: {
            s.send(postRun(runBody(id, "bash", "sleep 0.2; echo gone", 30)));
            return {};
        }
        case Kind::LeaveMidBody: {
            const std::string body = runBody(id, "bash", "echo never", 30);
            s.send("POST /run HTTP/1.1\r\nHost: soak\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                   body.substr(0, body.size() / 2));
            return {};
        }
        case Kind::MalformedJson: {
            // Cut short: the reader asks for more than the body holds.
            s.send(postRun(R"({"check_id":")" + id + R"(","shell":"bash")"));
            return check(s.readUntil(oneReply, 60s), json400("{\"error\":\"invalid JSON body\"}\n"));
        }
        case Kind::HeadTooLarge: {
            std::string head = "GET /health HTTP/1.1\r\nHost: soak\r\nX-Filler: ";
            head.append(kHeadLimit + 1024, 'f');
            head += "\r\n\r\n";
            // The agent may answer and stop reading before all of it is sent.
            s.send(head);
            // A fixed reply: no length, the connection's end ends it.
            auto closed = [](const std::string&) { return false; };
            const std::string got = s.readUntil(closed, 30s);
            const std::string expected =
                "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
            if (got == expected) return {};
            return {true, "expected [" + expected + "] got [" + ellipsis(got) + "]"};
        }
        case Kind::Chunked: {
            const std::string body = runBody(id, "bash", "echo chunked-" + num, 30);
            const std::size_t a = body.size() / 3;
            const std::size_t b = 2 * body.size() / 3;
            auto chunk = [](std::string_view piece) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                return std::string(size) + std::string(piece) + "\r\n";
            };
            s.send("POST /run HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   chunk(std::string_view(body).substr(0, a)) + chunk(std::string_view(body).substr(a, b - a)) +
                   chunk(std::string_view(body).substr(b)) + "0\r\n\r\n");
            return runReply(s.readUntil(oneReply, 60s), json200(response(id, "success", "chunked-" + num, "", 0)));
        }
        case Kind::PipelinedHealth: {
            std::string requests;
            for (int i = 0; i < kPipelined; ++i) requests += "GET /health HTTP/1.1\r\nHost: soak\r\n\r\n";
            s.send(requests);
            std::string expected;
            for (int i = 0; i < kPipelined; ++i) expected += json200("{\"status\":\"ok\"}\n");
            auto all = [](const std::string& b) { return responses(b, kPipelined).has_value(); };
            return check(s.readUntil(all, 60s), expected, kPipelined);
        }
        case Kind::Continue: {
            const std::string body = runBody(id, "bash", "echo continued-" + num, 30);
            s.send("POST /run HTTP/1.1\r\nHost: soak\r\nExpect: 100-continue\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
            const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
            std::string got = s.readUntil([&](const std::string& b) { return b.size() >= interim.size(); }, 30s);
            if (got != interim) return {true, "no 100 Continue: [" + ellipsis(got) + "]"};
            s.send(body);
            got = s.readUntil(oneReply, 60s);
            return runReply(got, json200(response(id, "success", "continued-" + num, "", 0)));
        }
        case Kind::kCount:
            break;
    }
    return {true, "unknown kind"};
}

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool waitListening(const Agent& agent, std::uint16_t port) {
    for (int i = 0; i < 500 && agent.alive(); ++i) {
        if (Socket(port).ok()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The soak is the subreaper of what the scripts leave behind (the sleeps of
// the timeout kind), so that they are reaped here rather than pile up.
void reapOrphans(pid_t agent) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        if (info.si_pid == agent) return;
        ::waitpid(info.si_pid, nullptr, 0);
    }
}

struct Options {
    double scale = 1.0;
    double minutes = 5.0;
    bool fault = false;
    int connections = 48;
    std::string agent = QELVA_AGENT_BINARY;
};

void printResources(const char* label, const Resources& r) {
    std::printf("  %-7s %11ld %8ld %9ld %10.1f\n", label, r.descriptors, r.threads, r.children,
                static_cast<double>(r.rssKiB) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--short") {
            options.scale = 0.25;
            options.minutes = 1.5;
        } else if (arg == "--scale" && i + 1 < argc) {
            options.scale = std::atof(argv[++i]);
            options.minutes = std::max(options.minutes, 5.0 * options.scale);
        } else if (arg == "--minutes" && i + 1 < argc) {
            options.minutes = std::atof(argv[++i]);
        } else if (arg == "--fault") {
            options.fault = true;
        } else if (arg == "--agent" && i + 1 < argc) {
            options.agent = argv[++i];
        } else {
            std::fprintf(stderr, "usage: soak [--short] [--scale N] [--minutes M] [--fault] [--agent PATH]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const std::uint16_t port = freePort();
    Agent agent(options.agent, port);
    if (!waitListening(agent, port)) {
        std::printf("agent %s did not start\n", options.agent.c_str());
        return 1;
    }
    std::vector<std::string> runErrors;
    if (options.fault) {
        // After the agent raised its own soft limit to the hard one.
        rlimit low{64, 64};
        if (::prlimit(agent.pid(), RLIMIT_NOFILE, &low, nullptr) != 0) {
            std::printf("cannot lower the agent's descriptor limit: %s\n", std::strerror(errno));
            return 1;
        }
        runErrors = {"pipe2: too many open files", "open /dev/null: too many open files",
                     "pidfd_open: too many open files",
                     "fork/exec /usr/bin/bash: too many open files", "fork/exec /bin/bash: too many open files"};
        options.connections = 120;
    }
    // Let the probe connections of the start close.
    std::this_thread::sleep_for(300ms);
    const Resources before = measure(agent.pid());

    // The jobs, shuffled so that every kind runs beside every other.
    std::vector<std::pair<Kind, int>> jobs;
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        const int count = std::max(1, static_cast<int>(kKinds[k].defaultCount * options.scale));
        for (int n = 0; n < count; ++n) jobs.emplace_back(static_cast<Kind>(k), n);
    }
    std::shuffle(jobs.begin(), jobs.end(), std::mt19937(12345));

    std::atomic<std::size_t> next{0};
    std::array<std::atomic<long>, kKinds.size()> done{};
    std::array<std::atomic<long>, kKinds.size()> wrong{};
    std::mutex printing;
    int shown = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.minutes * 60));

    std::atomic<bool> sampling{true};
    Resources peak = before;
    std::thread sampler([&] {
        while (sampling) {
            const Resources now = measure(agent.pid());
            peak.descriptors = std::max(peak.descriptors, now.descriptors);
            peak.threads = std::max(peak.threads, now.threads);
            peak.children = std::max(peak.children, now.children);
            peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
            reapOrphans(agent.pid());
            std::this_thread::sleep_for(50ms);
        }
    });

    std::vector<std::thread> clients;
    for (int c = 0; c < options.connections; ++c) {
        clients.emplace_back([&] {
            for (;;) {
                const std::size_t i = next++;
                if (i >= jobs.size() || Clock::now() >= until) return;
                const auto [kind, n] = jobs[i];
                const auto k = static_cast<std::size_t>(kind);
                const Outcome o = runJob(kind, n, port, runErrors);
                done[k] += kKinds[k].requestsPerJob;
                if (o.wrong) {
                    wrong[k] += 1;
                    const std::lock_guard lock(printing);
                    if (shown++ < 10) std::printf("WRONG %s #%d: %s\n", kKinds[k].name, n, o.detail.c_str());
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Once the load has gone, every run succeeds again.
    long recoveryWrong = 0;
    const int kRecovery = options.fault ? 50 : 0;
    for (int i = 0; i < kRecovery; ++i) {
        if (runJob(Kind::Success, 100000 + i, port, {}).wrong) ++recoveryWrong;
    }

    // Then back to where it started: children reaped, descriptors closed, the
    // set-up pool's idle threads ended (they wait a few seconds for work).
    Resources after = measure(agent.pid());
    const auto settleUntil = Clock::now() + 30s;
    while (Clock::now() < settleUntil) {
        after = measure(agent.pid());
        if (after.descriptors <= before.descriptors && after.threads <= before.threads && after.children == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    sampling = false;
    sampler.join();
    reapOrphans(agent.pid());

    long total = 0;
    long totalWrong = 0;
    std::printf("soak%s: %.1f s, %d connections at once, agent %s\n", options.fault ? " (fault: RLIMIT_NOFILE 64)" : "",
                seconds, options.connections, options.agent.c_str());
    std::printf("  %-36s %9s %9s %7s\n", "kind", "planned", "requests", "wrong");
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        const long planned = std::max(1L, static_cast<long>(kKinds[k].defaultCount * options.scale)) *
                             kKinds[k].requestsPerJob;
        std::printf("  %-36s %9ld %9ld %7ld\n", kKinds[k].name, planned, done[k].load(), wrong[k].load());
        total += done[k];
        totalWrong += wrong[k];
    }
    std::printf("  %-36s %9s %9ld %7ld\n", "total", "", total, totalWrong);
    if (options.fault) {
        for (const auto& [text, count] : shortages) std::printf("  runs answered \"%s\": %ld\n", text.c_str(), count);
        std::printf("  runs after the load: %d, wrong %ld\n", kRecovery, recoveryWrong);
    }
    std::printf("  agent   descriptors  threads  children   RSS MiB\n");
    printResources("before", before);
    printResources("peak", peak);
    printResources("after", after);

    bool failed = totalWrong != 0 || recoveryWrong != 0 || !agent.alive();
    if (next.load() < jobs.size()) {
        std::printf("time bound reached: %zu of %zu jobs not sent\n", jobs.size() - std::min(next.load(), jobs.size()),
                    jobs.size());
    }
    if (after.descriptors != before.descriptors || after.threads != before.threads || after.children != 0) {
        std::printf("the agent did not come back to where it started\n");
        failed = true;
    }
    // Once quiet, the agent gives what it freed back to the host: what stays
    // is its code's pages and caches, a few MiB.
    if (after.rssKiB - before.rssKiB > 8 * 1024) {
        std::printf("RSS grew by more than 8 MiB\n");
        failed = true;
    }
    if (options.fault) {
        std::ifstream log(agent.logPath());
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        std::size_t retries = 0;
        for (std::size_t at = text.find("http: Accept error: "); at != std::string::npos;
             at = text.find("http: Accept error: ", at + 1)) {
            ++retries;
        }
        std::printf("  accept-retry lines logged: %zu\n", retries);
    }
    std::remove(agent.logPath().c_str());
    std::printf("%s\n", failed ? "FAILED" : "ok");
    return failed ? 1 : 0;
}

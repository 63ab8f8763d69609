// What an operator meets first: the command line, readiness under systemd,
// and the run log. The built agent, started as its own process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_fixture.h"

extern char** environ;

namespace qelva::testing {
namespace {

using namespace std::chrono_literals;

// Whether `condition` holds within `limit`, asked every 10 ms.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The built agent with the arguments and the environment a test gives it
// (every QELVA_AGENT_ variable and NOTIFY_SOCKET of the test's own left
// out), its standard output and standard error collected apart.
class Launched {
public:
    // `wrapper`, when given, is a program and its arguments that start the
    // agent in turn (prlimit); it is looked up on PATH.
    Launched(std::vector<std::string> arguments, const std::map<std::string, std::string>& settings,
             const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry = *e;
            if (entry.starts_with("QELVA_AGENT_") || entry.starts_with("NOTIFY_SOCKET=")) continue;
            env.emplace_back(entry);
        }
        for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        arguments.insert(arguments.begin(), QELVA_AGENT_BINARY);
        arguments.insert(arguments.begin(), wrapper.begin(), wrapper.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const int spawned = wrapper.empty()
                                ? ::posix_spawn(&pid_, QELVA_AGENT_BINARY, &actions, nullptr, argv.data(), envp.data())
                                : ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        if (spawned != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;
    ~Launched() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    bool started() const { return pid_ > 0; }
    // Whether waitExit saw it end, by exit or by a signal.
    bool ended() const { return reaped_; }

    // Its exit status once it ended (reading what it wrote meanwhile), or
    // nothing when it is still running after `limit` or a signal ended it.
    std::optional<int> waitExit(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            collect(10ms);
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                collect(0ms);
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // What it wrote so far.
    const std::string& out() {
        collect(0ms);
        return outText_;
    }
    const std::string& err() {
        collect(0ms);
        return errText_;
    }

    // Waits until standard error holds `text`.
    bool waitErr(std::string_view text, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (err().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            collect(10ms);
        }
        return true;
    }

private:
    void collect(std::chrono::milliseconds wait) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
        char chunk[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) (i == 0 ? outText_ : errText_).append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool reaped_ = false;
    std::string outText_, errText_;
};

bool allDigits(std::string_view text, std::string_view set = "0123456789") {
    return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
}

// "qelva-agent <version>", then " (<commit>)" with 12 hex digits and
// "-dirty" when built from a changed checkout, then a line feed.
bool isVersionLine(std::string_view text) {
    const std::string head = std::string("qelva-agent ") + QELVA_PROJECT_VERSION;
    if (!text.starts_with(head) || !text.ends_with("\n")) return false;
    std::string_view rest = text.substr(head.size(), text.size() - head.size() - 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(" (") || !rest.ends_with(")")) return false;
    rest = rest.substr(2, rest.size() - 3);
    if (rest.ends_with("-dirty")) rest.remove_suffix(6);
    return rest.size() == 12 && allDigits(rest, "0123456789abcdef");
}

// What --help prints: the settings by name and where to read more.
void expectUsage(const std::string& text) {
    EXPECT_TRUE(text.starts_with("usage: qelva-agent [--help | --version | --check]\n")) << text;
    for (const char* setting : {"QELVA_AGENT_PORT", "QELVA_AGENT_ADDRESS", "QELVA_AGENT_ALLOW", "QELVA_AGENT_TLS_CERT",
                                "QELVA_AGENT_TLS_KEY", "QELVA_AGENT_TLS_CLIENT_CA", "QELVA_AGENT_TLS_THUMBPRINT",
                                "QELVA_AGENT_LOG_RUNS", "QELVA_AGENT_KILL_TREE", "QELVA_AGENT_MAX_OUTPUT",
                                "QELVA_AGENT_SCRIPTS", "QELVA_AGENT_MAX_RUNS", "QELVA_AGENT_MAX_TIMEOUT",
                                "QELVA_AGENT_IDLE_TIMEOUT"}) {
        EXPECT_NE(text.find(std::string("  ") + setting + " "), std::string::npos) << setting;
    }
    EXPECT_NE(text.find("README"), std::string::npos);
    EXPECT_NE(text.find("man 8 qelva-agent"), std::string::npos);
}

TEST(AgentArguments, VersionHelpAndAnythingElse) {
    const struct {
        std::vector<std::string> arguments;
        int exit;
        const char* what;  // "version", "help" or "refused"
    } cases[] = {
        {{"--version"}, 0, "version"},
        {{"--help"}, 0, "help"},
        // Nothing else is taken, not even what other programs take.
        {{"-h"}, 2, "refused"},
        {{"-v"}, 2, "refused"},
        {{"--HELP"}, 2, "refused"},
        {{"--version=1"}, 2, "refused"},
        {{"help"}, 2, "refused"},
        {{""}, 2, "refused"},
        {{"-"}, 2, "refused"},
        {{"--"}, 2, "refused"},
        {{"--help", "--version"}, 2, "refused"},
        {{"--version", "extra"}, 2, "refused"},
        {{"--CHECK"}, 2, "refused"},
        {{"--check", "extra"}, 2, "refused"},
        {{"--check", "--help"}, 2, "refused"},
    };
    for (const auto& c : cases) {
        const std::string name = c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        const std::uint16_t port = freePort();
        Launched agent(c.arguments, {{"QELVA_AGENT_PORT", std::to_string(port)}});
        ASSERT_TRUE(agent.started());
        const std::optional<int> exit = agent.waitExit();
        ASSERT_TRUE(exit) << name << ": the agent did not end; it serves instead";
        EXPECT_EQ(*exit, c.exit) << name;
        const std::string what = c.what;
        if (what == "version") {
            // The project's version, and the commit when built from a checkout.
            EXPECT_TRUE(isVersionLine(agent.out())) << agent.out();
            EXPECT_EQ(agent.err(), "");
        } else if (what == "help") {
            expectUsage(agent.out());
            EXPECT_EQ(agent.err(), "");
        } else {
            // The usage goes to standard error, and the agent never started.
            EXPECT_EQ(agent.out(), "") << name;
            expectUsage(agent.err());
            EXPECT_EQ(agent.err().find("agent listening"), std::string::npos) << name;
        }
        // Nothing listens on the port it was given.
        EXPECT_FALSE(RawConnection(port).connected()) << name;
    }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    // `name` as NOTIFY_SOCKET gives it: a path, or '@' and an abstract name.
    explicit NotifySocket(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), name_.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (name_[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            ++length;
        }
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    ~NotifySocket() {
        ::close(fd_);
        if (name_[0] == '/') ::unlink(name_.c_str());
    }

    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }

    // The next datagram, or nothing when none comes within `limit`.
    std::optional<std::string> receive(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

std::string scratchSocketPath() {
    return (std::filesystem::temp_directory_path() / ("qelva-notify-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(freePort())))
        .string();
}

TEST(AgentReadiness, TellsTheNotifySocketOnceItListens) {
    for (const std::string& name : {scratchSocketPath(), "@qelva-notify-" + std::to_string(::getpid())}) {
        NotifySocket systemd(name);
        ASSERT_TRUE(systemd.bound()) << name;
        const std::uint16_t port = freePort();
        Launched agent({}, {{"QELVA_AGENT_PORT", std::to_string(port)}, {"NOTIFY_SOCKET", name}});
        const std::optional<std::string> ready = systemd.receive(10s);
        ASSERT_TRUE(ready) << name << ": no datagram; log: " << agent.err();
        EXPECT_EQ(*ready, "READY=1") << name;
        // Sent once the socket listens: a connection is taken at once.
        EXPECT_TRUE(RawConnection(port).connected()) << name;
        // One datagram, and the log as without systemd.
        EXPECT_FALSE(systemd.receive(200ms)) << name;
        EXPECT_TRUE(isLogLine(agent.err(), "agent listening on :" + std::to_string(port) + "\n")) << agent.err();
    }
}

TEST(AgentReadiness, NothingIsSentWhenTheAgentCannotListen) {
    const std::uint16_t taken = freePort();
    Launched holder({}, {{"QELVA_AGENT_PORT", std::to_string(taken)}});
    ASSERT_TRUE(holder.waitErr("agent listening"));
    ASSERT_TRUE(waitUntil([&] { return RawConnection(taken).connected(); }));

    NotifySocket systemd(scratchSocketPath());
    ASSERT_TRUE(systemd.bound());
    Launched agent({}, {{"QELVA_AGENT_PORT", std::to_string(taken)}, {"NOTIFY_SOCKET", systemd.name()}});
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_NE(agent.err().find("bind: address already in use"), std::string::npos) << agent.err();
    EXPECT_FALSE(systemd.receive(0ms));
}

TEST(AgentReadiness, AnUnusableNotifySocketIsLoggedAndServingGoesOn) {
    const std::uint16_t port = freePort();
    const std::string missing = scratchSocketPath();  // nothing is bound there
    Launched agent({}, {{"QELVA_AGENT_PORT", std::to_string(port)}, {"NOTIFY_SOCKET", missing}});
    ASSERT_TRUE(agent.waitErr("\n", 10s));
    ASSERT_TRUE(agent.waitErr("notify " + missing + ": sendto: no such file or directory\n")) << agent.err();
    EXPECT_TRUE(RawConnection(port).connected());
}

// POST /run with `body`; the reply's body.
std::optional<std::string> run(std::uint16_t port, const std::string& body) {
    RawConnection connection(port);
    const std::string request = "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    if (!connection.send(request)) return std::nullopt;
    const std::optional<Response> reply = connection.readResponse();
    if (!reply) return std::nullopt;
    return reply->body;
}

// The lines of a log, each without its time stamp (checked for its form).
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(shaped(line.substr(0, 20), "9999/99/99 99:99:99 ")) << line;
        out.push_back(line.substr(20));
    }
    return out;
}

TEST(AgentRunLog, OneLinePerRunWithTheCheckIdEscaped) {
    const std::uint16_t port = freePort();
    Launched agent({}, {{"QELVA_AGENT_PORT", std::to_string(port)}, {"QELVA_AGENT_LOG_RUNS", "1"}});
    ASSERT_TRUE(agent.waitErr("agent listening"));
    ASSERT_TRUE(waitUntil([&] { return RawConnection(port).connected(); }));

    const struct {
        std::string body;
        std::string reply;
        std::string line;  // without the peer's port and the duration
    } cases[] = {
        // CR, LF, quotes, a backslash, an escape byte and a line separator in the id, which forge nothing.
        {R"({"check_id":"a\r\n2027/01/01 00:00:00 run \"x\\\u001b\u2028","shell":"bash","script":"printf hi; printf oops >&2; exit 3","timeout_seconds":10})",
         R"({"check_id":"a\r\n2027/01/01 00:00:00 run \"x\\\u001b\u2028","status":"error","stdout":"hi","stderr":"oops","exit_code":3})" "\n",
         R"(check_id="a\r\n2027/01/01 00:00:00 run \"x\\\x1b\u{2028}" shell="bash" status=error exit_code=3 )"
         "stdout_bytes=2 stderr_bytes=4"},
        // The shell as the client wrote it; the duration is the run's.
        {R"({"check_id":"sleepy","shell":"BaSh","script":"sleep 0.3; echo done","timeout_seconds":10})",
         R"({"check_id":"sleepy","status":"success","stdout":"done","stderr":"","exit_code":0})" "\n",
         R"(check_id="sleepy" shell="BaSh" status=success exit_code=0 stdout_bytes=4 stderr_bytes=0)"},
        {R"({"check_id":"late","shell":"bash","script":"sleep 5","timeout_seconds":1})",
         R"({"check_id":"late","status":"timeout","stdout":"","stderr":"execution timed out","exit_code":-1})" "\n",
         R"(check_id="late" shell="bash" status=timeout exit_code=-1 stdout_bytes=0 stderr_bytes=19)"},
        {R"({"check_id":"which","shell":"zsh","script":"true","timeout_seconds":1})",
         R"({"check_id":"which","status":"error","stdout":"","stderr":"unsupported shell","exit_code":-1})" "\n",
         R"(check_id="which" shell="zsh" status=error exit_code=-1 stdout_bytes=0 stderr_bytes=17)"},
    };
    std::size_t seen = 1;  // the start-up line
    for (const auto& c : cases) {
        const std::optional<std::string> reply = run(port, c.body);
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(*reply, c.reply);
        ASSERT_TRUE(waitUntil([&] { return messages(agent.err()).size() > seen; })) << agent.err();
        const std::vector<std::string> lines = messages(agent.err());
        ASSERT_EQ(lines.size(), seen + 1) << agent.err();
        // "run peer=127.0.0.1:<port> <fields> duration_ms=<ms> <sizes>"
        const std::string& logged = lines[seen];
        const std::string peer = "run peer=127.0.0.1:";
        ASSERT_TRUE(logged.starts_with(peer)) << logged;
        const std::size_t portEnd = logged.find(' ', peer.size());
        ASSERT_NE(portEnd, std::string::npos) << logged;
        EXPECT_TRUE(allDigits(std::string_view(logged).substr(peer.size(), portEnd - peer.size()))) << logged;
        const std::size_t durationAt = logged.rfind(" duration_ms=");
        const std::size_t sizesAt = logged.rfind(" stdout_bytes=");
        ASSERT_TRUE(durationAt != std::string::npos && sizesAt != std::string::npos && durationAt < sizesAt) << logged;
        const std::string msText = logged.substr(durationAt + 13, sizesAt - durationAt - 13);
        ASSERT_TRUE(allDigits(msText)) << logged;
        const std::string line = logged.substr(portEnd + 1, durationAt - portEnd - 1) + logged.substr(sizesAt);
        EXPECT_EQ(line, c.line);
        const long ms = std::stol(msText);
        if (c.body.find("sleepy") != std::string::npos) {
            EXPECT_GE(ms, 300) << line;
            EXPECT_LT(ms, 10000) << line;
        }
        if (c.body.find("late") != std::string::npos) {
            EXPECT_GE(ms, 1000) << line;
        }
        ++seen;
    }

    // A request that never became a run logs nothing.
    EXPECT_EQ(run(port, R"({"check_id":"x","shell":"bash"})"), std::string(R"({"error":"script is required"})" "\n"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(messages(agent.err()).size(), seen) << agent.err();
}

// The line is the run's record: a client that never takes its reply must not
// hold it back.
TEST(AgentRunLog, ARunWhoseReplyIsNeverReadIsLoggedAnyway) {
    const std::uint16_t port = freePort();
    Launched agent({}, {{"QELVA_AGENT_PORT", std::to_string(port)}, {"QELVA_AGENT_LOG_RUNS", "1"}});
    ASSERT_TRUE(agent.waitErr("agent listening"));
    ASSERT_TRUE(waitUntil([&] { return RawConnection(port).connected(); }));

    // A client with a small receive buffer that sends its request and then
    // reads nothing of a reply far larger than both sides' buffers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string body =
        R"({"check_id":"unread","shell":"bash","script":"head -c 30000000 /dev/zero | tr '\\0' a","timeout_seconds":30})";
    const std::string request = "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    const bool logged = agent.waitErr("check_id=\"unread\"", 20s);
    ::close(fd);
    ASSERT_TRUE(logged) << agent.err();
    const std::vector<std::string> lines = messages(agent.err());
    ASSERT_EQ(lines.size(), 2u) << agent.err();
    EXPECT_TRUE(lines[1].starts_with("run peer=127.0.0.1:")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" stdout_bytes=30000000 stderr_bytes=0")) << lines[1];
    EXPECT_NE(lines[1].find(" status=success exit_code=0 "), std::string::npos) << lines[1];
}

TEST(AgentRunLog, OffItLeavesTheLogAsItWas) {
    for (const std::optional<std::string>& setting : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                      std::optional<std::string>{"0"}}) {
        const std::uint16_t port = freePort();
        std::map<std::string, std::string> settings{{"QELVA_AGENT_PORT", std::to_string(port)}};
        if (setting) settings["QELVA_AGENT_LOG_RUNS"] = *setting;
        Launched agent({}, settings);
        ASSERT_TRUE(agent.waitErr("agent listening"));
        ASSERT_TRUE(waitUntil([&] { return RawConnection(port).connected(); }));
        EXPECT_TRUE(run(port, R"({"check_id":"c","shell":"bash","script":"echo hi","timeout_seconds":5})"));
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(isLogLine(agent.err(), "agent listening on :" + std::to_string(port) + "\n"))
            << (setting ? "\"" + *setting + "\"" : "unset") << ": " << agent.err();
    }
}

TEST(AgentRunLog, AnyOtherValueIsAFatalStartupLine) {
    const struct {
        std::string value;
        std::string quoted;
    } cases[] = {
        {"yes", R"("yes")"}, {"true", R"("true")"}, {"on", R"("on")"},  {"2", R"("2")"},
        {"01", R"("01")"},   {" 1", R"(" 1")"},     {"1 ", R"("1 ")"}, {"-1", R"("-1")"},
        // The value cannot break the line that names it.
        {"1\n", R"("1\n")"},
    };
    for (const auto& [value, quoted] : cases) {
        const std::uint16_t port = freePort();
        Launched agent({}, {{"QELVA_AGENT_PORT", std::to_string(port)}, {"QELVA_AGENT_LOG_RUNS", value}});
        EXPECT_EQ(agent.waitExit(), 1) << value;
        EXPECT_TRUE(isLogLine(agent.err(), "QELVA_AGENT_LOG_RUNS: invalid value " + quoted + ": want 1, 0 or unset\n"))
            << agent.err();
        EXPECT_FALSE(RawConnection(port).connected()) << value;
    }
}

// An address space too small for the serving threads' stacks: the start
// ends as every failed start does, with one fatal line and exit status 1,
// never with an exception that nothing caught. Which limits are too small
// depends on the host (its cores give the number of threads, its loader the
// size of a bare process), so several are tried: each must give a clean serve
// or a clean fatal exit, and the smallest ones the fatal exit.
TEST(AgentStartup, ThreadsThatCannotBeMadeAreAFatalStartupLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes reserve more address space than any of these limits";
#endif
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: the agent starts no thread of its own";
    const std::string health = "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    int fatal = 0;
    for (const unsigned megabytes : {8u, 16u, 32u, 64u, 128u, 256u, 1024u}) {
        const std::string limit = std::to_string(megabytes) + " MiB";
        const std::uint16_t port = freePort();
        Launched agent({}, {{"QELVA_AGENT_PORT", std::to_string(port)}},
                       {"prlimit", "--as=" + std::to_string(megabytes * 1024ull * 1024ull)});
        ASSERT_TRUE(agent.started()) << "prlimit cannot be started";
        // The socket listens before the threads are made: only a reply tells
        // a serving agent from one that is about to end.
        std::optional<int> exit;
        bool served = false;
        ASSERT_TRUE(waitUntil([&] {
            exit = agent.waitExit(10ms);
            if (agent.ended()) return true;
            served = sendAndRead(port, health).has_value();
            return served;
        })) << limit << ": neither served nor ended; log: " << agent.err();
        const std::string& log = agent.err();
        EXPECT_EQ(log.find("terminate called"), std::string::npos) << limit << ": " << log;
        if (served) {
            EXPECT_TRUE(isLogLine(log, "agent listening on :" + std::to_string(port) + "\n")) << limit << ": " << log;
            continue;
        }
        ASSERT_TRUE(exit) << limit << ": ended by a signal; log: " << log;
        EXPECT_EQ(*exit, 1) << limit << ": " << log;
        // The start-up line, then the fatal one, and nothing else.
        const std::size_t second = log.find('\n') + 1;
        ASSERT_NE(second, 0u) << limit << ": " << log;
        EXPECT_TRUE(isLogLine(log.substr(0, second), "agent listening on :" + std::to_string(port) + "\n"))
            << limit << ": " << log;
        const std::string last = log.substr(second);
        const std::string lead = "http: cannot start a serving thread: ";
        EXPECT_TRUE(last.size() > 20 + lead.size() + 1 && isLogLine(last, last.substr(20)) &&
                    last.substr(20, lead.size()) == lead && last.find('\n') == last.size() - 1)
            << limit << ": " << log;
        ++fatal;
    }
    EXPECT_GT(fatal, 0) << "no limit was small enough to fail the start";
}

}  // namespace
}  // namespace qelva::testing

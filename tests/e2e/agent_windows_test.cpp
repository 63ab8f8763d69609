// The built agent .exe on Windows (Wine in CI), driven over loopback: its
// start-up line, the health probe on both address families, a run through the
// stand-in shell, a connection that a script's leftover process cannot hold,
// and the fatal end when the port is taken. The system's message texts are
// never asserted: Wine's differ from Windows'.

#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/windows_host.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

using qelva::test::getVariable;
using qelva::test::selfDir;
using qelva::test::setVariable;

std::uint16_t freePort() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(tcp::v4(), 0));
    return acceptor.local_endpoint().port();
}

// One exchange on a fresh connection; the request should ask for the close.
// Returns everything the agent sent until it closed.
std::string exchange(const std::string& host, std::uint16_t port, const std::string& request) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
    if (ec) return "connect: " + ec.message();
    asio::write(socket, asio::buffer(request), ec);
    std::string reply;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
}

std::string post(const std::string& body) {
    return "POST /run HTTP/1.1\r\nHost: agent\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// The agent started with its own port, a PATH holding only the stand-in
// shell, and its standard error in a file.
class Agent {
public:
    Agent(const fs::path& dir, std::uint16_t port) : log_(dir / ("agent-" + std::to_string(port) + "-" +
                                                                   std::to_string(counter_++) + ".log")) {
        const fs::path exe = selfDir() / QELVA_AGENT_RELATIVE;
        std::wstring line = L"\"" + exe.wstring() + L"\"";

        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE err = ::CreateFileW(log_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(err, INVALID_HANDLE_VALUE);
        HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);

        // The child takes the test's environment as it is at this moment.
        const std::optional<std::wstring> savedPath = getVariable(L"PATH");
        ::SetEnvironmentVariableW(L"PATH", (dir / L"bin").c_str());
        ::SetEnvironmentVariableW(L"QELVA_AGENT_PORT", std::to_wstring(port).c_str());
        STARTUPINFOW info{};
        info.cb = sizeof info;
        info.dwFlags = STARTF_USESTDHANDLES;
        info.hStdInput = null;
        info.hStdOutput = null;
        info.hStdError = err;
        PROCESS_INFORMATION process{};
        started_ = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info,
                                    &process);
        setVariable(L"PATH", savedPath);
        ::SetEnvironmentVariableW(L"QELVA_AGENT_PORT", nullptr);
        ::CloseHandle(err);
        ::CloseHandle(null);
        EXPECT_TRUE(started_) << "CreateProcessW: " << ::GetLastError();
        if (started_) {
            ::CloseHandle(process.hThread);
            process_ = process.hProcess;
        }
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent() {
        if (!process_) return;
        ::TerminateProcess(process_, 9);
        ::WaitForSingleObject(process_, 10000);
        ::CloseHandle(process_);
    }

    // Until the port answers, or false after 20 s.
    bool waitListening(std::uint16_t port) {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until) {
            asio::io_context ioc;
            tcp::socket socket(ioc);
            boost::system::error_code ec;
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            if (!ec) return true;
            if (exitCode()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The exit code once the agent has ended, waiting at most `wait`.
    std::optional<DWORD> exitCode(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        if (!process_ || ::WaitForSingleObject(process_, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        return code;
    }

    std::string log() const {
        std::ifstream in(log_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static inline int counter_ = 0;
    fs::path log_;
    bool started_ = false;
    HANDLE process_ = nullptr;
};

// The agent started on a port that was free a moment before, until it
// listens: another program may take the port first, and the agent's bind
// then fails with the port in use and ends with status 1, which costs a new
// port. False when the agent does not listen for another reason, or five
// ports in a row went.
bool startOnFreePort(std::optional<Agent>& agent, const fs::path& dir, std::uint16_t& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        agent.emplace(dir, port);
        if (agent->waitListening(port)) return true;
        // Its status once it ends for the port, the only cause worth another
        // try (the log line naming the bind may not be readable yet).
        if (agent->exitCode() != std::optional<DWORD>(1)) return false;
    }
    return false;
}

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("qelva-agent-test");
        dir_ = temp_->path();
        fs::create_directories(dir_ / "bin");
        fs::copy_file(selfDir() / QELVA_FAKE_SHELL_RELATIVE, dir_ / "bin" / "bash.exe");
        ASSERT_TRUE(startOnFreePort(agent_, dir_, port_)) << agent_->log();
    }
    void TearDown() override {
        agent_.reset();
        temp_.reset();
    }

    std::optional<qelva::testing::TempDir> temp_;
    fs::path dir_;
    std::uint16_t port_ = 0;
    std::optional<Agent> agent_;
};

TEST_F(AgentTest, LogsItsAddressAndAnswersHealthOnBothFamilies) {
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} agent listening on :)" + std::to_string(port_) +
                          "\n");
    EXPECT_TRUE(std::regex_match(agent_->log(), line)) << agent_->log();

    for (const std::string host : {"127.0.0.1", "::1"}) {
        const std::string reply = exchange(host, port_, "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n") << host << ": " << reply;
        EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\r\nContent-Length: 16\r\n"), std::string::npos) << reply;
        EXPECT_EQ(bodyOf(reply), "{\"status\":\"ok\"}\n") << host;
    }
}

TEST_F(AgentTest, RunsAScriptAndRefusesAnUnknownShell) {
    std::string reply =
        exchange("127.0.0.1", port_, post(R"({"check_id":"c1","shell":"bash","script":"out hello; err note; exit 3","timeout_seconds":30})"));
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n") << reply;
    EXPECT_EQ(bodyOf(reply), R"({"check_id":"c1","status":"error","stdout":"hello","stderr":"note","exit_code":3})"
                             "\n");

    reply = exchange("127.0.0.1", port_, post(R"({"check_id":"c2","shell":"cmd","script":"x","timeout_seconds":5})"));
    EXPECT_EQ(bodyOf(reply),
              R"({"check_id":"c2","status":"error","stdout":"","stderr":"unsupported shell","exit_code":-1})"
              "\n");

    reply = exchange("127.0.0.1", port_, post(R"({"check_id":"c3","shell":"bash","script":"x"})"));
    EXPECT_EQ(reply.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n") << reply;
}

TEST_F(AgentTest, LeftoverProcessHoldsNeitherTheRunNorTheConnection) {
    // The script's leftover process keeps stdout open for 5 s; the run ends
    // at its 1 s deadline, and the connection closes with the reply.
    const auto start = Clock::now();
    const std::string reply = exchange(
        "127.0.0.1", port_, post(R"({"check_id":"c4","shell":"bash","script":"out first; holder 5000","timeout_seconds":1})"));
    const Seconds took = Clock::now() - start;
    EXPECT_EQ(bodyOf(reply), R"({"check_id":"c4","status":"timeout","stdout":"first","stderr":"execution timed out","exit_code":-1})"
                             "\n");
    EXPECT_LT(took.count(), 3.5);
}

TEST_F(AgentTest, SecondAgentOnTheSamePortEndsWithStatusOne) {
    Agent second(dir_, port_);
    const std::optional<DWORD> code = second.exitCode(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1u);
    const std::string log = second.log();
    const std::string port = std::to_string(port_);
    const std::regex lines(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} agent listening on :)" + port +
                           R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :)" + port + R"(: bind: [^\r\n]+\n)");
    EXPECT_TRUE(std::regex_match(log, lines)) << log;
    // The first agent still serves.
    EXPECT_EQ(bodyOf(exchange("127.0.0.1", port_, "GET /health HTTP/1.0\r\n\r\n")), "{\"status\":\"ok\"}\n");
}

// With the kill-tree setting the agent's end, however it comes (here
// TerminateProcess, as a service stop or a crash would), ends what its runs in
// flight started: their jobs end their processes when the agent's handles
// close. Without it that process lives on and leaves its marker.
TEST_F(AgentTest, AgentsEndWithKillTreeEndsWhatItsRunsStarted) {
    for (const bool killTree : {true, false}) {
        const fs::path started = dir_ / (killTree ? "started-1" : "started-0");
        const fs::path marker = dir_ / (killTree ? "outlived-1" : "outlived-0");
        std::uint16_t port = 0;
        if (killTree) ::SetEnvironmentVariableW(L"QELVA_AGENT_KILL_TREE", L"1");
        std::optional<Agent> agent;
        const bool listening = startOnFreePort(agent, dir_, port);
        ::SetEnvironmentVariableW(L"QELVA_AGENT_KILL_TREE", nullptr);
        ASSERT_TRUE(listening) << agent->log();

        asio::io_context ioc;
        tcp::socket socket(ioc);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        std::string script = "spawnmarker 3000 " + marker.string() + "; touch " + started.string() + "; sleep 8000";
        for (char& c : script) {
            if (c == '\\') c = '/';
        }
        asio::write(socket, asio::buffer(post(R"({"check_id":"k","shell":"bash","script":")" + script +
                                              R"(","timeout_seconds":60})")));
        // The leftover has been started once the shell has made this file.
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!fs::exists(started) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!fs::exists(started)) {
            // What the run answered instead, once its shell has ended.
            boost::system::error_code ec;
            std::string reply;
            asio::read(socket, asio::dynamic_buffer(reply), ec);
            FAIL() << "the shell did not start its leftover: " << reply << agent->log();
        }
        agent.reset();

        // Well past the leftover's 3 s, however slowly it started.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        EXPECT_EQ(fs::exists(marker), !killTree) << (killTree ? "with" : "without") << " the setting";
    }
}

// The installer writes every setting's entry into the service's environment,
// one not given as "NAME=": the agent started with each of them empty is the
// agent with none set.
TEST_F(AgentTest, EmptySettingsAreUnset) {
    const wchar_t* const names[] = {L"QELVA_AGENT_ADDRESS",        L"QELVA_AGENT_ALLOW",     L"QELVA_AGENT_TLS_CERT",
                                    L"QELVA_AGENT_TLS_KEY",        L"QELVA_AGENT_TLS_CLIENT_CA",
                                    L"QELVA_AGENT_TLS_THUMBPRINT", L"QELVA_AGENT_LOG_RUNS",  L"QELVA_AGENT_KILL_TREE",
                                    L"QELVA_AGENT_MAX_OUTPUT",     L"QELVA_AGENT_SCRIPTS",   L"QELVA_AGENT_MAX_RUNS",
                                    L"QELVA_AGENT_MAX_TIMEOUT",    L"QELVA_AGENT_IDLE_TIMEOUT"};
    for (const wchar_t* name : names) ::SetEnvironmentVariableW(name, L"");
    std::uint16_t port = 0;
    std::optional<Agent> agent;
    const bool listening = startOnFreePort(agent, dir_, port);
    for (const wchar_t* name : names) ::SetEnvironmentVariableW(name, nullptr);
    ASSERT_TRUE(listening) << agent->log();

    for (const std::string host : {"127.0.0.1", "::1"}) {
        const std::string reply = exchange(host, port, "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n") << host << ": " << reply;
        EXPECT_EQ(bodyOf(reply), "{\"status\":\"ok\"}\n") << host;
    }
    const std::string reply =
        exchange("127.0.0.1", port, post(R"({"check_id":"e","shell":"bash","script":"out hello","timeout_seconds":30})"));
    EXPECT_EQ(bodyOf(reply), "{\"check_id\":\"e\",\"status\":\"success\",\"stdout\":\"hello\",\"stderr\":\"\",\"exit_code\":0}\n")
        << reply;
    // Only the start-up line: no run was logged.
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} agent listening on :)" + std::to_string(port) + "\n");
    EXPECT_TRUE(std::regex_match(agent->log(), line)) << agent->log();
}

// A TLS setting that cannot be used stops the start-up with its one line and
// status 1, before anything listens (Wine can load certificates, not serve
// TLS: the rest is the Windows host's test program).
TEST_F(AgentTest, UnusableTlsSettingsEndStartUpWithTheirLine) {
    const fs::path notPem = dir_ / "not-a-certificate.pem";
    std::ofstream(notPem) << "not a certificate\n";
    const fs::path missing = dir_ / "missing.pem";
    struct Case {
        const wchar_t* name;
        std::wstring value;
        std::string line;  // after the date
    };
    const Case cases[] = {
        {L"QELVA_AGENT_TLS_CERT", notPem.wstring(),
         "QELVA_AGENT_TLS_CERT: " + notPem.string() + ": no PEM certificate"},
        {L"QELVA_AGENT_TLS_CERT", missing.wstring(), "QELVA_AGENT_TLS_CERT: open " + missing.string() + ": "},
        {L"QELVA_AGENT_TLS_THUMBPRINT", L"12 34", "QELVA_AGENT_TLS_THUMBPRINT: not a SHA-1 thumbprint"},
    };
    for (const Case& c : cases) {
        ::SetEnvironmentVariableW(c.name, c.value.c_str());
        if (std::wstring(c.name) == L"QELVA_AGENT_TLS_CERT")
            ::SetEnvironmentVariableW(L"QELVA_AGENT_TLS_KEY", c.value.c_str());
        Agent agent(dir_, freePort());
        ::SetEnvironmentVariableW(c.name, nullptr);
        ::SetEnvironmentVariableW(L"QELVA_AGENT_TLS_KEY", nullptr);
        const std::optional<DWORD> code = agent.exitCode(std::chrono::seconds(20));
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 1u);
        const std::string log = agent.log();
        // One line: the date, then the expected text (and the system's
        // message where it ends in one).
        const std::string::size_type at = log.find(' ', log.find(' ') + 1) + 1;
        EXPECT_TRUE(std::regex_match(log.substr(0, at), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << log;
        EXPECT_EQ(log.substr(at, c.line.size()), c.line) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

}  // namespace

namespace {

// What a host will take, on Windows: the script list read through the
// host's file identity and changed while the agent runs, the longest
// timeout, and a silent client closed after the idle time.
TEST_F(AgentTest, ScriptListLongestTimeoutAndIdleClients) {
    const fs::path list = dir_ / "scripts.sha256";
    // sha256sum of "out hello" and of "out other".
    const std::string hello = "da0afd3e2839ded9b585d6a0bf67266ceb1501280247609dc0b1198ba5db5740";
    const std::string other = "c0b30600f179ad288b6fa590fafa40a682d235e93340e7628567f7f39061922c";
    std::ofstream(list, std::ios::binary) << hello << "  hello\r\n";
    const std::pair<const wchar_t*, std::wstring> settings[] = {
        {L"QELVA_AGENT_SCRIPTS", list.wstring()},
        {L"QELVA_AGENT_MAX_TIMEOUT", L"30"},
        {L"QELVA_AGENT_IDLE_TIMEOUT", L"2"},
        {L"QELVA_AGENT_MAX_RUNS", L"1"},
    };
    for (const auto& [name, value] : settings) ::SetEnvironmentVariableW(name, value.c_str());
    std::uint16_t port = 0;
    std::optional<Agent> agent;
    const bool listening = startOnFreePort(agent, dir_, port);
    for (const auto& [name, value] : settings) ::SetEnvironmentVariableW(name, nullptr);
    ASSERT_TRUE(listening) << agent->log();

    const auto run = [&](const std::string& script, int timeout) {
        return exchange("127.0.0.1", port, post(R"({"check_id":"w","shell":"bash","script":")" + script +
                                                R"(","timeout_seconds":)" + std::to_string(timeout) + "}"));
    };
    EXPECT_EQ(bodyOf(run("out hello", 30)),
              "{\"check_id\":\"w\",\"status\":\"success\",\"stdout\":\"hello\",\"stderr\":\"\",\"exit_code\":0}\n");
    std::string reply = run("out other", 30);
    EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n") << reply;
    EXPECT_EQ(bodyOf(reply), "{\"error\":\"script not allowed\"}\n");
    EXPECT_NE(agent->log().find(" run refused peer=127.0.0.1:"), std::string::npos) << agent->log();
    EXPECT_NE(agent->log().find(" check_id=\"w\" sha256=" + other + ": script not allowed\n"), std::string::npos)
        << agent->log();
    reply = run("out hello", 31);
    EXPECT_EQ(bodyOf(reply), "{\"error\":\"timeout_seconds must be at most 30\"}\n") << reply;

    // Another file renamed over the list: the agent takes it for the next
    // runs, within a few of its once-a-second looks.
    const fs::path next = dir_ / "next.sha256";
    std::ofstream(next, std::ios::binary) << hello << "  hello\n" << other << " *other\n";
    std::error_code ec;
    fs::rename(next, list, ec);
    ASSERT_FALSE(ec) << ec.message();
    bool taken = false;
    for (int i = 0; i < 50 && !taken; ++i) {
        taken = bodyOf(run("out other", 30)).find("\"status\":\"success\"") != std::string::npos;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(taken) << agent->log();

    // Half a head, then silence: closed with nothing sent, no sooner than
    // the idle time.
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code failed;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), failed);
    ASSERT_FALSE(failed) << failed.message();
    // Bounded: an agent that never closes fails the test instead of hanging it.
    const DWORD bound = 15000;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound),
                 sizeof bound);
    asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\n")), failed);
    const auto sent = Clock::now();
    std::string got;
    asio::read(socket, asio::dynamic_buffer(got), failed);
    const double waited = Seconds(Clock::now() - sent).count();
    EXPECT_EQ(got, "");
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 15.0);
}

}  // namespace

// POST /run with shell "powershell" through the built qelva-agent.exe and a
// real PowerShell 7 for Windows under Wine: the command line the agent
// quotes meets PowerShell's own parser. PowerShell lies in the suite's prefix
// (scripts/wine-powershell, run by the fixture wine_powershell); where it is
// not there every case is skipped with the reason, unless CI=true or
// QELVA_REQUIRE_POWERSHELL is set, where a skip would hide that nothing was
// shown and so fails.
//
// Under Wine the agent finds, first on its PATH, the suite's console
// launcher as `powershell.exe` (pwsh needs a console Wine cannot make for
// it), then Wine's own directories, its stub powershell.exe among them; and
// pwsh reads the suite's all-users profile, which finds programs by bare
// name. The first rows show that each of these is in place: each would read
// otherwise without it.
//
// Expected values are what PowerShell documents (-Command runs the one
// argument; without exit the code is 0 when the last statement succeeded and
// 1 when it failed or a terminating error ended the script; exit N ends it
// with N, all 32 bits of it on Windows) and what the agent's outcome tables
// make of them. PowerShell writes CR LF line ends on Windows.

#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/windows_host.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using qelva::test::getVariable;
using qelva::test::selfDir;
using qelva::test::setVariable;

std::uint16_t freePort() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(tcp::v4(), 0));
    return acceptor.local_endpoint().port();
}

std::string exchange(std::uint16_t port, const std::string& request) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return "connect: " + ec.message();
    asio::write(socket, asio::buffer(request), ec);
    std::string reply;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
}

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(end + 4);
}

// The length of the UTF-8 sequence at `at`, or 0 where the byte there
// starts none (the expected texts hold no overlong forms or surrogates).
std::size_t sequenceAt(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// A JSON string literal as the agent writes one: the quote, the backslash
// and the controls with a short form in it, other controls and <, > and &
// as \u escapes, each byte that is no UTF-8 as \ufffd, all else (UTF-8
// included) as is.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t length = sequenceAt(text, at);
            out += length == 0 ? std::string("\\ufffd") : text.substr(at, length);
            if (length > 0) at += length - 1;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string runRequest(const std::string& id, const std::string& script, int timeout) {
    const std::string body = R"({"check_id":)" + quoted(id) + R"(,"shell":"powershell","script":)" +
                             quoted(script) + R"(,"timeout_seconds":)" + std::to_string(timeout) + "}";
    return "POST /run HTTP/1.1\r\nHost: agent\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string replyBody(const std::string& id, const std::string& status, const std::string& out,
                      const std::string& err, long long exitCode) {
    return R"({"check_id":)" + quoted(id) + R"(,"status":)" + quoted(status) + R"(,"stdout":)" + quoted(out) +
           R"(,"stderr":)" + quoted(err) + R"(,"exit_code":)" + std::to_string(exitCode) + "}\n";
}

// PowerShell 7 colours its error records whether or not standard error is a
// console: the error style (ESC [31;1m) before the category and before the
// message, a reset after.
std::string coloured(const std::string& category, const std::string& message) {
    return "\x1b[31;1m" + category + ": \x1b[31;1m" + message + "\x1b[0m";
}

fs::path programFiles() {
    const std::optional<std::wstring> value = getVariable(L"ProgramFiles");
    return value ? fs::path(*value) : fs::path(L"C:\\Program Files");
}

bool flagSet(const wchar_t* name, const wchar_t* wanted = nullptr) {
    const std::optional<std::wstring> value = getVariable(name);
    return value && !value->empty() && (!wanted || *value == wanted);
}

// Why the cases cannot run here, or nothing when they can.
std::optional<std::string> powershellMissing() {
    if (fs::exists(programFiles() / L"PowerShell" / L"7" / L"pwsh.exe")) return std::nullopt;
    return "PowerShell for Windows is not in the Wine prefix (" +
           (programFiles() / L"PowerShell" / L"7" / L"pwsh.exe").string() +
           "): the test wine_powershell_install says why; scripts/setup --windows --powershell fetches it";
}

bool powershellRequired() { return flagSet(L"QELVA_REQUIRE_POWERSHELL") || flagSet(L"CI", L"true"); }

// The agent on a port of its own with the launcher's directory first on its
// PATH, then Wine's system directories (its stub powershell.exe among them,
// so a missing or misplaced launcher shows), standard error in a file, and
// the given settings.
class Agent {
public:
    Agent(const fs::path& dir, std::uint16_t port, const std::vector<std::pair<std::wstring, std::wstring>>& settings)
        : log_(dir / ("agent-" + std::to_string(port) + ".log")) {
        const fs::path exe = selfDir() / QELVA_AGENT_RELATIVE;
        std::wstring line = L"\"" + exe.wstring() + L"\"";
        wchar_t system[MAX_PATH], windows[MAX_PATH];
        const UINT systemLength = ::GetSystemDirectoryW(system, MAX_PATH);
        const UINT windowsLength = ::GetWindowsDirectoryW(windows, MAX_PATH);
        const std::wstring systemDir(system, systemLength);
        const std::wstring path = (selfDir() / QELVA_LAUNCHER_DIR_RELATIVE).lexically_normal().wstring() + L";" +
                                  systemDir + L";" + std::wstring(windows, windowsLength) + L";" + systemDir +
                                  L"\\WindowsPowerShell\\v1.0";

        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE err = ::CreateFileW(log_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
        std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
        auto set = [&saved](const std::wstring& name, const std::wstring& value) {
            saved.emplace_back(name, getVariable(name.c_str()));
            ::SetEnvironmentVariableW(name.c_str(), value.c_str());
        };
        set(L"PATH", path);
        set(L"QELVA_AGENT_PORT", std::to_wstring(port));
        // Colour depends on NO_COLOR alone, never on the test's console.
        saved.emplace_back(L"NO_COLOR", getVariable(L"NO_COLOR"));
        ::SetEnvironmentVariableW(L"NO_COLOR", nullptr);
        saved.emplace_back(L"TERM", getVariable(L"TERM"));
        ::SetEnvironmentVariableW(L"TERM", nullptr);
        for (const auto& [name, value] : settings) set(name, value);
        STARTUPINFOW info{};
        info.cb = sizeof info;
        info.dwFlags = STARTF_USESTDHANDLES;
        info.hStdInput = null;
        info.hStdOutput = null;
        info.hStdError = err;
        PROCESS_INFORMATION process{};
        const bool started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                              &info, &process);
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) setVariable(it->first.c_str(), it->second);
        ::CloseHandle(err);
        ::CloseHandle(null);
        if (started) {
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

    bool waitListening(std::uint16_t port) {
        for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
            asio::io_context ioc;
            tcp::socket socket(ioc);
            boost::system::error_code ec;
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            if (!ec) return true;
            if (!process_ || ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string log() const {
        std::ifstream in(log_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path log_;
    HANDLE process_ = nullptr;
};

// Which agent a row asks.
enum class Settings { None, NoColor, KillTree };

struct Row {
    const char* name;
    std::string script;
    std::string status;
    std::string out;
    std::string err;
    long long exitCode;
    Settings settings = Settings::None;
};

const std::string kLongText(30000, 'x');

std::vector<Row> rows() {
    return {
        // The harness itself: without the launcher's hidden console pwsh
        // would end at once with 0 and no output; with Wine's stub first on
        // PATH nothing would be printed either; without the profile `cmd`
        // would not be found.
        {"ConsoleHost", "$Host.Name", "success", "ConsoleHost", "", 0},
        {"RealPowerShell", "$PSVersionTable.PSVersion.ToString(); $PSVersionTable.PSEdition", "success",
         "7.6.9\r\nCore", "", 0},
        {"ProgramByBareName", "cmd /c exit 5; exit $LASTEXITCODE", "error", "", "exit status 5", 5},

        {"PlainOutput", "Write-Output 'first'; 'second'", "success", "first\r\nsecond", "", 0},
        {"TrimmedAtTheEndsOnly", "''; '  first'; ''; 'second  '; ''", "success", "first\r\n\r\nsecond", "", 0},
        {"ExitCode", "Write-Output 'out'; exit 3", "error", "out", "exit status 3", 3},
        {"Throw", "Write-Output 'before'; throw 'boom'; Write-Output 'after'", "error", "before",
         coloured("Exception", "boom"), 1},
        {"ThrowWithoutColour", "Write-Error 'bad'; throw 'boom'", "error", "", "Write-Error: bad\r\nException: boom",
         1, Settings::NoColor},
        {"WriteErrorThenSuccess", "Write-Error 'bad'; Write-Output 'after'", "success", "after",
         coloured("Write-Error", "bad"), 0},
        // Windows keeps all 32 bits of an exit code; -1 is 0xffffffff.
        {"ExitCodeAbove255", "exit 300", "error", "", "exit status 300", 300},
        {"ExitMinusOne", "exit -1", "error", "", "exit status 0xffffffff", 4294967295LL},
        // Out: the console's code page (437 in Wine's prefix), where é is the
        // byte 0x82, which is no UTF-8 and so arrives as \ufffd; UTF-8 once
        // the script asks for it.
        {"NonAsciiInTheConsoleCodePage", "[Console]::OutputEncoding.CodePage; 'h\xC3\xA9llo'", "success",
         "437\r\nh\x82llo", "", 0},
        {"NonAsciiAsUtf8",
         "[Console]::OutputEncoding = [Text.Encoding]::UTF8; 'h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80'", "success",
         "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "", 0},
        // In: the script's UTF-8 reaches PowerShell as the code points it
        // encodes.
        {"NonAsciiInTheScript", "[int][char]'\xC3\xA9'; [int][char]'\xE2\x82\xAC'; 'h\xC3\xA9llo'.Length", "success",
         "233\r\n8364\r\n5", "", 0},
        // One argument, whole, through the agent's quoting and PowerShell's
        // parser.
        {"DoubleQuotesInDoubleQuotes", "\"say \"\"hi\"\" and `\"bye`\"\"", "success", "say \"hi\" and \"bye\"", "",
         0},
        {"DoubleQuoteInSingleQuotes", "'a\"b'", "success", "a\"b", "", 0},
        {"BackslashBeforeQuote", "'a\\\"b'", "success", "a\\\"b", "", 0},
        {"TwoBackslashesBeforeQuote", "'c\\\\\"d'", "success", "c\\\\\"d", "", 0},
        {"TrailingBackslash", "Write-Output end\\", "success", "end\\", "", 0},
        {"BackslashesBeforeClosingQuote", "\"C:\\x\\\\\"", "success", "C:\\x\\\\", "", 0},
        {"Variable", "$x = 'value'; \"$x\"; '$x'", "success", "value\r\n$x", "", 0},
        {"Subexpression", "\"$(1 + 2) $((Get-Date -Year 2001).Year)\"", "success", "3 2001", "", 0},
        {"Backticks", "\"a`tb`$c``\"", "success", "a\tb$c`", "", 0},
        {"HereStrings", "$n = 'N'\n@\"\nexpand \"$n\" `$n\n\"@\n@'\nliteral \"$n\" `$n\n'@", "success",
         "expand \"N\" $n\r\nliteral \"$n\" `$n", "", 0},
        {"PercentNotExpanded", "'%PATH%'", "success", "%PATH%", "", 0},
        {"CrLfLines", "'one'\r\n'two'\r\nexit 4\r\n", "error", "one\r\ntwo", "exit status 4", 4},
        {"LfLines", "  'one'\n'two'\n  ", "success", "one\r\ntwo", "", 0},
        {"ThirtyKilobytes", "$s = '" + kLongText + "'; $s.Length; $s.Trim('x').Length", "success", "30000\r\n0", "",
         0},
        {"StdinIsTheNullDevice", "[Console]::IsInputRedirected; \"read $([Console]::In.ReadToEnd().Length)\"",
         "success", "True\r\nread 0", "", 0},
    };
}


class WindowsPowerShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = powershellMissing()) {
            if (powershellRequired()) FAIL() << *missing << " (CI or QELVA_REQUIRE_POWERSHELL is set)";
            GTEST_SKIP() << *missing;
        }
        temp_.emplace("qelva-powershell-test");
        start(Settings::None, {});
        start(Settings::NoColor, {{L"NO_COLOR", L"1"}});
        start(Settings::KillTree, {{L"QELVA_AGENT_KILL_TREE", L"1"}});
    }
    void TearDown() override {
        for (auto& agent : agents_) agent.reset();
        temp_.reset();
    }

    std::uint16_t port(Settings settings) const { return ports_[static_cast<int>(settings)]; }

    std::string ask(Settings settings, const std::string& id, const std::string& script, int timeout) {
        return bodyOf(exchange(port(settings), runRequest(id, script, timeout)));
    }

private:
    void start(Settings settings, const std::vector<std::pair<std::wstring, std::wstring>>& values) {
        const int at = static_cast<int>(settings);
        for (int attempt = 0; attempt < 5; ++attempt) {
            ports_[at] = freePort();
            agents_[at].emplace(temp_->path(), ports_[at], values);
            if (agents_[at]->waitListening(ports_[at])) return;
        }
        FAIL() << "the agent does not listen: " << agents_[at]->log();
    }

    std::optional<qelva::testing::TempDir> temp_;
    std::optional<Agent> agents_[3];
    std::uint16_t ports_[3] = {};
};

// Every row, eight at a time: pwsh takes a second or more to start under
// Wine, and the rows are independent. That they run at once is itself a row
// of the table (concurrent runs).
TEST_F(WindowsPowerShell, AnswersEveryRow) {
    const std::vector<Row> table = rows();
    std::vector<std::string> replies(table.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at; (at = next++) < table.size();) {
                replies[at] = ask(table[at].settings, table[at].name, table[at].script, 120);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        EXPECT_EQ(replies[i], replyBody(row.name, row.status, row.out, row.err, row.exitCode)) << row.name;
        std::printf("%-30s %s", row.name, replies[i].c_str());
    }
}

// At the deadline the run is a timeout, answered at the deadline, and
// nothing of it is left: not the launcher the agent started, nor PowerShell
// under it. With and without the agent's own job for each run.
TEST_F(WindowsPowerShell, TimeoutLeavesNothingRunning) {
    constexpr int kDeadline = 10;
    for (const Settings settings : {Settings::None, Settings::KillTree}) {
        SCOPED_TRACE(settings == Settings::None ? "without QELVA_AGENT_KILL_TREE" : "with QELVA_AGENT_KILL_TREE=1");
        const auto start = Clock::now();
        const std::string reply = ask(settings, "t", "Write-Output $PID; Start-Sleep 60", kDeadline);
        const auto took = Clock::now() - start;
        const std::string head = R"({"check_id":"t","status":"timeout","stdout":")";
        const std::string tail = R"(","stderr":"execution timed out","exit_code":-1})"
                                 "\n";
        ASSERT_TRUE(reply.starts_with(head) && reply.ends_with(tail)) << reply;
        const DWORD pid = std::stoul(reply.substr(head.size(), reply.size() - head.size() - tail.size()));
        EXPECT_GE(took, std::chrono::seconds(kDeadline));
        EXPECT_LT(took, std::chrono::seconds(kDeadline + 20));
        // PowerShell is gone, or ends within a few seconds of the reply (the
        // launcher's job closes with the launcher).
        HANDLE powershell = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (powershell) {
            EXPECT_EQ(::WaitForSingleObject(powershell, 15000), WAIT_OBJECT_0) << "PowerShell " << pid << " runs on";
            ::CloseHandle(powershell);
        }
    }
}

}  // namespace

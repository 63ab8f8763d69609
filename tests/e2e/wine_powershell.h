#pragma once

// The built qelva-agent.exe with real PowerShell 7 for Windows under Wine,
// for the Windows suite and its round-trip tool (Windows builds only): the
// agent started with the console launcher (test harness, named
// powershell.exe) first on its PATH, then Wine's system directories, and its
// requests and replies over loopback.

#include <windows.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/windows_host.h"

namespace qelva::test::wine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline std::uint16_t freePort() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(tcp::v4(), 0));
    return acceptor.local_endpoint().port();
}

inline std::string exchangeOnce(std::uint16_t port, const std::string& request) {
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

inline std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(end + 4);
}

// The length of the UTF-8 sequence at `at`, or 0 where the byte there
// starts none (the expected texts hold no overlong forms or surrogates).
inline std::size_t sequenceAt(const std::string& text, std::size_t at) {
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
inline std::string quoted(const std::string& text) {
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

inline std::string runRequest(const std::string& id, const std::string& script, int timeout) {
    const std::string body = R"({"check_id":)" + quoted(id) + R"(,"shell":"powershell","script":)" +
                             quoted(script) + R"(,"timeout_seconds":)" + std::to_string(timeout) + "}";
    return "POST /run HTTP/1.1\r\nHost: agent\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline fs::path programFiles() {
    const std::optional<std::wstring> value = getVariable(L"ProgramFiles");
    return value ? fs::path(*value) : fs::path(L"C:\\Program Files");
}

inline bool flagSet(const wchar_t* name, const wchar_t* wanted = nullptr) {
    const std::optional<std::wstring> value = getVariable(name);
    return value && !value->empty() && (!wanted || *value == wanted);
}

// Why the cases cannot run here, or nothing when they can.
inline std::optional<std::string> powershellMissing() {
    if (fs::exists(programFiles() / L"PowerShell" / L"7" / L"pwsh.exe")) return std::nullopt;
    return "PowerShell for Windows is not in the Wine prefix (" +
           (programFiles() / L"PowerShell" / L"7" / L"pwsh.exe").string() +
           "): the test wine_powershell_install says why; scripts/setup --windows --powershell fetches it";
}

inline bool powershellRequired() { return flagSet(L"QELVA_REQUIRE_POWERSHELL") || flagSet(L"CI", L"true"); }

using Settings = std::vector<std::pair<std::wstring, std::wstring>>;

// The agent on a port of its own with the launcher's directory first on its
// PATH, then Wine's system directories (its stub powershell.exe among them,
// so a missing or misplaced launcher shows), standard error in a file in
// `dir`, and the given settings; neither NO_COLOR nor TERM unless set there,
// so that colour never depends on the console the suite was started from.
class Agent {
public:
    Agent(const fs::path& exe, const fs::path& launcherDir, const fs::path& dir, std::uint16_t port,
          const Settings& settings)
        : log_(dir / ("agent-" + std::to_string(port) + ".log")) {
        std::wstring line = L"\"" + exe.wstring() + L"\"";
        wchar_t system[MAX_PATH], windows[MAX_PATH];
        const std::wstring systemDir(system, ::GetSystemDirectoryW(system, MAX_PATH));
        const std::wstring windowsDir(windows, ::GetWindowsDirectoryW(windows, MAX_PATH));
        const std::wstring path = launcherDir.lexically_normal().wstring() + L";" + systemDir + L";" + windowsDir +
                                  L";" + systemDir + L"\\WindowsPowerShell\\v1.0";

        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const Handle err(::CreateFileW(log_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        const Handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, OPEN_EXISTING, 0, nullptr));
        std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
        auto set = [&saved](const std::wstring& name, const wchar_t* value) {
            saved.emplace_back(name, getVariable(name.c_str()));
            ::SetEnvironmentVariableW(name.c_str(), value);
        };
        set(L"PATH", path.c_str());
        set(L"QELVA_AGENT_PORT", std::to_wstring(port).c_str());
        set(L"NO_COLOR", nullptr);
        set(L"TERM", nullptr);
        for (const auto& [name, value] : settings) set(name, value.c_str());
        STARTUPINFOW info{};
        info.cb = sizeof info;
        info.dwFlags = STARTF_USESTDHANDLES;
        info.hStdInput = null.get();
        info.hStdOutput = null.get();
        info.hStdError = err.get();
        PROCESS_INFORMATION process{};
        // The child takes the environment as it is at this moment.
        const bool started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                              &info, &process);
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) setVariable(it->first.c_str(), it->second);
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

    // Until the port answers; false when the agent ends first or 20 s pass.
    bool waitListening(std::uint16_t port) {
        for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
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
    // Owns a handle made only for the start.
    class Handle {
    public:
        explicit Handle(HANDLE handle) : handle_(handle) {}
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() {
            if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        }
        HANDLE get() const { return handle_; }

    private:
        HANDLE handle_;
    };

    fs::path log_;
    HANDLE process_ = nullptr;
};

// The agent started on a port that was free a moment before, until it
// listens (another program may take the port first; the agent then ends
// with status 1), at most five ports; false when it never listens.
inline bool startAgent(std::optional<Agent>& agent, std::uint16_t& port, const fs::path& exe,
                       const fs::path& launcherDir, const fs::path& dir, const Settings& settings) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        agent.emplace(exe, launcherDir, dir, port, settings);
        if (agent->waitListening(port)) return true;
    }
    return false;
}

}  // namespace qelva::test::wine

#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/raw_client.h"

extern char** environ;

namespace qelva::testing {

AgentProcess::AgentProcess(std::optional<std::string> port, const char* binary,
                           const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = std::strncmp(*e, "QELVA_AGENT_PORT=", 17) == 0;
        for (const std::string& setting : settings) {
            replaced = replaced || std::strncmp(*e, setting.c_str(), setting.find('=') + 1) == 0;
        }
        if (!replaced) env.emplace_back(*e);
    }
    if (port) env.push_back("QELVA_AGENT_PORT=" + *port);
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>(binary), nullptr};
    if (::posix_spawn(&pid_, binary, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    stderr_ = pipeFds[0];
    ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) ::close(stderr_);
}

bool AgentProcess::waitListening(std::uint16_t port, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return false;
        }
        RawConnection probe(port);
        if (probe.connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<int> AgentProcess::waitExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::string AgentProcess::stderrText() {
    char chunk[4096];
    for (;;) {
        pollfd p{stderr_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) break;
        const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
        if (n <= 0) break;
        collected_.append(chunk, static_cast<std::size_t>(n));
    }
    return collected_;
}

}  // namespace qelva::testing

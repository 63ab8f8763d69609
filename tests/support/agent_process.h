#pragma once

// Starts the built agent as a child process with a chosen environment and
// collects what it writes to standard error.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qelva::testing {

class AgentProcess {
public:
    // `port` unset leaves QELVA_AGENT_PORT out of the environment. `binary`
    // is the built agent unless another is named (a benchmark comparing two).
    // `settings` are further "NAME=value" entries of its environment.
    explicit AgentProcess(std::optional<std::string> port, const char* binary = QELVA_AGENT_BINARY,
                          const std::vector<std::string>& settings = {});
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess();

    pid_t pid() const { return pid_; }
    // Waits until `port` accepts connections on loopback; false if the agent
    // ended or the time ran out first.
    bool waitListening(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(10));
    // Waits for the process to end; its exit status, or nothing on time-out
    // or when it was ended by a signal.
    std::optional<int> waitExit(std::chrono::seconds limit = std::chrono::seconds(10));
    // Everything written to standard error so far.
    std::string stderrText();

private:
    pid_t pid_ = -1;
    int stderr_ = -1;
    bool reaped_ = false;
    std::string collected_;
};

}  // namespace qelva::testing

#pragma once

// What the end-to-end tests share: a fixture that starts the built agent on a
// free port, and checks for the variable parts of its output.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/agent_process.h"
#include "tests/support/posix_process_state.h"
#include "tests/support/raw_client.h"
#include "tests/support/settle.h"

namespace qelva::testing {

// Whether `text` has the shape of `pattern`, where '9' stands for any digit,
// 'A' for any upper-case and 'a' for any lower-case ASCII letter.
inline bool shaped(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char t = text[i], p = pattern[i];
        const bool ok = p == '9' ? (t >= '0' && t <= '9')
                        : p == 'A' ? (t >= 'A' && t <= 'Z')
                        : p == 'a' ? (t >= 'a' && t <= 'z')
                                   : t == p;
        if (!ok) return false;
    }
    return true;
}

// The reply with its Date value, once checked for the IMF-fixdate form,
// replaced by "*".
inline std::string withoutDate(std::string bytes) {
    const std::size_t at = bytes.find("\r\nDate: ");
    if (at == std::string::npos) return bytes;
    const std::size_t from = at + 8;
    const std::size_t to = bytes.find("\r\n", from);
    if (shaped(std::string_view(bytes).substr(from, to - from), "Aaa, 99 Aaa 9999 99:99:99 GMT")) {
        bytes.replace(from, to - from, "*");
    }
    return bytes;
}

// The same for what a connection delivered before it closed; nothing stays
// nothing (the connection did not close).
inline std::optional<std::string> withoutDate(std::optional<std::string> bytes) {
    if (bytes) *bytes = withoutDate(std::move(*bytes));
    return bytes;
}

// A log line: "YYYY/MM/DD HH:MM:SS " and the message.
inline bool isLogLine(std::string_view line, std::string_view message) {
    return line.size() == 20 + message.size() && shaped(line.substr(0, 20), "9999/99/99 99:99:99 ") &&
           line.substr(20) == message;
}

// The process's open sockets: descriptor number to socket inode.
inline std::map<std::string, std::string> openSockets(pid_t pid) {
    std::map<std::string, std::string> sockets;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fds.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            char link[256] = {};
            const std::string_view target(link, std::max<ssize_t>(
                                                     ::readlink((fds + "/" + entry->d_name).c_str(), link, sizeof link - 1), 0));
            if (target.starts_with("socket:[") && target.ends_with("]")) {
                sockets.emplace(entry->d_name, target.substr(8, target.size() - 9));
            }
        }
        ::closedir(dir);
    }
    return sockets;
}

// The accept queue of the process's own socket listening on TCP `port` of
// every interface (the wildcard address, IPv6 or IPv4): how many connections
// the kernel has completed that the process has not yet accepted; nothing
// when it holds no such socket. Its socket descriptors' inodes are matched
// against the kernel's table of listeners, so that another program on the
// port is never taken for it.
inline std::optional<unsigned long> acceptQueue(pid_t pid, std::uint16_t port) {
    std::set<std::string> inodes;
    for (const auto& [fd, inode] : openSockets(pid)) inodes.insert(inode);
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    for (const char* table : {"/net/tcp6", "/net/tcp"}) {
        std::ifstream lines("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(lines, line);  // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            // For a listener, the receive queue is its accept queue.
            std::string slot, local, remote, state, queues, skip, inode;
            fields >> slot >> local >> remote >> state >> queues;
            for (int i = 0; i < 4; ++i) fields >> skip;
            fields >> inode;
            const bool wildcard = local.find_first_not_of('0') == local.size() - 5;
            if (local.ends_with(hexPort) && wildcard && state == "0A" && inodes.count(inode)) {
                return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
        }
    }
    return std::nullopt;
}

// Whether the process itself holds a socket listening on TCP `port` of every
// interface.
inline bool listensOn(pid_t pid, std::uint16_t port) { return acceptQueue(pid, port).has_value(); }

// How many sockets the process holds.
inline std::size_t openSocketCount(pid_t pid) { return openSockets(pid).size(); }

class Agent : public ::testing::Test {
protected:
    void SetUp() override {
        for (int attempt = 0; attempt < 5 && !agent_; ++attempt) {
            port_ = freePort();
            agent_ = std::make_unique<AgentProcess>(std::to_string(port_));
            if (!agent_->waitListening(port_)) agent_.reset();
        }
        ASSERT_TRUE(agent_) << "agent did not start";
    }

    // Everything the agent answers to `request` before it closes the
    // connection; nothing when it keeps the connection open.
    std::optional<std::string> roundTrip(const std::string& request) {
        RawConnection connection(port_);
        EXPECT_TRUE(connection.send(request));
        return connection.readAll();
    }

    // Waits until the agent holds no connection, only its listening socket,
    // and has none waiting to be accepted: the probe that saw it listening
    // was connected as soon as the socket listened, maybe before the agent
    // took connections at all, and is accepted and closed by now.
    void waitUntilIdle() {
        // The queue is read before the sockets: a connection goes from the
        // queue to a socket of the agent's, so an empty queue and then the
        // listener alone mean it has gone through both. One pass decides: a
        // second one could see a connection that a neighbouring test's probe
        // opened in between.
        const auto idle = [this] {
            return acceptQueue(agent_->pid(), port_) == 0ul && openSocketCount(agent_->pid()) == 1;
        };
        bool quiet = idle();
        for (int i = 0; i < 500 && !quiet; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            quiet = idle();
        }
        ASSERT_TRUE(quiet) << "the agent kept a connection open or left one unaccepted";
    }

    // That the agent is back at `descriptors` lasting descriptors with no
    // child once its runs are answered, given up to five seconds: their
    // shells are reaped and their pipes closed on its own threads.
    void expectSettledAt(std::size_t descriptors) {
        waitSettled(
            [&] { return lastingDescriptorCount(agent_->pid()) == descriptors && childCount(agent_->pid()) == 0; },
            100, std::chrono::milliseconds(50));
        EXPECT_EQ(lastingDescriptorCount(agent_->pid()), descriptors);
        EXPECT_EQ(childCount(agent_->pid()), 0u);
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<AgentProcess> agent_;
};

}  // namespace qelva::testing

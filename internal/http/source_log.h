#pragma once

// Log lines about connections that were turned away (a source not allowed, a
// failed handshake), at most one per source address and kind of failure a
// minute: a scan or a misconfigured client cannot flood the log, each source
// still shows, and a source that fails in a new way shows again.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qelva::http {

class SourceLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};
    // Sources (with their kinds) remembered at once. Beyond this within a
    // minute, lines are counted instead, and the count is logged in one line
    // a minute later: memory stays bounded whatever comes, and a flood does
    // not hide that later sources were turned away.
    static constexpr std::size_t kCapacity = 4096;

    // `what` names the lines in the summary: "failed TLS handshakes".
    explicit SourceLog(std::string what = "connections turned away") : what_(std::move(what)) {}

    // Logs `message` unless a line of the same `kind` for `source` went out
    // within the interval. Returns whether it was logged.
    bool Note(const boost::asio::ip::address& source, std::string_view kind, std::string_view message,
              Clock::time_point now = Clock::now());
    // All of one kind.
    bool Note(const boost::asio::ip::address& source, std::string_view message, Clock::time_point now = Clock::now()) {
        return Note(source, std::string_view(), message, now);
    }

private:
    struct Key {
        boost::asio::ip::address source;
        std::string kind;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    std::string what_;
    std::mutex mutex_;
    std::unordered_map<Key, Clock::time_point, Hash> last_;
    std::uint64_t silenced_ = 0;  // lines not logged for want of room
    Clock::time_point silencedSince_;
};

}  // namespace qelva::http

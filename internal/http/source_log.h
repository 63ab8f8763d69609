#pragma once

// Log lines about connections that were turned away (a source not allowed, a
// failed handshake), at most one per source address a minute: a scan or a
// misconfigured client cannot flood the log, and each source still shows.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qelva::http {

class SourceLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};
    // Sources remembered at once. A scan from more addresses than this within
    // a minute logs the first ones only; memory stays bounded whatever comes.
    static constexpr std::size_t kCapacity = 4096;

    // Logs `message` unless a line for `source` went out within the interval.
    // Returns whether it was logged.
    bool Note(const boost::asio::ip::address& source, std::string_view message, Clock::time_point now = Clock::now());

private:
    struct Hash {
        std::size_t operator()(const boost::asio::ip::address& address) const noexcept;
    };
    std::mutex mutex_;
    std::unordered_map<boost::asio::ip::address, Clock::time_point, Hash> last_;
};

}  // namespace qelva::http

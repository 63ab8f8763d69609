#pragma once

// How many TLS handshakes may be in progress at once, from one source address
// and in all: a client that opens connections and never finishes its
// handshake holds a descriptor and memory until its deadline, and without a
// cap enough of them lock the controller out. A connection past a cap is
// closed as it is accepted; a finished (or failed) handshake frees its place.
// When a burst of handshakes is over (none left in progress after many), the
// allocator is told to give back what they held: a flood that the deadline
// ended leaves the agent at its size before it.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qelva::http {

class HandshakeGate {
public:
    static constexpr std::size_t kPerSource = 16;
    static constexpr std::size_t kTotal = 1024;
    // Handshakes at once that make a burst worth a return of memory.
    static constexpr std::size_t kBurst = 64;

    // Why a connection was not let in.
    enum class Full { Source, Total };

    // A place taken; given back when destroyed (or released early).
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : gate_(std::move(other.gate_)), source_(other.source_) {}
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                release();
                gate_ = std::move(other.gate_);
                source_ = other.source_;
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }
        void release() noexcept;

    private:
        friend class HandshakeGate;
        Ticket(std::shared_ptr<HandshakeGate> gate, const boost::asio::ip::address& source)
            : gate_(std::move(gate)), source_(source) {}
        std::shared_ptr<HandshakeGate> gate_;
        boost::asio::ip::address source_;
    };

    HandshakeGate(std::size_t perSource = kPerSource, std::size_t total = kTotal)
        : perSource_(perSource), total_(total) {}

    // A place for a handshake from `source`, or which cap is reached. The
    // gate must be owned by a shared_ptr: tickets keep it alive.
    struct Entry {
        std::optional<Ticket> ticket;
        Full full = Full::Source;
    };
    static Entry Enter(const std::shared_ptr<HandshakeGate>& gate, const boost::asio::ip::address& source);

    std::size_t InProgress() const;

private:
    struct Hash {
        std::size_t operator()(const boost::asio::ip::address& address) const noexcept;
    };
    void leave(const boost::asio::ip::address& source) noexcept;

    const std::size_t perSource_;
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::size_t inProgress_ = 0;
    std::size_t peak_ = 0;  // the most in progress since the gate was last empty
    std::unordered_map<boost::asio::ip::address, std::size_t, Hash> bySource_;
};

}  // namespace qelva::http

#include "internal/http/handshake_gate.h"

#include <algorithm>
#include <functional>

#include "internal/sys/memory.h"

namespace qelva::http {

std::size_t HandshakeGate::Hash::operator()(const boost::asio::ip::address& address) const noexcept {
    if (address.is_v4()) return std::hash<unsigned long>()(address.to_v4().to_uint());
    const auto bytes = address.to_v6().to_bytes();
    std::size_t h = 1469598103934665603ull;
    for (const unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

HandshakeGate::Entry HandshakeGate::Enter(const std::shared_ptr<HandshakeGate>& gate,
                                          const boost::asio::ip::address& source) {
    {
        const std::lock_guard lock(gate->mutex_);
        if (gate->inProgress_ >= gate->total_) return Entry{std::nullopt, Full::Total};
        std::size_t& mine = gate->bySource_[source];
        if (mine >= gate->perSource_) return Entry{std::nullopt, Full::Source};
        ++mine;
        ++gate->inProgress_;
        gate->peak_ = std::max(gate->peak_, gate->inProgress_);
    }
    return Entry{Ticket(gate, source), Full::Source};
}

std::size_t HandshakeGate::InProgress() const {
    const std::lock_guard lock(mutex_);
    return inProgress_;
}

void HandshakeGate::leave(const boost::asio::ip::address& source) noexcept {
    bool burstOver = false;
    {
        const std::lock_guard lock(mutex_);
        const auto found = bySource_.find(source);
        if (found == bySource_.end()) return;
        --inProgress_;
        if (--found->second == 0) bySource_.erase(found);
        if (inProgress_ == 0 && peak_ >= kBurst) {
            peak_ = 0;
            burstOver = true;
            // The buckets the burst's sources grew go too.
            bySource_.rehash(0);
        }
    }
    if (burstOver) sys::ReleaseFreeMemory();
}

void HandshakeGate::Ticket::release() noexcept {
    if (gate_) {
        gate_->leave(source_);
        gate_.reset();
    }
}

}  // namespace qelva::http

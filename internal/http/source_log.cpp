#include "internal/http/source_log.h"

#include <functional>
#include <string>

#include "internal/log/log.h"

namespace qelva::http {

std::size_t SourceLog::Hash::operator()(const boost::asio::ip::address& address) const noexcept {
    if (address.is_v4()) return std::hash<unsigned long>()(address.to_v4().to_uint());
    const auto bytes = address.to_v6().to_bytes();
    std::size_t h = 1469598103934665603ull;
    for (const unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

bool SourceLog::Note(const boost::asio::ip::address& source, std::string_view message, Clock::time_point now) {
    {
        const std::lock_guard lock(mutex_);
        const auto found = last_.find(source);
        if (found != last_.end()) {
            if (now - found->second < kInterval) return false;
            found->second = now;
        } else {
            if (last_.size() >= kCapacity) {
                std::erase_if(last_, [now](const auto& entry) { return now - entry.second >= kInterval; });
                if (last_.size() >= kCapacity) return false;
            }
            last_.emplace(source, now);
        }
    }
    log::Printf(message);
    return true;
}

}  // namespace qelva::http

#include "internal/http/source_log.h"

#include <functional>
#include <optional>
#include <string>

#include "internal/log/log.h"

namespace qelva::http {

std::size_t SourceLog::Hash::operator()(const Key& key) const noexcept {
    std::size_t h = 1469598103934665603ull;
    const auto mix = [&h](unsigned char b) { h = (h ^ b) * 1099511628211ull; };
    if (key.source.is_v4()) {
        const auto bytes = key.source.to_v4().to_bytes();
        for (const unsigned char b : bytes) mix(b);
    } else {
        const auto bytes = key.source.to_v6().to_bytes();
        for (const unsigned char b : bytes) mix(b);
    }
    return h ^ std::hash<std::string>()(key.kind);
}

bool SourceLog::Note(const boost::asio::ip::address& source, std::string_view kind, std::string_view message,
                     Clock::time_point now) {
    std::optional<std::string> summary;
    bool logged = false;
    {
        const std::lock_guard lock(mutex_);
        if (silenced_ > 0 && now - silencedSince_ >= kInterval) {
            summary = std::to_string(silenced_) + " more " + what_ + ", from sources past the " +
                      std::to_string(kCapacity) + " logged a minute, were not logged";
            silenced_ = 0;
        }
        Key key{source, std::string(kind)};
        const auto found = last_.find(key);
        if (found != last_.end()) {
            if (now - found->second >= kInterval) {
                found->second = now;
                logged = true;
            }
        } else {
            if (last_.size() >= kCapacity) {
                std::erase_if(last_, [now](const auto& entry) { return now - entry.second >= kInterval; });
            }
            if (last_.size() < kCapacity) {
                last_.emplace(std::move(key), now);
                logged = true;
            } else {
                if (silenced_ == 0) silencedSince_ = now;
                ++silenced_;
            }
        }
    }
    if (summary) log::Printf(*summary);
    if (logged) log::Printf(message);
    return logged;
}

}  // namespace qelva::http

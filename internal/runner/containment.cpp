#include "internal/runner/containment.h"

#include <charconv>
#include <limits>

namespace qelva::runner {

namespace {

std::string quoted(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + std::string(value) + "\": ";
}

}  // namespace

std::variant<Containment, Error> ReadContainment(
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
    Containment settings;

    const std::string killTree = lookup(kKillTreeVariable).value_or("");
    if (killTree == "1") {
        settings.killTree = true;
    } else if (!killTree.empty() && killTree != "0") {
        return Error{quoted(kKillTreeVariable, killTree) + "want 1 (on) or 0 (off)"};
    }

    const std::string maxOutput = lookup(kMaxOutputVariable).value_or("");
    if (!maxOutput.empty()) {
        // Plain decimal digits: a sign, a unit or a fraction is a mistake to
        // report, not a number to guess at.
        std::size_t bytes = 0;
        const char* end = maxOutput.data() + maxOutput.size();
        const auto [stop, failed] = std::from_chars(maxOutput.data(), end, bytes);
        const bool digitsOnly = maxOutput.find_first_not_of("0123456789") == std::string::npos;
        if (!digitsOnly || failed != std::errc() || stop != end || bytes == 0) {
            return Error{quoted(kMaxOutputVariable, maxOutput) + "want a number of bytes from 1 to " +
                         std::to_string(std::numeric_limits<std::size_t>::max())};
        }
        settings.maxOutput = bytes;
    }
    return settings;
}

}  // namespace qelva::runner

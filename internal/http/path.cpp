#include "internal/http/path.h"

namespace qelva::http {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    const bool trailingSlash = path.back() == '/';

    // Segments of the result, as views into `path`.
    std::vector<std::string_view> kept;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view segment = path.substr(i, end - i);
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        i = end;
    }

    std::string out;
    out.reserve(path.size() + 1);
    for (const std::string_view segment : kept) {
        out.push_back('/');
        out.append(segment);
    }
    if (out.empty() || trailingSlash) out.push_back('/');
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace {

bool validEscapes(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) return false;
        i += 2;
    }
    return true;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of "scheme://" at the start of `target`, or 0.
std::size_t schemePrefix(std::string_view target) {
    if (target.empty() || !isAlpha(target[0])) return 0;
    std::size_t i = 1;
    while (i < target.size() &&
           (isAlpha(target[i]) || (target[i] >= '0' && target[i] <= '9') || target[i] == '+' ||
            target[i] == '-' || target[i] == '.')) {
        ++i;
    }
    return target.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view method, std::string_view target) {
    if (target == "*") return Target{{}, {}, target};
    std::string_view rest;
    if (!target.empty() && target[0] == '/') {
        rest = target;
    } else if (const std::size_t prefix = schemePrefix(target); prefix != 0) {
        rest = target.substr(prefix);
        rest.remove_prefix(std::min(rest.find_first_of("/?"), rest.size()));
    } else if (method == "CONNECT" && !target.empty()) {
        return Target{{}, {}, target};
    } else {
        return std::nullopt;
    }
    const std::size_t question = rest.find('?');
    Target parsed{rest.substr(0, question),
                  question == std::string_view::npos ? std::string_view() : rest.substr(question + 1), target};
    if (!validEscapes(parsed.path)) return std::nullopt;
    return parsed;
}

std::optional<std::vector<std::string>> decodeSegments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t i = path.empty() || path[0] != '/' ? 0 : 1;
    for (;;) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        std::string segment;
        segment.reserve(end - i);
        for (std::size_t j = i; j < end; ++j) {
            if (path[j] != '%') {
                segment.push_back(path[j]);
                continue;
            }
            if (j + 2 >= end) return std::nullopt;
            const int hi = hexValue(path[j + 1]);
            const int lo = hexValue(path[j + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            segment.push_back(static_cast<char>(hi * 16 + lo));
            j += 2;
        }
        segments.push_back(std::move(segment));
        if (end == path.size()) break;
        i = end + 1;
    }
    return segments;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace qelva::http

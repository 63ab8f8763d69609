#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelva::http {

// The parts of a request target that routing looks at, both still escaped,
// as views into the whole target.
struct Target {
    std::string_view path;
    std::string_view query;
    std::string_view whole;
};

// Reads an origin-form ("/p?q"), absolute-form ("http://h/p?q"), asterisk
// ("*", empty path) or, for CONNECT, authority-form target (empty path).
// Nothing when the target has none of these forms or a malformed escape in
// its path. The views point into `target`.
std::optional<Target> parseTarget(std::string_view method, std::string_view target);

// Canonical form of a request path: empty becomes "/", a leading slash is
// added, repeated slashes collapse, "." and ".." segments are resolved (never
// above the root), and a trailing slash that the path had is kept. Works on
// the escaped form: "%2e" is not a dot, so an encoded ".." is never resolved.
std::string cleanPath(std::string_view path);

// Splits an escaped path (which starts with "/") into its percent-decoded
// segments. An encoded slash stays inside its segment; a trailing slash yields
// a final empty segment. Nothing when an escape is malformed.
std::optional<std::vector<std::string>> decodeSegments(std::string_view path);

// Text safe inside an HTML attribute or element.
std::string htmlEscape(std::string_view text);

}  // namespace qelva::http

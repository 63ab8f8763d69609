#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// The compact JSON writer. Every function appends to out and never fails: any
// byte string is written as a JSON string that is valid UTF-8, with bytes that
// are not valid UTF-8 written as \ufffd. Nothing adds a trailing line feed.

namespace qelva::json {

// s as a quoted JSON string. Besides what JSON requires, < > & and U+2028,
// U+2029 are escaped so that the text is safe to embed in HTML and script.
void appendString(std::string& out, std::string_view s);

// v in plain decimal.
void appendInt(std::string& out, std::int64_t v);

// A compact object with the keys in ascending byte order.
void appendJSON(std::string& out, const std::map<std::string, std::string>& m);

// The bytes appendString takes for s when nothing in s needs escaping; a
// caller reserves by it once so that a large text is not copied on regrowth.
constexpr std::size_t plainStringSize(std::string_view s) noexcept {
    return s.size() + 2;
}

// Writes one compact object, member by member, in the order they are given.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out);
    ObjectWriter& text(std::string_view key, std::string_view value);
    ObjectWriter& integer(std::string_view key, std::int64_t value);
    void close();

private:
    void key(std::string_view k);

    std::string& out_;
    bool first_ = true;
};

}  // namespace qelva::json

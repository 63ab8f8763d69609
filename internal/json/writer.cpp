#include "internal/json/writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "internal/json/scan.h"
#include "internal/text/utf8.h"

namespace qelva::json {

namespace {

struct Escape {
    std::uint8_t size = 0;
    std::array<char, 6> bytes{};
};

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<Escape, 0x80> kEscapes = [] {
    std::array<Escape, 0x80> t{};
    auto unicode = [&](unsigned c) {
        t[c] = Escape{6, {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}};
    };
    auto shortForm = [&](unsigned c, char letter) { t[c] = Escape{2, {'\\', letter}}; };
    for (unsigned c = 0; c < 0x20; ++c) {
        unicode(c);
    }
    unicode('<');
    unicode('>');
    unicode('&');
    shortForm('"', '"');
    shortForm('\\', '\\');
    shortForm('\b', 'b');
    shortForm('\f', 'f');
    shortForm('\n', 'n');
    shortForm('\r', 'r');
    shortForm('\t', 't');
    return t;
}();

}  // namespace

void appendString(std::string& out, std::string_view s) {
    out.reserve(out.size() + plainStringSize(s));
    // Escapes and short runs gather here and reach out in one append: an
    // append per escape would cost more than the escape itself. Long runs go
    // to out directly. At least kRoom bytes stay free for a short run's copy
    // and the escape after it.
    constexpr std::size_t kRoom = 16;
    char buf[1024];
    std::size_t n = 0;
    buf[n++] = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    for (;;) {
        const char* const q = detail::findSpecial<detail::kQuoteOrBackslash | detail::kControl |
                                                  detail::kHigh | detail::kHtml>(p, end);
        const auto len = static_cast<std::size_t>(q - p);
        if (len <= sizeof buf - kRoom - n) {
            // Whole 16-byte blocks beat a variable-length copy, which
            // compilers turn into a slow-starting string move. The few bytes
            // copied past the run are overwritten next.
            if (end - q >= 16) {
                for (std::size_t i = 0; i < len; i += 16) {
                    std::memcpy(buf + n + i, p + i, 16);
                }
            } else {
                std::memcpy(buf + n, p, len);
            }
            n += len;
        } else {
            out.append(buf, n);
            out.append(p, len);
            n = 0;
        }
        if (q == end) {
            break;
        }
        const auto c = static_cast<unsigned char>(*q);
        if (c < 0x80) {
            const Escape& e = kEscapes[c];
            std::memcpy(buf + n, e.bytes.data(), e.bytes.size());
            n += e.size;
            p = q + 1;
        } else {
            const text::Utf8Char u = text::DecodeUtf8({q, static_cast<std::size_t>(end - q)});
            if (u.Status != text::Utf8Status::Valid) {
                std::memcpy(buf + n, "\\ufffd", 6);
                n += 6;
                p = q + 1;
            } else if (u.CodePoint == 0x2028 || u.CodePoint == 0x2029) {
                std::memcpy(buf + n, u.CodePoint == 0x2028 ? "\\u2028" : "\\u2029", 6);
                n += 6;
                p = q + 3;
            } else {
                if (end - q >= 4) {
                    std::memcpy(buf + n, q, 4);
                } else {
                    std::memcpy(buf + n, q, static_cast<std::size_t>(u.Length));
                }
                n += static_cast<std::size_t>(u.Length);
                p = q + u.Length;
            }
        }
        if (n > sizeof buf - kRoom) {
            out.append(buf, n);
            n = 0;
        }
    }
    buf[n++] = '"';
    out.append(buf, n);
}

void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void appendJSON(std::string& out, const std::map<std::string, std::string>& m) {
    std::size_t size = 2;
    for (const auto& [k, v] : m) {
        size += plainStringSize(k) + plainStringSize(v) + 2;
    }
    out.reserve(out.size() + size);
    // std::map orders std::string keys by char_traits<char>::compare, which
    // compares as unsigned char: ascending byte order, as the output requires.
    ObjectWriter w(out);
    for (const auto& [k, v] : m) {
        w.text(k, v);
    }
    w.close();
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) {
    out_.push_back('{');
}

void ObjectWriter::key(std::string_view k) {
    if (!first_) {
        out_.push_back(',');
    }
    first_ = false;
    appendString(out_, k);
    out_.push_back(':');
}

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value) {
    this->key(key);
    appendString(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view key, std::int64_t value) {
    this->key(key);
    appendInt(out_, value);
    return *this;
}

void ObjectWriter::close() {
    out_.push_back('}');
}

}  // namespace qelva::json

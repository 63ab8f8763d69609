#include "internal/json/reader.h"

#include <cstring>

#include "internal/json/scan.h"
#include "internal/text/utf8.h"

namespace qelva::json {

namespace {

constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr bool isHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

constexpr bool isLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

ObjectReader::ObjectReader(MemberBinder& binder) : binder_(binder) {}

Progress ObjectReader::feed(std::string_view bytes) {
    if (state_ == State::Done) {
        return Progress::Done;
    }
    if (state_ == State::Failed) {
        return Progress::Failed;
    }
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* p = begin;
    while (p < end) {
        p = step(p, end);
        if (state_ == State::Done) {
            consumed_ += static_cast<std::uint64_t>(p - begin);
            return Progress::Done;
        }
        if (state_ == State::Failed) {
            return Progress::Failed;
        }
    }
    consumed_ += bytes.size();
    return Progress::NeedMore;
}

Progress ObjectReader::finish() {
    switch (state_) {
        case State::Done:
            return Progress::Done;
        case State::TopNullEnd:
            state_ = State::Done;
            return Progress::Done;
        default:
            // Empty, blank or cut short: nothing complete was read.
            state_ = State::Failed;
            return Progress::Failed;
    }
}

const char* ObjectReader::fail() {
    state_ = State::Failed;
    return nullptr;
}

// Takes at least one byte from [p, end), which is not empty, or changes state
// so that the next call does.
const char* ObjectReader::step(const char* p, const char* end) {
    switch (state_) {
        case State::String:
            return sink_ != nullptr ? scanString(p, end) : skipString(p, end);
        case State::StringEscape:
            escapeChar(*p);
            return state_ == State::Failed ? nullptr : p + 1;
        case State::StringHex: {
            const int v = hexValue(*p);
            if (v < 0) {
                return fail();
            }
            hex_ = hex_ * 16 + static_cast<char32_t>(v);
            if (++hexDigits_ == 4) {
                if (sink_ != nullptr) {
                    unicodeEscape(hex_);
                }
                state_ = State::String;
            }
            return p + 1;
        }
        case State::StringUtf8: {
            char seq[4];
            std::memcpy(seq, utf8_, static_cast<std::size_t>(utf8Size_));
            seq[utf8Size_] = *p;
            const auto n = static_cast<std::size_t>(utf8Size_ + 1);
            const text::Utf8Char u = text::DecodeUtf8Prefix({seq, n});
            if (u.Status == text::Utf8Status::Truncated) {
                utf8_[utf8Size_++] = *p;
                return p + 1;
            }
            state_ = State::String;
            if (u.Status == text::Utf8Status::Valid) {
                sink_->append(seq, n);
                utf8Size_ = 0;
                return p + 1;
            }
            // The new byte broke the sequence. The carried bytes are a lead and
            // continuation bytes, none of which starts a valid sequence on its
            // own; the new byte is examined afresh.
            for (int i = 0; i < utf8Size_; ++i) {
                sink_->append(text::kReplacementUtf8);
            }
            utf8Size_ = 0;
            return p;
        }
        case State::Number:
            return stepNumber(p, end);
        case State::Literal:
            while (p < end && literalPos_ < literal_.size()) {
                if (*p != literal_[literalPos_]) {
                    return fail();
                }
                ++p;
                ++literalPos_;
            }
            if (literalPos_ == literal_.size()) {
                state_ = stack_.empty() ? State::TopNullEnd : State::AfterValue;
            }
            return p;
        case State::TopNullEnd:
            // A literal ends only where a byte that cannot continue it shows;
            // at the top level only white space may be that byte.
            if (isSpace(*p)) {
                state_ = State::Done;
                return p + 1;
            }
            return fail();
        case State::Done:
        case State::Failed:
            return end;
        default:
            break;
    }

    while (p < end && isSpace(*p)) {
        ++p;
    }
    if (p == end) {
        return p;
    }
    const char c = *p;
    switch (state_) {
        case State::Start:
            // Only an object or null can be a record; anything else fails at
            // its first byte.
            if (c == '{') {
                openContainer(false);
                state_ = State::ObjectOpen;
                return p + 1;
            }
            if (c == 'n') {
                literal_ = "null";
                literalPos_ = 1;
                state_ = State::Literal;
                return p + 1;
            }
            return fail();
        case State::ObjectOpen:
            if (c == '}') {
                closeContainer();
                return p + 1;
            }
            [[fallthrough]];
        case State::ObjectNext:
            if (c != '"') {
                return fail();
            }
            stringIsKey_ = true;
            if (stack_.size() == 1) {
                key_.clear();
                sink_ = &key_;
            } else {
                sink_ = nullptr;
            }
            pendingHigh_ = 0;
            state_ = State::String;
            return p + 1;
        case State::Colon:
            if (c != ':') {
                return fail();
            }
            state_ = State::Value;
            return p + 1;
        case State::ArrayOpen:
            if (c == ']') {
                closeContainer();
                return p + 1;
            }
            [[fallthrough]];
        case State::Value:
            return startValue(p);
        case State::AfterValue: {
            const bool inArray = stack_.back();
            if (c == ',') {
                state_ = inArray ? State::Value : State::ObjectNext;
                return p + 1;
            }
            if (c == (inArray ? ']' : '}')) {
                closeContainer();
                return p + 1;
            }
            return fail();
        }
        default:
            return fail();
    }
}

const char* ObjectReader::startValue(const char* p) {
    // Only members of the top-level object reach a field; everything nested
    // deeper is checked and dropped.
    const Field::Kind kind = stack_.size() == 1 ? field_.kind : Field::Kind::Ignored;
    const char c = *p;
    switch (c) {
        case '"':
            if (kind == Field::Kind::Integer) {
                return fail();
            }
            stringIsKey_ = false;
            sink_ = kind == Field::Kind::Text ? field_.text : nullptr;
            if (sink_ != nullptr) {
                // A later member for the same field replaces the earlier value.
                sink_->clear();
            }
            pendingHigh_ = 0;
            state_ = State::String;
            return p + 1;
        case '{':
        case '[':
            if (kind != Field::Kind::Ignored || !openContainer(c == '[')) {
                return fail();
            }
            state_ = c == '[' ? State::ArrayOpen : State::ObjectOpen;
            return p + 1;
        case 't':
        case 'f':
            if (kind != Field::Kind::Ignored) {
                return fail();
            }
            literal_ = c == 't' ? "true" : "false";
            literalPos_ = 1;
            state_ = State::Literal;
            return p + 1;
        case 'n':
            // null leaves any field as it was.
            literal_ = "null";
            literalPos_ = 1;
            state_ = State::Literal;
            return p + 1;
        default:
            break;
    }
    if (c != '-' && (c < '0' || c > '9')) {
        return fail();
    }
    if (kind == Field::Kind::Text) {
        return fail();
    }
    numberNegative_ = c == '-';
    numberIsInteger_ = true;
    numberOverflow_ = false;
    magnitude_ = c == '-' ? 0 : static_cast<std::uint64_t>(c - '0');
    number_ = c == '-' ? NumberState::Sign : (c == '0' ? NumberState::Zero : NumberState::Int);
    state_ = State::Number;
    return p + 1;
}

const char* ObjectReader::stepNumber(const char* p, const char* end) {
    for (; p < end; ++p) {
        const char c = *p;
        const bool digit = c >= '0' && c <= '9';
        if (digit && (number_ == NumberState::Sign || number_ == NumberState::Int)) {
            const std::uint64_t limit =
                numberNegative_ ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (magnitude_ > (limit - d) / 10) {
                numberOverflow_ = true;
            } else {
                magnitude_ = magnitude_ * 10 + d;
            }
        }
        switch (number_) {
            case NumberState::Sign:
                if (!digit) {
                    return fail();
                }
                number_ = c == '0' ? NumberState::Zero : NumberState::Int;
                continue;
            case NumberState::Zero:
                if (digit) {
                    // Leading zeros are not JSON.
                    return fail();
                }
                [[fallthrough]];
            case NumberState::Int:
                if (digit) {
                    continue;
                }
                if (c == '.') {
                    number_ = NumberState::FracStart;
                    numberIsInteger_ = false;
                    continue;
                }
                if (c == 'e' || c == 'E') {
                    number_ = NumberState::ExpStart;
                    numberIsInteger_ = false;
                    continue;
                }
                return endNumber() ? p : fail();
            case NumberState::FracStart:
                if (!digit) {
                    return fail();
                }
                number_ = NumberState::Frac;
                continue;
            case NumberState::Frac:
                if (digit) {
                    continue;
                }
                if (c == 'e' || c == 'E') {
                    number_ = NumberState::ExpStart;
                    continue;
                }
                return endNumber() ? p : fail();
            case NumberState::ExpStart:
                if (c == '+' || c == '-') {
                    number_ = NumberState::ExpSign;
                    continue;
                }
                [[fallthrough]];
            case NumberState::ExpSign:
                if (!digit) {
                    return fail();
                }
                number_ = NumberState::Exp;
                continue;
            case NumberState::Exp:
                if (digit) {
                    continue;
                }
                return endNumber() ? p : fail();
        }
    }
    return p;
}

// Called on the first byte after the number, which is left for AfterValue:
// numbers only occur inside a container, so one always follows.
bool ObjectReader::endNumber() {
    state_ = State::AfterValue;
    if (stack_.size() != 1 || field_.kind != Field::Kind::Integer) {
        return true;
    }
    if (!numberIsInteger_ || numberOverflow_) {
        return false;
    }
    // Unsigned negation: -2^63 has no positive int64 counterpart.
    *field_.integer = static_cast<std::int64_t>(numberNegative_ ? 0 - magnitude_ : magnitude_);
    return true;
}

bool ObjectReader::openContainer(bool array) {
    if (stack_.size() >= kMaxDepth) {
        return false;
    }
    stack_.push_back(array);
    return true;
}

void ObjectReader::closeContainer() {
    stack_.pop_back();
    state_ = stack_.empty() ? State::Done : State::AfterValue;
}

void ObjectReader::endString() {
    if (stringIsKey_) {
        if (stack_.size() == 1) {
            field_ = binder_.bind(key_);
        }
        state_ = State::Colon;
    } else {
        state_ = State::AfterValue;
    }
}

const char* ObjectReader::scanString(const char* p, const char* end) {
    std::string& out = *sink_;
    if (pendingHigh_ != 0 && *p != '\\') {
        flushHighSurrogate();
    }
    const char* run = p;
    for (;;) {
        p = detail::findSpecial<detail::kQuoteOrBackslash | detail::kControl | detail::kHigh>(p,
                                                                                             end);
        if (p == end) {
            out.append(run, p);
            return p;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const text::Utf8Char u =
                text::DecodeUtf8Prefix({p, static_cast<std::size_t>(end - p)});
            if (u.Status == text::Utf8Status::Valid) {
                p += u.Length;
                continue;
            }
            out.append(run, p);
            if (u.Status == text::Utf8Status::Invalid) {
                out.append(text::kReplacementUtf8);
                run = ++p;
                continue;
            }
            // The chunk ends inside a sequence that may still be valid.
            utf8Size_ = static_cast<int>(end - p);
            std::memcpy(utf8_, p, static_cast<std::size_t>(utf8Size_));
            state_ = State::StringUtf8;
            return end;
        }
        out.append(run, p);
        if (c == '"') {
            endString();
            return p + 1;
        }
        if (c != '\\') {
            return fail();
        }
        // An escape wholly inside the chunk is decoded here; one that the
        // chunk cuts goes through the byte-at-a-time states.
        if (end - p < 2 || (p[1] == 'u' && end - p < 6)) {
            state_ = State::StringEscape;
            return p + 1;
        }
        if (p[1] == 'u') {
            char32_t unit = 0;
            for (int i = 2; i < 6; ++i) {
                const int v = hexValue(p[i]);
                if (v < 0) {
                    return fail();
                }
                unit = unit * 16 + static_cast<char32_t>(v);
            }
            unicodeEscape(unit);
            p += 6;
        } else {
            escapeChar(p[1]);
            if (state_ == State::Failed) {
                return nullptr;
            }
            p += 2;
        }
        // A high surrogate pairs only with an escape right after it.
        if (pendingHigh_ != 0 && p < end && *p != '\\') {
            flushHighSurrogate();
        }
        run = p;
    }
}

const char* ObjectReader::skipString(const char* p, const char* end) {
    p = detail::findSpecial<detail::kQuoteOrBackslash | detail::kControl>(p, end);
    if (p == end) {
        return p;
    }
    if (*p == '"') {
        endString();
        return p + 1;
    }
    if (*p == '\\') {
        state_ = State::StringEscape;
        return p + 1;
    }
    return fail();
}

void ObjectReader::escapeChar(char c) {
    if (c == 'u') {
        hex_ = 0;
        hexDigits_ = 0;
        state_ = State::StringHex;
        return;
    }
    char decoded = 0;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            decoded = c;
            break;
        case 'b':
            decoded = '\b';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        default:
            state_ = State::Failed;
            return;
    }
    state_ = State::String;
    if (sink_ != nullptr) {
        if (pendingHigh_ != 0) {
            flushHighSurrogate();
        }
        sink_->push_back(decoded);
    }
}

void ObjectReader::unicodeEscape(char32_t unit) {
    if (pendingHigh_ != 0) {
        if (isLowSurrogate(unit)) {
            text::AppendUtf8(*sink_, 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (unit - 0xDC00));
            pendingHigh_ = 0;
            return;
        }
        flushHighSurrogate();
    }
    if (isHighSurrogate(unit)) {
        pendingHigh_ = unit;
    } else {
        // A lone low surrogate comes out as U+FFFD from AppendUtf8.
        text::AppendUtf8(*sink_, unit);
    }
}

void ObjectReader::flushHighSurrogate() {
    sink_->append(text::kReplacementUtf8);
    pendingHigh_ = 0;
}

}  // namespace qelva::json

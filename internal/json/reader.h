#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An incremental (push) reader for one JSON object whose members fill a
// record. The body arrives in chunks of any size; the reader keeps only the
// state it needs between them, decodes string values straight into the
// record's fields, and stops at the byte that completes the object, so
// whatever follows it is never looked at.
//
// What it accepts: optional white space (space, tab, CR, LF only), then an
// object or the literal null. A top-level null leaves the record as it was.
// Members of the top-level object are bound to fields by a MemberBinder; the
// values of unbound members are checked for well-formedness and dropped.

namespace qelva::json {

enum class Progress { NeedMore, Done, Failed };

// Where the value of one member of the top-level object goes.
struct Field {
    enum class Kind : std::uint8_t { Ignored, Text, Integer };

    static Field ignored() noexcept { return {}; }
    static Field of(std::string& text) noexcept { return {Kind::Text, &text, nullptr}; }
    static Field of(std::int64_t& integer) noexcept { return {Kind::Integer, nullptr, &integer}; }

    Kind kind = Kind::Ignored;
    // A Text field takes a string or null; its old content is replaced by the
    // decoded string, with U+FFFD for each byte that is not valid UTF-8.
    std::string* text = nullptr;
    // An Integer field takes null or an integer within int64: no fraction, no
    // exponent.
    std::int64_t* integer = nullptr;
};

class MemberBinder {
public:
    // key is the member's name with its escapes decoded.
    virtual Field bind(std::string_view key) = 0;

protected:
    MemberBinder() = default;
    MemberBinder(const MemberBinder&) = default;
    MemberBinder& operator=(const MemberBinder&) = default;
    ~MemberBinder() = default;
};

class ObjectReader {
public:
    // Open objects and arrays, the top-level object included. One more fails
    // the read, so a hostile body cannot make the reader's state unbounded in
    // depth.
    static constexpr std::size_t kMaxDepth = 10000;

    explicit ObjectReader(MemberBinder& binder);
    ObjectReader(const ObjectReader&) = delete;
    ObjectReader& operator=(const ObjectReader&) = delete;

    // The next bytes of the body. Once Done or Failed, further calls change
    // nothing and return the same.
    Progress feed(std::string_view bytes);
    // The body has ended.
    Progress finish();

    // Bytes of the body examined so far. After Done this is where the value
    // ended (for a top-level null, including the one byte that showed where
    // the literal ends, if there was one).
    std::uint64_t consumed() const noexcept { return consumed_; }

private:
    enum class State : std::uint8_t {
        Start,
        TopNullEnd,
        ObjectOpen,
        ObjectNext,
        Colon,
        Value,
        ArrayOpen,
        AfterValue,
        String,
        StringEscape,
        StringHex,
        StringUtf8,
        Number,
        Literal,
        Done,
        Failed,
    };
    enum class NumberState : std::uint8_t { Sign, Zero, Int, FracStart, Frac, ExpStart, ExpSign, Exp };

    const char* step(const char* p, const char* end);
    const char* scanString(const char* p, const char* end);
    const char* skipString(const char* p, const char* end);
    const char* startValue(const char* p);
    const char* stepNumber(const char* p, const char* end);
    bool endNumber();
    bool openContainer(bool array);
    void closeContainer();
    void endString();
    void escapeChar(char c);
    void unicodeEscape(char32_t unit);
    void flushHighSurrogate();
    const char* fail();

    MemberBinder& binder_;
    State state_ = State::Start;
    // One entry per open container: true for an array.
    std::vector<bool> stack_;
    std::uint64_t consumed_ = 0;

    // The field bound to the current member of the top-level object.
    Field field_;
    // Where the string being read is decoded to; null while it is only being
    // checked (keys and values nobody asked for).
    std::string* sink_ = nullptr;
    bool stringIsKey_ = false;
    std::string key_;
    // A high surrogate escape waiting to see whether a low one follows.
    char32_t pendingHigh_ = 0;
    char32_t hex_ = 0;
    int hexDigits_ = 0;
    // The start of a multi-byte sequence that a chunk boundary cut.
    char utf8_[4] = {};
    int utf8Size_ = 0;

    NumberState number_ = NumberState::Sign;
    bool numberNegative_ = false;
    bool numberIsInteger_ = true;
    bool numberOverflow_ = false;
    std::uint64_t magnitude_ = 0;

    std::string_view literal_;
    std::size_t literalPos_ = 0;
};

}  // namespace qelva::json

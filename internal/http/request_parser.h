#pragma once

// The request side of HTTP/1.x without sockets: the head (request line and
// header fields) a line at a time, then the body as its framing delivers it.
// What a client can make the server hold is bounded by the limits below,
// whatever the bytes: the head is kept once, its fields packed into one
// string; a chunk-size line and a trailer section are checked byte by byte
// and never kept at all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qelva::http {

// The request line and the header fields together, empty lines before the
// request line and the blank line after the fields included.
inline constexpr std::size_t kHeadLimit = 1'048'576 + 4'096;
// A chunk-size line: the size, its extensions and the CRLF.
inline constexpr std::size_t kChunkLineLimit = 4'096;
// The fields after the last chunk and the blank line that ends them.
inline constexpr std::size_t kTrailerLimit = kHeadLimit;

// Why a request cannot be served; each has a fixed reply.
enum class Refusal : std::uint8_t {
    BadRequest,
    MissingHost,
    MalformedHost,
    HeadTooLarge,
    BadVersion,
    BadEncoding,
};

// Header fields, in the order received, packed into one string as
// [name length][name][value length][value] with variable-length sizes: a
// field costs its name and value plus a few bytes, however many there are.
class Fields {
public:
    using Field = std::pair<std::string_view, std::string_view>;

    class Iterator {
    public:
        Field operator*() const;
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        friend class Fields;
        explicit Iterator(std::string_view storage, std::size_t at) : storage_(storage), at_(at) {}
        std::string_view storage_;
        std::size_t at_;
    };

    void add(std::string_view name, std::string_view value);
    Iterator begin() const { return Iterator(storage_, 0); }
    Iterator end() const { return Iterator(storage_, storage_.size()); }
    std::size_t size() const { return count_; }

    // The first value of a field, names compared without regard to ASCII case.
    std::optional<std::string_view> find(std::string_view name) const;
    std::size_t count(std::string_view name) const;

private:
    std::string storage_;
    std::size_t count_ = 0;
};

// Whether two header tokens are equal, ASCII letters compared without regard
// to case (header names, "chunked", "100-continue").
bool equalsIgnoringCase(std::string_view a, std::string_view b);

enum class Framing : std::uint8_t { None, Length, Chunked };

struct RequestHead {
    std::string method;
    std::string target;  // as received
    int version = 11;    // 10 or 11; later 1.x minors are read as 11
    Fields fields;

    // From the Connection fields alone: their values split at commas, each
    // token compared without regard to case. Other tokens mean nothing.
    bool closeToken = false;
    bool keepAliveToken = false;
    Framing framing = Framing::None;
    std::uint64_t contentLength = 0;
};

// Reads the head from the bytes that arrive, consuming whole lines only (the
// unfinished line stays with the caller, who hands it over again with more).
class HeadParser {
public:
    enum class Status : std::uint8_t { NeedMore, Done, Refused };

    // Takes the complete lines at the start of `pending`; answers how many
    // bytes it took.
    std::size_t feed(std::string_view pending);
    Status status() const { return status_; }
    Refusal refusal() const { return refusal_; }
    // Whether any byte of a request arrived (empty lines before it do not count).
    bool started() const { return started_; }
    // Bytes of head taken so far, empty lines before the request included.
    std::size_t taken() const { return taken_; }
    RequestHead& head() { return head_; }

private:
    bool takeLine(std::string_view line);
    bool requestLine(std::string_view line);
    bool fieldLine(std::string_view line);
    void finish();
    void refuse(Refusal refusal);

    RequestHead head_;
    Status status_ = Status::NeedMore;
    Refusal refusal_ = Refusal::BadRequest;
    bool started_ = false;
    bool lineSeen_ = false;     // the request line has been read
    std::size_t taken_ = 0;     // head bytes consumed so far
    std::size_t scanned_ = 0;   // bytes of the unfinished line already searched for its end
};

// Decodes a body framed by Content-Length or chunked coding. Control bytes
// (sizes, extensions, CRLFs, trailers) are checked as they arrive and
// consumed at once; data comes out as views into the caller's bytes.
class BodyDecoder {
public:
    explicit BodyDecoder(Framing framing = Framing::None, std::uint64_t length = 0);

    struct Step {
        std::size_t used = 0;    // bytes of the input consumed
        std::string_view data;   // body bytes among them, if any
    };
    Step feed(std::string_view bytes);

    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    // What remains of a body framed by Content-Length; nothing for chunked.
    std::optional<std::uint64_t> remaining() const;
    // What remains at the least: all of it for Content-Length; for chunked,
    // the rest of the chunk whose data is being read, as its size line
    // announced it (what follows that chunk is not known yet).
    std::uint64_t remainingAtLeast() const;

private:
    enum class State : std::uint8_t {
        Data,          // chunk or Content-Length data
        SizeFirst,     // the first hex digit of a chunk size
        Size,          // more hex digits
        // Extensions: white space may stand before and after each ";" and
        // "=" (the grammar's BWS), and before the CR after an extension's
        // name or value; after the size itself only before a ";", so
        // "5 \r\n" is refused.
        ExtSpace,      // white space after the size, which only ";" may end
        ExtNameFirst,  // white space, then the first byte of an extension name
        ExtName,
        ExtAfterName,  // white space, "=", ";" or the CR
        ExtValueFirst, // white space, then a token or a quoted string
        ExtToken,
        ExtQuoted,
        ExtQuotedEscape,
        ExtAfterValue, // white space, ";" or the CR
        SizeLf,        // the LF of the chunk-size line
        DataCr,        // the CRLF after chunk data
        DataLf,
        TrailerLineStart,
        TrailerName,
        TrailerValue,
        TrailerLf,     // the LF ending a trailer field
        EndLf,         // the LF of the blank line ending the trailer
        Done,
        Failed,
    };
    bool step(char c);

    State state_;
    std::uint64_t left_;     // data left in this chunk or in the whole body
    std::size_t counted_ = 0;  // bytes of the current size line or trailer section
    bool lastChunk_ = false;
};

}  // namespace qelva::http

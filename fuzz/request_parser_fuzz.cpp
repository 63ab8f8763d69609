// Arbitrary bytes as everything a client sends on one connection, read by the
// request parser the way a connection reads them: a head, then its body as
// its framing delivers it, then the next head, until a refusal, a body that
// cannot be read, or the end of the bytes. No sockets and no coroutines, so
// that every cut can be tried. What must hold whatever the bytes:
//   - the same heads, bodies and refusals however the bytes are cut: whole;
//     at the (at most four) cuts that the first four input bytes choose, as
//     the server target cuts them; one byte at a time for short inputs, in
//     pieces of an odd size for long ones;
//   - the head parser takes whole lines only, and a head it reads ends with
//     its blank line and is no longer than the head limit;
//   - a field's name is a token and its value has no white space at either
//     end and no line end;
//   - a Content-Length body is exactly the bytes that follow the head, and
//     what the body decoder hands out lies in the bytes it was given.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/request_parser.h"

namespace {

using namespace qelva::http;

[[noreturn]] void violated(const char* property, std::string_view detail) {
    std::fprintf(stderr, "property violated: %s\n%.*s\n", property,
                 static_cast<int>(std::min<std::size_t>(detail.size(), 4000)), detail.data());
    std::abort();
}

void require(bool holds, const char* property, std::string_view detail = {}) {
    if (!holds) violated(property, detail);
}

bool isTokenByte(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void checkField(std::string_view name, std::string_view value) {
    require(!name.empty(), "a field has a name");
    for (const char c : name) require(isTokenByte(c), "a field name is a token", name);
    if (!value.empty()) {
        require(value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t',
                "a field value has no white space at either end", value);
    }
    require(value.find_first_of("\r\n") == std::string_view::npos, "a field value holds no line end", value);
}

void appendNumber(std::string& out, std::uint64_t n) { out += std::to_string(n); }

// Everything the parser made of the bytes, written out so that two readings
// compare as strings and a difference shows where it is.
class Transcript {
public:
    void head(const RequestHead& h, std::size_t taken) {
        text_ += "head ";
        text_ += h.method;
        text_ += ' ';
        text_ += h.target;
        text_ += h.version == 10 ? " 1.0" : " 1.1";
        text_ += h.closeToken ? " close" : "";
        text_ += h.keepAliveToken ? " keep-alive" : "";
        text_ += h.framing == Framing::Chunked ? " chunked" : h.framing == Framing::Length ? " length=" : " none";
        if (h.framing == Framing::Length) appendNumber(text_, h.contentLength);
        text_ += " taken=";
        appendNumber(text_, taken);
        text_ += '\n';
        for (const auto [name, value] : h.fields) {
            text_ += "  ";
            text_ += name;
            text_ += ": ";
            text_ += value;
            text_ += '\n';
        }
    }
    void body(std::string_view data, const char* how) {
        text_ += "body ";
        appendNumber(text_, data.size());
        text_ += ' ';
        text_ += how;
        text_ += '\n';
        text_ += data;
        text_ += '\n';
    }
    void line(std::string_view what) {
        text_ += what;
        text_ += '\n';
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

const char* refusalName(Refusal r) {
    switch (r) {
        case Refusal::BadRequest: return "refused: bad request";
        case Refusal::MissingHost: return "refused: missing host";
        case Refusal::MalformedHost: return "refused: malformed host";
        case Refusal::HeadTooLarge: return "refused: head too large";
        case Refusal::BadVersion: return "refused: bad version";
        case Refusal::BadEncoding: return "refused: bad encoding";
    }
    return "refused: ?";
}

// Reads `input` as it arrives in pieces ending at `ends` (the last at the
// input's end), handing the parser all that has arrived and not yet been
// taken, as a connection's buffer does.
std::string read(std::string_view input, const std::vector<std::size_t>& ends) {
    Transcript out;
    std::size_t arrived = 0, used = 0, next = 0;
    const auto arrive = [&] {
        if (next == ends.size()) return false;
        arrived = ends[next++];
        return true;
    };
    arrive();
    for (;;) {
        HeadParser parser;
        const std::size_t headStart = used;
        for (;;) {
            if (arrived > used) {
                const std::string_view pending = input.substr(used, arrived - used);
                const std::size_t took = parser.feed(pending);
                require(took <= pending.size(), "the head parser takes no more than it was given");
                require(took == 0 || pending[took - 1] == '\n', "the head parser takes whole lines", pending);
                used += took;
                if (parser.status() != HeadParser::Status::NeedMore) break;
            }
            if (!arrive()) break;
        }
        require(parser.taken() == used - headStart || parser.status() != HeadParser::Status::Done,
                "a head's size is what the parser took");
        if (parser.status() == HeadParser::Status::Refused) {
            out.line(refusalName(parser.refusal()));
            return out.text();
        }
        if (parser.status() == HeadParser::Status::NeedMore) {
            // A request cut short is refused by the connection; an end
            // between requests is no request at all.
            out.line(parser.started() ? "cut short" : "end");
            return out.text();
        }
        const std::string_view headBytes = input.substr(headStart, used - headStart);
        require(headBytes.ends_with("\r\n\r\n"), "a head ends with its blank line", headBytes);
        require(parser.taken() <= kHeadLimit, "a head is within the head limit");
        RequestHead& head = parser.head();
        for (const auto [name, value] : head.fields) checkField(name, value);
        out.head(head, parser.taken());

        BodyDecoder decoder(head.framing, head.contentLength);
        const std::size_t bodyStart = used;
        std::string body;
        while (!decoder.done() && !decoder.failed()) {
            if (arrived > used) {
                const std::string_view pending = input.substr(used, arrived - used);
                const BodyDecoder::Step step = decoder.feed(pending);
                require(step.used > 0 && step.used <= pending.size(), "the body decoder takes what it is given");
                require(step.data.empty() || (step.data.data() >= pending.data() &&
                                              step.data.data() + step.data.size() <= pending.data() + step.used),
                        "body data lies in the bytes taken");
                body.append(step.data);
                used += step.used;
                continue;
            }
            if (!arrive()) break;
        }
        if (head.framing == Framing::Length && decoder.done()) {
            require(body == input.substr(bodyStart, head.contentLength), "a Content-Length body is what follows");
        }
        out.body(body, decoder.done() ? "done" : decoder.failed() ? "failed" : "cut short");
        if (!decoder.done()) return out.text();
    }
}

void same(const std::string& whole, const std::string& other, const char* how) {
    if (whole != other) violated(how, whole + "\n----\n" + other);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return -1;
    // The server target's prefix and cuts, so that one corpus serves both.
    const std::size_t scale = 1 + (data[0] & 0x3F);
    const std::size_t sizes[] = {(1 + data[1] % 16u) * scale, (1 + data[2] % 16u) * scale,
                                 (1 + data[3] % 16u) * scale};
    const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);

    const std::string whole = read(input, {input.size()});

    std::vector<std::size_t> ends;
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
        at += n;
        if (at >= input.size()) break;
        ends.push_back(at);
    }
    if (input.size() > sizes[2] && input.size() - sizes[2] > (ends.empty() ? 0 : ends.back())) {
        ends.push_back(input.size() - sizes[2]);
    }
    ends.push_back(input.size());
    same(whole, read(input, ends), "the same reading at a few cuts");

    // Every cut at once for short inputs; for long ones pieces of an odd
    // size, starting where the prefix says, so that each boundary can be hit.
    const std::size_t piece = input.size() <= 4096 ? 1 : 4093;
    ends.clear();
    for (at = input.size() <= 4096 ? 1 : 1 + sizes[0] % piece; at < input.size(); at += piece) ends.push_back(at);
    ends.push_back(input.size());
    same(whole, read(input, ends), input.size() <= 4096 ? "the same reading byte by byte" : "the same reading in pieces");
    return 0;
}

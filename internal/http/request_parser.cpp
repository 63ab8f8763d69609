#include "internal/http/request_parser.h"

#include <algorithm>
#include <limits>

namespace qelva::http {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Visible ASCII or any byte from 0x80: what a field value may hold besides
// blanks.
bool isFieldChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u > 0x20 && u != 0x7F) || isBlank(c);
}

// What a request target may hold: anything visible, no blank, no control.
bool isTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F;
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Bytes a Host value may hold: those of a URI host (names, IPv4, bracketed
// IPv6 with zone) and an optional port. An empty value is allowed.
bool validHost(std::string_view host) {
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                        std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

void appendSize(std::string& out, std::size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7F) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

std::size_t readSize(std::string_view in, std::size_t& at) {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        n |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return n;
    }
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void Fields::add(std::string_view name, std::string_view value) {
    appendSize(storage_, name.size());
    storage_.append(name);
    appendSize(storage_, value.size());
    storage_.append(value);
    ++count_;
}

Fields::Field Fields::Iterator::operator*() const {
    std::size_t at = at_;
    const std::size_t nameSize = readSize(storage_, at);
    const std::string_view name = storage_.substr(at, nameSize);
    at += nameSize;
    const std::size_t valueSize = readSize(storage_, at);
    return {name, storage_.substr(at, valueSize)};
}

Fields::Iterator& Fields::Iterator::operator++() {
    at_ += readSize(storage_, at_);
    at_ += readSize(storage_, at_);
    return *this;
}

std::optional<std::string_view> Fields::find(std::string_view name) const {
    for (const auto [field, value] : *this) {
        if (equalsIgnoringCase(field, name)) return value;
    }
    return std::nullopt;
}

std::size_t Fields::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto [field, value] : *this) n += equalsIgnoringCase(field, name) ? 1 : 0;
    return n;
}

std::size_t HeadParser::feed(std::string_view pending) {
    std::size_t used = 0;
    while (status_ == Status::NeedMore) {
        const std::string_view rest = pending.substr(used);
        const std::size_t newline = rest.find('\n', scanned_);
        if (newline == std::string_view::npos) {
            scanned_ = rest.size();
            // A lone CR may yet be an empty line before the request.
            started_ = started_ || (!rest.empty() && rest != "\r");
            // The unfinished line is all head: refused once it alone would
            // pass the limit, not after the whole of it has arrived.
            if (taken_ + rest.size() > kHeadLimit) refuse(Refusal::HeadTooLarge);
            break;
        }
        const std::size_t length = newline + 1;
        if (taken_ + length > kHeadLimit) {
            refuse(Refusal::HeadTooLarge);
            break;
        }
        taken_ += length;
        used += length;
        scanned_ = 0;
        if (!takeLine(rest.substr(0, newline))) break;
    }
    return used;
}

void HeadParser::refuse(Refusal refusal) {
    status_ = Status::Refused;
    refusal_ = refusal;
}

bool HeadParser::takeLine(std::string_view line) {
    // Only CRLF ends a line: a bare LF, or a CR anywhere else, is malformed.
    if (line.empty() || line.back() != '\r') {
        started_ = true;
        refuse(Refusal::BadRequest);
        return false;
    }
    line.remove_suffix(1);
    if (!lineSeen_) {
        // Empty lines before a request line are skipped, as a client may send
        // a CRLF after a body; they count against the limit all the same.
        if (line.empty()) return true;
        started_ = true;
        lineSeen_ = true;
        return requestLine(line);
    }
    if (line.empty()) {
        finish();
        return false;
    }
    return fieldLine(line);
}

bool HeadParser::requestLine(std::string_view line) {
    // A well-formed version of another major gets its own reply, whatever
    // else the line holds; HTTP/1.2 and later minors are served as 1.1.
    const std::size_t lastSpace = line.rfind(' ');
    if (lastSpace != std::string_view::npos) {
        const std::string_view version = line.substr(lastSpace + 1);
        if (version.size() == 8 && version.starts_with("HTTP/") && isDigit(version[5]) && version[6] == '.' &&
            isDigit(version[7]) && version[5] != '1') {
            refuse(Refusal::BadVersion);
            return false;
        }
    }
    const std::size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        refuse(Refusal::BadRequest);
        return false;
    }
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    const bool versionOk = version.size() == 8 && version.starts_with("HTTP/1.") && isDigit(version[7]);
    if (!isToken(method) || target.empty() || !std::all_of(target.begin(), target.end(), isTargetChar) ||
        !versionOk) {
        refuse(Refusal::BadRequest);
        return false;
    }
    head_.method.assign(method);
    head_.target.assign(target);
    head_.version = version[7] == '0' ? 10 : 11;
    return true;
}

bool HeadParser::fieldLine(std::string_view line) {
    // No white space before the colon, and no folded continuation lines.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        refuse(Refusal::BadRequest);
        return false;
    }
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), isFieldChar)) {
        refuse(Refusal::BadRequest);
        return false;
    }
    head_.fields.add(line.substr(0, colon), value);
    return true;
}

void HeadParser::finish() {
    status_ = Status::Done;
    RequestHead& h = head_;
    std::size_t hosts = 0, lengths = 0, codings = 0;
    std::string_view host, length, coding;
    for (const auto [name, value] : h.fields) {
        if (equalsIgnoringCase(name, "Host")) {
            ++hosts;
            host = value;
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            ++lengths;
            length = value;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            ++codings;
            coding = value;
        } else if (equalsIgnoringCase(name, "Connection")) {
            // Every Connection field is one list; a token that is neither of
            // these two means nothing here and is no error.
            std::string_view list = value;
            while (!list.empty()) {
                const std::size_t comma = std::min(list.find(','), list.size());
                const std::string_view token = trimBlanks(list.substr(0, comma));
                h.closeToken = h.closeToken || equalsIgnoringCase(token, "close");
                h.keepAliveToken = h.keepAliveToken || equalsIgnoringCase(token, "keep-alive");
                list.remove_prefix(std::min(comma + 1, list.size()));
            }
        }
    }

    if (hosts == 0 && h.version == 11 && h.method != "CONNECT") return refuse(Refusal::MissingHost);
    if (hosts > 1 || !validHost(host)) return refuse(Refusal::MalformedHost);

    if (lengths > 1) return refuse(Refusal::BadRequest);
    if (lengths == 1) {
        std::uint64_t n = 0;
        if (length.empty()) return refuse(Refusal::BadRequest);
        for (const char c : length) {
            if (!isDigit(c)) return refuse(Refusal::BadRequest);
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return refuse(Refusal::BadRequest);
            n = n * 10 + digit;
        }
        h.framing = Framing::Length;
        h.contentLength = n;
    }
    // Only a single "chunked" is taken: a body in any other coding could not
    // be delimited, and taking it as having none would serve its bytes as the
    // next request. Refused as such wherever a Content-Length stands.
    if (codings > 0) {
        if (codings > 1 || !equalsIgnoringCase(coding, "chunked")) return refuse(Refusal::BadEncoding);
        // Two framings at once: which one a peer believes decides where the
        // next request starts.
        if (lengths > 0) return refuse(Refusal::BadRequest);
        h.framing = Framing::Chunked;
    }
}

BodyDecoder::BodyDecoder(Framing framing, std::uint64_t length) : left_(length) {
    switch (framing) {
        case Framing::None:
            state_ = State::Done;
            break;
        case Framing::Length:
            state_ = length == 0 ? State::Done : State::Data;
            break;
        case Framing::Chunked:
            state_ = State::SizeFirst;
            break;
    }
    lastChunk_ = framing != Framing::Chunked;
}

std::optional<std::uint64_t> BodyDecoder::remaining() const {
    if (state_ == State::Done) return 0;
    if (lastChunk_ && state_ == State::Data) return left_;
    return std::nullopt;
}

std::uint64_t BodyDecoder::remainingAtLeast() const {
    if (state_ == State::Done) return 0;
    return state_ == State::Data ? left_ : 0;
}

BodyDecoder::Step BodyDecoder::feed(std::string_view bytes) {
    Step out;
    std::size_t i = 0;
    while (i < bytes.size() && state_ != State::Done && state_ != State::Failed) {
        if (state_ == State::Data) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
            out.data = bytes.substr(i, n);
            i += n;
            left_ -= n;
            // Content-Length data ends the body; chunk data is followed by a CRLF.
            if (left_ == 0) state_ = lastChunk_ ? State::Done : State::DataCr;
            break;
        }
        if (!step(bytes[i])) state_ = State::Failed;
        ++i;
    }
    out.used = i;
    return out;
}

bool BodyDecoder::step(char c) {
    const bool inSizeLine = state_ >= State::SizeFirst && state_ <= State::SizeLf;
    const bool inTrailer = state_ >= State::TrailerLineStart && state_ <= State::EndLf;
    // Counted byte by byte: a line that never ends is refused as soon as it
    // passes its limit, and none of it was kept.
    if (inSizeLine && ++counted_ > kChunkLineLimit) return false;
    if (inTrailer && ++counted_ > kTrailerLimit) return false;

    switch (state_) {
        case State::SizeFirst:
        case State::Size: {
            const int digit = hexValue(c);
            if (digit >= 0) {
                if (left_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return false;
                left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
                state_ = State::Size;
                return true;
            }
            if (state_ == State::SizeFirst) return false;
            if (c == ';') state_ = State::ExtNameFirst;
            else if (isBlank(c)) state_ = State::ExtSpace;
            else if (c == '\r') state_ = State::SizeLf;
            else return false;
            return true;
        }
        case State::ExtSpace:
            if (c == ';') state_ = State::ExtNameFirst;
            else if (!isBlank(c)) return false;
            return true;
        case State::ExtNameFirst:
            if (isTokenChar(c)) state_ = State::ExtName;
            else if (!isBlank(c)) return false;
            return true;
        case State::ExtName:
        case State::ExtAfterName:
            if (isTokenChar(c) && state_ == State::ExtName) return true;
            if (isBlank(c)) state_ = State::ExtAfterName;
            else if (c == '=') state_ = State::ExtValueFirst;
            else if (c == ';') state_ = State::ExtNameFirst;
            else if (c == '\r') state_ = State::SizeLf;
            else return false;
            return true;
        case State::ExtValueFirst:
            if (c == '"') state_ = State::ExtQuoted;
            else if (isTokenChar(c)) state_ = State::ExtToken;
            else if (!isBlank(c)) return false;
            return true;
        case State::ExtToken:
        case State::ExtAfterValue:
            if (isTokenChar(c) && state_ == State::ExtToken) return true;
            if (isBlank(c)) state_ = State::ExtAfterValue;
            else if (c == ';') state_ = State::ExtNameFirst;
            else if (c == '\r') state_ = State::SizeLf;
            else return false;
            return true;
        case State::ExtQuoted:
            if (c == '"') state_ = State::ExtAfterValue;
            else if (c == '\\') state_ = State::ExtQuotedEscape;
            else if (!isFieldChar(c)) return false;
            return true;
        case State::ExtQuotedEscape:
            if (!isFieldChar(c)) return false;
            state_ = State::ExtQuoted;
            return true;
        case State::SizeLf:
            if (c != '\n') return false;
            counted_ = 0;
            if (left_ == 0) {
                lastChunk_ = true;
                state_ = State::TrailerLineStart;
            } else {
                state_ = State::Data;
            }
            return true;
        case State::DataCr:
            if (c != '\r') return false;
            state_ = State::DataLf;
            return true;
        case State::DataLf:
            if (c != '\n') return false;
            state_ = State::SizeFirst;
            return true;
        case State::TrailerLineStart:
            if (c == '\r') state_ = State::EndLf;
            else if (isTokenChar(c)) state_ = State::TrailerName;
            else return false;
            return true;
        case State::TrailerName:
            if (c == ':') state_ = State::TrailerValue;
            else if (!isTokenChar(c)) return false;
            return true;
        case State::TrailerValue:
            if (c == '\r') state_ = State::TrailerLf;
            else if (!isFieldChar(c)) return false;
            return true;
        case State::TrailerLf:
            if (c != '\n') return false;
            state_ = State::TrailerLineStart;
            return true;
        case State::EndLf:
            if (c != '\n') return false;
            state_ = State::Done;
            return true;
        case State::Data:
        case State::Done:
        case State::Failed:
            break;
    }
    return false;
}

}  // namespace qelva::http

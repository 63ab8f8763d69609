// Feeds arbitrary bodies to the run request reader and checks what must hold
// whatever the bytes: no crash, the same result however the body is cut, no
// interest in anything after the value, the nesting limit, and that what it
// decoded survives being written and read again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/reader.h"
#include "internal/json/writer.h"
#include "internal/text/utf8.h"

namespace {

// The deepest nesting a body may have, the top-level object counting as the
// first level: the contract's number, not the reader's constant, so that a
// reader whose limit drifted fails here.
constexpr std::size_t kDeepestNesting = 10'000;

using qelva::api::RunRequest;
using qelva::api::RunRequestReader;
using Progress = RunRequestReader::Progress;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "run_request_fuzz: %s\n", what);
        std::abort();
    }
}

struct Result {
    Progress progress = Progress::NeedMore;
    RunRequest request;
    std::uint64_t consumed = 0;
    // Whether Done came from feed, before the end of the body was known.
    bool doneInFeed = false;
};

// Feeds body in pieces of at most `piece` bytes, the first one `first` bytes.
Result read(std::string_view body, std::size_t first, std::size_t piece) {
    Result r;
    RunRequestReader reader(r.request);
    std::size_t at = 0;
    std::size_t n = first;
    while (at < body.size() && r.progress == Progress::NeedMore) {
        r.progress = reader.feed(body.substr(at, n));
        at += n;
        n = piece;
    }
    r.doneInFeed = r.progress == Progress::Done;
    if (r.progress == Progress::NeedMore) {
        r.progress = reader.finish();
    }
    r.consumed = reader.consumed();
    return r;
}

Result readWhole(std::string_view body) {
    return read(body, body.size(), body.size());
}

bool same(const Result& a, const Result& b) {
    if (a.progress != b.progress) {
        return false;
    }
    return a.progress != Progress::Done || (a.request == b.request && a.consumed == b.consumed);
}

// The deepest nesting of brackets outside strings, counted independently of
// the reader.
std::size_t maxDepth(std::string_view s) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::string nestedArrays(std::size_t depth) {
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

void checkDepthBoundaryOnce() {
    static const bool checked = [] {
        constexpr std::size_t limit = kDeepestNesting;
        require(readWhole(nestedArrays(limit)).progress == Progress::Done, "depth at limit fails");
        require(readWhole(nestedArrays(limit + 1)).progress == Progress::Failed,
                "depth over limit passes");
        return true;
    }();
    (void)checked;
}

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkDepthBoundaryOnce();
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // One input in 64 is wrapped in nesting just around the limit, so that
    // the limit is reached with fuzzed content inside. The choice is a hash
    // of the whole input, not a byte the fuzzer can hold on to: a wrapped body
    // is 20 KB of brackets, and with a switch byte the fuzzer's corpus filled
    // with wrapped inputs (a third of all runs), which cost the target most
    // of its speed.
    const std::uint64_t hash = fnv1a(input);
    std::string body;
    if (hash % 64 == 0) {
        const std::size_t depth = kDeepestNesting - 8 + (hash >> 8) % 16;
        body = "{\"x\":" + std::string(depth - 1, '[');
        body.append(input);
        body.append(depth - 1, ']');
        body += '}';
    } else {
        body.assign(input);
    }

    const Result whole = readWhole(body);
    const std::size_t cut = body.empty() ? 0 : (static_cast<unsigned char>(body.back()) * 257u +
                                                body.size() * 31u) % (body.size() + 1);
    require(same(whole, read(body, cut, body.size())), "two pieces differ from one");
    // Small pieces cost a call each: every boundary for short bodies, page-
    // sized pieces at an odd offset for long ones (deep bodies included).
    if (body.size() <= 4096) {
        require(same(whole, read(body, 1, 1)), "byte by byte differs from one piece");
        require(same(whole, read(body, cut % 7 + 1, 7)), "pieces of seven differ from one piece");
    } else {
        require(same(whole, read(body, cut % 4093 + 1, 4093)), "long pieces differ from one piece");
    }

    if (whole.progress != Progress::Done) {
        return 0;
    }
    require(whole.consumed <= body.size(), "consumed past the body");
    const std::string_view value = std::string_view(body).substr(0, whole.consumed);
    require(maxDepth(value) <= kDeepestNesting, "nesting over the limit read");

    // Nothing after the value matters: cut there, or followed by other bytes,
    // the body reads the same. A top-level null that the end of the body
    // closed is the exception: a byte after it would have been examined.
    require(same(whole, readWhole(value)), "bytes after the value changed the result");
    if (value.back() != 'l') {
        require(same(whole, readWhole(std::string(value) + "\xFF\"{")),
                "bytes after the value changed the result");
    }
    if (maxDepth(value) > 0) {
        require(whole.doneInFeed && value.back() == '}', "object did not end at its brace");
    }

    const RunRequest& r = whole.request;
    for (const std::string* s : {&r.CheckID, &r.Shell, &r.Script}) {
        require(qelva::text::IsValidUtf8(*s), "decoded text is not valid UTF-8");
    }

    // What was read, written back, reads the same.
    std::string again;
    qelva::json::ObjectWriter(again)
        .text("check_id", r.CheckID)
        .text("shell", r.Shell)
        .text("script", r.Script)
        .integer("timeout_seconds", r.TimeoutSeconds)
        .close();
    const Result reread = readWhole(again);
    require(reread.progress == Progress::Done && reread.request == r, "write and read differ");
    return 0;
}

// Throughput of reading a run request and writing a run response with a
// 10 MB text, the sizes a chatty script or a large script body reach.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <vector>
#include <random>
#include <string>
#include <string_view>

#include "internal/api/reader.h"
#include "internal/api/types.h"

namespace {

using qelva::api::RunRequest;
using qelva::api::RunRequestReader;
using qelva::api::RunResponse;

constexpr std::size_t kTextSize = 10 << 20;
// The server hands the body over in pieces of about this size.
constexpr std::size_t kChunk = 64 << 10;

// Printable ASCII without the bytes that the JSON form escapes.
std::string plainAscii(std::size_t n) {
    std::mt19937 rng(1);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        const char c = static_cast<char>(0x20 + rng() % 0x5F);
        if (c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            s.push_back(c);
        }
    }
    return s;
}

std::string requestBody(std::string_view scriptJSON) {
    return R"({"check_id":"disk-usage","shell":"bash","script":")" + std::string(scriptJSON) +
           R"(","timeout_seconds":30})";
}

// A script in JSON form dense with escapes and non-ASCII text, with the text
// it decodes to.
struct Dense {
    std::string json;
    std::string decoded;
};

Dense denseScript(std::size_t n) {
    static constexpr struct {
        std::string_view json;
        std::string_view decoded;
    } pieces[] = {
        {"\\n", "\n"},
        {"\\t", "\t"},
        {"\\\"", "\""},
        {"\\\\", "\\"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"ab", "ab"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"echo ", "echo "},
        {"\\u2028", "\xE2\x80\xA8"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"}};
    std::mt19937 rng(2);
    Dense d;
    d.json.reserve(n + 16);
    while (d.json.size() < n) {
        const auto& piece = pieces[rng() % std::size(pieces)];
        d.json += piece.json;
        d.decoded += piece.decoded;
    }
    return d;
}

// Output as scripts print it: mostly text, some markup and control bytes,
// multi-byte text and bytes from legacy code pages.
std::string mixedOutput(std::size_t n) {
    static constexpr std::string_view pieces[] = {
        "total 48\r\n", "drwxr-xr-x ", "<tag attr=\"v\">", " & ", "\x1B[0m", "\t",
        "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE9", "\xE2\x82",
        "plain words of output ", "\\path\\to\\file", "\xE2\x80\xA8"};
    std::mt19937 rng(3);
    std::string s;
    s.reserve(n + 32);
    while (s.size() < n) {
        s += pieces[rng() % std::size(pieces)];
    }
    return s;
}

// Feeds the body in the server's chunk size; whether it read to the end.
bool readBody(RunRequest& r, const std::string& body) {
    RunRequestReader reader(r);
    RunRequestReader::Progress p = RunRequestReader::Progress::NeedMore;
    for (std::size_t at = 0; at < body.size() && p == RunRequestReader::Progress::NeedMore; at += kChunk) {
        p = reader.feed(std::string_view(body).substr(at, kChunk));
    }
    return p == RunRequestReader::Progress::Done;
}

// A reader that fails, or reads something else, would report a throughput
// it never had: the result is checked whole once, then its size each time.
void readInChunks(benchmark::State& state, const std::string& body, const std::string& script) {
    {
        RunRequest r;
        if (!readBody(r, body) || r.Script != script || r.CheckID != "disk-usage" || r.TimeoutSeconds != 30) {
            state.SkipWithError("the body read to something else");
            return;
        }
    }
    for (auto _ : state) {
        RunRequest r;
        if (!readBody(r, body) || r.Script.size() != script.size()) {
            state.SkipWithError("body did not read");
            break;
        }
        benchmark::DoNotOptimize(r.Script.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}

// The yardstick for the others: appending the same 10 MB into a fresh string
// in the same chunks, with no decoding at all.
void BM_CopyBaseline(benchmark::State& state) {
    static const std::string text = plainAscii(kTextSize);
    for (auto _ : state) {
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += kChunk) out.append(std::string_view(text).substr(at, kChunk));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ReadPlainScript(benchmark::State& state) {
    static const std::string script = plainAscii(kTextSize);
    static const std::string body = requestBody(script);
    readInChunks(state, body, script);
}

// As above with a record whose field already has the capacity: the decoding
// alone, without the page faults of growing a fresh 10 MB field.
void BM_ReadPlainScriptReusedRecord(benchmark::State& state) {
    static const std::string body = requestBody(plainAscii(kTextSize));
    RunRequest r;
    r.Script.reserve(kTextSize);
    for (auto _ : state) {
        r.Script.clear();
        if (!readBody(r, body) || r.Script.size() != kTextSize) {
            state.SkipWithError("body did not read");
            break;
        }
        benchmark::DoNotOptimize(r.Script.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}

void BM_ReadDenseScript(benchmark::State& state) {
    static const Dense script = denseScript(kTextSize);
    static const std::string body = requestBody(script.json);
    readInChunks(state, body, script.decoded);
}

void writeResponse(benchmark::State& state, const RunResponse& r) {
    for (auto _ : state) {
        std::string out;
        qelva::api::appendJSON(out, r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(r.Stdout.size()));
}

void BM_WritePlainStdout(benchmark::State& state) {
    static const RunResponse r{"disk-usage", "success", plainAscii(kTextSize), "", 0};
    writeResponse(state, r);
}

void BM_WriteMixedStdout(benchmark::State& state) {
    static const RunResponse r{"disk-usage", "success", mixedOutput(kTextSize), "warning", 0};
    writeResponse(state, r);
}

BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPlainScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPlainScriptReusedRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDenseScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePlainStdout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMixedStdout)->Unit(benchmark::kMillisecond);

// Google Benchmark reports a benchmark that skipped with an error and still
// exits with 0; this reporter remembers it so that the run fails.
class FailureCountingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) failures_ += run.error_occurred ? 1 : 0;
        ConsoleReporter::ReportRuns(runs);
    }
    int failures() const { return failures_; }

private:
    int failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    FailureCountingReporter reporter;
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (ran == 0 || reporter.failures() > 0) {
        std::fprintf(stderr, "%d of %zu benchmarks failed\n", reporter.failures(), ran);
        return 1;
    }
    return 0;
}

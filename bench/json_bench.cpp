// Throughput of reading a run request and writing a run response with a
// 10 MB text, the sizes a chatty script or a large script body reach.

#include <benchmark/benchmark.h>

#include <cstddef>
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

// A script in JSON form dense with escapes and non-ASCII text.
std::string denseScriptJSON(std::size_t n) {
    static constexpr std::string_view pieces[] = {
        "\\n",       "\\t",           "\\\"",           "\\\\",   "\\u00e9",
        "\\ud83d\\ude00", "\xC3\xA9",  "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "ab",
        "\xFF",      "echo ",         "\\u2028",        "\xE4\xB8\xAD"};
    std::mt19937 rng(2);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += pieces[rng() % std::size(pieces)];
    }
    return s;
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

void readInChunks(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        RunRequest r;
        RunRequestReader reader(r);
        RunRequestReader::Progress p = RunRequestReader::Progress::NeedMore;
        for (std::size_t at = 0; at < body.size() && p == RunRequestReader::Progress::NeedMore;
             at += kChunk) {
            p = reader.feed(std::string_view(body).substr(at, kChunk));
        }
        if (p != RunRequestReader::Progress::Done) {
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
    static const std::string body = requestBody(plainAscii(kTextSize));
    readInChunks(state, body);
}

// As above with a record whose field already has the capacity: the decoding
// alone, without the page faults of growing a fresh 10 MB field.
void BM_ReadPlainScriptReusedRecord(benchmark::State& state) {
    static const std::string body = requestBody(plainAscii(kTextSize));
    RunRequest r;
    r.Script.reserve(kTextSize);
    for (auto _ : state) {
        RunRequestReader reader(r);
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            reader.feed(std::string_view(body).substr(at, kChunk));
        }
        benchmark::DoNotOptimize(r.Script.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}

void BM_ReadDenseScript(benchmark::State& state) {
    static const std::string body = requestBody(denseScriptJSON(kTextSize));
    readInChunks(state, body);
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

}  // namespace

#include "cmd/agent/script_list.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/log/log.h"

namespace qelva::agent {

namespace {

constexpr std::int64_t kLookEvery = 1'000'000'000;  // nanoseconds

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// "<64 hex digits>  <name>" or "<64 hex digits> *<name>"; a name that
// sha256sum had to escape has a backslash in front of the line.
bool readLine(std::string_view line, text::Sha256Digest& digest) {
    if (!line.empty() && line.front() == '\\') line.remove_prefix(1);
    if (line.size() < 64 + 2 + 1) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hexValue(line[2 * i]);
        const int low = hexValue(line[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return line[64] == ' ' && (line[65] == ' ' || line[65] == '*');
}

}  // namespace

Result<std::vector<text::Sha256Digest>> ParseScriptList(std::string_view text) {
    std::vector<text::Sha256Digest> digests;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (blank(line) || line.front() == '#') continue;
        text::Sha256Digest digest{};
        if (!readLine(line, digest)) {
            return Error{"line " + std::to_string(number) +
                         " is not 64 hexadecimal digits, two spaces (or a space and *) and a name"};
        }
        digests.push_back(digest);
    }
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    return digests;
}

ScriptList::ScriptList(std::string path, sys::FileStamp stamp, std::vector<text::Sha256Digest> digests)
    : path_(std::move(path)),
      nextLook_(nowNanoseconds() + kLookEvery),
      stamp_(stamp),
      digests_(std::make_shared<const Digests>(std::move(digests))) {}

Result<std::shared_ptr<ScriptList>> ScriptList::Load(std::string_view setting, std::string path) {
    const auto refused = [&](const std::string& why) {
        return Error{std::string(setting) + ": invalid value " + log::Quote(path) + ": want " + why};
    };
    Result<sys::StampedFile> file = sys::ReadStampedFile(path);
    if (!file) return refused("a readable file (" + file.error().text + ")");
    Result<Digests> digests = ParseScriptList(file->bytes);
    if (!digests) return refused("a list as sha256sum writes it (" + digests.error().text + ")");
    return std::make_shared<ScriptList>(std::move(path), file->stamp, std::move(digests).value());
}

std::shared_ptr<const ScriptList::Digests> ScriptList::current() const {
    const std::lock_guard lock(mutex_);
    return digests_;
}

std::size_t ScriptList::Size() const { return current()->size(); }

bool ScriptList::Allows(const text::Sha256Digest& digest) {
    const std::int64_t now = nowNanoseconds();
    std::int64_t next = nextLook_.load(std::memory_order_relaxed);
    if (now >= next && nextLook_.compare_exchange_strong(next, now + kLookEvery, std::memory_order_relaxed)) {
        lookAtFile();
    }
    const std::shared_ptr<const Digests> digests = current();
    return std::binary_search(digests->begin(), digests->end(), digest);
}

void ScriptList::lookAtFile() {
    const std::unique_lock look(looking_, std::try_to_lock);
    if (!look.owns_lock()) return;

    const auto problem = [this](const std::string& why) {
        const std::string line = "scripts list " + log::Quote(path_) + ": " + why + "; the last good list stays";
        if (line == lastProblem_) return;
        lastProblem_ = line;
        log::Printf(line);
    };
    const Result<sys::FileStamp> stamp = sys::StampFile(path_);
    if (!stamp) return problem("unreadable (" + stamp.error().text + ")");
    if (*stamp == stamp_) {
        // Unchanged since the last read; a file that could not be looked at
        // a moment ago and is back as it was is no news either.
        lastProblem_.clear();
        return;
    }
    Result<sys::StampedFile> file = sys::ReadStampedFile(path_);
    if (!file) return problem("unreadable (" + file.error().text + ")");
    stamp_ = file->stamp;
    Result<Digests> digests = ParseScriptList(file->bytes);
    if (!digests) return problem(digests.error().text);
    lastProblem_.clear();
    auto fresh = std::make_shared<const Digests>(std::move(digests).value());
    const std::size_t count = fresh->size();
    {
        const std::lock_guard lock(mutex_);
        digests_ = std::move(fresh);
    }
    log::Printf("scripts list " + log::Quote(path_) + ": " + std::to_string(count) + " scripts allowed");
}

}  // namespace qelva::agent

// The PATH search, in both of its forms: the agent's own, which looks at each
// candidate in turn (locateProgram, on the set-up pool), and the list of
// candidates a child created beside the serving thread searches for itself.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "internal/runner/process_posix.h"

namespace qelva::runner {

namespace posix {

namespace {

// Each entry of the search path in order, with the name added, appended to
// `out` and told to `visit` by where it begins, until `visit` returns true:
// an empty entry is the current directory. Both searches go through here, so
// that the rules for an entry live in one place.
template <class Visit>
void forEachCandidate(std::string_view path, std::string_view name, std::string& out, Visit visit) {
    std::size_t from = 0;
    while (!path.empty() && from <= path.size()) {
        std::size_t to = path.find(':', from);
        if (to == std::string_view::npos) to = path.size();
        const std::string_view dir = path.substr(from, to - from);
        from = to + 1;
        const std::size_t start = out.size();
        out.append(dir.empty() ? std::string_view(".") : dir);
        if (out.back() != '/') out += '/';
        out.append(name);
        if (visit(start)) return;
    }
}

std::string_view searchPath() {
    const char* value = std::getenv("PATH");
    return value ? value : "";
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

void listCandidates(std::string_view name, std::string& names, std::vector<const char*>& candidates) {
    const std::string_view path = searchPath();
    const std::size_t entries = static_cast<std::size_t>(std::count(path.begin(), path.end(), ':')) + 1;
    names.reserve(path.size() + entries * (name.size() + 3));
    std::vector<std::size_t> starts;
    starts.reserve(entries);
    forEachCandidate(path, name, names, [&](std::size_t start) {
        starts.push_back(start);
        names += '\0';
        return false;
    });
    candidates.reserve(starts.size());
    for (const std::size_t start : starts) candidates.push_back(names.data() + start);
}

}  // namespace posix

Located locateProgram(std::string_view name) {
    const std::string_view path = posix::searchPath();
    Located located;
    // One buffer for every candidate: a search path of many entries would
    // otherwise cost each run two allocations per entry.
    std::string candidate;
    candidate.reserve(path.size() + name.size() + 2);
    bool found = false;
    posix::forEachCandidate(path, name, candidate, [&](std::size_t) {
        found = posix::isExecutableFile(candidate);
        if (!found) candidate.clear();
        return found;
    });
    if (!found) {
        located.error = posix::searchFailure(name, posix::kNotFoundReason);
    } else if (candidate.front() != '/') {
        // A program found through the current directory is whatever the
        // directory the agent happens to run in holds, not the host's shell.
        located.error = posix::searchFailure(name, posix::kRelativeReason);
    } else {
        located.path = std::move(candidate);
    }
    return located;
}

}  // namespace qelva::runner

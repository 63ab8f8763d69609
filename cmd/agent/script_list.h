#pragma once

// The scripts a host will run, by the SHA-256 of their bytes: a file in the
// form sha256sum writes, read at start-up and again when it changes. Every
// serving thread asks it; a new list replaces the old one whole, so a run
// sees one list or the other, never a mix.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.h"
#include "internal/sys/file_stamp.h"
#include "internal/text/sha256.h"

namespace qelva::agent {

// The digests of a list's lines, sorted; or why the text is not such a list,
// naming the first line that is not (its number, from 1).
Result<std::vector<text::Sha256Digest>> ParseScriptList(std::string_view text);

class ScriptList {
public:
    // The list at `path`, or the fatal start-up line for `setting` naming
    // the file and the line refused.
    static Result<std::shared_ptr<ScriptList>> Load(std::string_view setting, std::string path);

    // Whether the list in force holds `digest`. Looks at the file first when
    // a second has passed since the last look: a changed file is read, and a
    // good one takes effect at once; a bad one leaves the last good list in
    // force, which is logged once for each change.
    bool Allows(const text::Sha256Digest& digest);

    // Hashes in the list in force.
    std::size_t Size() const;

    ScriptList(std::string path, sys::FileStamp stamp, std::vector<text::Sha256Digest> digests);

private:
    using Digests = std::vector<text::Sha256Digest>;

    void lookAtFile();
    std::shared_ptr<const Digests> current() const;

    const std::string path_;
    // When the file may next be looked at, in steady-clock nanoseconds.
    std::atomic<std::int64_t> nextLook_;
    // Held by the one run that looks at the file; the others go on with the
    // list in force.
    std::mutex looking_;
    sys::FileStamp stamp_;    // of the version last read, good or bad
    std::string lastProblem_;  // logged already
    mutable std::mutex mutex_;  // guards digests_, for a pointer copy
    std::shared_ptr<const Digests> digests_;
};

}  // namespace qelva::agent

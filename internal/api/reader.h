#pragma once

#include <cstdint>
#include <string_view>

#include "internal/api/types.h"
#include "internal/json/reader.h"

namespace qelva::api {

// Reads a RunRequest from a JSON body that arrives in chunks. It stops at the
// end of the first value, so a body that goes on after it is never buffered.
//
// Keys select fields exactly or else by simple case folding ("CHECK_ID",
// "Shell", "\u017Fcript" for "script"); unknown keys are skipped; the last key
// for a field wins and null leaves a field as it was. A top-level null reads as
// the empty request.
class RunRequestReader {
public:
    using Progress = json::Progress;

    // Writes only the fields the body names; target is expected to start empty.
    explicit RunRequestReader(RunRequest& target);
    RunRequestReader(const RunRequestReader&) = delete;
    RunRequestReader& operator=(const RunRequestReader&) = delete;

    // The next bytes of the body, in order; how the body is cut into chunks
    // does not change the result. Once Done, the rest of the chunk and any
    // later chunk are ignored. Once Failed, target holds nothing usable.
    Progress feed(std::string_view bytes);
    // The body has ended; call it after NeedMore.
    Progress finish();

    // Bytes of the body examined; after Done, where the value ended.
    std::uint64_t consumed() const noexcept { return reader_.consumed(); }

private:
    class Binder final : public json::MemberBinder {
    public:
        explicit Binder(RunRequest& target) : target_(target) {}
        json::Field bind(std::string_view key) override;

    private:
        RunRequest& target_;
    };

    Binder binder_;
    json::ObjectReader reader_;
};

}  // namespace qelva::api

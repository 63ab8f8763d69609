#pragma once

// What the runner tests share: how their values read in a failure message,
// and a run from request to response on an event loop of its own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "internal/api/types.h"
#include "internal/runner/runner.h"

namespace qelva::api {

// Found by GoogleTest through the record's namespace; long outputs are cut.
inline void PrintTo(const RunResponse& r, std::ostream* os) {
    *os << "{" << r.CheckID << ", " << r.Status << ", stdout=\"" << r.Stdout.substr(0, 200) << "\", stderr=\""
        << r.Stderr.substr(0, 200) << "\", " << r.ExitCode;
    if (r.StdoutDropped != 0 || r.StderrDropped != 0) {
        *os << ", dropped " << r.StdoutDropped << " and " << r.StderrDropped;
    }
    *os << "}";
}

}  // namespace qelva::api

namespace qelva::runner {

// Lists a table row by its name rather than by its bytes.
template <class Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

inline api::RunRequest request(std::string shell, std::string script, std::int64_t timeout = 60) {
    api::RunRequest r;
    r.CheckID = "check-7";
    r.Shell = std::move(shell);
    r.Script = std::move(script);
    r.TimeoutSeconds = timeout;
    return r;
}

// Blocks until the run, obeying `containment`, is over.
inline api::RunResponse execute(api::RunRequest r, const Containment& containment = {}) {
    boost::asio::io_context ioc;
    auto response = boost::asio::co_spawn(ioc, Execute(std::move(r), containment), boost::asio::use_future);
    ioc.run();
    return response.get();
}

}  // namespace qelva::runner

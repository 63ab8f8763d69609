#pragma once

// The modules the agent calls move to Result one at a time; some still answer
// with a Status (true when the call failed) or a variant holding a value or an
// Error. The agent reads every outcome through AsResult, whichever form it
// comes in, so that a condition here always reads "if it was done".

#include <utility>
#include <variant>

#include "internal/error/error.h"

namespace qelva::agent {

inline Result<> AsResult(Status failed) {
    if (failed) return std::move(*failed);
    return {};
}

inline Result<> AsResult(Result<> done) { return done; }

template <class T>
Result<T> AsResult(std::variant<T, Error> held) {
    if (Error* failed = std::get_if<Error>(&held)) return std::move(*failed);
    return std::move(std::get<T>(held));
}

template <class T>
Result<T> AsResult(Result<T> held) {
    return held;
}

}  // namespace qelva::agent

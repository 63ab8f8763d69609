#pragma once

// The runner's containment set for one test and put back after it; tests run
// one at a time, with no run in flight across the change.

#include "internal/runner/containment.h"

namespace qelva::runner {

class ScopedContainment {
public:
    explicit ScopedContainment(const Containment& containment) : old_(CurrentContainment()) {
        SetContainment(containment);
    }
    ScopedContainment(const ScopedContainment&) = delete;
    ScopedContainment& operator=(const ScopedContainment&) = delete;
    ~ScopedContainment() { SetContainment(old_); }

private:
    Containment old_;
};

}  // namespace qelva::runner

#include "internal/runner/containment.h"

namespace qelva::runner {

namespace {

Containment current;

}  // namespace

void SetContainment(const Containment& containment) { current = containment; }

const Containment& CurrentContainment() { return current; }

}  // namespace qelva::runner

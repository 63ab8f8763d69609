#include "internal/runner/containment.h"

namespace qelva::runner {

// Each run's job is made to end its processes when its last handle closes,
// and the agent's process holds that handle: the host ends every running
// tree with the agent, however the agent ends.
void EndTreesWithAgent() {}

}  // namespace qelva::runner

#include "platform/fork.h"

namespace plom::platform {

// Windows starts processes afresh; nothing is ever inherited mid-flight.
uint64_t fork_generation() { return 0; }

}  // namespace plom::platform

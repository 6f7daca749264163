/*
 * Counts the CPUs the calling thread may run on, else those online, and gives at least 1.
 */
#include <sched.h>
#include <unistd.h>

#include "platform/worker_pool.h"

namespace plom::platform {

unsigned available_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Fails if the kernel's CPU mask is larger than cpu_set_t.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return unsigned(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? unsigned(online) : 1;
}

}  // namespace plom::platform

// What the decoding sessions of one KernelVerdicts keep beside its verdict engine: the session
// tables and the session registry, each behind its own lock.
#pragma once

#include <cstddef>

#include "common/locks.h"
#include "sessions/sess_registry.h"
#include "sessions/sess_tabs.h"

namespace veltra {

template <std::size_t N>
struct SessionState {
  BreakableSharedMutex tabs_mu;
  SessTabs<N> tabs;
  BreakableMutex registry_mu;
  SessRegistry registry;
};

}  // namespace veltra

// The entry of every walk (KernelWalkerImpl::walk_auto, defined with it): the sliced walk when the
// slice proof holds, else dispatch_walk, the parallel walk on the walk pool when the settings and
// the trie call for it, else the sequential walk on the calling thread.
#pragma once

#include "walker/walker.h"

namespace veltra {

template <std::size_t N>
WalkResult dispatch_walk(const KernelWalkerImpl<N>& w, BytesView remainder,
                         const TermMask<N>& a_mask, const WalkEnv& env);

}  // namespace veltra

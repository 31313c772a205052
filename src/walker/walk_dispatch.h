// The tail of every walk the slice tables do not answer: the parallel walk on the walk pool when
// the settings and the trie call for it, else the sequential walk on the calling thread.
#pragma once

#include "walker/walker.h"

namespace veltra {

template <std::size_t N>
WalkResult dispatch_walk(const KernelWalkerImpl<N>& w, BytesView remainder,
                         const TermMask<N>& a_mask, const WalkEnv& env);

}  // namespace veltra

#include "walker/walk_dispatch.h"

namespace veltra {

template <std::size_t N>
WalkResult dispatch_walk(const KernelWalkerImpl<N>& w, BytesView remainder,
                         const TermMask<N>& a_mask, const WalkEnv&) {
  return w.walk_nodes(w.nodes(), remainder, a_mask);
}

#define VELTRA_INSTANTIATE(N)                                                            \
  template WalkResult dispatch_walk(const KernelWalkerImpl<N>&, BytesView, const TermMask<N>&, \
                                    const WalkEnv&);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra

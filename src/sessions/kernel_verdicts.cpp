/*
 * Builds the verdicts at the width pick_width gives for n_terminals, once verdict_tables has built
 * and checked the tables, which are then moved into the engine constructed in place.
 */
#include "sessions/kernel_verdicts.h"

#include <utility>

#include "common/term_mask.h"

namespace veltra {

std::unique_ptr<VerdictsByWidth> make_verdicts(VerdictsArgs args,
                                               const std::function<Lexicon()>& read_lexicon) {
  VerdictTables t = verdict_tables(args, read_lexicon);
  return with_width(pick_width(args.n_terminals), [&](auto w) {
    return std::make_unique<VerdictsByWidth>(std::in_place_type<KernelVerdictsImpl<w>>,
                                             std::move(t), args);
  });
}

}  // namespace veltra

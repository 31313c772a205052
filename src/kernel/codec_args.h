// Converters for the codec-shaped arguments: the lexicon dict and the `groups` list.
#pragma once

#include <vector>

#include "codec/group.h"
#include "codec/lexicon.h"
#include "kernel/py.h"

namespace veltra::py {

// None (or NULL) gives an absent lexicon. Runs after binding: its errors carry no parameter name.
Lexicon parse_lexicon(PyObject* dict_or_none);

// The `groups` argument: a sequence of (events, segments, partial, ids) tuples, taken unchanged.
std::vector<CdGroup> as_groups(PyObject* obj);

}  // namespace veltra::py

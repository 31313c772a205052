// GroupBlob version 1: a list of CdGroups as one little-endian byte string.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "codec/group.h"
#include "codec/group_table.h"
#include "common/bytes.h"

namespace veltra {

// The blob of a finished table, at the table's width; counts and lengths must fit 32 bits. A
// group breaking that is an internal failure, never a corrupt blob.
Bytes blob_encode(const GroupTable& groups);

// ValueError with the blob's own texts on any malformed input; never reads past the end.
std::vector<CdGroup> blob_decode(BytesView blob, std::size_t width);

}  // namespace veltra

// The session tables a verdict engine steps tokens with, replaced whole by an upload.
#pragma once

namespace veltra {

// Empty (not set) until the uploads fill it in.
struct SessTabs {};

}  // namespace veltra

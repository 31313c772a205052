// The decoding sessions of a verdict engine and their counters.
#pragma once

namespace veltra {

// No session yet; the session lifecycle fills it in.
struct SessRegistry {};

}  // namespace veltra

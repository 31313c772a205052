// The walk's environment settings, read once at the entry of a walk while the interpreter lock is
// still held (a Python thread may change os.environ at any time) and passed down.
#pragma once

#include <cstdint>

namespace veltra {

struct WalkEnv {
  std::uint64_t threads = 0;     // VELTRA_WALK_THREADS: 2 or more allows parallel walks
  std::uint64_t par_min = 4096;  // VELTRA_WALK_PAR_MIN: smallest trie walked in parallel
  std::uint64_t nice = 10;       // VELTRA_WALK_NICE: workers' nice value when a pool is built
};

// A plain unsigned decimal (white space around it and one leading '+' allowed), else `fallback`.
std::uint64_t env_usize(const char* name, std::uint64_t fallback);

WalkEnv read_walk_env();

}  // namespace veltra

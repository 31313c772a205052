// ns per Scanner::tr step over a JSON-like byte stream, on dense tables and on a warm lazy scanner
// (every transition cached), lexing with restarts the way a longest-match lexer does. Counts the
// heap allocations made during the warm lazy runs, which must be none.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "../tests/cpp/lexer_fixtures.h"
#include "lexer/scanner.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Not inlined: gcc would otherwise pair the inlined free with the caller's `new` and warn.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace veltra {
namespace {

// One pass over the text; a dead step restarts the lexeme at the same byte.
template <class A>
std::uint64_t lex(const A& a, BytesView text, std::int32_t start, std::uint64_t& steps) {
  std::uint64_t sink = 0;
  std::int32_t s = start;
  for (char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    std::int32_t n = a.tr(s, b);
    ++steps;
    if (n == -1) {
      n = a.tr(start, b);
      ++steps;
      if (n == -1) n = start;
    }
    s = n;
    sink += static_cast<std::uint32_t>(n);
  }
  return sink;
}

template <class A>
double ns_per_step(const A& a, BytesView text, std::int32_t start) {
  double best = 1e30;
  for (int rep = 0; rep < 7; ++rep) {
    std::uint64_t steps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t sink = lex(a, text, start, steps);
    const auto t1 = std::chrono::steady_clock::now();
    asm volatile("" : : "r"(sink));
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / steps);
  }
  return best;
}

// Every reachable product state over every byte, as dense tables with the lazy ids (a single
// thread numbers states in discovery order, so the ids seen so far are 0 to known - 1).
DenseDfa<1> export_dense(const Scanner<1>& lazy, std::size_t* n_states) {
  std::vector<std::int32_t> trans, accept;
  std::vector<std::vector<std::uint64_t>> accepts_all, live;
  std::int32_t known = 1;
  for (std::int32_t s = 0; s < known; ++s) {
    for (unsigned b = 0; b < 256; ++b) {
      trans.push_back(lazy.tr(s, static_cast<std::uint8_t>(b)));
      known = std::max(known, trans.back() + 1);
    }
    accept.push_back(lazy.accepting(s) ? lazy.accepts_all(s).lowest() : -1);
    accepts_all.push_back(lazy.accepts_all(s).words());
    live.push_back(lazy.live(s).words());
  }
  *n_states = live.size();
  return DenseDfa<1>(std::move(trans), std::move(accept), accepts_all, live);
}

int run() {
  const std::vector<fixtures::Term> terms = fixtures::json_terms();
  const Bytes text = fixtures::json_text(std::size_t{1} << 20, 1);
  const Scanner<1> lazy(parse_lazy_scanner(fixtures::build_payload(terms), terms.size()));
  std::size_t n_states = 0;
  const Scanner<1> dense(export_dense(lazy, &n_states));
  std::printf("lexer: %zu terminals, %zu product states, %zu-byte JSON-like text\n", terms.size(),
              n_states, text.size());

  const double dense_ns = ns_per_step(dense, text, 0);
  const std::uint64_t before = g_allocations.load();
  const double lazy_ns = ns_per_step(lazy, text, 0);
  const double lazy_hoisted_ns = lazy.visit([&](const auto& a) { return ns_per_step(a, text, 0); });
  const std::uint64_t allocations = g_allocations.load() - before;
  const double dense_hoisted_ns =
      dense.visit([&](const auto& a) { return ns_per_step(a, text, 0); });

  std::printf("dense Scanner::tr            %6.2f ns/step\n", dense_ns);
  std::printf("dense, variant test hoisted  %6.2f ns/step\n", dense_hoisted_ns);
  std::printf("warm lazy Scanner::tr        %6.2f ns/step\n", lazy_ns);
  std::printf("warm lazy, variant hoisted   %6.2f ns/step\n", lazy_hoisted_ns);
  std::printf("heap allocations during the warm lazy runs: %llu\n",
              static_cast<unsigned long long>(allocations));
  return 0;
}

}  // namespace
}  // namespace veltra

int main() {
  return veltra::run();
}

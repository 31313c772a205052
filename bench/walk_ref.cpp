// The minimal reference walk next to the kernel's own walk, on the same node words and lexer
// tables, timed interleaved in one process so that every kernel figure comes with its ratio.
//
// The reference is the least a trie walk can do: depth first over the pre-order words, one frame
// (subtree end, DFA state) per kept node, a dead byte or a state without a viable live terminal
// skipping the subtree by its size, ids pushed into a vector. No lexeme completion, no groups, no
// events, no sort, no bounds checks.
//
// The kernel figure is what walk_payload does without the interpreter lock: walk_auto (reading
// VELTRA_WALK_THREADS and VELTRA_WALK_PAR_MIN as the module does), the ids packed into the id
// buffer and the groups into the blob.
//
// Usage: walk_ref DUMP [REPEAT [KIND WALK]]
//   DUMP    tables and walks written by bench/reference.py
//   REPEAT  timed rounds (default 31); each round runs every kind once, interleaved
//   KIND    ref, dense or lazy: run only that kind on walk number WALK, REPEAT times, untimed
//           (for valgrind --tool=callgrind)
// Prints a line "tables" with the bytes the dense and the lazy walker precomputed, then one line
// per walk: label, median and lowest µs of ref, dense and lazy, the nodes the reference visits and
// the ci count of the kernel walk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/blob_reader.h"
#include "codec/group_blob.h"
#include "codec/id_buffer.h"
#include "walker/walker.h"

namespace veltra {
namespace {

struct Walk {
  Bytes label, remainder;
  std::vector<std::uint64_t> mask;
};

struct Dump {
  Bytes nodes, trans, accept;
  std::uint64_t n_terminals;
  std::vector<std::vector<std::uint64_t>> accepts_all, live;
  std::int32_t dfa_start;
  std::vector<std::uint64_t> ignored, literal;
  std::optional<LazyPayload> lazy;
  std::vector<Walk> walks;
};

Bytes bytes_of(BlobReader& r) {
  return Bytes(r.take(r.u64()));
}

std::vector<std::uint64_t> words_of(BlobReader& r) {
  std::vector<std::uint64_t> w(r.u32());
  for (auto& x : w) x = r.u64();
  return w;
}

std::vector<std::uint16_t> u16s_of(BlobReader& r) {
  std::vector<std::uint16_t> v(r.u32());
  for (auto& x : v) x = r.u16();
  return v;
}

std::vector<std::vector<std::uint64_t>> rows_of(BlobReader& r) {
  std::vector<std::vector<std::uint64_t>> rows(r.u32());
  for (auto& row : rows) row = words_of(r);
  return rows;
}

Dump read_dump(const char* path) {
  std::ifstream f(path, std::ios::binary);
  const Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  BlobReader r(all);
  if (r.take(4) != "VWR1") fail_value("not a walk_ref dump");
  Dump d;
  d.nodes = bytes_of(r);
  d.trans = bytes_of(r);
  d.accept = bytes_of(r);
  d.n_terminals = r.u64();
  d.accepts_all = rows_of(r);
  d.live = rows_of(r);
  d.dfa_start = static_cast<std::int32_t>(r.u32());
  d.ignored = words_of(r);
  d.literal = words_of(r);
  if (r.u32()) {
    LazyPayload p;
    p.gclass_of = u16s_of(r);
    p.blobs.resize(r.u32());
    for (auto& b : p.blobs) b = bytes_of(r);
    p.cmap.resize(r.u32());
    for (auto& row : p.cmap) row = u16s_of(r);
    d.lazy = std::move(p);
  }
  d.walks.resize(r.u32());
  for (auto& w : d.walks) {
    w.label = bytes_of(r);
    w.remainder = bytes_of(r);
    w.mask = words_of(r);
  }
  return d;
}

std::unique_ptr<KernelWalker> build(const Dump& d, bool lazy) {
  WalkerArgs a{d.nodes,
               lazy ? BytesView() : BytesView(d.trans),
               lazy ? BytesView() : BytesView(d.accept),
               d.n_terminals,
               lazy ? std::vector<std::vector<std::uint64_t>>() : d.accepts_all,
               lazy ? std::vector<std::vector<std::uint64_t>>() : d.live,
               lazy ? 0 : d.dfa_start,
               d.ignored,
               d.literal,
               Lexicon(),
               {},
               std::nullopt,
               std::nullopt};
  if (lazy) a.lazy_scanner = *d.lazy;
  return make_walker(std::move(a));
}

template <std::size_t N>
class RefWalk {
 public:
  explicit RefWalk(const Dump& d)
      : nodes_(words_from_le<std::uint64_t>(d.nodes)),
        trans_(words_from_le<std::int32_t>(d.trans)),
        live_(masks_from_rows<N>(d.live)),
        ignored_(TermMask<N>::from_words(d.ignored)),
        start_(d.dfa_start) {}

  // Returns the number of nodes visited; the ids go into `ids`.
  std::size_t run(const Walk& w, std::vector<std::uint32_t>& ids) const {
    struct Frame {
      std::uint64_t end;
      std::int32_t state;
    };
    const TermMask<N> viable = TermMask<N>::from_words(w.mask) | ignored_;
    std::int32_t s = start_;
    for (char c : w.remainder) s = trans_[std::size_t(s) * 256 + std::uint8_t(c)];
    std::vector<Frame> stack;
    stack.reserve(64);
    stack.push_back({nodes_.size() + 1, s});
    const std::uint64_t* nodes = nodes_.data();
    const std::size_t n = nodes_.size();
    std::size_t visited = 0;
    for (std::size_t h = 0; h < n;) {
      while (stack.size() > 1 && stack.back().end <= h) stack.pop_back();
      const std::uint64_t word = nodes[h];
      const std::size_t size = word >> 32;
      const std::int32_t next = trans_[std::size_t(stack.back().state) * 256 + (word & 0xff)];
      ++visited;
      if (next < 0 || !(live_[std::size_t(next)] & viable).any()) {
        h += size;
        continue;
      }
      if (const auto tok = static_cast<std::uint32_t>((word >> 8) & 0xffffff))
        ids.push_back(tok - 1);
      stack.push_back({h + size, next});
      ++h;
    }
    return visited;
  }

 private:
  std::vector<std::uint64_t> nodes_;
  std::vector<std::int32_t> trans_;
  std::vector<TermMask<N>> live_;
  TermMask<N> ignored_;
  std::int32_t start_;
};

// walk_payload's work without the interpreter lock; returns the ci count.
std::size_t kernel_walk(KernelWalker& k, const Walk& w) {
  return std::visit(
      [&](auto& impl) {
        using Impl = std::decay_t<decltype(impl)>;
        WalkResult r = impl.walk_auto(w.remainder, Impl::Mask::from_words(w.mask), read_walk_env());
        const BytesView ci = ids_as_le(r.ci);
        const Bytes blob = blob_encode(r.groups);
        asm volatile("" : : "r"(ci.data()), "r"(blob.data()));
        return r.ci.size();
      },
      k.core);
}

template <class F>
double micros(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <std::size_t N>
int run(const Dump& d, int repeat, const char* only, std::size_t only_walk) {
  const RefWalk<N> ref(d);
  auto dense = build(d, false);
  auto lazy = d.lazy ? build(d, true) : nullptr;
  std::vector<std::uint32_t> ids;
  ids.reserve(words_from_le<std::uint64_t>(d.nodes).size());
  if (only) {
    const Walk& w = d.walks.at(only_walk);
    const std::string kind(only);
    for (int i = 0; i < repeat; ++i) {
      ids.clear();
      if (kind == "ref")
        ref.run(w, ids);
      else if (kind == "dense")
        kernel_walk(*dense, w);
      else if (kind == "lazy" && lazy)
        kernel_walk(*lazy, w);
      else
        fail_value("kind must be ref, dense or lazy");
    }
    return 0;
  }
  const auto memory = [](const std::unique_ptr<KernelWalker>& k) -> std::size_t {
    return k ? std::visit([](const auto& impl) { return impl.table_memory(); }, k->core) : 0;
  };
  std::printf("tables\t%zu\t%zu\n", memory(dense), memory(lazy));
  for (const Walk& w : d.walks) {
    std::vector<double> tr, td, tl;
    std::size_t visited = 0, ci = 0;
    for (int i = 0; i < repeat + 2; ++i) {  // two rounds warm the caches and the lazy states
      const double a = micros([&] {
        ids.clear();
        visited = ref.run(w, ids);
      });
      asm volatile("" : : "r"(ids.data()) : "memory");
      const double b = micros([&] { ci = kernel_walk(*dense, w); });
      const double c = lazy ? micros([&] { kernel_walk(*lazy, w); }) : 0.0;
      if (i < 2) continue;
      tr.push_back(a);
      td.push_back(b);
      tl.push_back(c);
    }
    std::printf("%s\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%zu\t%zu\n", w.label.c_str(), median(tr),
                *std::min_element(tr.begin(), tr.end()), median(td),
                *std::min_element(td.begin(), td.end()), median(tl),
                *std::min_element(tl.begin(), tl.end()), visited, ci);
  }
  return 0;
}

}  // namespace
}  // namespace veltra

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_ref DUMP [REPEAT [KIND WALK]]\n");
    return 2;
  }
  try {
    const veltra::Dump d = veltra::read_dump(argv[1]);
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 31;
    const char* only = argc > 4 ? argv[3] : nullptr;
    const std::size_t walk = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
    return veltra::with_width(veltra::pick_width(d.n_terminals), [&](auto width) {
      return veltra::run<decltype(width)::value>(d, repeat, only, walk);
    });
  } catch (const veltra::KernelError& e) {
    std::fprintf(stderr, "walk_ref: %s\n", e.text.c_str());
  } catch (const veltra::InternalFailure& e) {
    std::fprintf(stderr, "walk_ref: internal failure: %s\n", e.text().c_str());
  }
  return 1;
}

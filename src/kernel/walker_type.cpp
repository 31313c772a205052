// The Python class KernelWalker.
#include <new>
#include <variant>

#include "codec/group_blob.h"
#include "codec/id_buffer.h"
#include "kernel/binder.h"
#include "kernel/boundary.h"
#include "kernel/codec_args.h"
#include "kernel/convert.h"
#include "kernel/kernel_class.h"
#include "walker/walker.h"

namespace veltra::py {

namespace {

// There are thirteen names with a count of 9: lexicon, aliases, slices and lazy_scanner, the last
// four, default to None in the class's text signature.
constexpr Signature kNew{
    "KernelWalker.__new__()",
    {"nodes", "trans", "accept", "n_terminals", "accepts_all", "live", "dfa_start", "ignored_mask",
     "literal_mask", "lexicon", "aliases", "slices", "lazy_scanner"},
    9};

PyObject* walker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // The same u64 word-sequence converter serves the masks and, nested, accepts_all and live.
    const auto words = seq_of(as_u64);
    // aliases maps a u32 to a list of u32, and slices is a (words, bytes, bytes) triple.
    // lazy_scanner is a triple of a u16 list, a list of byte strings and a list of u16 lists.
    auto [nodes, trans, accept, n_terminals, accepts_all, live, dfa_start, ignored_mask,
          literal_mask, lexicon, aliases, slices, lazy] =
        bind(kNew, args, kwargs)
            .convert(as_exact_bytes, as_exact_bytes, as_exact_bytes, as_u64, seq_of(words),
                     seq_of(words), as_i32, words, words, opt(as_dict),
                     opt(dict_of(as_u32, seq_of(as_u32))),
                     opt(tuple_of(words, as_byte_string, as_byte_string)),
                     opt(tuple_of(seq_of(as_u16), seq_of(as_byte_string), seq_of(seq_of(as_u16)))));
    // This is positional aggregate initialisation, so the order must match WalkerArgs. aliases and
    // lazy_scanner start empty and are set only when given, while the lexicon is parsed here,
    // before the walker exists.
    WalkerArgs a{nodes,
                 trans,
                 accept,
                 n_terminals,
                 std::move(accepts_all),
                 std::move(live),
                 dfa_start,
                 std::move(ignored_mask),
                 std::move(literal_mask),
                 parse_lexicon(lexicon.value_or(nullptr)),
                 {},
                 std::move(slices),
                 {}};
    if (aliases) a.aliases = std::move(*aliases);
    if (lazy) {
      // The three parts of the triple are bound by reference and moved into the payload.
      auto& [gclass_of, blobs, cmap] = *lazy;
      a.lazy_scanner = LazyPayload{std::move(gclass_of), std::move(blobs), std::move(cmap)};
    }
    auto core = make_walker(std::move(a));
    const std::uint64_t width = core->width;
    return kernel_alloc(type, std::move(core), width);
  });
}

constexpr const char* kLazyAborted = "veltra_core lazy walk aborted (state intern cap exceeded)";
constexpr const char* kLazyOutOfMemory = "veltra_core lazy walk aborted (out of memory)";

// Runs the walk with the interpreter lock released. A lazy walker reports every failure as a
// ValueError, the one the host expects (after the usual report) or one that says memory ran out;
// a dense one lets it through.
template <class Impl, class F>
void without_gil(const Impl& impl, F&& work) {
  with_gil_released([&] {
    // For a dense walker, work runs bare, so its exceptions reach with_gil_released unchanged.
    if (!impl.lazy()) return work();
    try {
      work();
    } catch (const InternalFailure& f) {
      // The failure is reported first, then replaced by the ValueError with the intern-cap
      // message.
      report_internal_failure(f);
      throw KernelError{ErrorKind::Value, kLazyAborted};
    } catch (const std::bad_alloc&) {
      throw KernelError{ErrorKind::Value, kLazyOutOfMemory};
    } catch (...) {
      // This is checked before the catch-all becomes a ValueError, so the forced unwind of an
      // exiting interpreter is not turned into a Python exception.
      rethrow_forced_unwind();
      throw KernelError{ErrorKind::Value, kLazyAborted};
    }
  });
}

// The tuple form of a walk's groups. A logged event's lexeme and mask words become one bytes
// object and one int per word, shared by every group that holds the event (they are immutable);
// each group has its own lists and tuples.
class GroupTuples {
 public:
  // Both caches start as null Refs: one slot per logged event for lexemes, and width slots per
  // event for mask words. For example, 3 logged events at width 2 give 6 word slots.
  explicit GroupTuples(const GroupTable& table)
      : table_(table), segments_(table.logged()), words_(table.logged() * table.width()) {}

  Ref list() {
    Ref groups = list_(static_cast<Py_ssize_t>(table_.size()));
    for (std::size_t g = 0; g < table_.size(); ++g)
      list_set(groups, static_cast<Py_ssize_t>(g), group(table_.group(g)));
    return groups;
  }

 private:
  // Builds (events, segments, partial, ids) for one group. Each event is a (mask word list, lexeme
  // length) tuple, and each segment holds the lexeme's bytes.
  Ref group(const GroupTable::View& g) {
    const auto n_events = static_cast<Py_ssize_t>(g.events.size());
    Ref events = list_(n_events);
    Ref segments = list_(n_events);
    for (Py_ssize_t i = 0; i < n_events; ++i) {
      // event is a table-wide logged-event number, so it indexes the caches shared across groups,
      // while i is the position inside this group.
      const std::uint32_t event = g.events[i];
      const BytesView lexeme = g.segment(i);
      Ref mask = list_(static_cast<Py_ssize_t>(g.width));
      for (std::size_t k = 0; k < g.width; ++k)
        list_set(mask, static_cast<Py_ssize_t>(k),
                 shared(words_[event * g.width + k], [&] { return uint_(g.mask(i)[k]); }));
      list_set(events, i, tuple_(std::move(mask), uint_(lexeme.size())));
      list_set(segments, i, shared(segments_[event], [&] { return bytes_(lexeme); }));
    }
    return tuple_(std::move(events), std::move(segments), bytes_(g.partial), int_list(g.ids));
  }

  // A new reference to `slot`, made first by make().
  template <class Make>
  static Ref shared(Ref& slot, Make&& make) {
    // The object is made on first request. borrow then adds a reference so the cache keeps its
    // own, which the vector drops when GroupTuples is destroyed.
    if (!slot) slot = make();
    return Ref::borrow(slot.get());
  }

  // This is a reference, so a GroupTuples must not outlive the table it reads.
  const GroupTable& table_;
  std::vector<Ref> segments_;  // per logged event
  std::vector<Ref> words_;     // per logged event, width each
};

constexpr Signature kWalk{"KernelWalker.walk()", {"remainder", "a_mask"}, 2};
constexpr Signature kWalkPayload{"KernelWalker.walk_payload()", {"remainder", "a_mask"}, 2};

// walk and walk_payload differ only in how the groups come back.
template <bool kPayload>
PyObject* walk_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [remainder, a_words] = bind(kPayload ? kWalkPayload : kWalk, args, nargs, kw)
                                    .convert(as_byte_string, seq_of(as_u64));
    // Read once, with the lock still held, before the walk leaves it.
    const WalkEnv env = read_walk_env();
    return std::visit(
        [&](auto& impl) {
          using Impl = std::decay_t<decltype(impl)>;
          const auto a_mask = Impl::Mask::from_words(a_words);
          Bytes blob;
          WalkResult r;
          BytesView ci;  // r.ci's memory, copied once into the bytes object
          without_gil(impl, [&] {
            r = impl.walk_auto(remainder, a_mask, env);
            // ci views the memory of r.ci, so r must outlive it; both stay in this lambda's scope
            // until the bytes object is made.
            ci = ids_as_le(r.ci);
            if constexpr (kPayload) {
              // In the payload form the groups are encoded and the table emptied while the lock is
              // still released, leaving only two bytes objects to build.
              blob = blob_encode(r.groups);
              r.groups = GroupTable();
            }
            remainder = {};
          });
          if constexpr (kPayload) return tuple_(bytes_(ci), bytes_(blob)).release();
          // ci is copied into bytes before the collector is paused, so GcPaused covers only the
          // many group objects and ends as the lambda returns.
          Ref ci_bytes = bytes_(ci);
          const GcPaused paused;
          return tuple_(std::move(ci_bytes), GroupTuples(r.groups).list()).release();
        },
        core_of<KernelWalker>(self).core);
  });
}

PyObject* slice_stats(PyObject* self, PyObject*) {
  return guarded([&] {
    // slice_stats returns a pair; per the method's doc, both are 0 on a walker built without
    // slices.
    const auto [sliced, fallback] =
        std::visit([](auto& impl) { return impl.slice_stats(); }, core_of<KernelWalker>(self).core);
    return tuple_(uint_(sliced), uint_(fallback)).release();
  });
}

PyMethodDef kMethods[] = {
    {"walk", fastcall<walk_method<false>>(), kFast,
     "walk($self, remainder, a_mask)\n--\n\n"
     "Tokens that may follow the remainder under the allowed terminals a_mask (little-endian u64 "
     "words): (ci, groups). ci is one buffer of little-endian u32 token ids, ascending and alias-"
     "expanded; groups are (events, segments, partial, ids) tuples whose event masks are "
     "little-endian word lists. Runs with the interpreter lock released; with "
     "VELTRA_WALK_THREADS of 2 or more it may run on the dedicated walk pool, with a result "
     "identical to the sequential walk."},
    {"walk_payload", fastcall<walk_method<true>>(), kFast,
     "walk_payload($self, remainder, a_mask)\n--\n\n"
     "The same walk, with the groups written into one group blob before the interpreter lock is "
     "taken back: (ci, blob), for KernelVerdicts.register_blob."},
    {"slice_stats", slice_stats, METH_NOARGS,
     "slice_stats($self)\n--\n\n"
     "(sliced walks, proof-failed fallback walks); both stay 0 on a walker without slice tables. "
     "Hosts test for this attribute before passing slices to the constructor."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* walker_class() {
  return kernel_class<KernelWalker>(
      "KernelWalker", "builtins.KernelWalker",
      "KernelWalker(nodes, trans, accept, n_terminals, accepts_all, live, dfa_start, "
      "ignored_mask, literal_mask, lexicon=None, aliases=None, slices=None, lazy_scanner=None)"
      "\n--\n\n",
      walker_new, kMethods);
}

}  // namespace veltra::py

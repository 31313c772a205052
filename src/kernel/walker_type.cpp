// The Python class KernelWalker.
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


constexpr Signature kNew{"KernelWalker.__new__()",
                         {"nodes", "trans", "accept", "n_terminals", "accepts_all", "live",
                          "dfa_start", "ignored_mask", "literal_mask", "lexicon", "aliases",
                          "slices", "lazy_scanner"},
                         9};

PyObject* walker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    const auto words = seq_of(as_u64);
    auto [nodes, trans, accept, n_terminals, accepts_all, live, dfa_start, ignored_mask,
          literal_mask, lexicon, aliases, slices, lazy] =
        bind(kNew, args, kwargs)
            .convert(as_exact_bytes, as_exact_bytes, as_exact_bytes, as_u64, seq_of(words),
                     seq_of(words), as_i32, words, words, opt(as_dict),
                     opt(dict_of(as_u32, seq_of(as_u32))),
                     opt(tuple_of(words, as_byte_string, as_byte_string)),
                     opt(tuple_of(seq_of(as_u16), seq_of(as_byte_string), seq_of(seq_of(as_u16)))));
    WalkerArgs a{nodes, trans, accept, n_terminals, std::move(accepts_all), std::move(live),
                 dfa_start, std::move(ignored_mask), std::move(literal_mask),
                 parse_lexicon(lexicon.value_or(nullptr)), {}, std::move(slices), {}};
    if (aliases) a.aliases = std::move(*aliases);
    if (lazy) {
      auto& [gclass_of, blobs, cmap] = *lazy;
      a.lazy_scanner = LazyPayload{std::move(gclass_of), std::move(blobs), std::move(cmap)};
    }
    auto core = make_walker(std::move(a));
    const std::uint64_t width = core->width;
    return kernel_alloc(type, std::move(core), width);
  });
}

constexpr const char* kLazyAborted = "veltra_core lazy walk aborted (state intern cap exceeded)";

// Runs the walk with the interpreter lock released. A lazy walker reports every failure as the
// one ValueError the host expects (after the usual report); a dense one lets it through.
template <class Impl, class F>
void without_gil(const Impl& impl, F&& work) {
  with_gil_released([&] {
    if (!impl.lazy()) return work();
    try {
      work();
    } catch (const InternalFailure& f) {
      report_internal_failure(f);
      throw KernelError{ErrorKind::Value, kLazyAborted};
    } catch (...) {
      rethrow_forced_unwind();
      throw KernelError{ErrorKind::Value, kLazyAborted};
    }
  });
}

Ref group_tuple(const GroupTable& groups, std::size_t g) {
  const auto n_events = static_cast<Py_ssize_t>(groups.n_events(g));
  Ref events = list_(n_events);
  Ref segments = list_(n_events);
  for (Py_ssize_t e = 0; e < n_events; ++e) {
    const BytesView seg = groups.segment(g, e);
    list_set(events, e, tuple_(int_list(groups.mask(g, e)), uint_(seg.size())));
    list_set(segments, e, bytes_(seg));
  }
  return tuple_(std::move(events), std::move(segments), bytes_(groups.partial(g)),
                int_list(groups.ids(g)));
}

constexpr Signature kWalk{"KernelWalker.walk()", {"remainder", "a_mask"}, 2};
constexpr Signature kWalkPayload{"KernelWalker.walk_payload()", {"remainder", "a_mask"}, 2};

// walk and walk_payload differ only in how the groups come back.
template <bool kPayload>
PyObject* walk_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [remainder, a_words] =
        bind(kPayload ? kWalkPayload : kWalk, args, nargs, kw).convert(as_byte_string,
                                                                       seq_of(as_u64));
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
            ci = ids_as_le(r.ci);
            if constexpr (kPayload) {
              blob = blob_encode(r.groups);
              r.groups = GroupTable();
            }
            remainder = {};
          });
          if constexpr (kPayload) return tuple_(bytes_(ci), bytes_(blob)).release();
          Ref groups = list_(static_cast<Py_ssize_t>(r.groups.size()));
          for (std::size_t i = 0; i < r.groups.size(); ++i)
            list_set(groups, static_cast<Py_ssize_t>(i), group_tuple(r.groups, i));
          return tuple_(bytes_(ci), std::move(groups)).release();
        },
        core_of<KernelWalker>(self).core);
  });
}

PyObject* slice_stats(PyObject* self, PyObject*) {
  return guarded([&] {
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
      "\n--\n\n", walker_new, kMethods);
}

}  // namespace veltra::py

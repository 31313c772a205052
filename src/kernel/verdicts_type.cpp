// The Python class KernelVerdicts.
#include <optional>
#include <span>
#include <variant>

#include "kernel/binder.h"
#include "kernel/boundary.h"
#include "kernel/codec_args.h"
#include "kernel/convert.h"
#include "kernel/kernel_class.h"
#include "verdicts/verdicts.h"

namespace veltra::py {

namespace {


// Runs f on the width-specialised core of `self`.
template <class F>
decltype(auto) visit_core(PyObject* self, F&& f) {
  return std::visit(std::forward<F>(f), core_of<VerdictsByWidth>(self));
}

template <std::size_t N>
Ref mask_list(const TermMask<N>& m) {
  return int_list(m.w);
}

constexpr Signature kNew{
    "KernelVerdicts.__new__()",
    {"action_kind", "action_arg", "n_states", "n_terminals", "goto", "n_nts", "prods", "end_id",
     "ignored_mask", "literal_mask", "trans", "live", "dfa_start", "lexicon"},
    13};

PyObject* verdicts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    const auto words = seq_of(as_u64);
    auto [action_kind, action_arg, n_states, n_terminals, goto_table, n_nts, prods, end_id,
          ignored_mask, literal_mask, trans, live, dfa_start, lexicon] =
        bind(kNew, args, kwargs)
            .convert(as_exact_bytes, as_exact_bytes, as_u64, as_u64, as_exact_bytes, as_u64,
                     seq_of(tuple_of(as_u32, as_u32)), as_u32, words, words, as_exact_bytes,
                     seq_of(words), as_i32, opt(as_dict));
    std::vector<Prod> prod_list;
    prod_list.reserve(prods.size());
    for (auto [lhs, rhs_len] : prods) prod_list.push_back({lhs, rhs_len});
    VerdictsArgs a{.action_kind = action_kind, .action_arg = action_arg, .n_states = n_states,
                   .n_terminals = n_terminals, .goto_table = goto_table, .n_nts = n_nts,
                   .prods = std::move(prod_list), .end_id = end_id,
                   .ignored_mask = std::move(ignored_mask), .literal_mask = std::move(literal_mask),
                   .trans = trans, .live = std::move(live), .dfa_start = dfa_start};
    PyObject* lexicon_dict = lexicon.value_or(nullptr);
    auto core = make_verdicts(std::move(a), [&] { return parse_lexicon(lexicon_dict); });
    const std::uint64_t width = std::visit([](auto& impl) { return impl.width; }, *core);
    return kernel_alloc(type, std::move(core), width);
  });
}

// ---- stack methods: bind, convert, call the core (which holds the Memos lock), build.

constexpr Signature kInternChain{"KernelVerdicts.intern_chain()", {"stack"}, 1};
constexpr Signature kInternChild{"KernelVerdicts.intern_child()", {"parent", "state"}, 2};
constexpr Signature kAllowedMask{"KernelVerdicts.allowed_mask()", {"stack"}, 1};
constexpr Signature kAllowedMaskAt{"KernelVerdicts.allowed_mask_at()", {"kidx"}, 1};
constexpr Signature kEosOk{"KernelVerdicts.eos_ok()", {"stack"}, 1};
constexpr Signature kEosOkAt{"KernelVerdicts.eos_ok_at()", {"kidx"}, 1};
constexpr Signature kAdvanceFrames{"KernelVerdicts.advance_frames()", {"kidx", "t"}, 2};

PyObject* intern_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [stack] = bind(kInternChain, args, nargs, kw).convert(seq_of(as_u32));
    const auto k = visit_core(self, [&](auto& v) { return v.intern_chain(stack); });
    return uint_(k).release();
  });
}

PyObject* intern_child(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [parent, state] = bind(kInternChild, args, nargs, kw).convert(as_i64, as_u32);
    const auto k = visit_core(self, [&](auto& v) { return v.intern_child(parent, state); });
    return uint_(k).release();
  });
}

PyObject* intern_count(PyObject* self, PyObject*) {
  return guarded([&] {
    const auto n = visit_core(self, [](auto& v) { return v.intern_count(); });
    return uint_(n).release();
  });
}

PyObject* reset_interning(PyObject* self, PyObject*) {
  return guarded([&] {
    visit_core(self, [](auto& v) { v.reset_interning(); });
    Py_RETURN_NONE;
  });
}

PyObject* allowed_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [stack] = bind(kAllowedMask, args, nargs, kw).convert(seq_of(as_u32));
    return visit_core(self, [&](auto& v) {
      const auto mask = v.allowed_mask(stack);
      return mask_list(mask).release();
    });
  });
}

PyObject* allowed_mask_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [kidx] = bind(kAllowedMaskAt, args, nargs, kw).convert(as_u32);
    return visit_core(self, [&](auto& v) {
      const auto mask = v.allowed_mask_at(kidx);
      return mask_list(mask).release();
    });
  });
}

PyObject* eos_ok(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [stack] = bind(kEosOk, args, nargs, kw).convert(seq_of(as_u32));
    const bool ok = visit_core(self, [&](auto& v) { return v.eos_ok(stack); });
    return bool_(ok).release();
  });
}

PyObject* eos_ok_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [kidx] = bind(kEosOkAt, args, nargs, kw).convert(as_u32);
    const bool ok = visit_core(self, [&](auto& v) { return v.eos_ok_at(kidx); });
    return bool_(ok).release();
  });
}

PyObject* advance_frames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    auto [kidx, t] = bind(kAdvanceFrames, args, nargs, kw).convert(as_u32, as_u32);
    const std::optional<Advance> adv =
        visit_core(self, [&](auto& v) { return v.advance_frames(kidx, t); });
    if (!adv) Py_RETURN_NONE;
    Ref frames = list_(static_cast<Py_ssize_t>(adv->frames.size()));
    Py_ssize_t i = 0;
    for (auto [state, symbol] : adv->frames)
      list_set(frames, i++, tuple_(uint_(state), uint_(symbol)));
    return tuple_(uint_(adv->kidx), uint_(adv->pops), std::move(frames)).release();
  });
}

PyMethodDef kMethods[] = {
    {"intern_chain", fastcall<intern_chain>(), kFast,
     "intern_chain($self, stack)\n--\n\n"
     "Interns a stack of LALR states (root first) and returns its kidx."},
    {"intern_child", fastcall<intern_child>(), kFast,
     "intern_child($self, parent, state)\n--\n\n"
     "Interns the node (parent kidx or -1, state) and returns its kidx."},
    {"intern_count", intern_count, METH_NOARGS,
     "intern_count($self)\n--\n\nThe number of interned stack nodes."},
    {"reset_interning", reset_interning, METH_NOARGS,
     "reset_interning($self)\n--\n\n"
     "Drops every interned node and memo and starts a new generation; old kidx values go stale."},
    {"allowed_mask", fastcall<allowed_mask>(), kFast,
     "allowed_mask($self, stack)\n--\n\n"
     "The terminals the parser can take next on a stack, as mask words (end terminal excluded)."},
    {"allowed_mask_at", fastcall<allowed_mask_at>(), kFast,
     "allowed_mask_at($self, kidx)\n--\n\n"
     "The terminals the parser can take next at an interned node, as mask words."},
    {"eos_ok", fastcall<eos_ok>(), kFast,
     "eos_ok($self, stack)\n--\n\nWhether the input may end on a stack."},
    {"eos_ok_at", fastcall<eos_ok_at>(), kFast,
     "eos_ok_at($self, kidx)\n--\n\nWhether the input may end at an interned node."},
    {"advance_frames", fastcall<advance_frames>(), kFast,
     "advance_frames($self, kidx, t)\n--\n\n"
     "Feeds terminal t at a node: (kidx reached, states popped, [(state, symbol) pushed]), or "
     "None when t is not viable."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* verdicts_class() {
  return kernel_class<VerdictsByWidth>(
      "KernelVerdicts", "builtins.KernelVerdicts",
      "KernelVerdicts(action_kind, action_arg, n_states, n_terminals, goto, n_nts, prods, end_id, "
      "ignored_mask, literal_mask, trans, live, dfa_start, lexicon=None)\n--\n\n", verdicts_new, kMethods);
}

}  // namespace veltra::py

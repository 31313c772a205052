// The Python class KernelVerdicts.
#include <optional>
#include <span>
#include <variant>

#include "kernel/binder.h"
#include "kernel/boundary.h"
#include "kernel/codec_args.h"
#include "kernel/convert.h"
#include "kernel/kernel_class.h"
#include "kernel/verdicts_methods.h"
#include "kernel/word_buffer_arg.h"
#include "sessions/kernel_verdicts.h"

namespace veltra::py {

namespace {

// There are fourteen parameter names with a count of 13: only lexicon, the last, has a default, as
// the class's text signature shows with lexicon=None.
constexpr Signature kNew{
    "KernelVerdicts.__new__()",
    {"action_kind", "action_arg", "n_states", "n_terminals", "goto", "n_nts", "prods", "end_id",
     "ignored_mask", "literal_mask", "trans", "live", "dfa_start", "lexicon"},
    13};

// Serves as the type's constructor in the tuple-and-dict calling form, so bind takes args and
// kwargs here rather than a vector call.
PyObject* verdicts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // One converter for a sequence of u64 words is reused for both masks and, wrapped once more,
    // for live, which is a list of word lists.
    const auto words = seq_of(as_u64);
    // goto is a C++ keyword, so that argument is bound to goto_table. prods must be a sequence of
    // (lhs, rhs_len) u32 pairs, and lexicon may be left out.
    auto [action_kind, action_arg, n_states, n_terminals, goto_table, n_nts, prods, end_id,
          ignored_mask, literal_mask, trans, live, dfa_start, lexicon] =
        bind(kNew, args, kwargs)
            .convert(as_exact_bytes, as_exact_bytes, as_u64, as_u64, as_exact_bytes, as_u64,
                     seq_of(tuple_of(as_u32, as_u32)), as_u32, words, words, as_exact_bytes,
                     seq_of(words), as_i32, opt(as_dict));
    // The pairs become Prod records, and the reserve sizes the vector once for all of them.
    std::vector<Prod> prod_list;
    prod_list.reserve(prods.size());
    for (auto [lhs, rhs_len] : prods) prod_list.push_back({lhs, rhs_len});
    // Designated initialisers must follow the declaration order of VerdictsArgs. The owned vectors
    // are moved; the other values are passed as converted.
    VerdictsArgs a{.action_kind = action_kind,
                   .action_arg = action_arg,
                   .n_states = n_states,
                   .n_terminals = n_terminals,
                   .goto_table = goto_table,
                   .n_nts = n_nts,
                   .prods = std::move(prod_list),
                   .end_id = end_id,
                   .ignored_mask = std::move(ignored_mask),
                   .literal_mask = std::move(literal_mask),
                   .trans = trans,
                   .live = std::move(live),
                   .dfa_start = dfa_start};
    // An absent lexicon becomes a null pointer, which parse_lexicon receives as is.
    PyObject* lexicon_dict = lexicon.value_or(nullptr);
    // The lexicon is passed as a callable instead of being parsed here, so make_verdicts decides
    // when, and whether, the dictionary is read.
    auto core = make_verdicts(std::move(a), [&] { return parse_lexicon(lexicon_dict); });
    // Every width alternative carries its width. It is read from whichever one make_verdicts
    // produced and handed to kernel_alloc together with the core.
    const std::uint64_t width = std::visit([](auto& impl) { return impl.width; }, *core);
    // kernel_alloc takes the core and its width and builds the instance of type.
    return kernel_alloc(type, std::move(core), width);
  });
}

// ---- stack methods: bind, convert, call the core (which holds the Memos lock), build.

constexpr Signature kInternChain{"KernelVerdicts.intern_chain()", {"stack"}, 1};
// Stack methods take either a stack of LALR states, root first, or a kidx from intern_chain or
// intern_child. A kidx made before reset_interning goes stale.
constexpr Signature kInternChild{"KernelVerdicts.intern_child()", {"parent", "state"}, 2};
constexpr Signature kAllowedMask{"KernelVerdicts.allowed_mask()", {"stack"}, 1};
constexpr Signature kAllowedMaskAt{"KernelVerdicts.allowed_mask_at()", {"kidx"}, 1};
constexpr Signature kEosOk{"KernelVerdicts.eos_ok()", {"stack"}, 1};
constexpr Signature kEosOkAt{"KernelVerdicts.eos_ok_at()", {"kidx"}, 1};
constexpr Signature kAdvanceFrames{"KernelVerdicts.advance_frames()", {"kidx", "t"}, 2};

PyObject* intern_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [stack] = bind(kInternChain, args, nargs, kw).convert(seq_of(as_u32));
    const auto k = visit_engine(self, [&](auto& v) { return v.intern_chain(stack); });
    return uint_(k).release();
  });
}

PyObject* intern_child(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    // parent is signed so that -1 can name the absent parent of a root node; state is a u32 LALR
    // state.
    auto [parent, state] = bind(kInternChild, args, nargs, kw).convert(as_i64, as_u32);
    const auto k = visit_engine(self, [&](auto& v) { return v.intern_child(parent, state); });
    return uint_(k).release();
  });
}

PyObject* intern_count(PyObject* self, PyObject*) {
  return guarded([&] {
    const auto n = visit_engine(self, [](auto& v) { return v.intern_count(); });
    return uint_(n).release();
  });
}

PyObject* reset_interning(PyObject* self, PyObject*) {
  return guarded([&] {
    // Per the method's doc, any kidx the host kept from before this call is stale, so stacks are
    // interned again before the *_at methods.
    visit_engine(self, [](auto& v) { v.reset_interning(); });
    Py_RETURN_NONE;
  });
}

PyObject* allowed_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [stack] = bind(kAllowedMask, args, nargs, kw).convert(seq_of(as_u32));
    // std::visit needs one return type for every width, so the width-specific TermMask is turned
    // into a Python list inside the lambda and only PyObject* leaves it.
    return visit_engine(self, [&](auto& v) {
      const auto mask = v.allowed_mask(stack);
      return mask_list(mask).release();
    });
  });
}

PyObject* allowed_mask_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [kidx] = bind(kAllowedMaskAt, args, nargs, kw).convert(as_u32);
    return visit_engine(self, [&](auto& v) {
      // Same as allowed_mask, but the stack is named by a kidx from earlier interning instead of
      // being given in full.
      const auto mask = v.allowed_mask_at(kidx);
      return mask_list(mask).release();
    });
  });
}

PyObject* eos_ok(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [stack] = bind(kEosOk, args, nargs, kw).convert(seq_of(as_u32));
    const bool ok = visit_engine(self, [&](auto& v) { return v.eos_ok(stack); });
    return bool_(ok).release();
  });
}

PyObject* eos_ok_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [kidx] = bind(kEosOkAt, args, nargs, kw).convert(as_u32);
    const bool ok = visit_engine(self, [&](auto& v) { return v.eos_ok_at(kidx); });
    return bool_(ok).release();
  });
}

PyObject* advance_frames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    auto [kidx, t] = bind(kAdvanceFrames, args, nargs, kw).convert(as_u32, as_u32);
    const std::optional<Advance> adv =
        visit_engine(self, [&](auto& v) { return v.advance_frames(kidx, t); });
    // An empty optional means t is not viable at that node, and Python gets None.
    if (!adv) Py_RETURN_NONE;
    // frames becomes a list of (state, symbol) tuples in the order the engine lists the pushes.
    Ref frames = list_(static_cast<Py_ssize_t>(adv->frames.size()));
    Py_ssize_t i = 0;
    for (auto [state, symbol] : adv->frames)
      list_set(frames, i++, tuple_(uint_(state), uint_(symbol)));
    // For example, (9, 2, [(4, 11)]) reads: two states popped, one pushed with state 4 and symbol
    // 11, ending at node 9.
    return tuple_(uint_(adv->kidx), uint_(adv->pops), std::move(frames)).release();
  });
}

// ---- entries: registration, passes and rows.

constexpr Signature kRegister{"KernelVerdicts.register()", {"groups", "ci_ids"}, 2};
// Entry methods register cache entries and query them by handle at a stack or a kidx. hit_pass and
// fill_bits also take eos_id, which counts only when it is non-negative.
constexpr Signature kRegisterBytes{"KernelVerdicts.register_bytes()", {"groups", "ci"}, 2};
constexpr Signature kRegisterBlob{
    "KernelVerdicts.register_blob()", {"blob", "ci", "key_repr", "vocab_size"}, 4};
constexpr Signature kCdPass{"KernelVerdicts.cd_pass()", {"handle", "stack"}, 2};
constexpr Signature kCdPassAt{"KernelVerdicts.cd_pass_at()", {"handle", "kidx"}, 2};
constexpr Signature kHitPass{"KernelVerdicts.hit_pass()", {"handle", "kidx", "eos_id"}, 3};
constexpr Signature kFillBits{"KernelVerdicts.fill_bits()", {"handle", "kidx", "eos_id", "out"}, 4};

PyObject* register_groups(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    // groups goes through as_groups; ci_ids is a plain sequence of signed ids still to be packed.
    auto [groups, ci_ids] = bind(kRegister, args, nargs, kw).convert(as_groups, seq_of(as_i32));
    Bytes ci;
    // Four bytes go to each id: ids [1, -1] pack into 01 00 00 00 ff ff ff ff, the same i32-le
    // layout that register_bytes accepts directly.
    ci.reserve(4 * ci_ids.size());
    for (const std::int32_t id : ci_ids) append_le(ci, id);
    // register_impl is shared with register_bytes, so both methods store an entry the same way and
    // neither deduplicates.
    const auto h = visit_engine(self, [&](auto& v) { return v.register_impl(groups, ci); });
    return uint_(h).release();
  });
}

PyObject* register_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [groups, ci] = bind(kRegisterBytes, args, nargs, kw).convert(as_groups, as_exact_bytes);
    const auto h = visit_engine(self, [&](auto& v) { return v.register_impl(groups, ci); });
    return uint_(h).release();
  });
}

PyObject* register_blob(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    // Read in place without the interpreter lock: a bytes object's contents never change, and
    // the caller holds all three for the whole call. No copy of a large ci is made at all.
    auto [blob, ci, key_repr, vocab_size] =
        bind(kRegisterBlob, args, nargs, kw)
            .convert(as_exact_bytes, as_exact_bytes, as_exact_bytes, as_u64);
    return visit_engine(self, [&](auto& v) {
      // e is an optional so it can be declared before the lock is released and filled inside. Its
      // width parameter comes from the engine alternative being visited.
      std::optional<BlobEntry<std::decay_t<decltype(v)>::width>> e;
      // Only prepare_blob runs without the lock; storing the entry and building the result wait
      // until the lock is back.
      with_gil_released([&] { e.emplace(v.prepare_blob(blob, ci, key_repr, vocab_size)); });
      // The hex text of the entry id is made before store_entry is given the id's address along
      // with the moved entry.
      const std::string hex = hex32(e->id);
      // Per the method's doc, the entry is deduplicated by this id, so h may be the handle of an
      // entry stored by an earlier call.
      const std::uint32_t h = v.store_entry(std::move(e->entry), &e->id);
      return tuple_(uint_(h), str_(hex), uint_(e->tag), uint_(e->n_groups)).release();
    });
  });
}

// cd_pass takes the full stack, so no kidx is needed; cd_pass_at is the same query at an interned
// node.
PyObject* cd_pass(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [handle, stack] = bind(kCdPass, args, nargs, kw).convert(as_u64, seq_of(as_u32));
    // ids is an i32-le buffer of group ids made by the engine, copied once into the returned bytes
    // object.
    const Bytes ids = visit_engine(self, [&](auto& v) { return v.cd_pass(handle, stack); });
    return bytes_(ids).release();
  });
}

PyObject* cd_pass_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [handle, kidx] = bind(kCdPassAt, args, nargs, kw).convert(as_u64, as_u32);
    const Bytes ids = visit_engine(self, [&](auto& v) { return v.cd_pass_at(handle, kidx); });
    return bytes_(ids).release();
  });
}

PyObject* hit_pass(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [handle, kidx, eos_id] = bind(kHitPass, args, nargs, kw).convert(as_u64, as_u32, as_i64);
    // With eos_id 7 the buffer ends in 7 after the passing group ids; with -1 nothing is appended.
    const Bytes ids = visit_engine(self, [&](auto& v) { return v.hit_pass(handle, kidx, eos_id); });
    return bytes_(ids).release();
  });
}

PyObject* fill_bits(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [handle, kidx, eos_id, out] =
        bind(kFillBits, args, nargs, kw).convert(as_u64, as_u32, as_i64, as_object);
    // The buffer stays acquired until the method returns, covering the whole core call that writes
    // every word of out.
    const AcquiredBuffer buf(out);
    visit_engine(self, [&](auto& v) { v.fill_bits(handle, kidx, eos_id, buf.words()); });
    Py_RETURN_NONE;
  });
}

// Each entry gives the Python name, the C entry point, its calling flags and a doc whose first
// line, ended by two dashes and a blank line, CPython reads as the text signature. The Python name
// register maps to register_groups, and the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"register", fastcall<register_groups>(), kFast,
     "register($self, groups, ci_ids)\n--\n\n"
     "Registers a cache entry from walk groups (tuples) and ci token ids (ints); returns its "
     "handle. Never deduplicated."},
    {"register_bytes", fastcall<register_bytes>(), kFast,
     "register_bytes($self, groups, ci)\n--\n\n"
     "As register, with the ci ids as one i32-le id buffer."},
    {"register_blob", fastcall<register_blob>(), kFast,
     "register_blob($self, blob, ci, key_repr, vocab_size)\n--\n\n"
     "Registers an entry from a group blob and an i32-le ci buffer, deduplicated by its entry id "
     "over key_repr and the ci set; decoding and hashing run with the interpreter lock released. "
     "Returns (handle, entry id hex, encoding tag, group count)."},
    {"cd_pass", fastcall<cd_pass>(), kFast,
     "cd_pass($self, handle, stack)\n--\n\n"
     "The ids of the entry's groups that pass on a stack of LALR states, as an i32-le buffer."},
    {"cd_pass_at", fastcall<cd_pass_at>(), kFast,
     "cd_pass_at($self, handle, kidx)\n--\n\n"
     "The ids of the entry's groups that pass at an interned node, as an i32-le buffer."},
    {"hit_pass", fastcall<hit_pass>(), kFast,
     "hit_pass($self, handle, kidx, eos_id)\n--\n\n"
     "The entry's ci ids, then its passing group ids, then eos_id when it is >= 0, as one i32-le "
     "buffer."},
    {"fill_bits", fastcall<fill_bits>(), kFast,
     "fill_bits($self, handle, kidx, eos_id, out)\n--\n\n"
     "Writes the entry's tokens passing at a node as a packed row over every word of out, a "
     "writable buffer of u32 items, with bit eos_id set when it is >= 0 and inside the row."},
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
    {"set_token_bytes", fastcall<set_token_bytes>(), kFast,
     "set_token_bytes($self, blob, offsets)\n--\n\n"
     "Uploads the token byte table: every token's bytes in one blob and n_tokens + 1 i32-le "
     "offsets. Ids outside the table, and tokens without bytes, are always rejected."},
    {"set_dfa_accept", fastcall<set_dfa_accept>(), kFast,
     "set_dfa_accept($self, accept, accepts_all)\n--\n\n"
     "Uploads the lexer accept tables: per DFA state the winning terminal (i32-le, -1 none) and "
     "its full candidate set as 64-bit words."},
    {"session_new", fastcall<session_new>(), kFast,
     "session_new($self, chain, eos_id)\n--\n\n"
     "Starts a session at a stack of LALR states (root first) with an empty remainder and returns "
     "its id; its status is derived here. Both session tables must be set."},
    {"session_free", fastcall<session_free>(), kFast, "session_free($self, sid)\n--\n\n"},
    {"session_accept", fastcall<session_accept>(), kFast,
     "session_accept($self, sid, token)\n--\n\n"
     "Applies one token: 0 rejected (nothing changes), else bit 0 OK, bit 1 COMPLETE, bit 2 "
     "UNBOUND (no fill binding for the new state yet)."},
    {"session_validate", fastcall<session_validate>(), kFast,
     "session_validate($self, sid, tokens)\n--\n\n"
     "The length of the longest acceptable prefix of tokens, stepped on a copy of the session "
     "without committing."},
    {"session_rollback", fastcall<session_rollback>(), kFast,
     "session_rollback($self, sid, n)\n--\n\n"
     "Undoes up to n accepted tokens, end-of-sequence tokens included; restores chain, "
     "remainder, status, prev_token and n_generated exactly."},
    {"session_reset", fastcall<session_reset>(), kFast,
     "session_reset($self, sid)\n--\n\nBack to the initial state: undoes every accepted token."},
    {"session_state", fastcall<session_state>(), kFast,
     "session_state($self, sid)\n--\n\n"
     "(kidx, remainder, status, n_generated, prev_token); status 0 ACTIVE, 1 ACCEPTING, "
     "2 GRAMMAR_END, 3 COMPLETE."},
    {"session_bind", fastcall<session_bind>(), kFast,
     "session_bind($self, sid, handle)\n--\n\n"
     "Binds the session's current (kidx, remainder) to a registered entry handle; the last bind "
     "of a pair wins, and the binding serves every session at that pair."},
    {"session_fill", fastcall<session_fill>(), kFast,
     "session_fill($self, sid, out)\n--\n\n"
     "Writes the packed row of the entry bound to the session's current pair into out (u32 "
     "words), with the end-of-sequence bit when the session may end there, and returns the "
     "handle; -1 when the pair is unbound, out untouched."},
    {"session_walk_inputs", fastcall<session_walk_inputs>(), kFast,
     "session_walk_inputs($self, sid)\n--\n\n"
     "(allowed-terminal words, remainder) of the session's current node: the inputs of a walk "
     "and a bind."},
    {"clear_bindings", clear_bindings, METH_NOARGS,
     "clear_bindings($self)\n--\n\n"
     "Drops every (kidx, remainder) to entry binding; sessions and counters stay."},
    {"session_stats", session_stats, METH_NOARGS,
     "session_stats($self)\n--\n\n"
     "The session counters: fills_hit, fills_miss, accepts, rejects, binds, sessions, bindings."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Builds the class from the width-variant core type, its module-qualified name, the doc with the
// constructor's text signature, verdicts_new and the method table above.
PyObject* verdicts_class() {
  return kernel_class<VerdictsByWidth>(
      "KernelVerdicts", "builtins.KernelVerdicts",
      "KernelVerdicts(action_kind, action_arg, n_states, n_terminals, goto, n_nts, prods, end_id, "
      "ignored_mask, literal_mask, trans, live, dfa_start, lexicon=None)\n--\n\n",
      verdicts_new, kMethods);
}

}  // namespace veltra::py

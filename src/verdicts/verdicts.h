// VerdictEngine<N>: the parser-stack verdict engine of one grammar, at terminal width N: its
// tables, the entry store and the Memos. A KernelVerdicts holds it beside the state of its decoding
// sessions (sessions/kernel_verdicts.h); nothing here knows of sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "codec/entry_id.h"
#include "codec/group.h"
#include "codec/lexicon.h"
#include "common/bytes.h"
#include "common/locks.h"
#include "common/term_mask.h"
#include "lexer/terminal_choice.h"
#include "verdicts/entry_store.h"
#include "verdicts/memos.h"
#include "verdicts/stack_engine.h"
#include "verdicts/tables.h"
#include "verdicts/word_buffer.h"

namespace veltra {

// The constructor's arguments after conversion. The byte tables are borrowed: they are read
// once, in order, by make_verdicts.
struct VerdictsArgs {
  BytesView action_kind;
  BytesView action_arg;
  std::uint64_t n_states = 0;
  std::uint64_t n_terminals = 0;
  BytesView goto_table;
  std::uint64_t n_nts = 0;
  std::vector<Prod> prods;
  std::uint32_t end_id = 0;
  std::vector<std::uint64_t> ignored_mask;
  std::vector<std::uint64_t> literal_mask;
  BytesView trans;
  std::vector<std::vector<std::uint64_t>> live;
  std::int32_t dfa_start = 0;
};

// register_blob's result: the entry to store and what the caller reports about it.
template <std::size_t N>
struct BlobEntry {
  Entry<N> entry;
  EntryId id;
  std::uint8_t tag;
  std::uint32_t n_groups;
};

// Lock order. Every method converts its arguments before its first lock and releases in reverse.
//   stack methods:    memos_mu alone
//   registration:     entry_store_mu (write) alone
//   check_handle:     entry_store_mu (read), released before any other lock
//   passes and fills: memos_mu, then entry_store_mu (read) for short spans
// The session methods take these after the sessions' own locks (sessions/kernel_verdicts.h).
template <std::size_t N>
struct VerdictEngine {
  static constexpr std::size_t width = N;

  VerdictEngine(VerdictTables&& t, const VerdictsArgs& a);
  VerdictEngine(const VerdictEngine&) = delete;
  VerdictEngine& operator=(const VerdictEngine&) = delete;

  // Never changed after construction; read without a lock.
  const VerdictTables tab;
  const std::vector<TermMask<N>> live;
  const TermMask<N> ignored_mask;
  const TermMask<N> literal_mask;

  BreakableSharedMutex entry_store_mu;
  EntryStore<N> entry_store;
  BreakableMutex memos_mu;
  Memos<N> memos;

  // Host-supplied LALR states must name a row of the tables: refused here, before any lock, so
  // that a bad argument never reaches a table read and never breaks a lock.
  void check_state(std::uint32_t s) const;
  // An empty stack first, then each state.
  void check_stack(std::span<const std::uint32_t> stack) const;

  // The terminal choice over this engine's masks and lexicon.
  TerminalRules<N> rules() const { return {ignored_mask, literal_mask, &tab.lexicon}; }

  // The stack methods. Each takes memos_mu for its whole work and returns with it released.
  std::uint32_t intern_chain(std::span<const std::uint32_t> stack);
  std::uint32_t intern_child(std::int64_t parent, std::uint32_t state);
  std::uint64_t intern_count();
  void reset_interning();
  TermMask<N> allowed_mask(std::span<const std::uint32_t> stack);
  TermMask<N> allowed_mask_at(std::uint32_t kidx);
  bool eos_ok(std::span<const std::uint32_t> stack);
  bool eos_ok_at(std::uint32_t kidx);
  std::optional<Advance> advance_frames(std::uint32_t kidx, std::uint32_t t);

  // ---- registration. The first three read only the immutable tables and take no lock, so
  // register_blob runs them without the interpreter lock.
  std::vector<VGroup<N>> build_vgroups(const std::vector<CdGroup>& groups) const;
  // The entry of `groups` and a ci IdBuffer, as register and register_bytes store it.
  Entry<N> make_entry(const std::vector<CdGroup>& groups, BytesView ci) const;
  // Decode, build, check the ids against the vocabulary, pack, encode and hash.
  BlobEntry<N> prepare_blob(BytesView blob, BytesView ci, BytesView key_repr,
                            std::uint64_t vocab_size) const;
  // Appends under the EntryStore write lock. With an id, an entry already stored under it is
  // returned instead, in the same lock hold, so racing registrations store one entry.
  std::uint32_t store_entry(Entry<N>&& entry, const EntryId* id);
  std::uint32_t register_impl(const std::vector<CdGroup>& groups, BytesView ci);
  // ValueError "unknown entry handle" unless the handle names an entry; holds no lock after.
  void check_handle(std::uint64_t handle);

  // ---- passes and rows. The first two run with memos_mu held, after check_handle and the kidx
  // check; each takes the EntryStore read lock itself, for short spans.
  // The passing group ids, as kept in the passing memo: valid until its next insert.
  const Bytes& cd_groups_pass(std::uint32_t handle, std::uint32_t kidx);
  void fill_bits_memo(std::uint32_t handle, std::uint32_t kidx, std::int64_t eos_id,
                      const WordBuffer& buf);
  Bytes cd_pass(std::uint64_t handle, std::span<const std::uint32_t> stack);
  Bytes cd_pass_at(std::uint64_t handle, std::uint32_t kidx);
  Bytes hit_pass(std::uint64_t handle, std::uint32_t kidx, std::int64_t eos_id);
  void fill_bits(std::uint64_t handle, std::uint32_t kidx, std::int64_t eos_id,
                 const WordBuffer& buf);

 private:
  // Under memos_mu.
  void check_kidx(std::uint32_t kidx) const;
  // Whether one group passes from node kidx; fills allowed and adv on the way.
  bool group_pass(StackEngine<N>& eng, const VGroup<N>& g, std::uint32_t kidx);
};

extern template struct VerdictEngine<1>;
extern template struct VerdictEngine<2>;
extern template struct VerdictEngine<4>;
extern template struct VerdictEngine<8>;

// The constructor's checks in order: the table shapes, then the lexicon, read through
// `read_lexicon` only after they pass so that its errors come after theirs (the width's come
// after both, from pick_width). Throws KernelError.
VerdictTables verdict_tables(VerdictsArgs& args, const std::function<Lexicon()>& read_lexicon);

}  // namespace veltra

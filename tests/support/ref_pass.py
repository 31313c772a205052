"""Reference of registered cache entries: group preparation, the group pass and packed rows.

A registered group keeps, per completed lexeme, the candidates its lexicon words admit and the
ignored terminal to fall back to, and runs its partial lexeme through the lexer once. A pass
then walks a copy of the parser stack through the lexemes: each lexeme takes the lowest allowed
literal candidate, else the lowest allowed candidate, else its fallback (which leaves the stack
alone), and the partial lexeme must still be able to become an allowed or an ignored terminal.

The lexer side and the lexicon admission come from a RefWalker over the same dense tables; the
parser side is support.lalr's TableParser, a plain run of the LALR tables on explicit stacks
(tuples of states, root first) instead of interned nodes. Masks are Python ints inside, word
lists outside.
"""

from collections import namedtuple

from support.masks import bits, lowest, to_int

VGroup = namedtuple("VGroup", "events ids tail tail_live tail_ignored")  # events: [(mask, ign)]
TAIL_NONE, TAIL_DEAD, TAIL_LIVE = 0, 1, 2


class RefEntries:
    """Entries of a verdict engine: `lex` a RefWalker (lexer, masks, lexicon), `parser` a TableParser."""

    def __init__(self, lex, parser):
        self.lex, self.parser = lex, parser

    def build_vgroups(self, groups):
        """VGroups of groups in the 4-tuple form; ValueError as the kernel's for a count mismatch."""
        lex, out = self.lex, []
        for events, segments, partial, ids in groups:
            if len(events) != len(segments):
                raise ValueError("events/segments length mismatch")
            evs = []
            for (words, _length), lexeme in zip(events, segments):
                raw = to_int(words, lex.n)
                admitted = sum(1 << t for t in bits(raw) if lex.word_admits(t, bytes(lexeme)))
                evs.append((admitted, lex.fallback(raw)))
            out.append(VGroup(evs, list(ids), *self._tail(bytes(partial))))
        return out

    def _tail(self, partial):
        """(tail, tail_live, tail_ignored) of a partial lexeme."""
        if not partial:
            return TAIL_NONE, 0, False
        s = self.lex.start
        for b in partial:
            s = self.lex.tr(s, b)
            if s == -1:
                return TAIL_DEAD, 0, False
        row = self.lex.live(s)
        live = sum(1 << t for t in bits(row) if self.lex.prefix_admits(t, partial))
        return TAIL_LIVE, live, bool(row & self.lex.ignored)

    def group_passes(self, group, stack):
        """Whether a VGroup passes at a stack."""
        for mask, ign in group.events:
            allowed = self.parser.allowed(stack) & mask
            literal = allowed & self.lex.literal
            f = lowest(literal) if literal else lowest(allowed) if allowed else ign
            if f < 0:
                return False
            if self.lex.ignored >> f & 1:
                continue
            stack = self.parser.advance(stack, f)
            if stack is None:
                return False
        if group.tail != TAIL_LIVE:
            return group.tail == TAIL_NONE
        return group.tail_ignored or bool(self.parser.allowed(stack) & group.tail_live)

    def cd_pass(self, vgroups, stack):
        """Ids of the passing groups, in group order."""
        return [i for g in vgroups if self.group_passes(g, stack) for i in g.ids]

    def hit_pass(self, ci, vgroups, stack, eos_id):
        """ci ids, then the passing group ids, then eos_id (its low 32 bits) when not negative."""
        return list(ci) + self.cd_pass(vgroups, stack) + ([eos_id & 0xFFFFFFFF] if eos_id >= 0 else [])

    def row(self, ci, vgroups, stack, eos_id, h):
        """The h-word packed row of the hit set; group ids are read as signed 32-bit values, and
        ids outside the row are dropped."""
        words = [0] * h
        group_ids = [i - (1 << 32) if i >= 1 << 31 else i for i in self.cd_pass(vgroups, stack)]
        for i in list(ci) + group_ids + [eos_id]:
            if 0 <= i < 32 * h:
                words[i // 32] |= 1 << (i % 32)
        return words

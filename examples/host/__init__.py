"""The host's half of the contract: the compiler that turns a grammar and a vocabulary into the
kernel's tables, and the decoding road that drives the kernel, kept out of the module.

- compiler: a grammar in lark's syntax through lark's LALR analyser (lalr) into the parser
  tables, its terminals' regular expressions (regex) into the dense lexer tables and the lazy
  payload (lexer), a BPE vocabulary (vocab) into the trie (trie), the token byte table and the
  slice tables (slices), and both kernel objects built from them.
- decoder: sessions stepped token by token, with the host's entry memo (memo) answering the
  kernel's misses.

The lexing rule differs from lark's default. The kernel lexes by longest match, inside a
terminal as over all terminals of the grammar, whether the parser expects them or not, a tie
going to an allowed literal terminal, then to the lowest terminal id; lark's LALR default tries
the terminals the parser expects, in its own order, and takes re's first match. compile_grammar
reports every terminal and pair of terminals on which the two can split a text differently, each
with a shortest such string, in one host.compiler.TerminalCollision warning (host.collisions),
or refuses the grammar with strict=True.

What it does not take from lark (refused with host.lexer.NotSupported, all of a grammar's faults
in one error, each terminal named with where it comes from; or not offered):
- parsers other than LALR, and more than one start rule per compiled grammar;
- terminal priorities, and postlexers (%declare'd terminals, indentation);
- a terminal whose automaton passes host.lexer.MAX_STATES states, and one that needs a lone
  surrogate to match;
- in regular expressions: lookaround, backreferences, anchors and word boundaries, lazy and
  possessive quantifiers, atomic groups, conditionals, comment groups, the x and L flags. lark's
  common ESCAPED_STRING and C_COMMENT use lazy quantifiers and a lookbehind, so write strings
  and comments eagerly (examples/grammars/json.lark does);
- lark's tree building (rule aliases, inlining, `!`, templates) has no bearing on the tables and
  is simply not used.

The words of the API and of the code (ci, cd, group, event, node, kidx, remainder, entry,
binding, situation, slice, ...) are defined in docs/glossary.md.
"""

"""The host's half of the contract: the compiler that turns a grammar and a vocabulary into the
kernel's tables, and the decoding road that drives the kernel, kept out of the module.

- compiler: a grammar in lark's syntax through lark's LALR analyser (lalr) into the parser
  tables, its terminals' regular expressions (regex) into the dense lexer tables and the lazy
  payload (lexer), a BPE vocabulary (vocab) into the trie (trie), the token byte table and the
  slice tables (slices), and both kernel objects built from them.
- decoder: sessions stepped token by token, with the host's entry memo (memo) answering the
  kernel's misses.

What it does not take from lark (refused with host.regex.NotSupported, or not offered):
- parsers other than LALR, and more than one start rule per compiled grammar;
- lark's lexer rules: the kernel lexes by longest match over all terminals, a tie going to an
  allowed literal terminal, then to the lowest terminal id; terminal priorities are refused, and
  postlexers (%declare'd terminals, indentation) too;
- in regular expressions: lookaround, backreferences, anchors and word boundaries, lazy and
  possessive quantifiers, atomic groups, conditionals, the x and L flags. lark's common
  ESCAPED_STRING and C_COMMENT use lazy quantifiers and a lookbehind, so write strings and
  comments eagerly (examples/grammars/json.lark does);
- lark's tree building (rule aliases, inlining, `!`, templates) has no bearing on the tables and
  is simply not used.
"""

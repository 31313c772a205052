"""A second, line-by-line Python form of the kernel's frame-stack trie walk.

It checks the per-token reference (the two are written differently on purpose) and counts the
nodes a walk lexes for the benchmark.
"""

import struct

from support.masks import to_int, to_words


def frame_walk(r, nodes, remainder, a_mask):
    """The kernel's iterative walk (frame stack, one path buffer, restart at base) over r's rules.

    Returns (ci sorted, groups, the number of nodes lexed: those outside pruned subtrees).
    """
    words = struct.unpack(f"<{len(nodes) // 8}Q", nodes)
    a = to_int(a_mask)
    path = list(remainder)
    al, st, ast = r.seed(remainder)
    stack = [(len(words) + 1, 0, len(remainder), al, st, ast, 0, False, False)]
    events, ci, groups, index = [], [], [], {}
    h = visited = 0
    while h < len(words):
        while len(stack) > 1 and stack[-1][0] <= h:
            stack.pop()
        _, ls, ll, al, st, ast, ne, pf, cd = stack[-1]
        del events[ne:]
        base = ls + ll
        del path[base:]
        visited += 1
        pending, k, keep = [words[h] & 0xFF], 0, True
        while k < len(pending):
            c = pending[k]
            nxt = r.tr(st, c)
            if nxt != -1:
                path.append(c)
                ll += 1
                if r.accepting(nxt):
                    al, ast = ll, nxt
                st, k = nxt, k + 1
                continue
            if ast == -1:
                keep = False
                break
            lexeme, cand = bytes(path[ls:ls + al]), r.accepts_all(ast)
            if not pf:
                t = r.pick_viable(cand, lexeme, a)
                if t is None:
                    keep = False
                    break
                pf = not r.ignored >> t & 1
            elif not (cand and cand & ~r.ignored == 0):
                cd = True
            events.append(r.event(lexeme, cand))
            pending = path[ls + al:ls + ll] + [c] + pending[k + 1:]
            del path[base:]
            ls, ll, al, ast, st, k = base, 0, 0, -1, r.start, 0
        partial = bytes(path[ls:ls + ll])
        if keep and not pf:
            keep = r.partial_viable(partial, st, a | r.ignored)
        if not keep:
            del events[ne:]
            h += words[h] >> 32
            continue
        tid = (words[h] >> 8 & 0xFFFFFF) - 1
        if tid >= 0:
            ids = r.aliases.get(tid, [tid])
            if not pf or (not cd and r.live(st) & r.ignored):
                ci += ids
            else:
                key = r.group_key(events, partial, st)
                if key not in index:
                    index[key] = len(groups)
                    groups.append(([(to_words(e.cand, r.n), len(e.lexeme)) for e in events],
                                   [e.lexeme for e in events], partial, []))
                groups[index[key]][3].extend(ids)
        stack.append((h + (words[h] >> 32), ls, ll, al, st, ast, len(events), pf, cd))
        h += 1
    return sorted(ci), groups, visited

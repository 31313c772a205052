"""A random pattern builder over the host's pattern combinators."""

from host.lexer import Alt, Cls, Lit, Opt, Plus, Seq, Star


def random_pattern(rng, alphabet, classes, max_lit, depth=0):
    """A random pattern: literals of 1 to max_lit bytes of alphabet, the given classes, combinators."""
    k = rng.randrange(7 if depth < 3 else 2)
    if k == 0:
        return Lit(bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, max_lit + 1))))
    if k == 1:
        return Cls(rng.choice(classes))
    sub = [random_pattern(rng, alphabet, classes, max_lit, depth + 1) for _ in range(rng.randrange(1, 3))]
    if k < 4:
        return (Seq, Alt)[k - 2](*sub)
    return (Star, Plus, Opt)[k - 4](sub[0])

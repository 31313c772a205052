"""A first look at veltra_core: the adaptive id-set encoding and entry ids."""

import struct

import veltra_core as vc


def id_buffer(ids):
    return struct.pack(f"<{len(ids)}i", *ids)


def main():
    print("veltra_core", vc.__kernel_version__, vc.__all__)
    vocab = 50_257
    cases = {
        "a few ids": [17, 3, 99],
        "all but two": [i for i in range(vocab) if i not in (5, 500)],
        "every other id": list(range(0, vocab, 2)),
    }
    for name, ids in cases.items():
        tag, payload = vc.encode_mask(id_buffer(ids), vocab)
        entry, _ = vc.entry_id_hex(b"demo-key", id_buffer(ids), vocab)
        form = ("sorted list", "sorted complement", "bitmap")[tag]
        print(f"{name:>15}: {len(ids):6} ids -> {form:17} {len(payload):6} bytes, entry {entry}")


if __name__ == "__main__":
    main()

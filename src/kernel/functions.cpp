// The module functions encode_mask and entry_id_hex: the host's cross-checks of its own encoding.
#include "kernel/functions.h"

#include "codec/adaptive.h"
#include "codec/entry_id.h"
#include "codec/id_buffer.h"
#include "kernel/binder.h"
#include "kernel/boundary.h"
#include "kernel/convert.h"

namespace veltra::py {

namespace {

// Every parameter of both functions is required, so omitting any one is a binding error.
constexpr Signature kEncodeMask{"encode_mask()", {"ci", "vocab_size"}, 2};
constexpr Signature kEntryIdHex{"entry_id_hex()", {"key_repr", "ci", "vocab_size"}, 3};

PyObject* encode_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // ci stays a borrowed view into the caller's bytes object, valid for the whole call;
    // vocab_size must fit in an unsigned 64-bit integer.
    auto [ci, vocab_size] = bind(kEncodeMask, args, nargs, kwnames).convert(as_exact_bytes, as_u64);
    auto enc = adaptive_encode_ids(ids_from_le(ci), vocab_size);
    // release hands the new tuple's reference to the interpreter as the call's result.
    return tuple_(uint_(enc.tag), bytes_(enc.payload)).release();
  });
}

PyObject* entry_id_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    auto [key_repr, ci, vocab_size] =
        bind(kEntryIdHex, args, nargs, kwnames).convert(as_exact_bytes, as_exact_bytes, as_u64);
    auto enc = adaptive_encode_ids(ids_from_le(ci), vocab_size);
    // The id is hashed over key_repr together with the adaptive encoding's tag and payload, so
    // equal id sets with different encodings give different ids.
    const std::string hex = hex32(entry_id_128(key_repr, enc.tag, enc.payload));
    return tuple_(str_(hex), uint_(enc.tag)).release();
  });
}

}  // namespace

// The "\n--\n\n" after the first docstring line marks it as the signature that the interpreter
// exposes for introspection.
PyMethodDef kEncodeMaskDef = {
    "encode_mask", fastcall<encode_mask>(), kFast,
    "encode_mask(ci, vocab_size)\n--\n\n"
    "Adaptive encoding of an i32-le id buffer: (tag, payload), tag 0 sorted list, 1 sorted "
    "complement, 2 bitmap."};

PyMethodDef kEntryIdHexDef = {
    "entry_id_hex", fastcall<entry_id_hex>(), kFast,
    "entry_id_hex(key_repr, ci, vocab_size)\n--\n\n"
    "Entry id of (key_repr, id set): (BLAKE2b-128 hex of key_repr + tag + payload, tag)."};

}  // namespace veltra::py

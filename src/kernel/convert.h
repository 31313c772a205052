// One converter per argument kind. Each takes a borrowed object and returns a core value, or sets
// the interpreter's error and throws py::ErrorSet. Converters compose: seq_of(as_u32),
// tuple_of(seq_of(as_u64), as_byte_string), opt(as_dict)...
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "kernel/py.h"

namespace veltra::py {

[[noreturn]] void raise_cast(PyObject* obj, const char* target);
[[noreturn]] void raise_str_refused();

// A list, a tuple or a collections.abc.Sequence, never a str; else the matching TypeError.
void require_sequence(PyObject* obj);

// The capacity to reserve for a sequence's items. A list or a tuple (subclasses included) gives
// its real size, never its __len__; any other length may lie, so it is clamped (a failing one
// counts as 0).
std::size_t capacity_hint(PyObject* obj);

// Calls f(item) for each item, by iteration, after the checks of require_sequence; `reserve` gets
// the capacity hint first.
template <class Reserve, class F>
void for_each_item(PyObject* obj, Reserve&& reserve, F&& f) {
  require_sequence(obj);
  reserve(capacity_hint(obj));
  Ref it = Ref::take(PyObject_GetIter(obj));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::take(raw);
    f(item.get());
  }
  if (PyErr_Occurred()) throw ErrorSet{};
}

// Calls f(key, value) for each item in the dict's own order; a dict changed by the conversions
// it runs ends in an internal failure instead of reading stale entries.
template <class F>
void for_each_dict_item(PyObject* dict, F&& f);

// ---- scalar kinds
std::uint64_t as_u64(PyObject* obj);
std::int64_t as_i64(PyObject* obj);
std::uint32_t as_u32(PyObject* obj);
std::uint16_t as_u16(PyObject* obj);
std::int32_t as_i32(PyObject* obj);

// ---- bytes kinds
// Borrowed view into a bytes object (valid while the argument lives: the whole call).
BytesView as_exact_bytes(PyObject* obj);
// bytes/bytearray copied in one piece, else a sequence of ints 0..255.
Bytes as_byte_string(PyObject* obj);

// A dict (or subclass), borrowed; its contents are read later.
PyObject* as_dict(PyObject* obj);

// Any object, borrowed, for arguments handled after binding (output buffers).
inline PyObject* as_object(PyObject* obj) {
  return obj;
}

// ---- composites
template <class Conv>
auto seq_of(Conv conv) {
  return [conv](PyObject* obj) {
    std::vector<decltype(conv(obj))> out;
    for_each_item(
        obj, [&](std::size_t n) { out.reserve(n); },
        [&](PyObject* item) { out.push_back(conv(item)); });
    return out;
  };
}

[[noreturn]] void raise_tuple_length(std::size_t expected, Py_ssize_t given);

template <class... Convs>
auto tuple_of(Convs... convs) {
  return [=](PyObject* obj) {
    if (!PyTuple_Check(obj)) raise_cast(obj, "tuple");
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != static_cast<Py_ssize_t>(sizeof...(Convs))) raise_tuple_length(sizeof...(Convs), n);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Braced initialisation converts the items in order.
      return std::tuple<decltype(convs(obj))...>{convs(PyTuple_GetItem(obj, I))...};
    }(std::index_sequence_for<Convs...>{});
  };
}

// A dict read into (key, value) pairs in its own order.
template <class KConv, class VConv>
auto dict_of(KConv kconv, VConv vconv) {
  return [=](PyObject* obj) {
    as_dict(obj);
    std::vector<std::pair<decltype(kconv(obj)), decltype(vconv(obj))>> out;
    for_each_dict_item(obj, [&](PyObject* k, PyObject* v) {
      auto key = kconv(k);
      out.emplace_back(std::move(key), vconv(v));
    });
    return out;
  };
}

// Absent (NULL) or None gives no value.
template <class Conv>
auto opt(Conv conv) {
  return [conv](PyObject* obj) -> std::optional<decltype(conv(obj))> {
    if (!obj || obj == Py_None) return std::nullopt;
    return conv(obj);
  };
}

// ---- implementation of the dict walk
template <class F>
void for_each_dict_item(PyObject* dict, F&& f) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0, seen = 0;
  PyObject *k = nullptr, *v = nullptr;
  for (;;) {
    if (PyDict_Size(dict) != size) fail_internal("dictionary changed size during iteration");
    if (!PyDict_Next(dict, &pos, &k, &v)) break;
    if (seen == size) fail_internal("dictionary keys changed during iteration");
    ++seen;
    // The conversions may run host code that drops the dict's own references.
    Ref key = Ref::borrow(k), value = Ref::borrow(v);
    f(key.get(), value.get());
  }
}

}  // namespace veltra::py

// The one argument binder. A static Signature per callable drives positional and keyword matching
// and the binding errors; `convert` then runs one converter per parameter, in declaration order,
// renaming any TypeError as "argument '<name>': <text>".
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <tuple>
#include <utility>

#include "kernel/py.h"

namespace veltra::py {

inline constexpr std::size_t kMaxParams = 16;

struct Signature {
  const char* display;  // "KernelWalker.walk()", "encode_mask()"
  std::array<const char*, kMaxParams> params;
  std::size_t n_params;
  std::size_t n_required;  // the first n_required parameters have no default

  constexpr Signature(const char* display_name, std::initializer_list<const char*> names,
                      std::size_t required)
      : display(display_name), params{}, n_params(names.size()), n_required(required) {
    std::size_t i = 0;
    for (auto n : names) params[i++] = n;
  }
};

// Replaces a pending TypeError by "argument '<param>': <text>" with the original's cause.
void rename_type_error(const char* param);

class Bound {
 public:
  Bound(const Signature& sig, std::array<PyObject*, kMaxParams> slots) : sig_(sig), slots_(slots) {}

  // Converts every parameter (NULL for an absent optional one) with its converter, in order.
  template <class... Convs>
  auto convert(const Convs&... convs) const {
    static_assert(sizeof...(Convs) <= kMaxParams);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<decltype(convs(nullptr))...>{one<I>(convs)...};
    }(std::index_sequence_for<Convs...>{});
  }

 private:
  template <std::size_t I, class Conv>
  auto one(const Conv& conv) const {
    try {
      return conv(slots_[I]);
    } catch (const ErrorSet&) {
      rename_type_error(sig_.params[I]);
      throw;
    }
  }
  const Signature& sig_;
  std::array<PyObject*, kMaxParams> slots_;
};

// A METH_FASTCALL | METH_KEYWORDS function as a method-table entry.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Vectorcall form: args[0..nargs) positional, then one value per name in kwnames.
Bound bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Classic form (constructors): a tuple and an optional dict.
Bound bind(const Signature& sig, PyObject* args, PyObject* kwargs);

}  // namespace veltra::py

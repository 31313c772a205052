/*
 * Binds a call's arguments against a static Signature into one slot per parameter and turns each
 * binding mistake into a TypeError worded with the Signature's display name. Both bind forms run
 * the same steps in order: reject surplus positionals, copy the positionals into the leading
 * slots, place each keyword by name, then check the required slots.
 */
#include "kernel/binder.h"

#include <string>
#include <vector>

namespace veltra::py {

namespace {

std::string was_were(std::size_t n) {
  return n == 1 ? "was" : "were";
}

void too_many_positional(const Signature& sig, std::size_t given) {
  // With 1 required of 3 parameters and 4 given, the text reads "f() takes from 1 to 3 positional
  // arguments but 4 were given".
  std::string text = std::string(sig.display) + " takes ";
  if (sig.n_required == sig.n_params)
    text += std::to_string(sig.n_params);
  else
    text += "from " + std::to_string(sig.n_required) + " to " + std::to_string(sig.n_params);
  text += " positional arguments but " + std::to_string(given) + " " + was_were(given) + " given";
  raise(PyExc_TypeError, text);
}

void missing_required(const Signature& sig, const std::array<PyObject*, kMaxParams>& slots) {
  std::vector<std::string> missing;
  // Only the first n_required slots are checked; an unfilled optional slot stays NULL for its
  // converter to see.
  for (std::size_t i = 0; i < sig.n_required; ++i)
    if (!slots[i]) missing.push_back("'" + std::string(sig.params[i]) + "'");
  if (missing.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names join as "'a' and 'b'", while three or more take commas with a final ", and ", as
    // in "'a', 'b', and 'c'".
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += missing[i];
  }
  raise(PyExc_TypeError, std::string(sig.display) + " missing " + std::to_string(missing.size()) +
                             " required positional " +
                             (missing.size() == 1 ? "argument" : "arguments") + ": " + names);
}

void place_keyword(const Signature& sig, std::array<PyObject*, kMaxParams>& slots, PyObject* name,
                   PyObject* value) {
  Py_ssize_t n = 0;
  // A non-str key gives a null pointer, and so does a str whose UTF-8 form cannot be made; in that
  // second case the interpreter's error is already pending and is kept rather than replaced.
  const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &n) : nullptr;
  if (!s) {
    if (!PyErr_Occurred())
      raise(PyExc_TypeError, std::string(sig.display) + " keywords must be strings");
    throw ErrorSet{};
  }
  const std::string_view key(s, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < sig.n_params; ++i) {
    if (key != sig.params[i]) continue;
    // A slot already filled, by position or by an earlier keyword, counts as a second value for
    // the same parameter.
    if (slots[i])
      raise(PyExc_TypeError, std::string(sig.display) + " got multiple values for argument '" +
                                 std::string(key) + "'");
    slots[i] = value;
    return;
  }
  // Reached only when no parameter name equals the key.
  raise(PyExc_TypeError, std::string(sig.display) + " got an unexpected keyword argument '" +
                             std::string(key) + "'");
}

}  // namespace

void rename_type_error(const char* param) {
  // Any other pending error is left untouched, so only type mismatches gain the parameter prefix.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising turns the value into an exception instance, so its str() and cause can be read;
  // the traceback is released and not carried over.
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(tb);
  Ref t = Ref::take(type), v = Ref::take(value);
  Ref text = Ref::take(PyObject_Str(v.get()));
  Ref renamed = Ref::take(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
  Ref err = Ref::take(PyObject_CallFunctionObjArgs(PyExc_TypeError, renamed.get(), nullptr));
  // The renamed error keeps the original's cause, so a chained explanation survives the rewrite.
  if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(err.get(), cause);
  PyErr_SetObject(PyExc_TypeError, err.get());
}

// Keyword values sit in args right after the nargs positionals, one per name in kwnames and in the
// same order.
Bound bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto given = static_cast<std::size_t>(nargs);
  // The surplus check runs before any slot is written, because slots holds at most kMaxParams
  // entries.
  if (given > sig.n_params) too_many_positional(sig, given);
  std::array<PyObject*, kMaxParams> slots{};
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k)
    place_keyword(sig, slots, PyTuple_GetItem(kwnames, k), args[nargs + k]);
  missing_required(sig, slots);
  return Bound(sig, slots);
}

Bound bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  const auto given = static_cast<std::size_t>(nargs);
  if (given > sig.n_params) too_many_positional(sig, given);
  std::array<PyObject*, kMaxParams> slots{};
  for (std::size_t i = 0; i < given; ++i)
    slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(kwargs, &pos, &k, &v)) place_keyword(sig, slots, k, v);
  }
  missing_required(sig, slots);
  return Bound(sig, slots);
}

}  // namespace veltra::py

/*
 * Converts between Python datetimes and the core's naive-UTC text only by calling methods of the
 * interpreter's datetime module. Each step runs only when the step before it gave an object, so
 * the first failure's Python error is the one left set.
 */
#include "python/datetime.h"

#include "core/format.h"
#include "python/binding/convert.h"
#include "python/binding/py_error.h"

namespace corvane::py {
namespace {

PyRef utc_timezone() {
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  PyRef timezone = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "timezone")) : PyRef();
  return timezone ? PyRef::steal(PyObject_GetAttrString(timezone.get(), "utc")) : PyRef();
}

// dt.replace(tzinfo=tzinfo)
PyRef replace_tzinfo(PyObject* dt, PyObject* tzinfo) {
  PyRef kwargs = PyRef::steal(PyDict_New());
  // replace is called with tzinfo by keyword and an empty argument tuple. Passing Py_None drops
  // the zone, and passing a zone attaches it without shifting the clock time.
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "tzinfo", tzinfo) < 0) return PyRef();
  PyRef replace = PyRef::steal(PyObject_GetAttrString(dt, "replace"));
  if (!replace) return replace;
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  return no_args ? PyRef::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get())) : PyRef();
}

}  // namespace

bool datetime_to_naive_utc(PyObject* dt, std::string* out) {
  PyRef utc = utc_timezone();
  // astimezone shifts to UTC, reading a naive dt as local time. For example, 12:00 at UTC+2
  // becomes 10:00 UTC before the zone is removed.
  PyRef aware = utc ? PyRef::steal(PyObject_CallMethod(dt, "astimezone", "O", utc.get())) : PyRef();
  PyRef naive = aware ? replace_tzinfo(aware.get(), Py_None) : PyRef();
  // The "microseconds" timespec always writes six fraction digits, so a whole second still ends in
  // .000000.
  PyRef text = naive ? PyRef::steal(PyObject_CallMethod(naive.get(), "isoformat", "ss", " ", "microseconds")) : PyRef();
  return text && from_py(text.get(), out);
}

PyRef naive_utc_to_datetime(std::string_view text, std::string_view where) {
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  PyRef cls = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "datetime")) : PyRef();
  PyRef str = cls ? to_py(text) : PyRef();
  if (!str) return PyRef();
  // Replaces the pending error with a ValueError that quotes the text, names where it was read
  // from and includes the replaced error's display.
  auto refuse = [&] {
    raise(PyExc_ValueError,
          "Failed to parse datetime " + quote_debug(text) + " in " + std::string(where) + ": " + take_error_display());
    return PyRef();
  };
  PyRef parsed = PyRef::steal(PyObject_CallMethod(cls.get(), "fromisoformat", "O", str.get()));
  if (!parsed) return refuse();
  PyRef utc = utc_timezone();
  // The parsed text is taken as UTC by attaching the UTC zone. astimezone with no argument then
  // shifts it to the local zone, and the zone is dropped again.
  PyRef as_utc = utc ? replace_tzinfo(parsed.get(), utc.get()) : PyRef();
  PyRef local = as_utc ? PyRef::steal(PyObject_CallMethod(as_utc.get(), "astimezone", nullptr)) : PyRef();
  // A year-1 or year-9999 text can leave datetime's range in the local zone.
  if (!local && (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_ValueError))) {
    return refuse();
  }
  return local ? replace_tzinfo(local.get(), Py_None) : PyRef();
}

}  // namespace corvane::py

// The scanner's states made without validation, as pydantic's own constructor would lay them out.
//
// The scanner makes a state and a call mapping at nearly every value a traced call returns into
// the user's code; made in Python, the copying of the defaults, the calls of the default factories
// and the setting of the model's four slots cost more than all the rest of recording the value.
// Which models qualify and what their defaults are is decided in Python; this only lays out.
#include <nanobind/nanobind.h>

#include <Python.h>

#include "domains.hpp"

namespace nb = nanobind;

namespace {

PyObject* g_dict_name = nullptr;
PyObject* g_fields_set_name = nullptr;
PyObject* g_extra_name = nullptr;
PyObject* g_private_name = nullptr;
PyObject* g_no_arguments = nullptr;

PyObject* interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw nb::python_error();
  return name;
}

void set_slot(PyObject* instance, PyObject* name, PyObject* value) {
  if (PyObject_GenericSetAttr(instance, name, value) < 0) throw nb::python_error();
}

// Each (name, factory) pair of `factories` called in order into `values`; `factories` is a tuple of pairs.
void call_factories(PyObject* values, PyObject* factories) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(factories); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(factories, i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) throw nb::type_error("factories must be (name, factory) pairs");
    PyObject* factory = PyTuple_GET_ITEM(pair, 1);
    nb::object made = nb::steal(factory == Py_None ? Py_NewRef(Py_None) : PyObject_CallNoArgs(factory));
    if (!made.is_valid() || PyDict_SetItem(values, PyTuple_GET_ITEM(pair, 0), made.ptr()) < 0) throw nb::python_error();
  }
}

nb::object construct(nb::handle model, nb::handle template_values, nb::handle fields, nb::handle factories,
                     nb::handle private_factories) {
  if (!PyType_Check(model.ptr())) throw nb::type_error("model must be a class");
  if (!PyDict_CheckExact(template_values.ptr()) || !PyDict_CheckExact(fields.ptr())) {
    throw nb::type_error("template and fields must be dicts");
  }
  if (!PyTuple_Check(factories.ptr())) throw nb::type_error("factories must be a tuple");
  if (!private_factories.is_none() && !PyTuple_Check(private_factories.ptr())) {
    throw nb::type_error("private_factories must be a tuple or None");
  }
  // Every field in the template's order, the given ones in their places, then the factories' values.
  nb::object values = nb::steal(PyDict_Copy(template_values.ptr()));
  if (!values.is_valid() || PyDict_Update(values.ptr(), fields.ptr()) < 0) throw nb::python_error();
  call_factories(values.ptr(), factories.ptr());
  nb::object fields_set = nb::steal(PySet_New(fields.ptr()));
  if (!fields_set.is_valid()) throw nb::python_error();
  // `model.__new__(model)`: the class's own `__new__` where it has one.
  auto* type = reinterpret_cast<PyTypeObject*>(model.ptr());
  if (type->tp_new == nullptr) throw nb::type_error("model cannot be instantiated");
  nb::object instance = nb::steal(type->tp_new(type, g_no_arguments, nullptr));
  if (!instance.is_valid()) throw nb::python_error();
  set_slot(instance.ptr(), g_dict_name, values.ptr());
  set_slot(instance.ptr(), g_fields_set_name, fields_set.ptr());
  set_slot(instance.ptr(), g_extra_name, Py_None);
  if (private_factories.is_none()) {
    set_slot(instance.ptr(), g_private_name, Py_None);
  } else {
    nb::object private_values = nb::steal(PyDict_New());
    if (!private_values.is_valid()) throw nb::python_error();
    call_factories(private_values.ptr(), private_factories.ptr());
    set_slot(instance.ptr(), g_private_name, private_values.ptr());
  }
  return instance;
}

}  // namespace

void init_states(nb::module_& sub) {
  sub.doc() = "The scanner's states laid out without validation";
  g_dict_name = interned("__dict__");
  g_fields_set_name = interned("__pydantic_fields_set__");
  g_extra_name = interned("__pydantic_extra__");
  g_private_name = interned("__pydantic_private__");
  g_no_arguments = PyTuple_New(0);
  if (g_no_arguments == nullptr) throw nb::python_error();
  sub.def("construct", &construct, nb::arg("model"), nb::arg("template"), nb::arg("fields"), nb::arg("factories"),
          nb::arg("private_factories").none(),
          "An instance of `model` with `template` updated by `fields` and each factory's value as its "
          "fields, the names of `fields` as the fields set, no extra fields, and the private values "
          "the private factories make (a factory of None gives None), or None for no private values.");
}

// C-level profile hook of the profile-hook scanner.
//
// The interpreter reports every call and return of the scanned thread, those of C functions too,
// and nearly all of them belong to library code calling library code. The scanner's Python
// handlers have work only at a call into the user's code or of a model method name it hooks, and
// at a return out of or into the user's code: every other event stops here. Whether a code object
// is the user's is asked of the scanner's own filter once and remembered; the handlers are taken
// from the scanner's dispatch table at each event that reaches them, so the table stays the
// reference. Like the scanner's Python gate, nothing is handed on before the first event whose
// frame is user code.
#include <nanobind/nanobind.h>

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <unordered_map>

#include "code_memo.hpp"
#include "domains.hpp"
#include "guarded.hpp"

namespace nb = nanobind;

namespace {

struct CodeFacts {
  std::int8_t user = -1;  // -1 not asked yet, 0 library code, 1 user code
  bool hooked_name = false;
};

class ProfileGate {
 public:
  explicit ProfileGate(nb::handle scanner)
      : is_user_code_(scanner.attr("is_user_code")),
        handlers_(scanner.attr("profiler_handlers")),
        hooked_names_(scanner.attr("_tracked_function_handlers")),
        call_name_(nb::steal(PyUnicode_InternFromString("call"))),
        return_name_(nb::steal(PyUnicode_InternFromString("return"))),
        text_file_name_(nb::steal(PyUnicode_InternFromString("<string>"))) {
    if (!PyDict_Check(handlers_.ptr())) throw nb::type_error("scanner.profiler_handlers must be a dict");
    if (!PyDict_Check(hooked_names_.ptr())) throw nb::type_error("scanner._tracked_function_handlers must be a dict");
  }

  ~ProfileGate() { release_codes(codes_); }

  ProfileGate(const ProfileGate&) = delete;
  ProfileGate& operator=(const ProfileGate&) = delete;

  int dispatch(PyFrameObject* frame, int what, PyObject* arg) {
    return guarded([&] {
      if (!open_) {
        open_ = is_user_frame(frame) == 1;
        return 0;
      }
      if (what == PyTrace_CALL) return on_call(frame);
      if (what == PyTrace_RETURN) return on_return(frame, arg);
      return 0;
    });
  }

  bool is_open() const { return open_; }

 private:
  CodeFacts& facts_for(PyCodeObject* code) {
    return code_entry(codes_, code, [&](PyCodeObject* seen) {
      CodeFacts facts;
      facts.hooked_name = names_the_code(hooked_names_, seen);
      return facts;
    });
  }

  int is_user(PyFrameObject* frame, PyCodeObject* code) {
    // Code compiled from text is named by the module spec of its frame's globals, not by its code.
    int from_text = PyUnicode_Compare(code->co_filename, text_file_name_.ptr()) == 0;
    if (PyErr_Occurred()) throw nb::python_error();
    if (!from_text) {
      std::int8_t known = facts_for(code).user;
      if (known >= 0) return known;
    }
    nb::object answer = is_user_code_(nb::handle(reinterpret_cast<PyObject*>(frame)));
    int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw nb::python_error();
    if (!from_text) facts_for(code).user = static_cast<std::int8_t>(truth);
    return truth;
  }

  int is_user_frame(PyFrameObject* frame) {
    if (frame == nullptr) return 0;
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    return is_user(frame, reinterpret_cast<PyCodeObject*>(code.ptr()));
  }

  int hand_on(PyObject* event, PyFrameObject* frame, PyObject* arg) {
    PyObject* handler = PyDict_GetItemWithError(handlers_.ptr(), event);  // borrowed
    if (handler == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      return 0;
    }
    nb::object held = nb::borrow(handler);
    PyObject* args[] = {reinterpret_cast<PyObject*>(frame), arg != nullptr ? arg : Py_None};
    PyObject* result = PyObject_Vectorcall(held.ptr(), args, 2, nullptr);
    if (result == nullptr) throw nb::python_error();
    Py_DECREF(result);
    return 0;
  }

  // A hooked model method name is handed on wherever its code lives; other calls only into user code.
  int on_call(PyFrameObject* frame) {
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    auto* code_ptr = reinterpret_cast<PyCodeObject*>(code.ptr());
    if (!facts_for(code_ptr).hooked_name && !is_user(frame, code_ptr)) return 0;
    return hand_on(call_name_.ptr(), frame, nullptr);
  }

  // The return handler names the locals of both frames when they are user code and captures the
  // value when the caller is: with neither frame the user's it has nothing to do.
  int on_return(PyFrameObject* frame, PyObject* arg) {
    nb::object back = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    if (!is_user_frame(frame) && !is_user_frame(reinterpret_cast<PyFrameObject*>(back.ptr()))) return 0;
    return hand_on(return_name_.ptr(), frame, arg);
  }

  nb::object is_user_code_;
  nb::object handlers_;
  nb::object hooked_names_;
  nb::object call_name_;
  nb::object return_name_;
  nb::object text_file_name_;
  bool open_ = false;
  code_map<CodeFacts> codes_;
};

int gate_event(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
  // Held for the whole event: a handler may drop the hook, and with it the last other reference.
  Py_INCREF(obj);
  int result = nb::inst_ptr<ProfileGate>(obj)->dispatch(frame, what, arg);
  if (result < 0) {
    // As with a Python-level profile function: the error surfaces at this event and the thread's
    // profile hook is removed.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* error = PyErr_GetRaisedException();
    PyEval_SetProfile(nullptr, nullptr);
    PyErr_SetRaisedException(error);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyEval_SetProfile(nullptr, nullptr);
    PyErr_Restore(type, value, traceback);
#endif
  }
  Py_DECREF(obj);
  return result;
}

}  // namespace

void init_profile(nb::module_& sub) {
  sub.doc() = "C-level profile hook of the profile-hook scanner";
  nb::class_<ProfileGate>(sub, "ProfileGate")
      .def(nb::init<nb::handle>(), nb::arg("scanner"))
      .def_prop_ro("is_open", &ProfileGate::is_open, "Whether an event of user code has opened the gate.");
  sub.def(
      "install",
      [](nb::handle gate) {
        if (!nb::isinstance<ProfileGate>(gate)) throw nb::type_error("gate must be a ProfileGate");
        PyEval_SetProfile(gate_event, gate.ptr());
      },
      nb::arg("gate"), "Makes the gate the profile hook of the calling thread only.");
}

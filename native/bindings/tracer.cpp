// C-level trace dispatch of the code scanner.
//
// The interpreter reports every call and return of every traced thread. Almost all of them belong
// to library frames and need only cheap decisions: which method names carry a model hook, whether
// a code object is the user's (asked once per code object and remembered), and unfolding a value
// returned into the user's code to find the values worth capturing. Those decisions live here;
// every step that records something is handed to the tracer's Python methods, so the behaviour is
// that of the tracer's own Python `tracer` method, which stays the reference.
//
// Calls and returns arrive through the profile hook. Line events are wanted in user frames only,
// and while a thread has a trace function the interpreter works out the line of every instruction
// it runs, in library frames too, whether or not it reports them: that was most of what a scan
// cost over a plain run. So a thread has the line hook only while one of the user's frames is
// executing: it is set when a user frame starts or resumes and when a call returns into one, and
// taken off when a library frame starts or a call returns into one.
//
// Since 3.12 the interpreter builds these hooks on its monitoring of code objects, and a change of
// a thread's trace function re-instruments every code object; there the line hook stays on every
// thread and library frames have their line events switched off one by one instead.
//
// On 3.11 even a thread with a profile hook alone pays for it in every library frame: each
// instruction goes through the interpreter's tracing path, unspecialised, and each call and
// return is reported. There the dispatcher also evaluates frames (the interpreter's frame
// evaluation hook): a library frame entered from traced code runs with the thread's hooks taken
// off, and they are put back when it returns, so a library call costs what it costs untraced
// however deep it goes. What the hooks would have seen at that boundary is done by the evaluator
// itself: a user frame the library calls gets the hooks back for its run, and the value a library
// frame returns into user code is captured as its return event would have captured it. Library
// frames that carry a model hook (`fit`, `predict`, ...) and coroutines keep the event-driven path.
//
// A user function that library code calls once per row, element or group (`df.apply(f, axis=1)`,
// `s.map(lambda v: ...)`, a `groupby().transform` callback), or that a comprehension calls once per
// item, makes values that live only inside one call: none is a state. The first call from a place
// in library code is traced like any other; a call that repeats the previous call of the same
// function from the same place (the same library call made by the user's code, the same calling
// code and instruction) runs, with all it calls, without the hooks, and the tracer is told once, so
// that it drops what the first call recorded. So a scan pays for such a callback once however many
// rows it sees. Comprehension frames run as library frames do (their iteration variables are
// per-item values too), and the user functions they call are judged as those library code calls.
// NumPy's dispatchers (`_sort_dispatcher`, run from C by `np.sort` in the user's call to find the
// arguments that pick the implementation) hand their tuple back to NumPy, never to the user's
// code: their return captures nothing, so each NumPy call records the one value it returns.
//
// A function whose traced call trained a model (`joblib.Parallel` or a comprehension running the
// user's `fit_one` once per model) is no per-row callback: the tracer says so at its first repeat,
// and every call of it is traced.
#include <nanobind/nanobind.h>

#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define OVIX_EVALUATES_FRAMES 1
#include <internal/pycore_frame.h>  // the interpreter frame's layout, fixed within a minor version
#else
#define OVIX_EVALUATES_FRAMES 0
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "code_memo.hpp"
#include "domains.hpp"
#include "guarded.hpp"

namespace nb = nanobind;

namespace {

int profile_event(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
int line_event(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
int python_trampoline(PyObject* callback, PyFrameObject* frame, int what, PyObject* arg);

#if OVIX_EVALUATES_FRAMES
PyObject* evaluate_frame(PyThreadState* thread, _PyInterpreterFrame* frame, int throwflag);

// The dispatcher that evaluates frames (a strong reference), or null while no scan runs.
PyObject* g_evaluator = nullptr;
// Counts the scans, so that a stop or a pause of a thread in one scan means nothing to the next.
std::uint64_t g_scan = 0;
// Library frames of this thread now running with its hooks taken off.
thread_local int t_paused = 0;
// The scan in which an error stopped tracing on this thread.
thread_local std::uint64_t t_stopped_scan = 0;
// Repeated callback frames of this thread now running untraced, with all they call.
thread_local int t_untraced = 0;
// The number of the untraced library call this thread is in (0: none), from a count of them all.
thread_local std::uint64_t t_library_entry = 0;
std::uint64_t g_library_entries = 0;

// The kinds of a code object's fast locals that hold their value in a cell.
constexpr unsigned char kCellKinds = 0x40 | 0x80;
#endif

#if OVIX_EVALUATES_FRAMES
// The tracer's own Python code runs with the thread's `tracing` raised, so the evaluator hands each
// of its frames straight on; but while any evaluator is set the interpreter makes every call through
// it, never inline, and keeps no specialised call: the scanner's handlers ran several times slower
// than the same code untraced. So a handler runs under the interpreter's own evaluator while it
// records, where that changes nothing else: in a process of one thread, since another thread that
// runs while the handler lets go of the interpreter lock would start its frames unevaluated.
class PlainEvaluation {
 public:
  PlainEvaluation() : interpreter_(PyInterpreterState_Get()) {
    PyThreadState* first = PyInterpreterState_ThreadHead(interpreter_);
    if (first == nullptr || PyThreadState_Next(first) != nullptr) return;
    if (_PyInterpreterState_GetEvalFrameFunc(interpreter_) != evaluate_frame) return;
    _PyInterpreterState_SetEvalFrameFunc(interpreter_, _PyEval_EvalFrameDefault);
    switched_ = true;
  }
  ~PlainEvaluation() {
    // The scan may have ended meanwhile: its end takes the evaluator off for good.
    if (switched_ && g_evaluator != nullptr &&
        _PyInterpreterState_GetEvalFrameFunc(interpreter_) == _PyEval_EvalFrameDefault) {
      _PyInterpreterState_SetEvalFrameFunc(interpreter_, evaluate_frame);
    }
  }
  PlainEvaluation(const PlainEvaluation&) = delete;
  PlainEvaluation& operator=(const PlainEvaluation&) = delete;

 private:
  PyInterpreterState* interpreter_;
  bool switched_ = false;
};
#else
// Without a frame evaluator of the dispatcher's, handlers run as they are.
struct PlainEvaluation {
  PlainEvaluation() {}
};
#endif

enum class Hook : std::uint8_t { trace, profile };

// Counts the scans of every dispatcher, so that a thread's skipped frame of one scan means nothing later.
std::uint64_t g_scan_serial = 0;
// On the event-driven path, the repeated callback frame whose events this thread ignores until it returns.
thread_local PyObject* t_skipped_frame = nullptr;
thread_local std::uint64_t t_skipped_serial = 0;
// Set while the evaluator hands a callback frame whose call site it judged to the call event.
thread_local bool t_site_judged = false;

bool skipping_a_frame() { return t_skipped_frame != nullptr && t_skipped_serial == g_scan_serial; }

#if PY_VERSION_HEX >= 0x030C0000
constexpr bool kLineHookFollowsUserFrames = false;
#else
constexpr bool kLineHookFollowsUserFrames = true;
#endif

// Sets, or with a null function removes, the trace or profile function of every thread.
void set_hook_all_threads(Hook hook, Py_tracefunc function, PyObject* obj) {
#if PY_VERSION_HEX >= 0x030C0000
  if (hook == Hook::trace) PyEval_SetTraceAllThreads(function, obj);
  else PyEval_SetProfileAllThreads(function, obj);
  if (PyErr_Occurred()) throw nb::python_error();
#else
  PyInterpreterState* interp = PyInterpreterState_Get();
  for (PyThreadState* ts = PyInterpreterState_ThreadHead(interp); ts != nullptr; ts = PyThreadState_Next(ts)) {
    int status = hook == Hook::trace ? _PyEval_SetTrace(ts, function, obj) : _PyEval_SetProfile(ts, function, obj);
    if (status < 0) throw nb::python_error();
  }
#endif
}

// What the unfold walk does with an instance of one exact builtin type, decided once per dispatcher.
enum class Unfold : std::uint8_t { capture, skip, expand, drop };

struct CodeInfo {
  const void* owner = nullptr;  // the dispatcher whose map holds this entry
  std::int8_t user = -1;  // -1 not asked yet, 0 library code, 1 user code
  bool hook_candidate = false;
  bool is_async = false;
  bool comprehension = false;  // a comprehension's own code: user code whose events are not traced
  bool callback_candidate = false;  // a plain function whose repeated calls from one place are skipped
  bool hands_back_to_library = false;  // library code whose return value goes back to the library that called it
  bool passes_file = false;  // a call that may write a frame to a file or read one: the tracer is told of its returns
};

// What the line hook keeps per user code object: per line, whether the tracer looks at the frame's
// locals there; the code's id as the tracer's records key it; and the names each line binds,
// deletes or reads, as the tracer worked them out (its entry for the code, held, so that a new
// entry of a later scan is never taken for it), each line's names as a tuple.
struct LinePlan {
  std::unordered_map<int, bool> looked;
  nanobind::object code_id;
  nanobind::object names_entry;
  std::unordered_map<long, nanobind::object> names;
};

// The key of a traced frame's line records, (id(frame), its call count), kept per frame address
// with the count it was made for, so that the tracer's dicts find it by identity.
struct FrameKey {
  nanobind::object count;
  nanobind::object key;
  // The frame's locals dict as a look left it, the dict's version then and the frame's fast locals
  // then: while the dict and its version stand, a fresh look changes the locals that differ alone. The
  // dict is not held (the frame holds it, and its values must go when the frame's go): a dict
  // made later at its address has a version of its own, since every dict takes a new one.
  const PyObject* locals = nullptr;
  std::uint64_t version = 0;
  std::vector<PyObject*> values;  // compared, never read: the dict holds every one of them
};

// Where a user function was last called from by library code or a comprehension: the library call
// the user's code made (the evaluator's number for it, or on the event-driven path its outermost
// frame, held so that its address is not reused while the entry lives), then the calling code and
// its instruction. The calling code belongs to that library call, which keeps it alive.
struct CallSite {
  // Worker threads enter library code with no library call of the user's behind them, so the same
  // function run by two pool threads would otherwise look like one place calling it twice, and the
  // second thread's call would be judged before the first thread's fit was heard.
  unsigned long thread = 0;
  std::uint64_t entry_serial = 0;
  nanobind::object entry_frame;
  const void* caller_code = nullptr;
  int lasti = -1;
  bool repeated = false;
};

// Every frame the evaluator starts asks what the dispatcher knows of its code, and a scan starts
// tens of library frames per line of the user's: the answer is found through a slot the
// interpreter keeps on each code object, a pointer to the entry in the dispatcher's map of code
// objects. The map holds the code object, so the slot is cleared before its entry goes; a slot
// filled by another dispatcher is not this one's.
Py_ssize_t g_code_slot = -1;

#if PY_VERSION_HEX >= 0x030C0000
#define OVIX_GET_CODE_EXTRA PyUnstable_Code_GetExtra
#define OVIX_SET_CODE_EXTRA PyUnstable_Code_SetExtra
#define OVIX_REQUEST_CODE_SLOT PyUnstable_Eval_RequestCodeExtraIndex
#else
#define OVIX_REQUEST_CODE_SLOT _PyEval_RequestCodeExtraIndex
#define OVIX_GET_CODE_EXTRA _PyCode_GetExtra
#define OVIX_SET_CODE_EXTRA _PyCode_SetExtra
#endif

CodeInfo* slot_info(PyObject* code, const void* owner) {
  void* extra = nullptr;
  if (g_code_slot < 0) return nullptr;
  if (OVIX_GET_CODE_EXTRA(code, g_code_slot, &extra) < 0) {
    PyErr_Clear();
    return nullptr;
  }
  auto* info = static_cast<CodeInfo*>(extra);
  return info != nullptr && info->owner == owner ? info : nullptr;
}

void fill_slot(PyObject* code, CodeInfo* info) {
  if (g_code_slot >= 0 && OVIX_SET_CODE_EXTRA(code, g_code_slot, info) < 0) PyErr_Clear();
}

// Empties the slot of a code object whose entry `info` is about to go, where the slot points to it.
void empty_slot(PyObject* code, const CodeInfo* info) {
  void* extra = nullptr;
  if (g_code_slot < 0) return;
  if (OVIX_GET_CODE_EXTRA(code, g_code_slot, &extra) < 0) {
    PyErr_Clear();
    return;
  }
  if (extra == info && OVIX_SET_CODE_EXTRA(code, g_code_slot, nullptr) < 0) PyErr_Clear();
}

class Dispatcher {
 public:
  Dispatcher(nb::handle tracer, nb::handle function_mapping_factory, nb::handle get_back_frame, long async_flags,
             nb::handle skipped_containers, nb::handle unfolded_containers, nb::handle code_site,
             nb::handle comprehension_names, nb::handle hands_back_to_library)
      : tracer_(nb::borrow(tracer)),
        handlers_(tracer.attr("_tracked_function_handlers")),
        types_to_capture_(tracer.attr("types_to_capture")),
        seen_frames_(tracer.attr("_seen_frames")),
        function_mapping_factory_(nb::borrow(function_mapping_factory)),
        get_back_frame_(nb::borrow(get_back_frame)),
        skipped_containers_(nb::borrow(skipped_containers)),
        unfolded_containers_(nb::borrow(unfolded_containers)),
        code_site_(nb::borrow(code_site)),
        comprehension_names_(nb::borrow(comprehension_names)),
        hands_back_to_library_(nb::borrow(hands_back_to_library)),
        f_trace_name_(nb::steal(PyUnicode_InternFromString("f_trace"))),
        f_trace_lines_name_(nb::steal(PyUnicode_InternFromString("f_trace_lines"))),
        unstructured_targets_name_(nb::steal(PyUnicode_InternFromString("unstructured_targets"))),
        agent_types_name_(nb::steal(PyUnicode_InternFromString("agent_types_to_capture"))),
        self_name_(nb::steal(PyUnicode_InternFromString("self"))),
        async_flags_(static_cast<int>(async_flags)) {
    if (!PyDict_Check(handlers_.ptr())) throw nb::type_error("tracer._tracked_function_handlers must be a dict");
    if (!PySet_Check(seen_frames_.ptr())) throw nb::type_error("tracer._seen_frames must be a set");
    if (!comprehension_names_.is_none() && !PyAnySet_Check(comprehension_names_.ptr())) {
      throw nb::type_error("comprehension_names must be a set or frozenset of code names, or None");
    }
    bind_handlers();
    classify_builtin_types();
  }

  // The tracer's handlers as they are now, so that a handler replaced on the instance is used.
  void bind_handlers() {
    is_user_code_ = tracer_.attr("is_user_code");
    trace_call_ = tracer_.attr("trace_call");
    trace_line_ = tracer_.attr("trace_line");
    capture_from_return_ = tracer_.attr("_capture_from_return");
    capture_into_caller_ = evaluates_frames() ? tracer_.attr("_capture_into_caller") : nb::object();
    is_captured_type_ = tracer_.attr("_is_captured_type");
    capture_verdicts_ = tracer_.attr("_capture_verdicts_by_type")();
    if (!capture_verdicts_.is_none() && !PyDict_Check(capture_verdicts_.ptr())) {
      throw nb::type_error("tracer._capture_verdicts_by_type() must give a dict or None");
    }
    is_model_ = tracer_.attr("_is_model");
    hook_failed_ = tracer_.attr("_hook_failed");
    callback_repeated_ = tracer_.attr("_callback_repeated");
    line_is_looked_at_ = tracer_.attr("_line_is_looked_at");
    nb::object records = tracer_.attr("_line_records")();
    if (!PyTuple_Check(records.ptr()) || PyTuple_GET_SIZE(records.ptr()) != 7) {
      throw nb::type_error("tracer._line_records() must give a tuple of 7 records");
    }
    nb::object* kept[] = {&call_counts_, &looked_lines_, &event_lines_, &pending_names_,
                          &names_by_code_, &global_names_, &any_name_};
    for (Py_ssize_t i = 0; i < 7; ++i) *kept[i] = nb::borrow(PyTuple_GET_ITEM(records.ptr(), i));
    for (nb::object* mapping : {&call_counts_, &looked_lines_, &event_lines_, &pending_names_, &names_by_code_}) {
      if (!PyDict_Check(mapping->ptr())) throw nb::type_error("the tracer's line records must be dicts");
    }
    if (!PyAnySet_Check(global_names_.ptr())) throw nb::type_error("the tracer's global names must be a set");
  }

  // An error a handler or a check of this dispatcher raised is the scan's failure, not the
  // script's: it is handed to the tracer (which logs it once) and cleared, so that the user's code
  // goes on. An error outside the ordinary family (an interrupt, an exit) keeps its way into the
  // script. True when the error was taken; called with a Python error set.
  bool absorb_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    nb::object error = nb::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (!error.is_valid() || !hook_failed_.is_valid()) return true;
    if (guarded([&] {
          hook_failed_(error);
          return 0;
        }) != 0) {
      PyErr_WriteUnraisable(tracer_.ptr());
    }
    return true;
  }

  ~Dispatcher() {
    call_sites_.clear();
    release_codes(line_plans_);
    frame_keys_.clear();
    release_code_infos();
  }

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  int dispatch(PyFrameObject* frame, int what, PyObject* arg) {
    if (!tracer_.is_valid()) return 0;  // cleared by the garbage collector
    return guarded([&] {
      if (skipping_a_frame()) {
        if (what != PyTrace_RETURN || reinterpret_cast<PyObject*>(frame) != t_skipped_frame) return 0;
        t_skipped_frame = nullptr;
      }
      switch (what) {
        case PyTrace_CALL: return on_call(frame);
        case PyTrace_RETURN: return on_return(frame, arg);
        case PyTrace_LINE: return on_line(frame);
        default: return 0;
      }
    });
  }

  // Python-level entry, used as the new-thread profile hook: the first event of a thread moves the
  // thread onto the C-level functions, then is handled like every later one.
  nb::object call(nb::handle frame, nb::handle event, nb::handle arg) {
    if (!PyFrame_Check(frame.ptr())) throw nb::type_error("frame must be a frame object");
    nb::object self = nb::find(this);
    PyEval_SetProfile(profile_event, self.ptr());
    if (!kLineHookFollowsUserFrames) PyEval_SetTrace(line_event, self.ptr());
    int what = -1;
    if (PyUnicode_CompareWithASCIIString(event.ptr(), "call") == 0) what = PyTrace_CALL;
    else if (PyUnicode_CompareWithASCIIString(event.ptr(), "return") == 0) what = PyTrace_RETURN;
    else if (PyUnicode_CompareWithASCIIString(event.ptr(), "line") == 0) what = PyTrace_LINE;
    if (dispatch(reinterpret_cast<PyFrameObject*>(frame.ptr()), what, arg.ptr()) < 0 && !absorb_error()) {
      stop_on_this_thread();
      throw nb::python_error();
    }
    return nb::none();
  }

  // Every thread reports calls and returns; each gets the line hook when it runs user code.
  void install_all_threads() {
    nb::object self = nb::find(this);
    set_hook_all_threads(Hook::profile, profile_event, self.ptr());
    if (!kLineHookFollowsUserFrames) set_hook_all_threads(Hook::trace, line_event, self.ptr());
#if OVIX_EVALUATES_FRAMES
    // Another frame evaluator (a debugger's) is left in place: the hooks alone still trace.
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    _PyFrameEvalFunction current = _PyInterpreterState_GetEvalFrameFunc(interpreter);
    if (!evaluates_frames() || (current != _PyEval_EvalFrameDefault && current != evaluate_frame)) return;
    ++g_scan;
    PyObject* previous = g_evaluator;
    g_evaluator = Py_NewRef(self.ptr());
    Py_XDECREF(previous);
    _PyInterpreterState_SetEvalFrameFunc(interpreter, evaluate_frame);
#endif
  }

  static void stop_on_this_thread() {
    PyEval_SetTrace(nullptr, nullptr);
    PyEval_SetProfile(nullptr, nullptr);
#if OVIX_EVALUATES_FRAMES
    t_stopped_scan = g_scan;
#endif
  }

#if OVIX_EVALUATES_FRAMES
  static void stop_evaluating() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (_PyInterpreterState_GetEvalFrameFunc(interpreter) == evaluate_frame) {
      _PyInterpreterState_SetEvalFrameFunc(interpreter, _PyEval_EvalFrameDefault);
    }
    PyObject* previous = g_evaluator;
    g_evaluator = nullptr;
    Py_XDECREF(previous);
  }

  // Runs one frame. `self` is this dispatcher's Python object, kept alive by the caller.
  // Not noexcept: frames the scan started stay on their thread's stack after it (a daemon thread's
  // loop), and the interpreter may end such a thread at exit by unwinding it (see guarded.hpp).
  PyObject* evaluate(PyObject* self, PyThreadState* thread, _PyInterpreterFrame* frame, int throwflag) {
    bool ours = thread->c_profilefunc == profile_event && thread->c_profileobj == self;
    if ((!ours && t_paused == 0) || !tracer_.is_valid() || !evaluates_frames()) return _PyEval_EvalFrameDefault(thread, frame, throwflag);
    CodeInfo info;
    if (!evaluated_code_info(thread, frame->f_code, frame->f_globals, info)) {
      // The filter failed: this thread goes on untraced rather than failing the user's call.
      PyErr_WriteUnraisable(self);
      stop_on_this_thread();
      return _PyEval_EvalFrameDefault(thread, frame, throwflag);
    }
    // User frames, and library frames that carry a model hook or may hand a value to a user
    // coroutine, run with the hooks even inside untraced library code; other library frames
    // entered from traced code run without them.
    if (info.user == 1 && info.comprehension) {
      // Called from the user's traced frame; inside untraced code it runs as that code does.
      if (!ours) return _PyEval_EvalFrameDefault(thread, frame, throwflag);
      return run_library_frame(self, thread, frame, throwflag, false);
    }
    if (info.user == 1 || info.hook_candidate || info.is_async) {
      if (ours) return _PyEval_EvalFrameDefault(thread, frame, throwflag);
      bool judged = info.user == 1 && info.callback_candidate;
      if (judged) {
        int repeated = repeats_current_site(thread, frame->f_code);
        if (repeated < 0) {
          PyErr_WriteUnraisable(self);
          stop_on_this_thread();
          return _PyEval_EvalFrameDefault(thread, frame, throwflag);
        }
        if (repeated == 1) return run_untraced_frame(thread, frame, throwflag);
      }
      return run_traced_frame(self, thread, frame, throwflag, judged);
    }
    if (!ours) return _PyEval_EvalFrameDefault(thread, frame, throwflag);
    return run_library_frame(self, thread, frame, throwflag, info.hands_back_to_library, info.passes_file);
  }
#endif

  std::size_t known_code_objects() const { return codes_.size(); }

  // Whether this dispatcher was given what it needs to evaluate frames itself.
  bool evaluates_frames() const { return OVIX_EVALUATES_FRAMES && code_site_.is_valid() && !code_site_.is_none(); }

  // Library code objects stay library code from scan to scan (the filter's memo only grows), so
  // their answers are kept; user code and code not yet classified are asked again.
  void begin_scan() {
    if (!tracer_.is_valid()) throw nb::type_error("the dispatcher's tracer is gone");
    bind_handlers();
    ++g_scan_serial;
    call_sites_.clear();
    release_codes(line_plans_);
    frame_keys_.clear();
    for (auto entry = codes_.begin(); entry != codes_.end();) {
      if (entry->second.user == 0) {
        ++entry;
        continue;
      }
      PyObject* code = entry->first;
      empty_slot(code, &entry->second);
      entry = codes_.erase(entry);
      Py_DECREF(code);
    }
  }

  // The caller frames kept for callback sites hold the script's objects: they go when the scan ends.
  void end_scan() {
    ++g_scan_serial;
    call_sites_.clear();
    frame_keys_.clear();
  }

  int traverse(visitproc visit, void* arg) {
    for (nb::object* member : members()) Py_VISIT(member->ptr());
    for (auto& entry : call_sites_) Py_VISIT(entry.second.entry_frame.ptr());
    return 0;
  }

  void clear() {
    for (nb::object* member : members()) *member = nb::object();
    call_sites_.clear();
    release_codes(line_plans_);
    frame_keys_.clear();
    release_code_infos();
  }

 private:
  void release_code_infos() {
    for (auto& entry : codes_) empty_slot(entry.first, &entry.second);
    release_codes(codes_);
  }

  std::vector<nb::object*> members() {
    return {&tracer_,          &handlers_,        &types_to_capture_,         &seen_frames_,
            &is_user_code_,    &trace_call_,      &trace_line_,               &capture_from_return_,
            &is_captured_type_, &is_model_, &capture_into_caller_, &hook_failed_,
            &function_mapping_factory_, &get_back_frame_, &skipped_containers_,
            &unfolded_containers_, &code_site_, &comprehension_names_, &callback_repeated_,
            &hands_back_to_library_, &line_is_looked_at_, &capture_verdicts_, &call_counts_, &looked_lines_,
            &event_lines_, &pending_names_, &names_by_code_, &global_names_, &any_name_};
  }

  // Instances of these exact builtin types carry no attributes of their own, so whether they are
  // captured, skipped or unfolded follows from their type alone.
  void classify_builtin_types() {
    PyTypeObject* builtins[] = {Py_TYPE(Py_None), &PyBool_Type,      &PyLong_Type,  &PyFloat_Type,
                                &PyComplex_Type,  &PyUnicode_Type,   &PyBytes_Type, &PyList_Type,
                                &PyTuple_Type,    &PySet_Type,       &PyFrozenSet_Type, &PyDict_Type,
                                &PyRange_Type,    &PyMap_Type};
    for (PyTypeObject* type : builtins) {
      PyObject* as_object = reinterpret_cast<PyObject*>(type);
      int captured = PyObject_IsSubclass(as_object, types_to_capture_.ptr());
      int skipped = captured == 0 ? PyObject_IsSubclass(as_object, skipped_containers_.ptr()) : -1;
      int unfolded = skipped == 0 ? PyObject_IsSubclass(as_object, unfolded_containers_.ptr()) : -1;
      if (PyErr_Occurred()) {
        PyErr_Clear();
        continue;
      }
      if (captured != 0) continue;
      builtin_unfold_[type] = skipped ? Unfold::skip : (unfolded ? Unfold::expand : Unfold::drop);
    }
  }

  static bool has_local_named(PyCodeObject* code, const char* name) {
    for (const char* names : {"co_varnames", "co_cellvars"}) {
      nb::object listed = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), names));
      if (!listed.is_valid()) throw nb::python_error();
      if (!PyTuple_Check(listed.ptr())) continue;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed.ptr()); ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(listed.ptr(), i), name) == 0) return true;
      }
    }
    return false;
  }

  CodeInfo& info_for(PyCodeObject* code) {
    if (CodeInfo* kept = slot_info(reinterpret_cast<PyObject*>(code), this)) return *kept;
    CodeInfo& info = worked_out_info(code);
    fill_slot(reinterpret_cast<PyObject*>(code), &info);
    return info;
  }

  CodeInfo& worked_out_info(PyCodeObject* code) {
    return code_entry(codes_, code, [&](PyCodeObject* seen) {
      CodeInfo info;
      info.owner = this;
      // A model hook reads the frame's `self` as the call starts, so a function without such a
      // local (pandas' expression `evaluate`, say) can never carry one and runs untraced.
      info.hook_candidate = names_the_code(handlers_, seen) && has_local_named(seen, "self");
      info.is_async = (seen->co_flags & async_flags_) != 0;
      if (!comprehension_names_.is_none()) {
        int named = PySet_Contains(comprehension_names_.ptr(), seen->co_name);
        if (named < 0) throw nb::python_error();
        info.comprehension = named == 1;
      }
      if (hands_back_to_library_.is_valid() && !hands_back_to_library_.is_none()) {
        int truth = PyObject_IsTrue(hands_back_to_library_(nb::handle(reinterpret_cast<PyObject*>(seen))).ptr());
        if (truth < 0) throw nb::python_error();
        info.hands_back_to_library = truth == 1;
      }
      nb::object passes = nb::getattr(tracer_, "_passes_through_file", nb::none());
      if (!passes.is_none()) {
        int truth = PyObject_IsTrue(passes(nb::handle(reinterpret_cast<PyObject*>(seen))).ptr());
        if (truth < 0) throw nb::python_error();
        info.passes_file = truth == 1;
      }
      info.callback_candidate = !info.hook_candidate && !info.comprehension &&
                                (seen->co_flags & (async_flags_ | CO_GENERATOR)) == 0;
      return info;
    });
  }

  // Whether a frame's events are traced: user code, the filter asked once per code object (the
  // filter keeps its own per-file memo too), other than a comprehension's.
  int is_user(PyObject* frame, PyCodeObject* code) {
    const CodeInfo& info = info_for(code);
    if (info.user >= 0) return info.user == 1 && !info.comprehension;
    nb::object answer = is_user_code_(nb::handle(frame));
    int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw nb::python_error();
    // Looked up again: the Python call may have let other threads grow the map.
    CodeInfo& known = info_for(code);
    known.user = static_cast<std::int8_t>(truth);
    return truth == 1 && !known.comprehension;
  }

  // Whether a call of `code` from library code or a comprehension repeats the last such call of it:
  // within the same library call, from the same code at the same instruction. The tracer hears of
  // the first repeat of a site. Otherwise the call becomes the code's last one.
  bool repeats_call_site(PyCodeObject* code, std::uint64_t entry_serial, PyObject* entry_frame,
                         const void* caller_code, int lasti) {
    CallSite& site = call_sites_[reinterpret_cast<PyObject*>(code)];
    unsigned long thread = PyThread_get_thread_ident();
    if (site.thread == thread && site.entry_serial == entry_serial && site.entry_frame.ptr() == entry_frame &&
        site.caller_code == caller_code && site.lasti == lasti) {
      if (!site.repeated) {
        nb::object skipped = callback_repeated_(nb::handle(reinterpret_cast<PyObject*>(code)));
        int skip = PyObject_IsTrue(skipped.ptr());
        if (skip < 0) throw nb::python_error();
        if (skip == 0) {
          // A function that trains a model is no per-row callback: each of its calls is traced.
          // Looked up again: the Python call may have let other threads grow the maps.
          info_for(code).callback_candidate = false;
          call_sites_.erase(reinterpret_cast<PyObject*>(code));
          return false;
        }
        call_sites_[reinterpret_cast<PyObject*>(code)].repeated = true;
      }
      return true;
    }
    site.thread = thread;
    site.entry_serial = entry_serial;
    site.entry_frame = entry_frame != nullptr ? nb::borrow(entry_frame) : nb::object();
    site.caller_code = caller_code;
    site.lasti = lasti;
    site.repeated = false;
    return false;
  }

  // Whether a frame is the user's; a missing frame is not.
  int is_user_frame(PyFrameObject* frame) {
    if (frame == nullptr) return 0;
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    return is_user(reinterpret_cast<PyObject*>(frame), reinterpret_cast<PyCodeObject*>(code.ptr()));
  }

  // This dispatcher's Python object, borrowed: it holds this dispatcher, so it lives as long. Found
  // once, since every call and return asks for it.
  PyObject* self_object() {
    if (self_ == nullptr) self_ = nb::find(this).ptr();
    return self_;
  }

  // Gives this thread the line hook, or takes it off; a hook that is not this dispatcher's is left alone.
  void trace_lines(bool wanted) {
    if (!kLineHookFollowsUserFrames) return;
    PyThreadState* thread = PyThreadState_Get();
    if (!wanted && thread->c_tracefunc != line_event) return;  // the usual case: library code calling library code
    PyObject* self = self_object();
    bool installed = thread->c_tracefunc == line_event && thread->c_traceobj == self;
    if (wanted == installed) return;
    if (wanted) {
      PyEval_SetTrace(line_event, self);
    } else {
      PyEval_SetTrace(nullptr, nullptr);
    }
  }

  int on_call(PyFrameObject* frame) {
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    auto* code_ptr = reinterpret_cast<PyCodeObject*>(code.ptr());
    if (info_for(code_ptr).hook_candidate) run_model_hook(frame, code_ptr);
    PyObject* frame_obj = reinterpret_cast<PyObject*>(frame);
    bool user = is_user(frame_obj, code_ptr);
    bool judged = t_site_judged;
    t_site_judged = false;
    if (user && !judged && info_for(code_ptr).callback_candidate && repeats_caller_site(frame, code_ptr)) {
      t_skipped_frame = frame_obj;
      t_skipped_serial = g_scan_serial;
      trace_lines(false);
      if (!kLineHookFollowsUserFrames && PyObject_SetAttr(frame_obj, f_trace_lines_name_.ptr(), Py_False) < 0) {
        throw nb::python_error();
      }
      return 0;
    }
    trace_lines(user);
    if (user) {
      // The frame's own trace function, as a Python-level hook would leave it: it is what lets a
      // debugger-style `f_lineno` assignment work.
      if (PyObject_SetAttr(frame_obj, f_trace_name_.ptr(), self_object()) < 0) throw nb::python_error();
      nb::object parameters = captured_parameters(frame);
      nb::object called_back = nb::bool_(may_be_called_back(frame, code_ptr));
      PlainEvaluation plain;
      trace_call_(nb::handle(frame_obj), parameters, called_back);
    } else if (!kLineHookFollowsUserFrames &&
               PyObject_SetAttr(frame_obj, f_trace_lines_name_.ptr(), Py_False) < 0) {
      throw nb::python_error();
    }
    return 0;
  }

  // The locals of captured types a call starts with, `self` aside, as the tracer's call handler
  // picks them; None where the frame's locals are no dict, which the handler reads itself.
  nb::object captured_parameters(PyFrameObject* frame) {
    nb::object frame_locals = nb::steal(PyFrame_GetLocals(frame));
    if (!frame_locals.is_valid()) throw nb::python_error();
    if (!PyDict_Check(frame_locals.ptr())) return nb::none();
    return captured_locals(frame_locals, true, {}, self_name_);
  }

  // Whether library code or a comprehension called a function whose repeated calls may be skipped,
  // as the tracer's call handler tells its callbacks by the frame below; false only where the
  // handler finds it false too (the handler asks again where it is true: a model may have been
  // trained inside the function since). A user function calling another is the usual case.
  bool may_be_called_back(PyFrameObject* frame, PyCodeObject* code) {
    if (!info_for(code).callback_candidate) return false;
    nb::object back = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    return back.is_valid() && is_user_frame(reinterpret_cast<PyFrameObject*>(back.ptr())) == 0;
  }

  // Whether this call of a user function, made by library code or a comprehension, repeats that
  // caller's last call of it.
  bool repeats_caller_site(PyFrameObject* frame, PyCodeObject* code) {
    nb::object back = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    if (!back.is_valid() || is_user_frame(reinterpret_cast<PyFrameObject*>(back.ptr())) != 0) return false;
    // The library call is its outermost frame: the one the user's traced frame below it runs.
    nb::object entry = back;
    while (true) {
      nb::object below = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(entry.ptr()))));
      if (!below.is_valid() || is_user_frame(reinterpret_cast<PyFrameObject*>(below.ptr())) != 0) break;
      entry = std::move(below);
    }
    nb::object caller_code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(back.ptr()))));
    int lasti = PyFrame_GetLasti(reinterpret_cast<PyFrameObject*>(back.ptr()));
    return repeats_call_site(code, 0, entry.ptr(), caller_code.ptr(), lasti);
  }

  void run_model_hook(PyFrameObject* frame, PyCodeObject* code) {
    PyObject* hook_borrowed = PyDict_GetItemWithError(handlers_.ptr(), code->co_name);
    if (hook_borrowed == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      return;
    }
    nb::object hook = nb::borrow(hook_borrowed);
    int hook_set = PyObject_IsTrue(hook.ptr());
    if (hook_set < 0) throw nb::python_error();
    if (!hook_set) return;
    // Library functions share these names (pandas' expression `evaluate`, say): most have no
    // `self`, and the protocol's own instance test is slow, so the tracer's per-type verdict answers.
    nb::object self_obj = local_named(frame, "self");
    if (self_obj.is_none()) return;
    int is_model = PyObject_IsTrue(is_model_(self_obj).ptr());
    if (is_model < 0) throw nb::python_error();
    if (!is_model) return;
    hook(nb::arg("frame") = nb::handle(reinterpret_cast<PyObject*>(frame)),
         nb::arg("scan_results") = tracer_.attr("scan_results"));
  }

  int on_line(PyFrameObject* frame) {
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    PyObject* frame_obj = reinterpret_cast<PyObject*>(frame);
    auto* code_ptr = reinterpret_cast<PyCodeObject*>(code.ptr());
    if (!is_user(frame_obj, code_ptr)) return 0;
    nb::object looked = look_at_line(frame, code_ptr);
    if (looked.is_valid() && looked.is_none()) return 0;
    PlainEvaluation plain;
    if (!looked.is_valid()) {
      trace_line_(nb::handle(frame_obj));
    } else if (!looked.is_none()) {
      trace_line_(nb::handle(frame_obj), looked);
    }
    return 0;
  }

  // The look a line event takes at the frame's locals, as the tracer's handler takes it, and the
  // frame's line records (its last line, its pending names, its last look) moved on as the handler
  // moves them: most lines find nothing, since the line before bound or read no name that holds a
  // value of a captured type, and their event needs no Python at all. Gives the line of the
  // frame's last look with the captured locals found, None for a line with nothing to hand to the
  // handler, or no object for a line this cannot vouch for, which the handler looks at itself.
  nb::object look_at_line(PyFrameObject* frame, PyCodeObject* code) {
    if (code->co_flags & async_flags_) return nb::object();  // its frame below is found through its task
    {
      PyFrameObject* back = PyFrame_GetBack(frame);
      if (back == nullptr) return nb::object();
      Py_DECREF(back);
    }
    int line = PyFrame_GetLineNumber(frame);
    if (!line_is_looked_at(frame, code, line)) return nb::object();
    nb::object key = frame_key(frame);
    std::vector<nb::object> name_sets;
    bool every_name = false;
    PyObject* previous = dict_item(event_lines_, key);
    // Whether the frame may have pending names: a missing key's removal raises and clears a KeyError.
    bool maybe_pending = true;
    if (previous == nullptr) {
      every_name = true;  // the frame's first line: its parameters, or what was there before
    } else {
      PyObject* pending = dict_item(pending_names_, key);
      maybe_pending = pending != nullptr;
      every_name = pending == any_name_.ptr();
      if (pending != nullptr && !every_name) name_sets.push_back(nb::borrow(pending));
      PyObject* known = dict_item(names_by_code_, line_plan(code).code_id);
      if (known == nullptr || !PyTuple_Check(known) || PyTuple_GET_SIZE(known) != 2 ||
          PyTuple_GET_ITEM(known, 0) != reinterpret_cast<PyObject*>(code) || !PyDict_Check(PyTuple_GET_ITEM(known, 1))) {
        return nb::object();  // the names of the code's lines are worked out by the handler
      }
      if (!every_name) {
        nb::object names = line_names(code, known, previous);
        every_name = names.ptr() == any_name_.ptr();
        if (names.is_valid() && !every_name) name_sets.push_back(std::move(names));
      }
      if (!every_name && !(code->co_flags & CO_OPTIMIZED) && PySet_GET_SIZE(global_names_.ptr()) > 0) {
        name_sets.push_back(global_names_);
      }
    }
    nb::object frame_locals = current_locals(frame);
    if (!PyDict_Check(frame_locals.ptr())) return nb::object();
    nb::object captured = captured_locals(frame_locals, every_name, name_sets);
    nb::object line_number = nb::int_(line);
    if (PyDict_SetItem(event_lines_.ptr(), key.ptr(), line_number.ptr()) < 0) throw nb::python_error();
    if (maybe_pending && PyDict_DelItem(pending_names_.ptr(), key.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
    }
    PyObject* last_look = dict_item(looked_lines_, key);
    nb::object previous_look = last_look != nullptr ? nb::borrow(last_look) : nb::int_(code->co_firstlineno);
    if (PyDict_SetItem(looked_lines_.ptr(), key.ptr(), line_number.ptr()) < 0) throw nb::python_error();
    if (PyDict_GET_SIZE(captured.ptr()) == 0 && !holds_any(unstructured_targets_name_) && !holds_any(agent_types_name_)) {
      return nb::none();
    }
    return nb::make_tuple(previous_look, captured);
  }

  // The frame's locals dict as PyFrame_GetLocals gives it. On 3.11 that copies every fast local into
  // the dict at each call: it sets each bound one and deletes each unbound one, in the code's order.
  // A function without cells keeps no local elsewhere, so where the dict is still as the last copy
  // left it (every change of a dict, and every new dict, takes a new version), a copy sets only the
  // fast locals that changed since: the others are set to what they already hold. Those alone are
  // set or deleted, in the same order, which leaves the dict as the whole copy would, order and all.
  nb::object current_locals(PyFrameObject* frame) {
#if OVIX_EVALUATES_FRAMES
    _PyInterpreterFrame* running = frame->f_frame;
    PyCodeObject* code = running->f_code;
    bool plain = (code->co_flags & CO_OPTIMIZED) && code->co_ncellvars == 0 && code->co_nfreevars == 0 &&
                 running->stacktop != 0;
    auto kept = plain ? frame_keys_.find(reinterpret_cast<PyObject*>(frame)) : frame_keys_.end();
    if (kept != frame_keys_.end() && kept->second.locals != nullptr && kept->second.locals == running->f_locals &&
        reinterpret_cast<PyDictObject*>(running->f_locals)->ma_version_tag == kept->second.version &&
        kept->second.values.size() == static_cast<std::size_t>(code->co_nlocalsplus)) {
      nb::object frame_locals = nb::borrow(running->f_locals);
      // A copy of the values themselves: setting one drops the value it replaces, whose finalizer may run Python.
      std::vector<PyObject*> before = kept->second.values;
      for (int i = 0; i < code->co_nlocalsplus; ++i) {
        PyObject* value = running->localsplus[i];
        if (value == before[i]) continue;
        PyObject* name = PyTuple_GET_ITEM(code->co_localsplusnames, i);
        if (value != nullptr) {
          if (PyDict_SetItem(frame_locals.ptr(), name, value) < 0) throw nb::python_error();
        } else if (PyDict_DelItem(frame_locals.ptr(), name) < 0) {
          if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
          PyErr_Clear();
        }
      }
      frame->f_fast_as_locals = 1;  // as the copy marks it
      keep_locals(frame, frame_locals, code);
      return frame_locals;
    }
#endif
    nb::object frame_locals = nb::steal(PyFrame_GetLocals(frame));
    if (!frame_locals.is_valid()) throw nb::python_error();
#if OVIX_EVALUATES_FRAMES
    if (!plain || frame_locals.ptr() != running->f_locals || !PyDict_CheckExact(frame_locals.ptr())) return frame_locals;
    keep_locals(frame, frame_locals, code);
#endif
    return frame_locals;
  }

#if OVIX_EVALUATES_FRAMES
  // Notes the frame's locals dict as a copy of its fast locals leaves it. Looked up again: the copy
  // drops the values it replaces, whose finalizers may run Python.
  void keep_locals(PyFrameObject* frame, const nb::object& frame_locals, PyCodeObject* code) {
    FrameKey& entry = frame_keys_[reinterpret_cast<PyObject*>(frame)];
    entry.locals = frame_locals.ptr();
    entry.version = reinterpret_cast<PyDictObject*>(frame_locals.ptr())->ma_version_tag;
    entry.values.assign(frame->f_frame->localsplus, frame->f_frame->localsplus + code->co_nlocalsplus);
  }
#endif

  // The frame's locals of captured types in the frame's order: every one, or those named in `name_sets`.
  nb::object captured_locals(const nb::object& frame_locals, bool every_name, const std::vector<nb::object>& name_sets,
                             const nb::object& left_out = nb::object()) {
    nb::object captured = nb::steal(PyDict_New());
    if (!captured.is_valid()) throw nb::python_error();
    if (every_name) {
      // Most calls start with numbers, texts and the like alone: none is captured, and no Python runs.
      if (!any_needs_a_test(frame_locals)) return captured;
      // A snapshot: the tracer's type test is Python code, during which the dict may change.
      nb::object items = nb::steal(PyDict_Items(frame_locals.ptr()));
      if (!items.is_valid()) throw nb::python_error();
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (left_out.is_valid() && is_named(PyTuple_GET_ITEM(item, 0), left_out)) continue;
        if (captured_local(value) && PyDict_SetItem(captured.ptr(), PyTuple_GET_ITEM(item, 0), value) < 0) {
          throw nb::python_error();
        }
      }
      return captured;
    }
    // Few names, perhaps among the hundreds of a module's globals: each is looked up.
    for (const nb::object& names : name_sets) {
      // A set may change while the type test runs Python; a tuple of a line's names never does.
      nb::object listed = PyTuple_CheckExact(names.ptr()) ? names : nb::steal(PySequence_Tuple(names.ptr()));
      if (!listed.is_valid()) throw nb::python_error();
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed.ptr()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(listed.ptr(), i);
        if (name_sets.size() > 1 && dict_item(captured, nb::handle(name)) != nullptr) continue;
        PyObject* found = dict_item(frame_locals, nb::handle(name));
        if (found == nullptr) continue;
        nb::object value = nb::borrow(found);
        if (captured_local(value.ptr()) && PyDict_SetItem(captured.ptr(), name, value.ptr()) < 0) throw nb::python_error();
      }
    }
    if (PyDict_GET_SIZE(captured.ptr()) < 2) return captured;
    nb::object ordered = nb::steal(PyDict_New());
    if (!ordered.is_valid()) throw nb::python_error();
    Py_ssize_t position = 0;
    PyObject *name, *ignored;
    while (PyDict_Next(frame_locals.ptr(), &position, &name, &ignored)) {
      PyObject* value = dict_item(captured, nb::handle(name));
      if (value != nullptr && PyDict_SetItem(ordered.ptr(), name, value) < 0) throw nb::python_error();
    }
    return ordered;
  }

  // Whether any value of the dict needs the tracer's type test: one that is neither a class nor
  // of a builtin type that this dispatcher has classified.
  bool any_needs_a_test(const nb::object& frame_locals) {
    Py_ssize_t position = 0;
    PyObject *name, *value;
    while (PyDict_Next(frame_locals.ptr(), &position, &name, &value)) {
      if (!PyType_Check(value) && builtin_unfold_.count(Py_TYPE(value)) == 0) return true;
    }
    return false;
  }

  static bool is_named(PyObject* name, const nb::object& wanted) {
    if (name == wanted.ptr()) return true;
    if (!PyUnicode_Check(name)) return false;
    int equal = PyUnicode_Compare(name, wanted.ptr());
    if (equal == -1 && PyErr_Occurred()) throw nb::python_error();
    return equal == 0;
  }

  // Whether the tracer's attribute `name` is there and not empty.
  bool holds_any(const nb::object& name) {
    nb::object value = nb::steal(PyObject_GetAttr(tracer_.ptr(), name.ptr()));
    if (!value.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      return false;
    }
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }

  static PyObject* dict_item(nb::handle mapping, nb::handle key) {
    PyObject* item = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (item == nullptr && PyErr_Occurred()) throw nb::python_error();
    return item;
  }

  LinePlan& line_plan(PyCodeObject* code) {
    return code_entry(line_plans_, code, [](PyCodeObject* seen) {
      LinePlan plan;
      plan.code_id = nb::steal(PyLong_FromVoidPtr(seen));
      if (!plan.code_id.is_valid()) throw nb::python_error();
      return plan;
    });
  }

  // The key of the frame's line records, as the tracer makes it: (id(frame), its call count).
  nb::object frame_key(PyFrameObject* frame) {
    PyObject* frame_obj = reinterpret_cast<PyObject*>(frame);
    FrameKey& kept = frame_keys_[frame_obj];
    nb::handle frame_id = kept.key.is_valid() ? nb::handle(PyTuple_GET_ITEM(kept.key.ptr(), 0)) : nb::handle();
    nb::object made_id;
    if (!frame_id.is_valid()) {
      made_id = nb::steal(PyLong_FromVoidPtr(frame));
      if (!made_id.is_valid()) throw nb::python_error();
      frame_id = made_id;
    }
    PyObject* call_count = dict_item(call_counts_, frame_id);
    PyObject* count = call_count != nullptr ? call_count : zero_.ptr();
    if (kept.key.is_valid() && (kept.count.ptr() == count || PyObject_RichCompareBool(kept.count.ptr(), count, Py_EQ) == 1)) {
      return kept.key;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // Looked up again: the comparison may have run Python, and another thread grown the map.
    nb::object key = nb::make_tuple(frame_id, nb::handle(count));
    FrameKey& entry = frame_keys_[frame_obj];
    entry.count = nb::borrow(count);
    entry.key = key;
    return key;
  }

  // The names the line `previous` of the code binds, deletes or reads, as a tuple; the any-name
  // marker; or no object where the tracer lists none. `entry` is the tracer's (code, names by
  // line) entry for the code.
  nb::object line_names(PyCodeObject* code, PyObject* entry, PyObject* previous) {
    LinePlan& plan = line_plan(code);
    if (plan.names_entry.ptr() != entry) {
      plan.names.clear();
      plan.names_entry = nb::borrow(entry);
    }
    long line = PyLong_Check(previous) ? PyLong_AsLong(previous) : -1;
    if (line == -1 && PyErr_Occurred()) PyErr_Clear();
    if (line != -1) {
      auto known = plan.names.find(line);
      if (known != plan.names.end()) return known->second;
    }
    PyObject* names = dict_item(nb::handle(PyTuple_GET_ITEM(entry, 1)), nb::handle(previous));
    nb::object listed;
    if (names == any_name_.ptr()) {
      listed = any_name_;
    } else if (names != nullptr) {
      listed = nb::steal(PySequence_Tuple(names));
      if (!listed.is_valid()) throw nb::python_error();
    }
    // The names of a code's lines are worked out once per code and scan, and never changed.
    if (line != -1) line_plan(code).names[line] = listed;
    return listed;
  }

  // Whether the tracer looks at the locals on this line of the code (not a lambda's, not a
  // comprehension's), asked once per code object and line once the tracer knows.
  bool line_is_looked_at(PyFrameObject* frame, PyCodeObject* code, int line) {
    auto& lines = line_plan(code).looked;
    auto known = lines.find(line);
    if (known != lines.end()) return known->second;
    nb::object answer = line_is_looked_at_(nb::handle(reinterpret_cast<PyObject*>(frame)));
    if (answer.is_none()) return false;
    int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw nb::python_error();
    // Looked up again: the Python call may have let other threads grow the map.
    line_plan(code).looked[line] = truth == 1;
    return truth == 1;
  }

  // What the tracer counts as a local worth a look: no class, an instance of a captured type.
  bool captured_local(PyObject* value) {
    if (PyType_Check(value)) return false;
    if (builtin_unfold_.count(Py_TYPE(value)) != 0) return false;
    return is_captured(nb::handle(value));
  }

  // The frame that runs next is the one below on this thread's stack, whoever the logical caller is.
  int on_return(PyFrameObject* frame, PyObject* arg) {
    {
      PlainEvaluation plain;
      if (arg == nullptr) note_raised(frame);
      capture_returned(frame, arg);
    }
    nb::object resumed = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    trace_lines(is_user_frame(reinterpret_cast<PyFrameObject*>(resumed.ptr())) == 1);
    return 0;
  }

  // A return without a value is a frame the exception leaves: a model call that raised gave the model
  // nothing to be tested on, whether or not the script catches the error.
  void note_raised(PyFrameObject* frame) {
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (!info_for(reinterpret_cast<PyCodeObject*>(code.ptr())).hook_candidate) return;
    tracer_.attr("_model_call_raised")(nb::handle(reinterpret_cast<PyObject*>(frame)));
  }

  void capture_returned(PyFrameObject* frame, PyObject* arg) {
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    const CodeInfo& info = info_for(reinterpret_cast<PyCodeObject*>(code.ptr()));
    if (info.hands_back_to_library) return;
    bool is_async = info.is_async;
    nb::object caller;
    if (is_async) {
      caller = get_back_frame_(nb::handle(reinterpret_cast<PyObject*>(frame)), tracer_.attr("_default_base_frame"));
      if (caller.is_none()) return;
      if (!PyFrame_Check(caller.ptr())) throw nb::type_error("the back frame of a coroutine must be a frame");
    } else {
      PyFrameObject* back = PyFrame_GetBack(frame);
      if (back == nullptr) return;
      caller = nb::steal(reinterpret_cast<PyObject*>(back));
    }
    if (!is_user_frame(reinterpret_cast<PyFrameObject*>(caller.ptr()))) return;
    bool passes_file = info.passes_file;
    trace_return(frame, arg, is_async);
    if (passes_file) {
      tracer_.attr("_file_returned")(nb::handle(reinterpret_cast<PyObject*>(frame)),
                                     nb::borrow(arg != nullptr ? arg : Py_None));
    }
  }

  void trace_return(PyFrameObject* frame, PyObject* arg, bool is_async) {
    PyObject* frame_obj = reinterpret_cast<PyObject*>(frame);
    if (!is_async && PySet_Discard(seen_frames_.ptr(), frame_obj) < 0) throw nb::python_error();
    nb::object value = nb::borrow(arg != nullptr ? arg : Py_None);
    if (value.is_none()) value = returned_subject(frame);
    unfold_and_capture(frame_obj, std::move(value));
  }

  // The local `name` of a frame, or None when the frame has no such local.
  nb::object local_named(PyFrameObject* frame, const char* name) {
    nb::object frame_locals = nb::steal(PyFrame_GetLocals(frame));
    if (!frame_locals.is_valid()) throw nb::python_error();
    return item_or_none(frame_locals, name);
  }

  static nb::object item_or_none(nb::handle mapping, const char* name) {
    if (PyDict_Check(mapping.ptr())) {
      PyObject* item = PyDict_GetItemString(mapping.ptr(), name);
      return item != nullptr ? nb::borrow(item) : nb::none();
    }
    PyObject* item = PyMapping_GetItemString(mapping.ptr(), name);
    if (item == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
      return nb::none();
    }
    return nb::steal(item);
  }

  // The tracer's own instance test, which answers most types from a per-type verdict.
  bool is_captured(nb::handle value) {
    int decided = decided_by_type(value.ptr());
    if (decided >= 0) return decided == 1;
    nb::object answer = is_captured_type_(value);
    int captured = PyObject_IsTrue(answer.ptr());
    if (captured < 0) throw nb::python_error();
    return captured == 1;
  }

  // The answer of the tracer's instance test where the per-type verdict it keeps decides it, read
  // here without a call into Python; -1 where the test is to be asked (no verdict yet, a verdict
  // that asks the instance, a value whose `__class__` is not its type, a tracer whose test is replaced).
  int decided_by_type(PyObject* value) {
    if (!capture_verdicts_.is_valid() || capture_verdicts_.is_none()) return -1;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    PyObject* verdict = PyDict_GetItemWithError(capture_verdicts_.ptr(), type);
    if (verdict == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      return -1;
    }
    if (verdict != Py_True && verdict != Py_False) return -1;
    if (says_its_type(Py_TYPE(value))) return verdict == Py_True ? 1 : 0;
    PyObject* claimed = PyObject_GetAttr(value, class_name_.ptr());
    if (claimed == nullptr) {
      // The test's answer for an object that cannot say what it is.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      return 0;
    }
    bool as_typed = claimed == type;
    Py_DECREF(claimed);
    if (!as_typed) return -1;
    return verdict == Py_True ? 1 : 0;
  }

  // Whether every instance of the type answers `__class__` with the type itself, without asking it:
  // its attributes are looked up the generic way and `__class__` is found on `object`, a data
  // descriptor no instance dict can hide.
  bool says_its_type(PyTypeObject* type) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (object_class_ == nullptr) object_class_ = _PyType_Lookup(&PyBaseObject_Type, class_name_.ptr());
    return object_class_ != nullptr && _PyType_Lookup(type, class_name_.ptr()) == object_class_;
  }

  // A call that returned None worked on an object: a constructor's or an in-place method's `self`.
  nb::object returned_subject(PyFrameObject* frame) {
    nb::object frame_locals = nb::steal(PyFrame_GetLocals(frame));
    if (!frame_locals.is_valid()) throw nb::python_error();
    return subject_of(item_or_none(frame_locals, "self"), item_or_none(frame_locals, "kwargs"));
  }

  // Of a frame's `self` and `kwargs` locals, the object the call worked on, or None.
  nb::object subject_of(nb::object subject, nb::object kwargs) {
    if (is_captured(subject)) return subject;
    int kwargs_set = PyObject_IsTrue(kwargs.ptr());
    if (kwargs_set < 0) throw nb::python_error();
    if (kwargs_set && PyDict_Check(kwargs.ptr())) {
      subject = item_or_none(kwargs, "self");
      if (is_captured(subject)) return subject;
    }
    return nb::none();
  }

  // Whether the walk passes over every instance of this exact type: neither captured nor unfolded.
  bool holds_nothing(PyTypeObject* type) const {
    auto builtin = builtin_unfold_.find(type);
    return builtin != builtin_unfold_.end() && builtin->second != Unfold::capture && builtin->second != Unfold::expand;
  }

  Unfold classify(nb::handle element) {
    auto builtin = builtin_unfold_.find(Py_TYPE(element.ptr()));
    if (builtin != builtin_unfold_.end()) return builtin->second;
    if (is_captured(element)) return Unfold::capture;
    int skipped = PyObject_IsInstance(element.ptr(), skipped_containers_.ptr());
    int unfolded = skipped == 0 ? PyObject_IsInstance(element.ptr(), unfolded_containers_.ptr()) : 0;
    if (skipped < 0 || unfolded < 0) {
      // An object that cannot say what it is (a mock still being built, a proxy whose `__class__`
      // raises) holds nothing to unfold.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      return Unfold::drop;
    }
    if (skipped) return Unfold::skip;
    return unfolded ? Unfold::expand : Unfold::drop;
  }

  // Depth-first, last element first, as a list used as a stack would give them. Containers are
  // remembered (and kept alive) so that one holding itself is unfolded once.
  // `frame` is the returning frame, or with `into_caller` the frame that receives the value, and
  // `returning_self` the `self` of the library frame that returned it.
  void unfold_and_capture(PyObject* frame, nb::object value, bool into_caller = false,
                          nb::object returning_self = nb::none()) {
    std::vector<nb::object> stack;
    stack.push_back(std::move(value));
    std::unordered_set<PyObject*> unfolded;
    std::vector<nb::object> unfolded_alive;
    nb::object function_mapping;  // one per return event, made when the first value is captured
    while (!stack.empty()) {
      nb::object element = std::move(stack.back());
      stack.pop_back();
      Unfold action = classify(element);
      if (action == Unfold::capture) {
        if (!function_mapping.is_valid()) function_mapping = function_mapping_factory_();
        if (into_caller) {
          capture_into_caller_(nb::handle(frame), element, function_mapping, returning_self);
        } else {
          capture_from_return_(nb::handle(frame), element, function_mapping);
        }
        continue;
      }
      if (action != Unfold::expand || !unfolded.insert(element.ptr()).second) continue;
      unfolded_alive.push_back(element);
      push_items(stack, element);
    }
  }

  // An item the walk would pass over by its exact builtin type alone is not pushed at all: a list
  // a recursion grows by one float per level is returned at every level, and the walk over its
  // items then costs a type comparison each, with nothing to count or look up.
  void push_items(std::vector<nb::object>& stack, nb::handle container) {
    PyObject* ptr = container.ptr();
    if (PyList_CheckExact(ptr) || PyTuple_CheckExact(ptr)) {
      Py_ssize_t size = PySequence_Fast_GET_SIZE(ptr);
      PyObject** items = PySequence_Fast_ITEMS(ptr);
      PyTypeObject* passed_over = nullptr;  // the type of the last item passed over
      for (Py_ssize_t i = 0; i < size; ++i) {
        PyTypeObject* type = Py_TYPE(items[i]);
        if (type == passed_over) continue;
        if (holds_nothing(type)) {
          passed_over = type;
          continue;
        }
        stack.push_back(nb::borrow(items[i]));
      }
      return;
    }
    // Iteration may fail with TypeError (a sequence that cannot be iterated): what came before stays.
    nb::object iterator = nb::steal(PyObject_GetIter(ptr));
    if (!iterator.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      return;
    }
    while (PyObject* item = PyIter_Next(iterator.ptr())) stack.push_back(nb::steal(item));
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
    }
  }

#if OVIX_EVALUATES_FRAMES
  // Sets the calling thread's hooks, keeping an error being raised as it is.
  static void set_hooks(Py_tracefunc profile, PyObject* profile_obj, Py_tracefunc trace, PyObject* trace_obj) {
    PyThreadState* thread = PyThreadState_Get();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (thread->c_profilefunc != profile || thread->c_profileobj != profile_obj) PyEval_SetProfile(profile, profile_obj);
    if (thread->c_tracefunc != trace || thread->c_traceobj != trace_obj) PyEval_SetTrace(trace, trace_obj);
    PyErr_Restore(type, value, traceback);
  }

  // What the dispatcher knows of a code object, its filter asked first if need be; false with a
  // Python error set when the filter fails.
  bool evaluated_code_info(PyThreadState* thread, PyCodeObject* code, PyObject* globals, CodeInfo& info) {
    const CodeInfo* kept = slot_info(reinterpret_cast<PyObject*>(code), this);
    if (kept != nullptr && kept->user >= 0) {
      info = *kept;
      return true;
    }
    return as_trace_handler(thread, [&] {
      info_for(code);
      nb::object site = code_site_(nb::handle(reinterpret_cast<PyObject*>(code)),
                                   nb::handle(globals != nullptr ? globals : Py_None));
      nb::object answer = is_user_code_(site);
      int truth = PyObject_IsTrue(answer.ptr());
      if (truth < 0) throw nb::python_error();
      // Looked up again: the Python call may have let other threads grow the map.
      CodeInfo& known = info_for(code);
      known.user = static_cast<std::int8_t>(truth);
      info = known;
      return 0;
    });
  }

  // Runs `step` as a trace handler would: untraced, its frames passed straight through, and with
  // the exception being thrown into a generator's frame set aside. False with the step's Python
  // error set when it fails.
  template <typename Step>
  static bool as_trace_handler(PyThreadState* thread, Step&& step) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyThreadState_EnterTracing(thread);
    int status = guarded(std::forward<Step>(step));
    PyThreadState_LeaveTracing(thread);
    if (status != 0) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      return false;
    }
    PyErr_Restore(type, value, traceback);
    return true;
  }

  // 1 when a user function called from untraced library code or a comprehension repeats its last
  // call from the same place; 0 when not; -1 with a Python error set.
  int repeats_current_site(PyThreadState* thread, PyCodeObject* code) {
    // The frame that makes the call has not handed over to the new one yet.
    _PyInterpreterFrame* caller = thread->cframe->current_frame;
    while (caller != nullptr && _PyFrame_IsIncomplete(caller)) caller = caller->previous;
    if (caller == nullptr) return 0;
    const void* caller_code = caller->f_code;
    int lasti = _PyInterpreterFrame_LASTI(caller);
    // A generator expression is resumed once per item, each time as a library call of its own: a
    // comprehension's code and instruction alone are the place it calls from.
    const CodeInfo* known = slot_info(reinterpret_cast<PyObject*>(caller->f_code), this);
    if (known == nullptr) {
      auto found = codes_.find(reinterpret_cast<PyObject*>(caller->f_code));
      if (found != codes_.end()) known = &found->second;
    }
    std::uint64_t entry = known != nullptr && known->comprehension ? 0 : t_library_entry;
    CallSite& site = call_sites_[reinterpret_cast<PyObject*>(code)];
    // The usual case, a repeat already told, needs no Python call.
    if (site.repeated && site.thread == PyThread_get_thread_ident() && site.entry_serial == entry &&
        !site.entry_frame.is_valid() &&
        site.caller_code == caller_code && site.lasti == lasti) {
      return 1;
    }
    int repeated = 0;
    bool judged = as_trace_handler(thread, [&] {
      repeated = repeats_call_site(code, entry, nullptr, caller_code, lasti) ? 1 : 0;
      return 0;
    });
    return judged ? repeated : -1;
  }

  // A repeated callback: it runs as library code does, and so does every frame it starts.
  static PyObject* run_untraced_frame(PyThreadState* thread, _PyInterpreterFrame* frame, int throwflag) {
    ++t_untraced;
    PyObject* result = _PyEval_EvalFrameDefault(thread, frame, throwflag);
    --t_untraced;
    return result;
  }

  // A frame called from a library frame that runs untraced: the hooks are back while it runs.
  // `judged`: the frame's call site was judged here, not to be judged again by its call event.
  PyObject* run_traced_frame(PyObject* self, PyThreadState* thread, _PyInterpreterFrame* frame, int throwflag,
                             bool judged) {
    std::uint64_t scan = g_scan;
    int paused = t_paused;
    t_paused = 0;
    // The call event of the frame gives a user frame its line hook.
    set_hooks(profile_event, self, nullptr, nullptr);
    t_site_judged = judged;
    PyObject* result = _PyEval_EvalFrameDefault(thread, frame, throwflag);
    t_paused = paused;
    if (g_evaluator == self && g_scan == scan && t_stopped_scan != scan) set_hooks(nullptr, nullptr, nullptr, nullptr);
    return result;
  }

  // A library frame entered from traced code: it runs, with all it calls, without the thread's
  // hooks, which are then put back as they were; the value it hands to user code is captured.
  PyObject* run_library_frame(PyObject* self, PyThreadState* thread, _PyInterpreterFrame* frame, int throwflag,
                              bool hands_back, bool passes_file = false) {
    std::uint64_t scan = g_scan;
    Py_tracefunc trace = thread->c_tracefunc;
    // Held by hand, not by a destructor: a thread unwound at interpreter exit runs destructors
    // without the interpreter lock, and leaking one reference then is harmless.
    PyObject* trace_obj = Py_XNewRef(thread->c_traceobj);
    set_hooks(nullptr, nullptr, nullptr, nullptr);
    ++t_paused;
    std::uint64_t outer_entry = t_library_entry;
    t_library_entry = ++g_library_entries;
    PyObject* result = _PyEval_EvalFrameDefault(thread, frame, throwflag);
    t_library_entry = outer_entry;
    --t_paused;
    // The scan may have ended meanwhile (this very frame may be the one that ended it).
    if (g_evaluator != self || g_scan != scan || t_stopped_scan == scan) {
      Py_XDECREF(trace_obj);
      return result;
    }
    set_hooks(profile_event, self, trace, trace_obj);
    Py_XDECREF(trace_obj);
    if (hands_back) return result;
    return returned_into_user_code(thread, frame, result, passes_file);
  }

  // What the return event of a library frame does when the frame below it is the user's.
  PyObject* returned_into_user_code(PyThreadState* thread, _PyInterpreterFrame* frame, PyObject* result,
                                    bool passes_file = false) {
    // A frame that never started (a generator function's call hands back its generator at once)
    // reports no return.
    if (_PyFrame_IsIncomplete(frame)) return result;
    _PyInterpreterFrame* caller = frame->previous;
    while (caller != nullptr && _PyFrame_IsIncomplete(caller)) caller = caller->previous;
    if (caller == nullptr) return result;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (result == nullptr) PyErr_Fetch(&type, &value, &traceback);
    CodeInfo caller_info;
    bool known = evaluated_code_info(thread, caller->f_code, caller->f_globals, caller_info);
    int status = known ? 0 : -1;
    if (known && caller_info.user == 1) {
      PyThreadState_EnterTracing(thread);
      PlainEvaluation plain;
      status = guarded([&] {
        nb::object caller_obj = nb::steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(thread)));
        if (!caller_obj.is_valid() || reinterpret_cast<PyFrameObject*>(caller_obj.ptr())->f_frame != caller) return 0;
        nb::object returned = nb::borrow(result != nullptr ? result : Py_None);
        nb::object subject = local_of(frame, self_name_.ptr(), "self");
        if (returned.is_none()) returned = subject_of(subject, local_of(frame, kwargs_name_.ptr(), "kwargs"));
        if (subject.is_none()) subject = wrapped_method_subject(frame);
        nb::object value = returned;
        unfold_and_capture(caller_obj.ptr(), std::move(returned), true, std::move(subject));
        if (passes_file) file_call_returned(caller_obj, frame, value);
        return 0;
      });
      if (status != 0 && absorb_error()) status = 0;
      PyThreadState_LeaveTracing(thread);
    } else if (!known) {
      PyThreadState_EnterTracing(thread);
      if (absorb_error()) status = 0;
      PyThreadState_LeaveTracing(thread);
    }
    if (status == 0) {
      if (result == nullptr) PyErr_Restore(type, value, traceback);
      return result;
    }
    // As with the hooks: the handler's error is what the call raises, and this thread is no longer traced.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    Py_XDECREF(result);
    stop_on_this_thread();
    return nullptr;
  }

  // A call that may write a frame to a file or read one returned into the user's frame `caller`: the
  // tracer is handed the call's name and the locals that name its file and its frame.
  void file_call_returned(nb::handle caller, _PyInterpreterFrame* frame, nb::handle value) {
    static const char* const names[] = {"self", "func", "args", "kwargs", "path", "path_or_buf",
                                        "filepath_or_buffer", "io", "excel_writer"};
    nb::dict call_locals;
    for (const char* name : names) {
      nb::object interned = nb::steal(PyUnicode_InternFromString(name));
      if (!interned.is_valid()) throw nb::python_error();
      nb::object local = local_of(frame, interned.ptr(), name);
      if (!local.is_none()) call_locals[name] = local;
    }
    tracer_.attr("_file_call_returned")(caller, nb::borrow(frame->f_code->co_name), call_locals, value);
  }

  // The local `name` of an interpreter frame that has run, or None. `interned` is the name as an
  // interned text: the compiler interns the names it lists, and an interned text other than it is
  // another name, so only a name that is not interned is compared letter by letter.
  // The object a decorator's wrapper runs a method of: its first argument (scikit-learn's fit
  // wrapper takes it as `estimator`), for a frame of a function called "wrapper" without `self`.
  nb::object wrapped_method_subject(_PyInterpreterFrame* frame) {
    PyCodeObject* code = frame->f_code;
    if (code->co_argcount == 0 || PyUnicode_Compare(code->co_name, wrapper_name_.ptr()) != 0) {
      if (PyErr_Occurred()) throw nb::python_error();
      return nb::none();
    }
    PyObject* first = PyTuple_GET_ITEM(code->co_localsplusnames, 0);
    const char* text = PyUnicode_AsUTF8(first);
    if (text == nullptr) throw nb::python_error();
    return local_of(frame, first, text);
  }

  static nb::object local_of(_PyInterpreterFrame* frame, PyObject* interned, const char* name) {
    PyCodeObject* code = frame->f_code;
    if (!(code->co_flags & CO_OPTIMIZED)) {
      return frame->f_locals != nullptr ? item_or_none(frame->f_locals, name) : nb::none();
    }
    const char* kinds = PyBytes_AS_STRING(code->co_localspluskinds);
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
      PyObject* listed = PyTuple_GET_ITEM(code->co_localsplusnames, i);
      if (listed != interned &&
          (PyUnicode_CHECK_INTERNED(listed) || PyUnicode_CompareWithASCIIString(listed, name) != 0)) {
        continue;
      }
      PyObject* local = frame->localsplus[i];
      if (local != nullptr && (static_cast<unsigned char>(kinds[i]) & kCellKinds) && PyCell_Check(local)) {
        local = PyCell_GET(local);
      }
      return local != nullptr ? nb::borrow(local) : nb::none();
    }
    return nb::none();
  }
#endif

  nb::object tracer_;
  nb::object handlers_;
  nb::object types_to_capture_;
  nb::object seen_frames_;
  nb::object is_user_code_;
  nb::object trace_call_;
  nb::object trace_line_;
  nb::object capture_from_return_;
  nb::object capture_into_caller_;
  nb::object is_captured_type_;
  nb::object is_model_;
  nb::object capture_verdicts_;  // the tracer's per-type verdicts of its instance test, or None
  nb::object class_name_ = nb::steal(PyUnicode_InternFromString("__class__"));
  nb::object zero_ = nb::int_(0);
  PyObject* object_class_ = nullptr;  // object's `__class__` descriptor, borrowed: `object` holds it for good
  nb::object hook_failed_;
  nb::object function_mapping_factory_;
  nb::object get_back_frame_;
  nb::object skipped_containers_;
  nb::object unfolded_containers_;
  nb::object code_site_;
  nb::object comprehension_names_;
  nb::object hands_back_to_library_;
  nb::object callback_repeated_;
  nb::object f_trace_name_;
  nb::object f_trace_lines_name_;
  nb::object unstructured_targets_name_;
  nb::object agent_types_name_;
  nb::object self_name_;
  nb::object kwargs_name_ = nb::steal(PyUnicode_InternFromString("kwargs"));
  nb::object wrapper_name_ = nb::steal(PyUnicode_InternFromString("wrapper"));
  nb::object line_is_looked_at_;
  // The tracer's per-scan line records, kept in step on the lines that need no look.
  nb::object call_counts_;
  nb::object looked_lines_;
  nb::object event_lines_;
  nb::object pending_names_;
  nb::object names_by_code_;
  nb::object global_names_;
  nb::object any_name_;
  int async_flags_;
  PyObject* self_ = nullptr;
  code_map<CodeInfo> codes_;
  // Per user code object and line: whether the tracer looks at the frame's locals there.
  code_map<LinePlan> line_plans_;
  std::unordered_map<PyObject*, FrameKey> frame_keys_;
  std::unordered_map<PyTypeObject*, Unfold> builtin_unfold_;
  // Keyed by code objects that `codes_` holds.
  std::unordered_map<PyObject*, CallSite> call_sites_;
};

#if OVIX_EVALUATES_FRAMES
PyObject* evaluate_frame(PyThreadState* thread, _PyInterpreterFrame* frame, int throwflag) {
  PyObject* owner = g_evaluator;
  // Trace handlers run with `tracing` raised: their frames, and what they call, pass straight through.
  // Inside a repeated callback every frame runs untraced; its events, if any, are ignored.
  if (owner == nullptr || thread->tracing != 0 || t_stopped_scan == g_scan || t_untraced > 0 || skipping_a_frame()) {
    return _PyEval_EvalFrameDefault(thread, frame, throwflag);
  }
  Py_INCREF(owner);  // the scan may end, and drop the evaluator, inside this frame
  PyObject* result = nb::inst_ptr<Dispatcher>(owner)->evaluate(owner, thread, frame, throwflag);
  Py_DECREF(owner);
  return result;
}
#endif

int dispatch_event(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
  // Held for the whole event: removing the hooks from all threads may drop the last reference
  // while this thread is still inside a Python handler.
  Py_INCREF(obj);
  Dispatcher* dispatcher = nb::inst_ptr<Dispatcher>(obj);
  int result = dispatcher->dispatch(frame, what, arg);
  if (result < 0 && dispatcher->absorb_error()) result = 0;
  if (result < 0) {
    // As with a Python-level trace function: an interrupt surfaces at this event and tracing
    // stops on this thread.
    PyTraceBack_Here(frame);
    Dispatcher::stop_on_this_thread();
  }
  Py_DECREF(obj);
  return result;
}

// Calls and returns of every frame; calls of C functions are of no interest.
int profile_event(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
  if (what != PyTrace_CALL && what != PyTrace_RETURN) return 0;
  return dispatch_event(obj, frame, what, arg);
}

// Installed only while a user frame runs; its calls and returns come through the profile hook.
int line_event(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
  if (what != PyTrace_LINE) return 0;
  return dispatch_event(obj, frame, what, arg);
}

// The interpreter's own protocol for a Python trace function: the callback receives "call" events,
// and the function it returns becomes the frame's local trace function for the other events. Unlike
// `sys.settrace`, the frame's locals dict is not written back into its fast locals after each event:
// once a handler has read `f_locals`, that write-back resets to None any fast local the dict lacks,
// and since 3.12 the variables of a comprehension at module or class level are exactly such locals,
// so a traced script would see its loop variable turn into None halfway through an iteration.
int python_trampoline(PyObject* callback, PyFrameObject* frame, int what, PyObject* arg) {
  static const char* const event_texts[] = {"call", "exception", "line", "return", "c_call",
                                            "c_exception", "c_return", "opcode"};
  // Made once and kept for the life of the process: this runs for every event of every traced frame.
  static PyObject* event_names[PyTrace_OPCODE + 1] = {};
  static PyObject* f_trace_name = nullptr;
  if (what < 0 || what > PyTrace_OPCODE) return 0;
  if (f_trace_name == nullptr) {
    for (int i = 0; i <= PyTrace_OPCODE; ++i) {
      if (event_names[i] == nullptr && (event_names[i] = PyUnicode_InternFromString(event_texts[i])) == nullptr) return -1;
    }
    if ((f_trace_name = PyUnicode_InternFromString("f_trace")) == nullptr) return -1;
  }
  PyObject* frame_obj = reinterpret_cast<PyObject*>(frame);
  PyObject* local = nullptr;
  if (what == PyTrace_CALL) {
    local = Py_NewRef(callback);
  } else {
    local = PyObject_GetAttr(frame_obj, f_trace_name);
    if (local == nullptr) return -1;
    if (local == Py_None) {
      Py_DECREF(local);
      return 0;
    }
  }
  PyObject* args[] = {frame_obj, event_names[what], arg != nullptr ? arg : Py_None};
  PyObject* result = PyObject_Vectorcall(local, args, 3, nullptr);
  Py_DECREF(local);
  if (result == nullptr) {
    PyTraceBack_Here(frame);
    PyEval_SetTrace(nullptr, nullptr);
    // The handler's error is what the event reports; clearing the frame's hook cannot replace it.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* error = PyErr_GetRaisedException();
    if (PyObject_SetAttr(frame_obj, f_trace_name, Py_None) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject_SetAttr(frame_obj, f_trace_name, Py_None) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
#endif
    return -1;
  }
  int status = 0;
  if (result != Py_None) status = PyObject_SetAttr(frame_obj, f_trace_name, result);
  Py_DECREF(result);
  return status;
}

int dispatcher_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<Dispatcher>(self)->traverse(visit, arg);
}

int dispatcher_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<Dispatcher>(self)->clear();
  return 0;
}

PyType_Slot dispatcher_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(dispatcher_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(dispatcher_clear)},
                                  {0, nullptr}};

// Function stacks are tuples of thousands of entries deep in a recursion, and each call makes one
// from its caller's and looks states up by it: the stack type keeps its hash, once worked out,
// under "hash" in the instance's dict. The interpreter's tuple hash folds the entries' hashes one
// by one and adds a term of the length last, so a stack joined from a head whose hash is kept
// takes its own from the head's and the new entries alone, never from all its entries again.
namespace stack_hash {

#if SIZEOF_PY_UHASH_T > 4
constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
constexpr int kRotation = 31;
#else
constexpr Py_uhash_t kPrime1 = 2654435761UL;
constexpr Py_uhash_t kPrime2 = 2246822519UL;
constexpr Py_uhash_t kPrime5 = 374761393UL;
constexpr int kRotation = 13;
#endif
constexpr Py_uhash_t kLengthMix = kPrime5 ^ 3527539UL;
// What the tuple hash gives instead of -1, which means an error.
constexpr Py_hash_t kInsteadOfMinusOne = 1546275796;

PyObject* g_key = nullptr;  // "hash", interned
// Whether the fold below is this interpreter's tuple hash: checked once against it, and where it is
// not, every stack's hash is worked out by the tuple hash itself.
bool g_extends = false;

Py_uhash_t folded(Py_uhash_t acc, Py_uhash_t lane) {
  acc += lane * kPrime2;
  acc = (acc << kRotation) | (acc >> (8 * sizeof(Py_uhash_t) - kRotation));
  return acc * kPrime1;
}

Py_hash_t finished(Py_uhash_t acc, Py_ssize_t length) {
  acc += static_cast<Py_uhash_t>(length) ^ kLengthMix;
  return acc == static_cast<Py_uhash_t>(-1) ? kInsteadOfMinusOne : static_cast<Py_hash_t>(acc);
}

// The fold of `items` continued from `acc`; false with no error set when an entry has no hash.
bool fold_items(PyObject* items, Py_uhash_t& acc) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
    Py_hash_t lane = PyObject_Hash(PyTuple_GET_ITEM(items, i));
    if (lane == -1) {
      PyErr_Clear();  // the stack's own hash, asked later, raises it as the tuple hash does
      return false;
    }
    acc = folded(acc, static_cast<Py_uhash_t>(lane));
  }
  return true;
}

bool matches_tuple_hash(PyObject* items) {
  Py_uhash_t acc = kPrime5;
  Py_hash_t expected = PyObject_Hash(items);
  if (expected == -1 || !fold_items(items, acc)) {
    PyErr_Clear();
    return false;
  }
  return finished(acc, PyTuple_GET_SIZE(items)) == expected;
}

void check_fold() {
  nb::object samples[] = {nb::make_tuple(), nb::make_tuple("main"), nb::make_tuple("main", "walk,00ff", 7),
                          nb::make_tuple(-1, -2, 0, 1 << 30)};
  g_extends = true;
  for (const nb::object& sample : samples) g_extends = g_extends && matches_tuple_hash(sample.ptr());
}

// The instance dict of a stack that has one, or null (no error set).
nb::object dict_of(PyObject* stack) {
  if (Py_TYPE(stack)->tp_dictoffset == 0) return nb::object();
  nb::object dict = nb::steal(PyObject_GenericGetDict(stack, nullptr));
  if (!dict.is_valid() || !PyDict_Check(dict.ptr())) {
    PyErr_Clear();
    return nb::object();
  }
  return dict;
}

// The hash `stack` keeps, or -1 when it keeps none (no error set).
Py_hash_t kept(PyObject* stack) {
  nb::object dict = dict_of(stack);
  if (!dict.is_valid()) return -1;
  PyObject* known = PyDict_GetItemWithError(dict.ptr(), g_key);
  if (known == nullptr || !PyLong_CheckExact(known)) {
    PyErr_Clear();
    return -1;
  }
  Py_hash_t value = PyLong_AsSsize_t(known);
  if (value == -1) PyErr_Clear();
  return value;
}

// Gives `joined`, the entries of `head` then those of `tail`, the hash it will be asked for, where
// the head keeps its own.
void keep_joined(PyObject* joined, PyObject* head, PyObject* tail) {
  if (!g_extends) return;
  Py_hash_t head_hash = kept(head);
  // The one value two folds of the head give: which one is not known, and the hash is left to be asked.
  if (head_hash == -1 || head_hash == kInsteadOfMinusOne) return;
  Py_uhash_t acc = static_cast<Py_uhash_t>(head_hash) - (static_cast<Py_uhash_t>(PyTuple_GET_SIZE(head)) ^ kLengthMix);
  if (!fold_items(tail, acc)) return;
  nb::object dict = dict_of(joined);
  if (!dict.is_valid()) return;
  nb::object value = nb::steal(PyLong_FromSsize_t(finished(acc, PyTuple_GET_SIZE(joined))));
  if (!value.is_valid() || PyDict_SetItem(dict.ptr(), g_key, value.ptr()) < 0) PyErr_Clear();
}

// The hash slot of the stack type: the kept hash, else the tuple hash of the entries, kept for
// the next lookup. A state's stack is hashed at every lookup of the state in the store and in
// its lineage sets; as a slot, such a lookup does not enter Python at all.
Py_hash_t kept_hash(PyObject* stack) {
  nb::object dict = dict_of(stack);
  if (dict.is_valid()) {
    PyObject* known = PyDict_GetItemWithError(dict.ptr(), g_key);
    if (known != nullptr && PyLong_CheckExact(known)) {
      Py_hash_t value = PyLong_AsSsize_t(known);
      if (value != -1) return value;
      PyErr_Clear();
    } else if (known == nullptr && PyErr_Occurred()) {
      return -1;
    }
  }
  Py_hash_t value = PyTuple_Type.tp_hash(stack);
  if (value == -1 || !dict.is_valid()) return value;
  nb::object kept_value = nb::steal(PyLong_FromSsize_t(value));
  if (!kept_value.is_valid() || PyDict_SetItem(dict.ptr(), g_key, kept_value.ptr()) < 0) return -1;
  return value;
}

// Instances of a heap type hold a reference to it, which the type's own deallocator gives back.
void kept_hash_dealloc(PyObject* stack) {
  PyTypeObject* type = Py_TYPE(stack);
  PyTuple_Type.tp_dealloc(stack);
  Py_DECREF(type);
}

PyType_Slot kept_hash_slots[] = {
    {Py_tp_doc, const_cast<char*>("A tuple that keeps its hash under \"hash\" in the instance dict of a subclass "
                                  "that has one; the hash is the tuple hash of its entries.")},
    {Py_tp_hash, reinterpret_cast<void*>(kept_hash)},
    // Equality stays the tuple's: a type that sets its hash alone would inherit neither.
    {Py_tp_richcompare, nullptr},
    {Py_tp_dealloc, reinterpret_cast<void*>(kept_hash_dealloc)},
    {0, nullptr}};

PyType_Spec kept_hash_spec = {"ovix_vantrel._native.trace.KeptHashTuple", 0, 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kept_hash_slots};

nb::object make_kept_hash_type() {
  kept_hash_slots[2].pfunc = reinterpret_cast<void*>(PyTuple_Type.tp_richcompare);
  nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyTuple_Type)));
  PyObject* type = PyType_FromSpecWithBases(&kept_hash_spec, bases.ptr());
  if (type == nullptr) throw nb::python_error();
  return nb::steal(type);
}

}  // namespace stack_hash

}  // namespace

void init_trace(nb::module_& sub) {
  sub.doc() = "C-level trace dispatch of the code scanner";
  nb::class_<Dispatcher>(sub, "Dispatcher", nb::type_slots(dispatcher_slots))
      .def(nb::init<nb::handle, nb::handle, nb::handle, long, nb::handle, nb::handle, nb::handle, nb::handle,
                    nb::handle>(),
           nb::arg("tracer"), nb::arg("function_mapping_factory"), nb::arg("get_back_frame"), nb::arg("async_flags"), nb::arg("skipped_containers"),
           nb::arg("unfolded_containers"), nb::arg("code_site").none() = nb::none(),
           nb::arg("comprehension_names").none() = nb::none(),
           nb::arg("hands_back_to_library").none() = nb::none())
      .def("__call__", &Dispatcher::call, nb::arg("frame"), nb::arg("event"), nb::arg("arg").none())
      .def("begin_scan", &Dispatcher::begin_scan, "Forgets what the dispatcher learnt about code that is not library code.")
      .def("end_scan", &Dispatcher::end_scan, "Forgets the call sites of the scan that ended.")
      .def("install_all_threads", &Dispatcher::install_all_threads,
           "Makes this dispatcher the profile function of every thread of the interpreter.")
      .def_prop_ro("known_code_objects", &Dispatcher::known_code_objects);
  sub.def(
      "clear_all_threads",
      [] {
#if OVIX_EVALUATES_FRAMES
        Dispatcher::stop_evaluating();
#endif
        set_hook_all_threads(Hook::trace, nullptr, nullptr);
        set_hook_all_threads(Hook::profile, nullptr, nullptr);
      },
      "Removes the trace and profile functions from every thread of the interpreter.");
  g_code_slot = OVIX_REQUEST_CODE_SLOT(nullptr);
  if (g_code_slot < 0) PyErr_Clear();  // no slot left: the map answers alone
  stack_hash::g_key = PyUnicode_InternFromString("hash");
  if (stack_hash::g_key == nullptr) throw nb::python_error();
  stack_hash::check_fold();
  sub.attr("KeptHashTuple") = stack_hash::make_kept_hash_type();
  sub.def(
      "joined_stack",
      [](nb::handle stack_type, nb::handle head, nb::handle tail) {
        if (!PyType_Check(stack_type.ptr()) ||
            !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(stack_type.ptr()), &PyTuple_Type)) {
          throw nb::type_error("stack_type must be a subclass of tuple");
        }
        if (!PyTuple_Check(head.ptr()) || !PyTuple_Check(tail.ptr())) throw nb::type_error("head and tail must be tuples");
        // What `stack_type(head + tail)` gives, made with one copy instead of two: the stacks of a
        // deep recursion are thousands of entries long and each call makes one.
        Py_ssize_t head_size = PyTuple_GET_SIZE(head.ptr());
        Py_ssize_t size = head_size + PyTuple_GET_SIZE(tail.ptr());
        auto* type = reinterpret_cast<PyTypeObject*>(stack_type.ptr());
        PyObject* joined = type->tp_alloc(type, size);
        if (joined == nullptr) throw nb::python_error();
        for (Py_ssize_t i = 0; i < size; ++i) {
          PyObject* entry = i < head_size ? PyTuple_GET_ITEM(head.ptr(), i) : PyTuple_GET_ITEM(tail.ptr(), i - head_size);
          PyTuple_SET_ITEM(joined, i, Py_NewRef(entry));
        }
        stack_hash::keep_joined(joined, head.ptr(), tail.ptr());
        return nb::steal(joined);
      },
      nb::arg("stack_type"), nb::arg("head"), nb::arg("tail"),
      "The stack of type `stack_type` whose entries are those of `head`, then those of `tail`; where "
      "`head` keeps its hash under \"hash\" in its instance dict, the stack keeps its own there too.");
  sub.def(
      "set_python_trace",
      [](nb::handle trace_function) {
        if (trace_function.is_none()) {
          PyEval_SetTrace(nullptr, nullptr);
          return;
        }
        if (!PyCallable_Check(trace_function.ptr())) throw nb::type_error("trace_function must be callable or None");
        PyEval_SetTrace(python_trampoline, trace_function.ptr());
      },
      nb::arg("trace_function").none(),
      "Installs a Python trace function on the calling thread only.");
  sub.def(
      "set_python_trace_all_threads",
      [](nb::handle trace_function) {
        if (trace_function.is_none()) {
          set_hook_all_threads(Hook::trace, nullptr, nullptr);
          return;
        }
        if (!PyCallable_Check(trace_function.ptr())) throw nb::type_error("trace_function must be callable or None");
        set_hook_all_threads(Hook::trace, python_trampoline, trace_function.ptr());
      },
      nb::arg("trace_function").none(),
      "Installs a Python trace function on every thread of the interpreter, running or not.");
}

#include "ovix/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovix::parallel {
namespace {

// The kernels' helpers recurse little (parsers run on the caller's thread), so they need far less
// than the 8 MiB a default thread reserves; sanitized builds keep larger frames.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackBytes = std::size_t{16} << 20;
#else
constexpr std::size_t kStackBytes = std::size_t{2} << 20;
#endif

// glibc gives each new thread that allocates an arena of its own, up to eight per core, and each
// arena reserves 64 MiB of address space however little it holds. Under an address-space cap those
// reservations, not the data, are what leaves no room for the next thread or array; a few arenas
// shared by the helpers keep the reservation near what is used. Without a cap nothing is changed.
void bound_arenas_under_a_cap() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  static std::once_flag bounded;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  std::call_once(bounded, [&] {
    const auto gib = static_cast<int>(std::min<rlim_t>(limit.rlim_cur >> 30, 8));
    mallopt(M_ARENA_MAX, std::max(2, gib));
  });
#endif
}

// A cap set before the module is loaded is seen at once, so that the threads the interpreter and
// other libraries start from then on share the bounded arenas too; one set later is seen at the next
// helper's start.
const bool bounded_at_load = (bound_arenas_under_a_cap(), true);

struct Start {
  std::function<void()> work;
};

void* run_start(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  start->work();
  return nullptr;
}

// pthread_create with a stack sized to the work; false when the system refuses the thread.
bool create(pthread_t& handle, std::function<void()> work) {
  bound_arenas_under_a_cap();
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kStackBytes);
  auto start = std::make_unique<Start>(Start{std::move(work)});
  const int failed = pthread_create(&handle, &attributes, &run_start, start.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

}  // namespace

std::size_t hardware_threads() {
#if defined(__linux__)
  // The cores this process may run on (taskset, a container's cpuset), not all the machine has: more
  // threads than those only wait for one another. Read at every call, since a process may change it.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t on_threads(std::size_t threads, const std::function<void(std::size_t)>& work) {
  std::exception_ptr error;
  std::mutex error_lock;
  const auto guarded = [&](std::size_t t) {
    try {
      work(t);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(error_lock);
      if (!error) error = std::current_exception();
    }
  };
  std::vector<pthread_t> helpers;
  if (threads > 1) {
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
      pthread_t handle;
      if (!create(handle, [&guarded, t] { guarded(t); })) break;
      helpers.push_back(handle);
    }
  }
  guarded(0);
  for (pthread_t handle : helpers) pthread_join(handle, nullptr);
  if (error) std::rethrow_exception(error);
  return helpers.size() + 1;
}

bool start_detached(std::function<void()> work) {
  pthread_t handle;
  if (!create(handle, std::move(work))) return false;
  pthread_detach(handle);
  return true;
}

bool Helpers::start(std::function<void()> work) {
  handles_.reserve(handles_.size() + 1);  // before the thread exists, so a refused reserve leaves none behind
  pthread_t handle;
  if (!create(handle, std::move(work))) return false;
  handles_.push_back(handle);
  return true;
}

void Helpers::join() {
  for (pthread_t handle : handles_) pthread_join(handle, nullptr);
  handles_.clear();
}

}  // namespace ovix::parallel

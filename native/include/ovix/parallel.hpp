// Threads for the kernels' parallel loops. Under an address-space cap (ulimit -v, batch schedulers,
// some containers) a thread may not start: the work then goes on with the threads that did, the
// caller's at least, instead of failing or ending the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include <pthread.h>

namespace ovix::parallel {

// Cores the machine gives this process, at least one.
std::size_t hardware_threads();

// Runs work(t) once on each of up to `threads` threads, t = 0 on the caller's and 1, 2, ... on helpers
// started for it, and returns once all have ended. A helper the system refuses is not started, so the
// work must not depend on how many run: it pulls its pieces from a shared counter. The first exception
// a thread throws is rethrown here. Returns how many threads ran.
std::size_t on_threads(std::size_t threads, const std::function<void(std::size_t)>& work);

// Starts a thread that runs `work` and is never joined; false when the system refuses one.
bool start_detached(std::function<void()> work);

// Helper threads kept by an object for a while, joined when it goes. start() is false when the system
// refuses one.
class Helpers {
 public:
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() { join(); }
  bool start(std::function<void()> work);
  std::size_t size() const { return handles_.size(); }
  void join();

 private:
  std::vector<pthread_t> handles_;
};

// Runs task(k) for every k below `count` on up to `workers` threads (the caller's among them), each
// taking the next k that no thread has taken, so long tasks listed first spread over the cores and a
// thread that cannot start leaves its share to the others. After a task throws no new task starts, and
// the first exception is rethrown once every thread has stopped.
template <typename Task>
void share_out(std::size_t count, std::size_t workers, const Task& task) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  on_threads(std::min(workers, count), [&](std::size_t) {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count) return;
      try {
        task(k);
      } catch (...) {
        failed = true;
        throw;
      }
    }
  });
}

}  // namespace ovix::parallel

#pragma once
// A fixed set of threads working off one queue of tasks in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv_app_lib {

class WorkQueue {
 public:
  explicit WorkQueue(std::size_t threads);
  // Finishes the queued tasks, then joins the threads.
  ~WorkQueue();
  void post(std::function<void()> task);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv_app_lib

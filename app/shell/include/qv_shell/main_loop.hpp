#pragma once
// Work handed to the GTK main loop from any thread: GTK and WebKit may only be
// touched there, and the page's answers and events start there.

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace qv_shell {

// Queues `task` behind everything already waiting on the main loop.
void queue_on_main(std::function<void()> task);

// Runs `task` on the main loop: at once when already there, else queued.
void invoke_on_main(std::function<void()> task);

// Runs `f` on the main loop and waits for its result: at once on the main
// thread (`main`), `when_closed` once the loop has ended (`loop_done`).
template <typename F, typename R = std::invoke_result_t<F>>
R call_on_main(std::thread::id main, bool loop_done, F f, R when_closed) {
  if (std::this_thread::get_id() == main) return f();
  if (loop_done) return when_closed;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  invoke_on_main([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
  return future.get();
}

}  // namespace qv_shell

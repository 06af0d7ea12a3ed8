#pragma once
// The back end's events for the page: emitted from any thread, handed to the
// page in order on the main loop, each name and payload a bound argument of
// one JavaScript call (never JavaScript built from text).

#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qv_shell {

class EventQueue {
 public:
  // `view` gives the page's view (null once it is gone) on the main thread.
  explicit EventQueue(std::function<WebKitWebView*()> view) : view_(std::move(view)) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Any thread. The queue must live as long as the main loop runs.
  void emit(std::string_view event, const nlohmann::json& payload);

 private:
  void drain();
  void deliver(const std::string& event, const std::string& payload);

  std::function<WebKitWebView*()> view_;
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> events_;
  bool drain_scheduled_ = false;
};

}  // namespace qv_shell

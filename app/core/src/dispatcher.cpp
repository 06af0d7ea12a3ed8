#include "qv_app_lib/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "do_zave/json.hpp"
#include "qv_log/log.hpp"
#include "work_queue.hpp"

namespace qv_app_lib {

// ---------------------------------------------------------------------------
// Work queues

WorkQueue::WorkQueue(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task answers its own call; nothing may escape into the pool.
    }
  }
}

// ---------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, AppHandle& app)
    : state_(std::move(state)),
      app_(app),
      table_(build_command_table()),
      serial_(std::make_unique<WorkQueue>(1)),
      quick_(std::make_unique<WorkQueue>(2)),
      pool_(std::make_unique<WorkQueue>(4)) {}

Dispatcher::~Dispatcher() {
  serial_.reset();
  quick_.reset();
  pool_.reset();
}

bool Dispatcher::set_body(std::string_view name, Body body) {
  for (auto& spec : table_) {
    if (spec.name == name) {
      spec.body = std::move(body);
      return true;
    }
  }
  return false;
}

namespace {

// Runs the body and answers exactly once, also when the body throws.
void run_and_reply(const Body& body, CommandContext ctx, const Args& args, const TextReply& reply,
                   std::string_view name) {
  TextResult result;
  try {
    result = body(ctx, args);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("{}: {}", name, e.what()));
  } catch (...) {
    result = std::unexpected(fmt::format("{}: unknown failure", name));
  }
  reply(std::move(result));
}

}  // namespace

bool Dispatcher::invoke_handler(std::string_view name, Args args, TextReply reply) {
  const CommandSpec* spec = nullptr;
  for (const auto& s : table_) {
    if (s.name == name) {
      spec = &s;
      break;
    }
  }
  if (spec == nullptr) return false;
  Body body = spec->body;
  std::string cmd = spec->name;
  auto task = [body = std::move(body), cmd, state = state_, &app = app_, args = std::move(args),
               reply = std::move(reply)]() {
    run_and_reply(body, CommandContext{state, app}, args, reply, cmd);
  };
  switch (spec->lane) {
    case Lane::Inline: task(); break;
    case Lane::Serial: serial_->post(std::move(task)); break;
    case Lane::Quick: quick_->post(std::move(task)); break;
    case Lane::Async: pool_->post(std::move(task)); break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// JSON helpers

BodyResult json_null() { return std::string("null"); }

BodyResult json_string(std::string_view text) {
  std::string out;
  do_zave::json_append_string(out, text);
  return out;
}

}  // namespace qv_app_lib

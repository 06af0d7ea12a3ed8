#include "qv_app_lib/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "do_zave/json.hpp"
#include "qv_log/log.hpp"
#include "work_queue.hpp"

namespace qv_app_lib {

// ---------------------------------------------------------------------------
// Argument decoding

Args::Args(std::string command, nlohmann::json payload, std::map<std::string, std::string> duplicates, bool bytes)
    : command_(std::move(command)), payload_(std::move(payload)), duplicates_(std::move(duplicates)), bytes_(bytes) {}

std::string Args::wrap(std::string_view key, const std::string& inner) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
}

Decoded<const nlohmann::json*> Args::member(std::string_view key, bool optional) const {
  if (bytes_) {
    return std::unexpected(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                                 "bytes payload",
                                                 command_, key)));
  }
  if (payload_.is_object()) {
    auto it = payload_.find(std::string(key));
    if (it != payload_.end()) return &*it;
  }
  if (optional) return nullptr;
  return std::unexpected(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
}

Decoded<std::string> Args::str(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  const nlohmann::json& v = **m;
  if (!v.is_string()) {
    return std::unexpected(
        wrap(key, fmt::format("invalid type: {}, expected a string", do_zave::json_unexpected(v))));
  }
  return v.get<std::string>();
}

Decoded<std::uint64_t> Args::unsigned_value(std::string_view key, std::uint64_t max,
                                            std::string_view expected) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  const nlohmann::json& v = **m;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) {
      return std::unexpected(wrap(key, fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    }
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) {
      return std::unexpected(wrap(key, fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    }
    if (static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(wrap(key, fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(
      wrap(key, fmt::format("invalid type: {}, expected {}", do_zave::json_unexpected(v), expected)));
}

Decoded<std::uint32_t> Args::u32(std::string_view key) const {
  auto v = unsigned_value(key, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Decoded<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
  auto m = member(key, true);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::uint32_t>{};
  auto v = u32(key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>(*v);
}

Decoded<std::uint64_t> Args::u64(std::string_view key) const {
  return unsigned_value(key, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Decoded<do_zave::AppConfig> Args::config(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  if (auto d = duplicates_.find(std::string(key)); d != duplicates_.end() && (*m)->is_object()) {
    return std::unexpected(wrap(key, fmt::format("duplicate field `{}`", d->second)));
  }
  auto r = do_zave::app_config_from_json(**m);
  if (!r) return std::unexpected(wrap(key, r.error().message));
  return *r;
}

Decoded<do_zave::Anchor> Args::anchor(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  if (auto d = duplicates_.find(std::string(key)); d != duplicates_.end() && !(*m)->is_string()) {
    return std::unexpected(wrap(key, fmt::format("duplicate field `{}`", d->second)));
  }
  auto r = do_zave::anchor_from_json(**m);
  if (!r) return std::unexpected(wrap(key, r.error().message));
  return *r;
}

ParsedArgs parse_args_text(std::string_view text) {
  ParsedArgs out;
  // One key set per open object; the top-level member being read decides
  // which argument a duplicate belongs to.
  std::vector<std::set<std::string>> keys;
  std::string top_key;
  auto cb = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: keys.emplace_back(); break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (keys.size() == 1) top_key = k;
        if (!keys.empty() && !keys.back().insert(k).second && keys.size() >= 2) {
          out.duplicates.try_emplace(top_key, k);
        }
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    out.value = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception&) {
    out.value = nullptr;
    out.duplicates.clear();
  }
  return out;
}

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
      pool_(std::make_unique<WorkQueue>(4)) {}

Dispatcher::~Dispatcher() {
  serial_.reset();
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

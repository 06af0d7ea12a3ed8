// The shell with a small stand-in for the application core: lets the
// shell's end-to-end tests reach replies from other threads, replies that
// never come, bodies that throw, and events from worker threads.

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "qv_shell/program.hpp"

namespace {

using nlohmann::json;
using qv_shell::CommandReply;

void handle(qv_app_lib::AppHandle& handle, const std::string& cmd, const json& args, const CommandReply& reply) {
  if (cmd == "get_config") {
    return reply(json{{"screen_width", 1920}, {"screen_height", 1080}, {"recorder_crop_radius", 100}});
  }
  if (cmd == "echo") return reply(args);
  if (cmd == "echo_text") {
    // The arguments' "text" as the answer's JSON text, from another thread as
    // the core's lanes answer: a large one is fetched by the page.
    std::thread([reply, text = args.value("text", std::string("null")), times = args.value("times", 1)] {
      std::string out = "[";
      for (int i = 0; i < times; ++i) out += (i ? "," : "") + text;
      reply.text(out + "]");
    }).detach();
    return;
  }
  if (cmd == "fail") return reply(std::unexpected(args.value("text", std::string("failed"))));
  if (cmd == "slow") {
    const int ms = args.value("ms", 100);
    std::thread([reply, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply(json("slow done"));
    }).detach();
    return;
  }
  if (cmd == "write_note") {
    // A file the test reads after the program has ended.
    std::ofstream(args.at("path").get<std::string>()) << args.value("text", std::string());
    return reply(json(nullptr));
  }
  if (cmd == "throw") throw std::runtime_error("boom");
  if (cmd == "drop") return;  // the reply is dropped without an answer
  if (cmd == "twice") {
    reply(json("first"));
    reply(json("second"));
    return;
  }
  if (cmd == "emit_from_thread") {
    std::thread([&handle, args] { handle.emit(args.at("event").get<std::string>(), args.at("payload")); }).detach();
    return reply(json(nullptr));
  }
  if (cmd == "window_from_thread") {
    // Window operations from a worker thread return once the main loop ran them.
    std::thread([&handle, reply, op = args.value("op", std::string())] {
      std::expected<void, std::string> r = std::unexpected(std::string("unknown op"));
      if (op == "hide") r = handle.window_hide();
      if (op == "show") r = handle.window_show();
      if (op == "focus") r = handle.window_set_focus();
      if (op == "fullscreen") r = handle.window_set_fullscreen(true);
      if (op == "unfullscreen") r = handle.window_set_fullscreen(false);
      if (!r) return reply(std::unexpected(r.error()));
      reply(json(nullptr));
    }).detach();
    return;
  }
  if (cmd == "cursor_from_thread") {
    std::thread([&handle, reply] {
      auto pos = handle.cursor_position();
      reply(pos ? json::array({pos->first, pos->second}) : json(nullptr));
    }).detach();
    return;
  }
  reply(std::unexpected("Command " + cmd + " not found"));
}

}  // namespace

int main(int argc, char** argv) {
  qv_shell::run_program(argc, argv, [](qv_app_lib::AppHandle& app_handle) -> qv_shell::CommandHandler {
    return [&app_handle](std::string cmd, json args, CommandReply reply) { handle(app_handle, cmd, args, reply); };
  });
}

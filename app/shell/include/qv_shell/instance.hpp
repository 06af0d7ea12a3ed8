#pragma once
// One Korvane per user session, the way desktop applications do it: the
// program owns its identifier as a bus name from start to end, and a second
// start asks the owner (org.freedesktop.Application.Activate) to show and
// raise its window instead of opening the same project a second time.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

namespace qv_shell {

enum class InstanceRole {
  First,    // this process holds the name: it is the session's Korvane
  Shown,    // the running Korvane answered and shows its window
  Refused,  // the name's owner does not answer as Korvane does (or not at all)
  NoBus,    // no session bus: nothing can find this process or another one
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::NoBus;
  std::string message{};  // what to tell the user for every role but First
  // For Refused: why and what to do, in German, for a start from the
  // desktop's menu (its notification and dialog), in full.
  std::string notice{};
};

// Answers a second start on the main thread: shows and raises the window
// with the launcher's activation token (may be empty). False while the
// window is closing or gone, so that the second start waits for the name.
using ActivateHandler = std::function<bool(const std::string& token)>;

// The bus name of this process for as long as it runs.
class Instance {
 public:
  Instance() = default;
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Claims `identifier` on the session bus. The object answering second
  // starts is exported before the name is requested, on the thread-default
  // main context of the caller; calls that come before `set_activate_handler`
  // are answered once it is set. `answer_within` bounds the wait for another
  // owner's answer.
  InstanceClaim claim(const std::string& identifier, std::chrono::milliseconds answer_within);

  void set_activate_handler(ActivateHandler handler);

  // Gives the name up at once (the window has closed); later second starts
  // become the first.
  void release();

  struct State;

 private:
  State* state_ = nullptr;
};

// The object path an identifier's application object lives at
// ("org.korvane.Korvane" → "/org/korvane/Korvane").
std::string application_object_path(const std::string& identifier);

}  // namespace qv_shell

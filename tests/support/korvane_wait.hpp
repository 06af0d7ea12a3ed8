#pragma once
// Waits of the tests on an event, an answer or a file. The overall limit only
// catches a hang: a busy machine may take long, and KORVANE_TEST_TIMEOUT_FACTOR
// (set by CI) scales it further.

#include <chrono>
#include <cstdlib>
#include <thread>

namespace korvane_test {

/** `base` (one minute unless given) times KORVANE_TEST_TIMEOUT_FACTOR. */
inline std::chrono::milliseconds hang_limit(std::chrono::milliseconds base = std::chrono::minutes(1)) {
  double factor = 1.0;
  if (const char* text = std::getenv("KORVANE_TEST_TIMEOUT_FACTOR")) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end != text && v > 0) factor = v;
  }
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * factor));
}

/** The end of one wait: `for (korvane_test::Deadline limit; !limit.passed();) { ...; sleep; }`. */
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit = hang_limit())
      : until_(std::chrono::steady_clock::now() + limit) {}
  bool passed() const { return std::chrono::steady_clock::now() >= until_; }

 private:
  std::chrono::steady_clock::time_point until_;
};

/** Polls `done` until it holds or the limit passes; its last answer. */
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = hang_limit(),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  for (Deadline d(limit); !d.passed(); std::this_thread::sleep_for(every)) {
    if (done()) return true;
  }
  return done();
}

}  // namespace korvane_test

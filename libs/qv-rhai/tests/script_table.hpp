// Tables of scripts and their outcomes: each case is a script and the debug
// form of its value, or the rendered error (prefix "!" = the error message
// must start with it). `check_printed` compares the printed lines joined by '|'.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_rhai/engine.hpp"

namespace qv_rhai_test {

struct Case {
  const char* script;
  const char* expected;
};

// The debug form of the script's value, or "!" and the error message.
inline std::string run(const std::string& script, std::string* printed = nullptr) {
  qv_rhai::Engine engine;
  engine.on_print([printed](std::string_view s) {
    if (!printed) return;
    if (!printed->empty()) *printed += "|";
    *printed += s;
  });
  engine.on_debug([](std::string_view, int, int) {});
  auto r = engine.eval(script);
  if (!r) return "!" + r.error().message;
  return r->to_debug();
}

inline void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string got = run(c.script);
    std::string want = c.expected;
    if (want.size() > 1 && want[0] == '!') {
      EXPECT_EQ(got.substr(0, want.size()), want) << "script: " << c.script;
    } else {
      EXPECT_EQ(got, want) << "script: " << c.script;
    }
  }
}

inline void check_printed(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string printed;
    std::string got = run(c.script, &printed);
    EXPECT_EQ(got.substr(0, 1) == "!" ? got : printed, c.expected) << "script: " << c.script;
  }
}

}  // namespace qv_rhai_test

// `import`/`export` with the file resolver: modules are files beneath one
// folder, read without following a link; an engine without a resolver finds
// no module at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qv_rhai/engine.hpp"

namespace {

namespace fs = std::filesystem;

class RhaiModules : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qv-rhai-modules-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "scripts";
    fs::create_directories(root_ / "lib");
    write(root_ / "util.rhai",
          "export const ANSWER = 42;\n"
          "let hidden = 1;\n"
          "export let greeting = \"hi\";\n"
          "let renamed = 7; export renamed as seven;\n"
          "fn double(x) { helper(x) * 2 }\n"
          "fn helper(x) { x }\n"
          "private fn secret() { 0 }\n"
          "print(\"util loaded\");\n");
    write(root_ / "lib/math.rhai", "import \"util\" as u;\nfn quad(x) { u::double(u::double(x)) }\n");
    write(root_ / "bad.rhai", "fn (\n");
    write(root_ / "self.rhai", "import \"self\" as me;\n");
    write(base_ / "outside.rhai", "export const X = 1;\n");
    fs::create_symlink(base_ / "outside.rhai", root_ / "link.rhai");
    fs::create_directory_symlink(base_, root_ / "up");
    ::mkfifo((root_ / "fifo.rhai").c_str(), 0600);
    fs::resize_file((write(root_ / "huge.rhai", ""), root_ / "huge.rhai"), (std::uintmax_t(16) << 20) + 1);
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  std::string run(const std::string& script, bool with_resolver = true) {
    qv_rhai::Engine engine;
    if (with_resolver) engine.set_module_resolver(qv_rhai::file_module_resolver(root_.string()));
    engine.on_print([this](std::string_view s) { printed_ += std::string(s) + "|"; });
    auto r = engine.eval(script);
    return r ? r->to_debug() : "!" + r.error().message;
  }

  fs::path base_, root_;
  std::string printed_;
};

TEST_F(RhaiModules, FunctionsAndExportedVariables) {
  const std::pair<const char*, const char*> cases[] = {
      {"import \"util\" as u; u::double(21)", "42"},
      {"import \"util.rhai\" as u; [u::ANSWER, u::greeting, u::seven]", "[42, \"hi\", 7]"},
      {"import \"lib/math\" as m; m::quad(3)", "12"},
      {"fn f() { u::double(2) } import \"util\" as u; f()", "4"},
      {"fn f() { import \"util\" as v; v::ANSWER } f()", "42"},
      {"import \"util\" as u; u::hidden", "!Variable not found: u::hidden (line 1, position 24)"},
      {"import \"util\" as u; u::secret()", "!Function not found: u::secret ()"},
      {"import \"util\" as u; u::double(1, 2)", "!Function not found: u::double (i64, i64)"},
      {"x::f()", "!Module not found: x (line 1, position 1)"},
      {"import \"nope\" as n;", "!Module not found: nope (nope.rhai: No such file or directory) (line 1, position 1)"},
      {"try { import \"nope\" as n; } catch (e) { e.error }", "\"ErrorModuleNotFound\""},
      {"import \"bad\" as b;", "!Error in module 'bad': Syntax error:"},
      {"import \"self\" as s;", "!Runtime error: Module 'self' imports itself"},
      {"import 42 as n;", "!Data type incorrect: i64 (expecting string)"},
      // beneath the folder only, no link followed
      {"import \"link\" as l;", "!Module not found: link (link.rhai: symbolic link refused) (line 1, position 1)"},
      {"import \"up/outside\" as l;", "!Module not found: up/outside (up: symbolic link refused)"},
      {"import \"fifo\" as f;", "!Module not found: fifo (not a regular file)"},
      {"import \"huge\" as h;", "!Module not found: huge (larger than 16 MiB)"},
      {"import \"../outside\" as o;", "!Module not found: ../outside (not a module name)"},
      {"import \"lib/../util\" as o;", "!Module not found: lib/../util"},
      {"{ export let x = 1; }", "!Syntax error: Export statement can only appear at global level"},
  };
  for (auto [script, want] : cases) {
    std::string got = run(script);
    std::string w = want;
    if (w[0] == '!') got = got.substr(0, w.size());
    EXPECT_EQ(got, w) << script;
  }
}

TEST_F(RhaiModules, AModuleRunsOncePerRun) {
  EXPECT_EQ(run("import \"util\" as a; import \"util\" as b; import \"lib/math\" as m; a::ANSWER + b::ANSWER"), "84");
  EXPECT_EQ(printed_, "util loaded|");
}

TEST_F(RhaiModules, WithoutAResolverNothingIsFound) {
  EXPECT_EQ(run("import \"util\" as u; u::ANSWER", false), "!Module not found: util (line 1, position 1)");
}

}  // namespace

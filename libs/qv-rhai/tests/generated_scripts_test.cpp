// Scripts that the system itself writes (recorder, block generator, code
// reference examples, importer lines) must parse and run. The automation
// functions are stand-ins registered with the real signatures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_rhai/engine.hpp"

using qv_rhai::Array;
using qv_rhai::Engine;
using qv_rhai::Kind;
using qv_rhai::Map;
using qv_rhai::NativeContext;
using qv_rhai::NativeResult;
using qv_rhai::Value;

namespace {

struct StubApi {
  std::vector<std::string> calls;
  std::vector<std::string> visible{"OK", "cookie_akzeptieren", "dialog_fertig", "A"};

  Value hit() {
    Map m;
    for (const char* k : {"x", "y", "w", "h", "center_x", "center_y"}) m.emplace(k, Value(10));
    m.emplace("score", Value(0.97));
    m.emplace("strategy", Value("template"));
    return Value(std::move(m));
  }
  bool is_missing(std::string_view n) const {
    return n == "Nope" || n == "optionaler_hinweis_schliessen" || n == "vielleicht_da";
  }
  bool is_visible(std::string_view n) const {
    for (auto& v : visible)
      if (v == n) return true;
    return false;
  }

  void install(Engine& e) {
    using K = Kind;
    struct Row {
      const char* name;
      std::vector<Kind> kinds;
    };
    const std::vector<Row> unit_rows = {
        {"click", {K::String}},
        {"double_click", {K::String}},
        {"right_click", {K::String}},
        {"middle_click", {K::String}},
        {"move_to_anchor", {K::String}},
        {"move_to", {K::Int, K::Int}},
        {"type_text", {K::String}},
        {"press_combo", {K::Array, K::String}},
        {"key_down", {K::String}},
        {"key_up", {K::String}},
        {"press_key", {K::String}},
        {"scroll", {K::Int, K::Int}},
        {"drag_to", {K::String, K::String}},
        {"drag_to_xy", {K::String, K::Int, K::Int}},
        {"drag_rel", {K::String, K::Int, K::Int, K::Int, K::Int}},
        {"scroll_at_anchor", {K::String, K::Int}},
        {"scroll_at_anchor", {K::String, K::Int, K::Int}},
        {"scroll_until", {K::String, K::Int, K::Int}},
        {"sleep_ms", {K::Int}},
        {"screenshot", {}},
        {"mouse_down", {K::String}},
        {"mouse_up", {K::String}},
        {"clipboard_write", {K::String}},
        {"open_url", {K::String}},
        {"log_info", {K::String}},
        {"log_warn", {K::String}},
        {"write_file", {K::String, K::String}},
        {"append_file", {K::String, K::String}},
        {"write_csv", {K::String, K::Array}},
        {"write_csv", {K::String, K::Array, K::String}},
        {"notify", {K::String, K::String}},
    };
    for (auto& r : unit_rows) {
      std::string name = r.name;
      e.register_fn(name, r.kinds, [this, name](NativeContext&, std::span<Value> a) -> NativeResult {
        std::string line = name;
        for (auto& v : a) {
          line += ' ';
          line += v.to_display();
        }
        calls.push_back(line);
        if (name == "click" && is_missing(a[0].as_string()))
          return NativeResult::error("anchor `" + a[0].as_std_string() + "` not found in asset library");
        return Value();
      });
    }
    auto fn = [&](const char* name, std::vector<Kind> kinds, qv_rhai::NativeFn f) {
      e.register_fn(name, std::move(kinds), std::move(f));
    };
    fn("find", {K::String}, [this](NativeContext&, std::span<Value>) -> NativeResult { return hit(); });
    fn("wait_for", {K::String, K::Int}, [this](NativeContext&, std::span<Value> a) -> NativeResult {
      calls.push_back("wait_for " + a[0].as_std_string());
      return hit();
    });
    fn("try_wait_for", {K::String, K::Int},
       [this](NativeContext&, std::span<Value> a) -> NativeResult { return Value(is_visible(a[0].as_string())); });
    auto any = [this](bool try_form) {
      return [this, try_form](NativeContext& ctx, std::span<Value> a) -> NativeResult {
        if (a[0].as_array().empty())
          return NativeResult::error(std::string(ctx.fn_name()) +
                                     ": Die Anchor-Liste ist leer — gib mindestens einen Anchor-Namen an.");
        for (auto& n : a[0].as_array())
          if (n.is_string() && is_visible(n.as_string())) return n;
        if (try_form) return Value("");
        return NativeResult::error("timeout");
      };
    };
    fn("wait_for_any", {K::Array, K::Int}, any(false));
    fn("try_wait_for_any", {K::Array, K::Int}, any(true));
    fn("wait_for_change", {K::String, K::Int},
       [](NativeContext&, std::span<Value>) -> NativeResult { return Value(true); });
    fn("find_all", {K::String}, [this](NativeContext&, std::span<Value>) -> NativeResult {
      return Value(Array{hit(), hit()});
    });
    fn("screenshot_region", {K::String, K::String},
       [](NativeContext&, std::span<Value> a) -> NativeResult { return a[1]; });
    fn("read_text", {K::String}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value("Hallo"); });
    fn("read_text", {K::String, K::String},
       [](NativeContext&, std::span<Value>) -> NativeResult { return Value("Hello"); });
    fn("clipboard_read", {}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value("clip"); });
    fn("run_shell", {K::String}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value("out\n"); });
    fn("read_file", {K::String}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value("text"); });
    fn("file_exists", {K::String}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value(true); });
    fn("list_dir", {K::String},
       [](NativeContext&, std::span<Value>) -> NativeResult { return Value(Array{Value("a/b")}); });
    auto csv = [](NativeContext&, std::span<Value>) -> NativeResult {
      return Value(Array{Value(Array{Value("Ada"), Value("ada@example.org")}),
                         Value(Array{Value("Bob"), Value("bob@example.org")})});
    };
    fn("read_csv", {K::String}, csv);
    fn("read_csv", {K::String, K::String}, csv);
    fn("parse_json", {K::String}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value(Map{}); });
    fn("to_json", {K::Any}, [](NativeContext&, std::span<Value> a) -> NativeResult { return Value(a[0].to_debug()); });
    fn("to_json_pretty", {K::Any},
       [](NativeContext&, std::span<Value> a) -> NativeResult { return Value(a[0].to_debug()); });
    fn("random_int", {K::Int, K::Int}, [](NativeContext&, std::span<Value> a) -> NativeResult {
      return Value(std::min(a[0].as_int(), a[1].as_int()));
    });
    fn("now_str", {}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value("2024-01-02_03-04-05"); });
    fn("now_str", {K::String}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value("03:04"); });
    fn("timestamp_ms", {},
       [](NativeContext&, std::span<Value>) -> NativeResult { return Value(std::int64_t(1700000000000)); });
    fn("env_var", {K::String}, [](NativeContext&, std::span<Value>) -> NativeResult { return Value(""); });
    fn("screen_size", {}, [](NativeContext&, std::span<Value>) -> NativeResult {
      Map m;
      m.emplace("w", Value(1920));
      m.emplace("h", Value(1080));
      return Value(std::move(m));
    });
    fn("exit_script", {}, [this](NativeContext&, std::span<Value>) -> NativeResult {
      calls.push_back("exit_script");
      return NativeResult::exit();
    });
    fn("exit_script", {K::String}, [this](NativeContext&, std::span<Value> a) -> NativeResult {
      calls.push_back("exit_script " + a[0].as_std_string());
      return NativeResult::exit(a[0]);
    });
  }
};

struct RhaiGenerated : ::testing::Test {
  Engine engine;
  StubApi api;
  std::vector<std::string> printed;
  void SetUp() override {
    engine.set_max_expr_depths(64, 64);
    api.install(engine);
    engine.on_print([this](std::string_view s) { printed.emplace_back(s); });
  }
  Value run_ok(const std::string& script) {
    auto r = engine.eval(script);
    EXPECT_TRUE(r) << (r ? "" : r.error().message) << "\nscript:\n" << script;
    return r ? *r : Value();
  }
};

TEST_F(RhaiGenerated, RecorderScripts) {
  run_ok("// Auto-generated by Korvane Recorder (0 Events, Session 20240101_120000)\n\n");
  const char* script =
      "// Auto-generated by Korvane Recorder (14 Events, Session 20240101_120000)\n\n"
      "sleep_ms(2000);\n"
      "type_text(\"Hallo \\\"Welt\\\" \\\\ ß€@\\n\\t\");\n"
      "wait_for(\"OK\", 5000);\n"
      "click(\"OK\");\n"
      "wait_for(\"OK\", 5000);\n"
      "right_click(\"OK\");\n"
      "wait_for(\"OK\", 5000);\n"
      "middle_click(\"OK\");\n"
      "wait_for(\"OK\", 5000);\n"
      "double_click(\"OK\");\n"
      "press_combo([\"Ctrl\", \"Shift\"], \"s\");\n"
      "press_combo([\"Ctrl\", \"Alt\", \"Meta\"], \"Delete\");\n"
      "press_key(\"Tab\");\n"
      "press_key(\"Code58\");\n"
      "sleep_ms(800);\n"
      "wait_for(\"rec_drag\", 5000);\n"
      "wait_for(\"rec_drag_end\", 5000);\n"
      "drag_to(\"rec_drag\", \"rec_drag_end\");\n"
      "wait_for(\"rec_drag2\", 5000);\n"
      "drag_rel(\"rec_drag2\", -40, 25, 1920, 1080);\n"
      "move_to(100, 200);\nscroll(0, -3);\n"
      "wait_for(\"rec_scroll\", 5000);\n"
      "try { scroll_at_anchor(\"rec_scroll\", 0, -3); } catch { move_to(10, 20); scroll(0, -3); }\n"
      "wait_for(\"rec_until\", 5000);\n"
      "try { move_to_anchor(\"rec_until\"); scroll_until(\"rec_next\", 30, -3); } catch { move_to(10, 20); scroll(0, -9); }\n"
      "type_text(\"a\\\\b\\\"c\\r\");\n";
  run_ok(script);
  ASSERT_GE(api.calls.size(), 3u);
  EXPECT_EQ(api.calls[0], "sleep_ms 2000");
  EXPECT_EQ(api.calls[1], "type_text Hallo \"Welt\" \\ ß€@\n\t");
  EXPECT_EQ(api.calls.back(), "type_text a\\b\"c\r");
}

TEST_F(RhaiGenerated, BlockGeneratorTemplates) {
  const char* script = R"rhai(let x = ();
let i = ();
let liste = ();
let text = ();

// Zwei Zeilen
// Kommentar
click("OK");
for _i in 0..2 {
  sleep_ms(500);
}
x = (1 + 2);
x += 1;
x = ((x * 2) - (6 / 3));
x = (7 % 3);
x = (2 ** 3);
x = (16).sqrt();
x = (-3).abs();
x = -(5);
x = (10).ln();
x = (100).log();
x = (1).exp();
x = (10.0).pow(2);
x = (2.5).round();
x = (2.1).ceiling();
x = (2.9).floor();
x = (4.0).sqrt();
x = random_int(0, 100);
text = ("Hallo" + " " + "Welt" + "");
text = "";
x = "abc".len();
x = ("".len() == 0);
x = "x y".index_of("y");
x = { let __t = "abcabc"; let __n = "bc"; let __last = -1; let __p = __t.index_of(__n); while __p >= 0 { __last = __p; __p = __t.index_of(__n, __p + 1); } __last };
log_info(to_json(x));
x = "hallo".sub_string((2) - 1, 1);
x = "hallo".sub_string("hallo".len() - (1), 1);
x = "hallo".sub_string(0, 1);
x = "hallo".sub_string("hallo".len() - 1, 1);
x = "hallo".sub_string(random_int(0, "hallo".len() - 1), 1);
x = "hallo".sub_string((2) - 1, ((4) - 1) - ((2) - 1) + 1);
log_info(x);
x = "hallo".sub_string("hallo".len() - (3), ("hallo".len() - 1) - ("hallo".len() - (3)) + 1);
log_info(x);
x = "Hallo".to_upper();
x = "Hallo".to_lower();
x = { let __out = ""; for __w in ("hALLO welt").split(" ") { if __w.len() > 0 { __out += __w.sub_string(0, 1).to_upper() + __w.sub_string(1).to_lower(); } __out += " "; } __out.sub_string(0, __out.len() - 1) };
log_info(x);
x = "  a  ".trim();
x = "  a  ".trim_start();
x = "  a  ".trim_end();
x = "a-b".replace("-", "+");
log_info(x);
liste = [];
liste = [1, 2, ()];
x = liste.len();
x = (liste.len() == 0);
x = liste.index_of(2);
x = liste[(1) - 1];
x = liste[liste.len() - (1)];
x = liste[0];
x = liste[liste.len() - 1];
x = liste[random_int(0, liste.len() - 1)];
x = liste.remove(0);
liste.remove(liste.len() - 1);
liste[(1) - 1] = 5;
liste.insert(0, 9);
liste = { let __arr = []; for _i in 0..(3) { __arr.push("x"); } __arr };
log_info(to_json(liste));
if (1 == 1) {
  x = 1;
} else if false {
  x = 2;
} else {
  x = 3;
}
x = 0;
while !((x > 3)) {
  x += 1;
}
for i in 1..=3 {
  x += i;
}
let __for_end = 10;
let __for_step = 2;
i = 0;
while (__for_step >= 0 && i <= __for_end) || (__for_step < 0 && i >= __for_end) {
  x += i;
  i += __for_step;
}
let __for_end = 0;
let __for_step = -5;
i = 10;
while (__for_step >= 0 && i <= __for_end) || (__for_step < 0 && i >= __for_end) {
  i += __for_step;
}
for text in ["a", "b"] {
  log_info(text);
}
x = ((true && false) || !(false));
x = summe(1, 2);
tu_etwas(x);
fn_2go();
if try_wait_for("OK", 1000) {
  click("OK");
}
if try_wait_for("Nope", 1000) {
  click("Nope");
} else {
  log_warn("fehlt");
}
let __i = 0;
while __i < 5 && try_wait_for("OK", 200) {
  click("OK");
  __i += 1;
}
x = try_wait_for_any(["Nope", "A"], 1000);
x = wait_for_any(["A"], 1000);
x = screen_size().w + screen_size().h;
x = read_text("A");
x = read_text("A", "eng");
x = now_str();
x = now_str("%H:%M");
x = clipboard_read();
clipboard_write("x");
x = run_shell("echo");
open_url("https://example.org");
x = find_all("A").len();
x = wait_for_change("A", 1000);
screenshot_region("A", "captures/a.png");
x = timestamp_ms();
x = env_var("HOME");
x = read_file("a.txt");
write_file("a.txt", "x");
append_file("a.txt", "y");
x = file_exists("a.txt");
x = list_dir(".");
x = read_csv("a.csv");
x = read_csv("a.csv", ";");
write_csv("b.csv", []);
write_csv("b.csv", [["a", 1]], ";");
x = parse_json("");
x = to_json(());
x = to_json_pretty(#{a: 1});
log_info(// Kommentar am Wert
"wert");
type_text(x);
scroll_at_anchor("A", 3);
scroll_at_anchor("A", 1, 3);
scroll_until("A", 10, -3);
drag_rel("A", 5, 5, 0, 0);
drag_to_xy("A", 1, 2);
notify("Korvane", "");
screenshot();
key_down("Shift");
key_up("Shift");
press_key("Enter");
exit_script();
click("never");

fn summe(a, b) {
  let x = ();
  let i = ();
  let liste = ();
  let text = ();
  x = (a + b);
  x
}

fn tu_etwas(text) {
  let x = ();
  let i = ();
  let liste = ();
  log_info(("Wert: " + text));
}

fn fn_2go() {
  let x = ();
  let i = ();
  let liste = ();
  let text = ();
}

)rhai";
  run_ok(script);
  EXPECT_TRUE(engine.exited());
  std::vector<std::string> logs;
  for (auto& c : api.calls)
    if (c.starts_with("log_")) logs.push_back(c);
  std::vector<std::string> want = {"log_info 4",          "log_info all", "log_info llo",
                                   "log_info Hallo Welt", "log_info a+b", "log_info [\"x\", \"x\", \"x\"]",
                                   "log_info a",          "log_info b",   "log_info Wert: 3",
                                   "log_warn fehlt",      "log_info wert"};
  EXPECT_EQ(logs, want);
  EXPECT_EQ(api.calls.back(), "exit_script");
}

TEST_F(RhaiGenerated, CodeReferenceExamplesAndSyntaxBlocks) {
  const char* examples[] = {
      "// Warten bis das Login-Feld sichtbar ist (max. 5 s)\nwait_for(\"feld_benutzer\", 5000);\n\nclick(\"feld_benutzer\");\n"
      "type_text(\"max.mustermann\");\n\nclick(\"feld_passwort\");\ntype_text(\"kuchen478\");\n\n"
      "click(\"button_anmelden\");\nwait_for(\"startseite\", 8000);\nlog_info(\"Anmeldung erfolgreich\");\n",
      "if try_wait_for(\"cookie_akzeptieren\", 2000) {\n  click(\"cookie_akzeptieren\");\n  log_info(\"Cookie-Banner geschlossen\");\n"
      "} else {\n  log_info(\"Kein Banner da\");\n}\n",
      "// Negatives dy = nach unten; bis zu 30 Schritte versuchen\nscroll_until(\"ziel_eintrag\", 30, -3);\nclick(\"ziel_eintrag\");\n",
      "let zeilen = read_csv(\"/home/anna/kunden.csv\");\nfor zeile in zeilen {\n  click(\"feld_name\");\n  type_text(zeile[0]);     // erste Spalte\n"
      "  click(\"feld_email\");\n  type_text(zeile[1]);     // zweite Spalte\n  click(\"button_speichern\");\n"
      "  wait_for(\"bestaetigung\", 4000);\n}\nlog_info(\"Fertig: \" + zeilen.len() + \" Zeilen\");\n",
      "try {\n  click(\"optionaler_hinweis_schliessen\");\n} catch (err) {\n  log_warn(\"Hinweis nicht da, weiter: \" + err);\n}\nclick(\"weiter\");\n",
      "// Erfolg ODER Fehlermeldung — was zuerst auftaucht, gewinnt\n"
      "let was = try_wait_for_any([\"dialog_fertig\", \"fehler_banner\"], 8000);\n"
      "if was == \"fehler_banner\" {\n  // Beweisfoto mit Zeitstempel im Dateinamen sichern\n"
      "  screenshot_region(\"fehler_banner\", \"captures/fehler_\" + now_str() + \".png\");\n"
      "  notify(\"Korvane\", \"Lauf abgebrochen: Fehlermeldung erkannt\");\n  exit_script(\"Fehler im Zielprogramm\");\n}\n"
      "if was == \"\" {\n  exit_script(\"Timeout: nichts erschienen\");\n}\nclick(\"dialog_fertig\");\n"
      "log_info(\"Fertig um \" + now_str(\"%H:%M\"));\n",
      // The syntax blocks.
      "// Zeilenkommentar\n/* Block-\n   kommentar */\n"
      "let zahl = 42;          // Ganzzahl\nlet preis = 3.99;       // Fließkomma\nlet aktiv = true;       // bool\n"
      "let name = \"Anna\";      // String\nlet leer = ();          // \"nichts\" (unit)\n"
      "let x = 10;\nif x > 5 {\n  log_info(\"groß\");\n} else if x == 5 {\n  log_info(\"genau fünf\");\n} else {\n  log_info(\"klein\");\n}\n"
      "// Zähl-Schleife (0,1,2,3,4)\nfor i in 0..5 {\n  log_info(\"i = \" + i);\n}\n"
      "// Über eine Liste iterieren\nfor name in [\"a\", \"b\", \"c\"] {\n  log_info(name);\n}\n"
      "// Bedingte Schleife\nlet i = 0;\nwhile i < 3 {\n  i += 1;\n}\n"
      "// Endlosschleife mit Abbruch\nloop {\n  i += 1;\n  if i > 10 { break; }\n}\n"
      "fn quadrat(x) {\n  x * x     // letzter Ausdruck ohne ; = Rückgabewert\n}\nlet y = quadrat(6);   // 36\n"
      "let liste = [1, 2, 3];\nliste.push(4);          // [1, 2, 3, 4]\nlet erstes = liste[0];\nlet anzahl = liste.len();\n"
      "let person = #{ name: \"Anna\", alter: 30 };\nlet n = person.name;\nlet a = person[\"alter\"];   // 30\n"
      "person.stadt = \"Berlin\";   // Feld hinzufügen\n"
      "let gruss = \"Hallo \" + name + \"!\";\nlet laenge = gruss.len();\n"
      "try {\n  click(\"vielleicht_da\");\n} catch (err) {\n  log_warn(\"nicht gefunden: \" + err);\n}\n"
      "[y, anzahl, a, person.stadt, laenge, i]",
  };
  for (const char* s : examples) {
    api.calls.clear();
    run_ok(s);
  }
  auto r = engine.eval(examples[6]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_debug(), "[36, 4, 30, \"Berlin\", 11, 11]");
  EXPECT_EQ(api.calls.back(), "log_warn nicht gefunden: anchor `vielleicht_da` not found in asset library");
  // The wait-any example ends through exit_script when nothing is visible.
  api.visible.clear();
  api.calls.clear();
  run_ok(examples[5]);
  EXPECT_TRUE(engine.exited());
  EXPECT_EQ(api.calls.back(), "exit_script Timeout: nichts erschienen");
}

TEST_F(RhaiGenerated, ImporterLineForms) {
  const char* script =
      "// Kommentar\n"
      "click(\"OK\");\n"
      "type_text(\"sag \\\"hi\\\" \\\\n\");\n"
      "press_combo([\"Ctrl\", \"Shift\"], \"s\");\n"
      "press_combo([], \"a\");\n"
      "scroll(0, -3);\n"
      "sleep_ms(250)   ;  \n"
      "press_key(\"Enter\");\n"
      "wait_for(\"OK\", 5000);\n";
  run_ok(script);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"click OK", "type_text sag \"hi\" \\n",
                                                 "press_combo [\"Ctrl\", \"Shift\"] s", "press_combo [] a",
                                                 "scroll 0 -3", "sleep_ms 250", "press_key Enter", "wait_for OK"}));
}

TEST_F(RhaiGenerated, SanitizedNamesThatAreNotIdentifiersFailToCompileCleanly) {
  // The generator may emit names such as `_` or keywords; those surface as
  // syntax errors at run time, never as a crash.
  for (const char* s : {"let _ = ();\n", "let if = ();\n", "let this = ();\n", "fn fn() {}\n"}) {
    auto r = engine.compile(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().message.substr(0, 13), "Syntax error:") << s;
  }
  EXPECT_TRUE(engine.compile("let __ = (); let _1 = (); let print = 1;"));
}

}  // namespace

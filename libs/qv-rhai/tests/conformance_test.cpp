// Conformance tables: each case is a script and the debug form of its value,
// or the rendered error (prefix "!" = the error message must start with it).
#include <string>

#include "script_table.hpp"

namespace {

using qv_rhai_test::check_table;
using qv_rhai_test::run;

TEST(RhaiLexing, LiteralsAndComments) {
  check_table({
      {"42", "42"},
      {"0x1F + 0o17 + 0b101", "51"},
      {"1_000_000", "1000000"},
      {"0xFFFFFFFFFFFFFFFF", "-1"},
      {"3.99", "3.99"},
      {"10.0", "10.0"},
      {"1e21", "1e21"},
      {"1e+21", "1e21"},
      {"1.5e-7", "1.5e-7"},
      {"1.5e-17", "1.5e-17"},
      {"99999999999999999999", "1e20"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"()", "()"},
      {"true != false", "true"},
      {"'a'", "'a'"},
      {"'\\n'", "'\\n'"},
      {"\"a\\tb\\\\c\\\"d\\x41\\u00e9\\U0001F600\"", "\"a\\tb\\\\c\\\"dAé😀\""},
      {"// line\n/* block /* nested */ still */ 1 + /* inside */ 2", "3"},
      {"/// doc comment\nfn f() { 1 } f()", "1"},
      {"let s = `a ${1 + 2} b ${\"x\"}`; s", "\"a 3 b x\""},
      {"`line1\nline2`", "\"line1\\nline2\""},
      {"`tick``s`", "\"tick`s\""},
      {"\"abc\ndef\"", "!Syntax error: Open string is not terminated (line 1, position 1)"},
      {"\"\\q\"", "!Syntax error: Invalid escape sequence: \\q"},
      {"0x", "!Syntax error: Invalid number: 0x"},
      {"0x1FFFFFFFFFFFFFFFF", "!Syntax error: Invalid number"},
      {"let x = 1 @ 2;", "!Syntax error: Unexpected '@'"},
  });
}

TEST(RhaiStatements, VariablesAndAssignment) {
  check_table({
      {"let x = 1; let x = x + 1; x", "2"},
      {"let x; x", "()"},
      {"const C = 5; C * 2", "10"},
      {"const C = 5; C = 6;", "!Syntax error: Cannot assign to a constant: C"},
      {"let x = 10; x += 5; x -= 3; x *= 2; x /= 4; x %= 4; x", "2"},
      {"let x = 2; x **= 10; x", "1024"},
      {"let x = 1; x <<= 4; x >>= 1; x |= 1; x &= 13; x ^= 3; x", "10"},
      {"let a = [1, 2, 3]; a[1] = 20; a[-1] += 10; a", "[1, 20, 13]"},
      {"let m = #{a: 1}; m.b = 2; m.a += 5; m[\"c\"] = 3; m", "#{\"a\": 6, \"b\": 2, \"c\": 3}"},
      {"let m = #{inner: #{list: [1]}}; m.inner.list.push(2); m.inner.list[0] = 9; m",
       "#{\"inner\": #{\"list\": [9, 2]}}"},
      {"let s = \"abc\"; s[1] = 'X'; s", "\"aXc\""},
      {"let x = 1 let y = 2;", "!Syntax error: Expecting ';' to terminate this statement (line 1, position 11)"},
      {"y", "!Variable not found: y (line 1, position 1)"},
      {"let _ = 1;", "!Syntax error"},
      {"let if = 1;", "!Syntax error"},
      {"let __i = 1; let _x1 = 2; __i + _x1", "3"},
  });
}

TEST(RhaiStatements, ControlFlow) {
  check_table({
      {"let x = 10; if x > 5 { \"big\" } else if x == 5 { \"five\" } else { \"small\" }", "\"big\""},
      {"let y = if false { 1 } else { 2 }; y", "2"},
      {"if false { 1 }", "()"},
      {"let i = 0; let s = 0; while i < 5 { s += i; i += 1; } s", "10"},
      {"let i = 0; loop { i += 1; if i > 10 { break; } } i", "11"},
      {"let i = 0; do { i += 1; } while i < 3; i", "3"},
      {"let i = 0; do { i += 1; } until i >= 7; i", "7"},
      {"let s = 0; for i in 0..5 { s += i; } s", "10"},
      {"let s = 0; for i in 1..=5 { s += i; } s", "15"},
      {"let s = []; for (x, i) in [\"a\", \"b\"] { s.push(`${i}${x}`); } s", "[\"0a\", \"1b\"]"},
      {"let s = []; for c in \"hé!\" { s.push(c); } s", "['h', 'é', '!']"},
      {"let s = 0; for i in range(0, 10, 3) { s += i; } s", "18"},
      {"let s = 0; for i in 0..10 { if i % 2 == 0 { continue; } s += i; } s", "25"},
      {"let v = loop { break 42; }; v", "42"},
      {"let v = for x in [1, 2, 3] { if x == 2 { break x * 10; } }; v", "20"},
      {"for x in #{a: 1} {}", "!For loop expects iterable type"},
      {"break;", "!Syntax error: Break statement should only be used inside a loop"},
      {"fn f() { return 7; 8 } f()", "7"},
      {"return 5; 6", "5"},
      {"let x = 0; let r = { let y = 5; x + y }; r", "5"},
      {"let s = 0; for i in 10..0 { s += 1; } s", "0"},
  });
}

TEST(RhaiStatements, Switch) {
  check_table({
      {"let x = 2; switch x { 1 => \"one\", 2 | 3 => \"two or three\", _ => \"other\" }", "\"two or three\""},
      {"let x = 7; switch x { 0..5 => \"low\", 5..=10 => \"mid\", _ => \"high\" }", "\"mid\""},
      {"let x = 4; switch x { n if x > 3 => \"big\", _ => \"small\" }", "!Syntax error"},
      {"let x = 4; switch x { 4 if x > 5 => \"a\", 4 => \"b\", _ => \"c\" }", "\"b\""},
      {"switch \"hi\" { \"hi\" => { let a = 1; a + 1 } _ => 0 }", "2"},
      {"switch 9 { 1 => 1 }", "()"},
      {"switch 'c' { 'c' => true, _ => false }", "true"},
  });
}

TEST(RhaiStatements, TryCatchThrow) {
  check_table({
      {"try { throw \"boom\"; } catch (e) { e }", "\"boom\""},
      {"try { throw 42; } catch (e) { e + 1 }", "43"},
      {"try { throw; } catch (e) { e }", "()"},
      {"let r = try { 1 / 0 } catch (e) { e }; r",
       "#{\"error\": \"ErrorArithmetic\", \"line\": 1, \"message\": \"Division by zero: 1 / 0\", \"position\": 17}"},
      {"try { [1][5] } catch (e) { e.message }", "\"Array index 5 out of bounds: only 1 element in array\""},
      {"try { nope() } catch (e) { e.message }", "\"Function not found: nope ()\""},
      {"try { nope() } catch { \"caught\" }", "\"caught\""},
      {"throw \"bad\";", "!Runtime error: bad (line 1, position 1)"},
      {"try { try { throw 1; } catch (e) { throw e + 1; } } catch (e) { e }", "2"},
      {"fn f() { throw \"inner\"; } try { f() } catch (e) { e }", "\"inner\""},
      {"fn f() { throw \"inner\"; }\nf()",
       "!Runtime error: inner (line 1, position 10)\nin call to function 'f' (line 2, position 1)"},
  });
}

TEST(RhaiFunctions, DefinitionsCallsAndClosures) {
  check_table({
      {"let y = quadrat(6); fn quadrat(x) { x * x } y", "36"},
      {"fn add(a, b) { a + b } fn add(a) { a + 100 } add(1, 2) + add(1)", "104"},
      {"fn f(x) { x + z } let z = 1; f(1)", "!Variable not found: z"},
      {"const LIMIT = 3; fn f() { global::LIMIT * 2 } f()", "6"},
      {"fn f(n) { f(n + 1) } f(0)", "!Stack overflow"},
      {"fn fact(n) { if n <= 1 { 1 } else { n * fact(n - 1) } } fact(20)", "2432902008176640000"},
      {"fn double() { this *= 2; } let x = 21; x.double(); x", "42"},
      {"fn push2(v) { this.push(v); this.push(v); } let a = []; a.push2(1); a", "[1, 1]"},
      {"fn f() { this } f()", "!'this' not bound"},
      {"let x = 1; let f = |y| x + y; x = 40; f.call(2)", "42"},
      {"let counter = 0; let inc = || { counter += 1; }; inc.call(); inc.call(); counter", "2"},
      {"let add = |a, b| a + b; let inc = add.curry(1); inc.call(41)", "42"},
      {"fn triple(x) { x * 3 } let f = Fn(\"triple\"); f.call(5) + call(f, 1)", "18"},
      {"let f = Fn(\"triple\"); type_of(f)", "\"Fn\""},
      {"let fs = []; for i in 0..3 { fs.push(|| i * 10); } fs.map(|f| f.call())", "[20, 20, 20]"},
      {"let f = |x| { if x > 1 { return \"big\"; } \"small\" }; [f.call(1), f.call(5)]", "[\"small\", \"big\"]"},
      {"fn f(a) { a } f(1, 2)", "!Function not found: f (i64, i64)"},
      {"let m = #{v: 1, get: |d| this.v + d}; m.get(10)", "11"},
      {"fn a() { fn b() {} }", "!Syntax error: Function definitions must be at global level"},
      {"is_def_fn(\"foo\", 1) || is_def_fn(\"bar\", 0); fn bar() {}", "true"},
      {"let x = 1; is_def_var(\"x\") && !is_def_var(\"y\")", "true"},
  });
}

TEST(RhaiExpressions, PrecedenceAndOperators) {
  check_table({
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"2 ** 3 ** 2", "512"},
      {"-2 ** 2", "4"},
      {"let x = 2; -x ** 2", "4"},
      {"10 - 4 - 3", "3"},
      {"1 << 2 + 1", "5"},
      {"1 < 2 && 2 < 3 || false", "true"},
      {"true || 1 / 0 == 0", "true"},
      {"false && nope()", "false"},
      {"5 & 3 | 8 ^ 1", "8"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"7.0 / 2", "3.5"},
      {"1 + 0.5", "1.5"},
      {"1.0 / 0", "inf"},
      {"42 == 42.0", "true"},
      {"1 < 1.5", "true"},
      {"\"a\" == 1", "false"},
      {"\"a\" != 1", "true"},
      {"\"a\" < 1", "false"},
      {"\"abc\" < \"abd\"", "true"},
      {"\"a\" == 'a'", "true"},
      {"() == ()", "true"},
      {"[1, [2]] == [1, [2]]", "true"},
      {"#{a: 1} == #{a: 1}", "true"},
      {"2 in [1, 2, 3]", "true"},
      {"\"b\" in #{a: 1, b: 2}", "true"},
      {"\"ell\" in \"hello\"", "true"},
      {"'z' in \"hello\"", "false"},
      {"5 in 1..5", "false"},
      {"5 in 1..=5", "true"},
      {"4 !in [1, 2]", "true"},
      {"() ?? 5", "5"},
      {"3 ?? 5", "3"},
      {"let m = (); m?.x", "()"},
      {"let m = #{x: #{y: 2}}; m?.x?.y", "2"},
      {"let a = (); a?[0]", "()"},
      {"let v = { let a = 1; a + 1 } * 2; v", "4"},
      {"let v = 1; { v += 1; } [v]", "[2]"},
      {"[1, 2, 3,].len()", "3"},
      {"#{a: 1, \"b c\": 2}", "#{\"a\": 1, \"b c\": 2}"},
      {"#{a: 1}.b", "()"},
      {"(16).sqrt()", "4.0"},
      {"let x = 5; (x).abs()", "5"},
      {"1..5", "1..5"},
      {"type_of(1..=5)", "\"range=\""},
      {"!true", "false"},
      {"!1", "!Function not found: ! (i64)"},
      {"-\"a\"", "!Function not found: - (string)"},
      {"[1] - [1]", "!Function not found: - (array, array)"},
      {"if 1 { 2 }", "!Data type incorrect: i64 (expecting bool)"},
  });
}

TEST(RhaiValues, CheckedIntegerArithmetic) {
  check_table({
      {"let x = 9223372036854775807; x + 1",
       "!Runtime error: Addition overflow: 9223372036854775807 + 1 (line 1, position 32)"},
      {"-9223372036854775807 - 2", "!Runtime error: Subtraction overflow: -9223372036854775807 - 2"},
      {"4611686018427387904 * 2", "!Runtime error: Multiplication overflow: 4611686018427387904 * 2"},
      {"7 / 0", "!Runtime error: Division by zero: 7 / 0 (line 1, position 3)"},
      {"let m = -9223372036854775808; m / -1", "!Runtime error: Division overflow"},
      {"7 % 0", "!Runtime error: Modulo division by zero or overflow: 7 % 0"},
      {"2 ** -1", "!Runtime error: Integer raised to a negative power"},
      {"2 ** 63", "!Runtime error: Exponential overflow"},
      {"2 ** 62", "4611686018427387904"},
      {"let m = -9223372036854775808; -m", "!Runtime error: Negation overflow"},
      {"1 << 64", "!Runtime error: Left-shift overflow"},
      {"1 << -1", "0"},
      {"-16 >> 2", "-4"},
      {"let x = 9223372036854775807; x += 1;", "!Runtime error: Addition overflow"},
      {"2.0 ** 0.5 > 1.41", "true"},
      {"5 % 2.5", "0.0"},
  });
}

TEST(RhaiValues, DisplayAndTypeNames) {
  check_table({
      {"to_string(1.0)", "\"1.0\""},
      {"to_string(0.0)", "\"0.0\""},
      {"to_string(1e14)", "\"1e14\""},
      {"to_string(1e13)", "\"10000000000000.0\""},
      {"to_string(0.1 + 0.2)", "\"0.30000000000000004\""},
      {"to_string(1e-14)", "\"1e-14\""},
      {"to_string(-2.5)", "\"-2.5\""},
      {"to_string([1, \"a\", 'c', 2.0, ()])", "\"[1, \\\"a\\\", 'c', 2.0, ()]\""},
      {"to_string(#{b: 1, a: 2})", "\"#{\\\"a\\\": 2, \\\"b\\\": 1}\""},
      {"to_string(())", "\"\""},
      {"to_debug(())", "\"()\""},
      {"to_debug(\"q\\\"\")", "\"\\\"q\\\\\\\"\\\"\""},
      {"to_string(Fn(\"abc\"))", "\"Fn(abc)\""},
      {"\"x\" + () + 1 + 'c' + 2.5 + true", "\"x1c2.5true\""},
      {"1 + \"x\"", "\"1x\""},
      {"'a' + 'b'", "\"ab\""},
      {"[type_of(1), type_of(1.0), type_of(true), type_of(\"s\"), type_of('c'), type_of(())]",
       "[\"i64\", \"f64\", \"bool\", \"string\", \"char\", \"()\"]"},
      {"[type_of([]), type_of(#{}), type_of(0..1), type_of(|| 1), type_of(timestamp())]",
       "[\"array\", \"map\", \"range\", \"Fn\", \"timestamp\"]"},
      {"let a = [1]; let b = a; b.push(2); [a, b]", "[[1], [1, 2]]"},
      {"let m = #{k: 1}; let n = m; n.k = 2; [m.k, n.k]", "[1, 2]"},
      {"let s = \"ab\"; let t = s; t += \"c\"; [s, t]", "[\"ab\", \"abc\"]"},
  });
}

TEST(RhaiLibrary, Strings) {
  check_table({
      {"\"héllo\".len()", "5"},
      {"\"héllo\"[1]", "'é'"},
      {"\"héllo\"[-1]", "'o'"},
      {"\"abc\"[3]", "!String index 3 out of bounds: only 3 characters in string"},
      {"\"abc\".sub_string(-2)", "\"bc\""},
      {"\"héllo\".sub_string(1, 3)", "\"éll\""},
      {"\"abc\".sub_string(1, 0)", "\"\""},
      {"\"abc\".sub_string(1, 99)", "\"bc\""},
      {"\"abc\".sub_string(5)", "\"\""},
      {"\"aXbX\".index_of(\"X\", 2)", "3"},
      {"\"aXbX\".index_of('X')", "1"},
      {"\"héX\".index_of(\"X\")", "2"},
      {"\"abc\".index_of(\"z\")", "-1"},
      {"\"abc\".index_of(\"a\", 3)", "-1"},
      {"\"hello\".contains(\"ell\") && \"hello\".starts_with(\"he\") && \"hello\".ends_with('o')", "true"},
      {"\"a,b,,c\".split(\",\")", "[\"a\", \"b\", \"\", \"c\"]"},
      {"\"a b  c\".split(' ')", "[\"a\", \"b\", \"\", \"c\"]"},
      {"\"Grüße\".to_upper()", "\"GRÜSSE\""},
      {"\"ÄBC\".to_lower()", "\"äbc\""},
      {"let s = \"  x  \"; s.trim(); s", "\"x\""},
      {"\"  x  \".trim()", "\"x\""},
      {"\"  x  \".trim_start()", "\"x  \""},
      {"\"  x  \".trim_end()", "\"  x\""},
      {"let s = \"aaa\"; s.replace(\"a\", \"b\"); s", "\"bbb\""},
      {"\"a-b-c\".replace(\"-\", \"+\")", "\"a+b+c\""},
      {"\"a-b\".replace('-', '_')", "\"a_b\""},
      {"\"\".is_empty()", "true"},
      {"let s = \"ab\"; s.pad(5, '.'); s", "\"ab...\""},
      {"\"abc\".to_chars()", "['a', 'b', 'c']"},
      {"let s = \"x\"; s += 'y'; s += 1; s", "\"xy1\""},
      {"let s = \"\"; for i in 0..3 { s += i; } s", "\"012\""},
  });
}

TEST(RhaiLibrary, Arrays) {
  check_table({
      {"let a = [1, 2, 3]; a.push(4); a", "[1, 2, 3, 4]"},
      {"let a = [1, 2, 3]; [a.pop(), a]", "[3, [1, 2]]"},
      {"let a = [1, 2, 3]; [a.shift(), a]", "[1, [2, 3]]"},
      {"let a = [1, 2, 3]; [a.remove(1), a]", "[2, [1, 3]]"},
      {"[1, 2, 3].remove(9)", "()"},
      {"let a = [1, 3]; a.insert(1, 2); a.insert(-1, 9); a.insert(99, 4); a", "[1, 2, 9, 3, 4]"},
      {"[1, 2, 3][-1]", "3"},
      {"[1, 2, 3][3]", "!Array index 3 out of bounds: only 3 elements in array (line 1, position 10)"},
      {"[][0]", "!Array index 0 out of bounds: array is empty"},
      {"[1, \"a\", 2].index_of(\"a\")", "1"},
      {"[1, 2].index_of(5)", "-1"},
      {"[1, 2, 3].contains(2)", "true"},
      {"[3, 1, 2].map(|x| x * 2)", "[6, 2, 4]"},
      {"[3, 1, 2].map(|x, i| x + i)", "[3, 2, 4]"},
      {"[1, 2, 3, 4].filter(|x| x % 2 == 0)", "[2, 4]"},
      {"[1, 2, 3].reduce(|acc, x| acc + x, 0)", "6"},
      {"[1, 2, 3].reduce(|acc, x| if acc == () { x } else { acc * x })", "6"},
      {"[1, 2, 3].some(|x| x > 2)", "true"},
      {"[1, 2, 3].all(|x| x > 2)", "false"},
      {"[1, 2, 3].find(|x| x > 1)", "2"},
      {"let a = [3, 1, 2]; a.sort(); a", "[1, 2, 3]"},
      {"let a = [\"b\", \"a\"]; a.sort(); a", "[\"a\", \"b\"]"},
      {"let a = [3, 1, 2]; a.sort(|x, y| y - x); a", "[3, 2, 1]"},
      {"let a = [1, \"a\"]; a.sort();", "!Runtime error: Cannot sort an array of mixed types"},
      {"[1, 2, 3, 4].extract(1, 2)", "[2, 3]"},
      {"let a = [1, 2]; a.clear(); [a.is_empty(), a.len()]", "[true, 0]"},
      {"let a = [1, 2]; a.reverse(); a", "[2, 1]"},
      {"[1] + [2, 3]", "[1, 2, 3]"},
      {"let a = [1]; a += [2, 3]; a += 4; a", "[1, 2, 3, 4]"},
      {"let a = []; a.pad(3, 0); a", "[0, 0, 0]"},
      {"[1, 2].map(|x| x.nope())", "!Function not found: nope (i64)"},
      {"let a = [[1], [2]]; a[1].push(3); a", "[[1], [2, 3]]"},
  });
}

TEST(RhaiLibrary, MapsAndMath) {
  check_table({
      {"#{b: 1, a: 2}.keys()", "[\"a\", \"b\"]"},
      {"#{b: 1, a: 2}.values()", "[2, 1]"},
      {"let m = #{a: 1, b: 2}; [m.remove(\"a\"), m]", "[1, #{\"b\": 2}]"},
      {"#{a: 1}.contains(\"a\")", "true"},
      {"let m = #{a: 1}; m += #{b: 2}; m.len()", "2"},
      {"let m = #{a: 1}; m[\"a\"]", "1"},
      {"(-5).abs() + (-2.5).abs()", "7.5"},
      {"(4).sqrt()", "2.0"},
      {"(2.7).floor()", "2.0"},
      {"(2.2).ceiling()", "3.0"},
      {"(2.5).round()", "3.0"},
      {"(7).round()", "7"},
      {"(100).log()", "2.0"},
      {"(1).exp() > 2.718", "true"},
      {"(1.0).ln()", "0.0"},
      {"(10.0).pow(2)", "100.0"},
      {"(2).pow(10)", "1024"},
      {"(3.9).to_int()", "3"},
      {"(3).to_float()", "3.0"},
      {"(1e300).to_int()", "!Runtime error: Integer overflow: to_int(1e300)"},
      {"parse_int(\"42\") + parse_int(\"-7\")", "35"},
      {"parse_int(\"ff\", 16)", "255"},
      {"parse_int(\"abc\")", "!Runtime error: Error parsing integer number 'abc': invalid digit found in string"},
      {"parse_float(\"2.5\")", "2.5"},
      {"max(1, 2) + min(3, 4)", "5"},
      {"let t = timestamp(); t.elapsed >= 0.0", "true"},
  });
}

TEST(RhaiParser, LimitsNeverCrash) {
  std::string deep(100000, '(');
  deep += "1";
  deep += std::string(100000, ')');
  EXPECT_EQ(run(deep).substr(0, 60), "!Syntax error: Expression exceeds maximum complexity (line 1");
  std::string neg(100000, '-');
  neg += "1";
  EXPECT_EQ(run(neg).substr(0, 52), "!Syntax error: Expression exceeds maximum complexity");
  std::string blocks(100000, '{');
  EXPECT_EQ(run(blocks).substr(0, 52), "!Syntax error: Expression exceeds maximum complexity");
  std::string arrays(100000, '[');
  EXPECT_EQ(run(arrays).substr(0, 52), "!Syntax error: Expression exceeds maximum complexity");
  std::string interp;
  for (int i = 0; i < 2000; ++i) interp += "`${";
  EXPECT_EQ(run(interp).substr(0, 14), "!Syntax error:");
  // 63 levels of parentheses are fine; far beyond the limit fails.
  auto parenthesised = [](std::size_t depth) {
    std::string s(depth, '(');
    s += '1';
    s.append(depth, ')');
    return s;
  };
  EXPECT_EQ(run(parenthesised(30)), "1");
  EXPECT_EQ(run(parenthesised(65)).substr(0, 52), "!Syntax error: Expression exceeds maximum complexity");
  // A long flat chain is not deep.
  std::string chain = "0";
  for (int i = 0; i < 2000; ++i) chain += " + 1";
  EXPECT_EQ(run(chain), "2000");
  // A very long one gives its value or, when the stack runs short, an error; never a crash.
  std::string huge = "0";
  for (int i = 0; i < 60000; ++i) huge += "+1";
  std::string got = run(huge);
  EXPECT_TRUE(got == "60000" || got.substr(0, 15) == "!Stack overflow") << got;
  std::string long_literal = "let s = \"";
  long_literal.append(1 << 20, 'x');
  long_literal += "\"; s.len()";
  EXPECT_EQ(run(long_literal), "1048576");
}

TEST(RhaiParser, SyntaxErrorsNameTheProblem) {
  check_table({
      {"let x = ;", "!Syntax error: Unexpected ';' (line 1, position 9)"},
      {"fn f( { }", "!Syntax error: Expecting name of a parameter"},
      {"if true { 1", "!Syntax error: Expecting '}' to end this block"},
      {"foo(1, 2", "!Syntax error: Expecting ')'"},
      {"let a = [1, 2", "!Syntax error: Expecting ']'"},
      {"1 +", "!Syntax error: Script is incomplete"},
      {"\n  x = ", "!Syntax error: Script is incomplete (line 2, position 7)"},
  });
}

}  // namespace

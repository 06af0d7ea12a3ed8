// Conformance tables for the language as its book describes it: each case
// is a script and the debug form of its value, or the rendered error
// (prefix "!" = the error message must start with it). A script may print;
// "print:" cases compare the printed lines joined by '|'.
#include <string>

#include "script_table.hpp"

namespace {

using qv_rhai_test::check_printed;
using qv_rhai_test::check_table;

TEST(RhaiLanguage, NativesCalledWithAVariableFirstChangeIt) {
  check_table({
      {"let a = [1]; push(a, 2); a", "[1, 2]"},
      {"let a = [3, 1, 2]; sort(a); a", "[1, 2, 3]"},
      {"let y = [1]; pad(y, 5, 0); y", "[1, 0, 0, 0, 0]"},
      {"let a = [1, 2, 3]; let x = pop(a); [a, x]", "[[1, 2], 3]"},
      {"let a = [1, 2]; insert(a, 0, 9); clear(a); a", "[]"},
      {"let m = #{a: 1}; remove(m, \"a\"); m", "#{}"},
      {"let s = \"  x \"; trim(s); s", "\"x\""},
      {"let s = \"ab\"; let t = trim(s); t", "\"ab\""},
      // a script function still gets a copy
      {"fn add(a) { a.push(9); a.len() } let a = [1]; let n = add(a); [a, n]", "[[1], 2]"},
      // a temporary first argument changes nothing visible
      {"let a = [1]; push(a + [], 2); a", "[1]"},
      // registered-style natives seen through len() on the variable
      {"let a = [1, 2]; len(a) + a.len()", "4"},
  });
}

TEST(RhaiLanguage, FunctionPointersAndClosures) {
  check_table({
      {"let fact; fact = |n| if n < 2 { 1 } else { n * fact.call(n - 1) }; fact.call(5)", "120"},
      {"let fib; fib = |n| if n < 2 { n } else { fib.call(n - 1) + fib.call(n - 2) }; call(fib, 10)", "55"},
      {"let f = |x| x + 1; let g = f; [f.call(1), g.call(2), f.call(3)]", "[2, 3, 4]"},
      {"let m = #{f: |x| x * 2}; m.f.call(4)", "8"},
      {"let total = 0; [1, 2, 3].for_each(|| total += this); total", "6"},
      {"let n = 0; let f = || n += 1; f.call(); f.call(); n", "2"},
      {"let s = \"\"; let f = |x| s += x; f.call(\"a\"); f.call(\"b\"); s", "\"ab\""},
      {"let a = [1, 2, 3]; a.for_each(|| this += 1); a", "[2, 3, 4]"},
      {"[1, 2].map(|| this + 1)", "[2, 3]"},
      {"[1, 2, 3, 4].filter(|| this % 2 == 0)", "[2, 4]"},
      {"let o = 5; let fp = || this * 2; o.call(fp)", "10"},
      {"let o = [1]; let fp = |x| this.push(x); o.call(fp, 7); o", "[1, 7]"},
      {"fn dbl(x) { x * 2 } let f = dbl; f.call(4)", "8"},
      {"fn dbl(x) { x * 2 } [1, 2].map(dbl)", "[2, 4]"},
      {"fn dbl(x) { x * 2 } type_of(dbl)", "\"Fn\""},
      {"nothing_here", "!Variable not found: nothing_here (line 1, position 1)"},
      {"let f = |x, y| { x + y }.curry(15); f.call(1)", "16"},
      {"let f = |x| { x * 3 }; f.call(2)", "6"},
      {"let f = |a, b,| a - b; f.call(5, 2)", "3"},
      {"fn f(a, b,) { a + b } f(1, 2)", "3"},
      {"let f = || return 7; f.call()", "7"},
      {"let f = |x| x * 2; f(3)", "6"},
      {"let fact; fact = |n| if n < 2 { 1 } else { n * fact(n - 1) }; fact(5)", "120"},
      {"let f = Fn(\"abs\"); f(-3)", "3"},
      {"let len = 3; len([1])", "1"},
      {"let f = 1; f(2)", "!Function not found: f (i64)"},
  });
}

TEST(RhaiLanguage, CallsInTheCallersScope) {
  check_table({
      {"fn inc() { x += 1 } let x = 1; inc!(); inc!(); x", "3"},
      {"fn get() { x * 10 } let x = 4; get!()", "40"},
      {"fn add(n) { total += n } let total = 0; for i in 1..4 { add!(i) } total", "6"},
      {"fn get() { x } let x = 4; get()", "!Variable not found: x"},
      {"let x = 1; nope!()", "!Function not found: nope!"},
  });
}

TEST(RhaiLanguage, TypedMethods) {
  check_table({
      {"fn \"i64\".twice() { this * 2 } 21.twice()", "42"},
      {"fn \"string\".shout() { this.to_upper() + \"!\" } \"hi\".shout()", "\"HI!\""},
      {"fn \"i64\".twice() { this * 2 } \"x\".twice()", "!Function not found: twice (string)"},
      {"fn \"i64\".f() { 1 } fn f() { 2 } [5.f(), f()]", "[1, 2]"},
      {"fn \"i64\".f() { 1 } fn \"string\".f() { 2 } [5.f(), \"a\".f()]", "[1, 2]"},
      {"fn int.calc(x) { this * x } 6.calc(7)", "42"},
      {"fn float.half() { this / 2.0 } 3.0.half()", "1.5"},
      {"fn int.calc(x) { this * x } 6.0.calc(7)", "!Function not found: calc (f64, i64)"},
  });
}

TEST(RhaiLanguage, SwitchArmsAndFlowInExpressions) {
  check_table({
      {"let c = 0; for i in 0..5 { switch i { 0 => continue, 3 => break, 1 => c += 5, _ => c += 1 } } c", "6"},
      {"fn f(x) { switch x { 0 => return \"zero\", _ => \"other\" } } [f(0), f(1)]", "[\"zero\", \"other\"]"},
      {"let x = 0; switch 2 { 2 => x = 9, _ => () } x", "9"},
      {"switch 5 { 0 => 1, _ => throw \"no\" }", "!Runtime error: no"},
      {"let r = 1..3; switch r { 1..3 => \"same\", _ => \"no\" }", "\"same\""},
      {"let r = 1..=3; switch r { 1..3 => \"excl\", 1..=3 => \"incl\", _ => \"no\" }", "\"incl\""},
      {"switch 2 { 1..3 => \"in\", _ => \"out\" }", "\"in\""},
      {"let r = 0; for i in 0..3 { let v = if i == 1 { () } else { i }; r += v ?? continue; } r", "2"},
      {"fn f(x) { let v = x ?? return -1; v } [f(()), f(4)]", "[-1, 4]"},
      {"let n = 0; loop { n += 1; let v = if n > 3 { () } else { n }; v ?? break; } n", "4"},
      {"let x = loop { break 5 }; x", "5"},
      {"let a = if true { return 3 } else { 4 }; a", "3"},
      {"fn f() { () ?? throw \"none\" } try { f() } catch (e) { e }", "\"none\""},
      {"let x = 1 ?? break;", "!Syntax error: Break statement should only be used inside a loop"},
  });
}

TEST(RhaiLanguage, StringSlicesAndOperators) {
  check_table({
      {"let s = \"hello\"; [s[1..3], s[..2], s[2..], s[1..=3], s[..=1]]", "[\"el\", \"he\", \"llo\", \"ell\", \"he\"]"},
      {"\"héllo\"[1..3]", "\"él\""},
      {"\"abc\"[1..10]", "\"bc\""},
      {"\"abc\"[5..]", "\"\""},
      {"let s = \"hello\"; s[1..3] = \"EY\"; s", "\"hEYlo\""},
      {"let s = \"hello\"; s[..1] = 'J'; s", "\"Jello\""},
      {"let s = \"hello\"; s[0] = 'y'; s", "\"yello\""},
      {"\"hello\" - \"l\"", "\"heo\""},
      {"\"hello\" - 'l'", "\"heo\""},
      {"let s = \"hello world\"; s -= \"o\"; s", "\"hell wrld\""},
      {"let s = \"abcabc\"; s -= \"bc\"; s", "\"aa\""},
      {"\"a,b,c,d\".split(\",\", 2)", "[\"a\", \"b,c,d\"]"},
      {"\"a,b\".split(\",\", 5)", "[\"a\", \"b\"]"},
      {"\"a,b,c\".split_rev(\",\")", "[\"c\", \"b\", \"a\"]"},
      {"\"a,b,c\".split_rev(\",\", 2)", "[\"c\", \"a,b\"]"},
      {"\"a--b--c\".split_rev(\"--\")", "[\"c\", \"b\", \"a\"]"},
      {"\"hello\".chars(1..3)", "['e', 'l']"},
      {"\"hello\".chars(3)", "['l', 'o']"},
      {"\"hello\".chars(1, 2)", "['e', 'l']"},
      {"let s = \"abc\"; let c = s.pop(); [s, c]", "[\"ab\", 'c']"},
      {"let s = \"aé\"; let c = s.pop(); [s, c]", "[\"a\", 'é']"},
      {"let s = \"hello\"; let t = s.pop(3); [s, t]", "[\"he\", \"llo\"]"},
      {"let s = \"\"; s.pop()", "()"},
  });
}

TEST(RhaiLanguage, StringLiterals) {
  check_table({
      {"#\"a\\nb\"#", "\"a\\\\nb\""},
      {"##\"a\"#b\"##", "\"a\\\"#b\""},
      {"#\"say \"hi\"\"#", "\"say \\\"hi\\\"\""},
      {"#\"\nline\"#", "\"line\""},
      {"\"say \"\"hi\"\"\"", "\"say \\\"hi\\\"\""},
      {"`\nabc`", "\"abc\""},
      {"`\r\nabc\r\ndef`", "\"abc\\ndef\""},
      {"` \nabc`", "\" \\nabc\""},
      {"let x = 5; `\\${x} ${x}`", "\"${x} 5\""},
      {"`a${}b`", "\"ab\""},
      {"`${let y = 2; y * 3}`", "\"6\""},
      {"let y = 1; `${ if y > 0 { \"pos\" } else { \"neg\" } }`", "\"pos\""},
      {"let y = 1; `${let y = 5; y}${y}`", "\"51\""},
      {"let s = \"a\r\nb\"; s", "!Syntax error: Open string is not terminated"},
      {"let s = `a\r\nb`;\r\ns.len()", "3"},
      {"let x = 1;\r\nlet y = 2;\r\nx + y", "3"},
      {"\xEF\xBB\xBFlet x = 4; x", "4"},
      {"let c = '\\r'; c", "'\\r'"},
  });
}

TEST(RhaiLanguage, Numbers) {
  check_table({
      {"0.", "0.0"},
      {"let x = 5.; x * 2", "10.0"},
      {"[1..3, 1.max(2)]", "[1..3, 2]"},
      {"1 << -1", "0"},
      {"16 >> -2", "64"},
      {"1 << -2", "0"},
      {"-8 >> 1", "-4"},
      {"1 << 64", "!Runtime error: Left-shift overflow: 1 << 64"},
      {"1 >> -64", "!Runtime error: Right-shift overflow: 1 >> -64"},
      {"range(0.0, 1.0, 0.25)", "[0.0, 0.25, 0.5, 0.75]"},
      {"let s = 0.0; for x in range(1.0, 0.0, -0.5) { s += x } s", "1.5"},
      {"range(0.0, 1.0, 0.0)", "!Runtime error: Step value cannot be zero"},
      {"let t = timestamp(); type_of(t + 1.5)", "\"timestamp\""},
      {"let t = timestamp(); (t + 2.5) - t", "2.5"},
      {"let t = timestamp(); t - (t - 1)", "1.0"},
      {"1000000000000000.0", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"123456789.125", "123456789.125"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-5"},
      {"-0.00001", "-1e-5"},
      {"[0.1, 1e-7]", "[0.1, 1e-7]"},
      {"-0.0", "-0.0"},
      {"(1.0 / 3.0).to_string()", "\"0.3333333333333333\""},
  });
  check_printed({
      {"print(-0.0)", "0.0"},
      {"print(1.5)", "1.5"},
      {"print(2.0)", "2.0"},
      {"print(1e15)", "1e15"},
      {"print(0.00001)", "0.00001"},
      {"print(`${0.5}`)", "0.5"},
  });
}

TEST(RhaiLanguage, ArrayFunctions) {
  check_table({
      {"[1, 2, 3].reduce_rev(|a, x| a + x, 0)", "6"},
      {"[\"a\", \"b\", \"c\"].reduce_rev(|a, x| a + x, \"\")", "\"cba\""},
      {"[1, 2, 3].reduce(|a, x, i| a + x * i, 0)", "8"},
      {"[1, 2, 3].reduce_rev(|a, x, i| a + `${i}`, \"\")", "\"210\""},
      {"[1, 2, 3].reduce(|a, x| a + x)", "!Function not found: + ((), i64)"},
      {"[1, 2, 3].find_map(|x| if x > 1 { x * 10 })", "20"},
      {"[1, 2, 3].find_map(|x| if x > 5 { x })", "()"},
      {"[1, 2, 1].index_of(1, 1)", "2"},
      {"[1, 2, 1].index_of(1, -1)", "2"},
      {"[1, 2, 1].index_of(5, 0)", "-1"},
      {"[1, 2, 3, 4].index_of(|x| x > 1, 2)", "2"},
      {"let a = [1, 2, 3, 4]; a[1..3]", "[2, 3]"},
      {"#{a: 1, b: [1, 2.5, \"x\"], c: (), d: #{}}.to_json()",
       "\"{\\\"a\\\":1,\\\"b\\\":[1,2.5,\\\"x\\\"],\\\"c\\\":null,\\\"d\\\":{}}\""},
      {"#{s: \"q\\\"\\n\"}.to_json()", "\"{\\\"s\\\":\\\"q\\\\\\\"\\\\n\\\"}\""},
      {"#{f: 1.0}.to_json()", "\"{\\\"f\\\":1.0}\""},
      {"let a = [1, 2, 3, 4, 5]; let d = a.drain(|x| x > 3); [a, d]", "[[1, 2, 3], [4, 5]]"},
      {"let a = [1, 2, 3, 4, 5]; let d = a.drain(1..3); [a, d]", "[[1, 4, 5], [2, 3]]"},
      {"let a = [1, 2, 3, 4, 5]; let d = a.drain(1, 2); [a, d]", "[[1, 4, 5], [2, 3]]"},
      {"let a = [1, 2, 3, 4, 5]; let r = a.retain(1..3); [a, r]", "[[2, 3], [1, 4, 5]]"},
      {"let a = [1, 2, 3, 4, 5]; a.chop(2); a", "[4, 5]"},
      {"let a = [1, 2, 3, 4, 5]; let b = a.split(2); [a, b]", "[[1, 2], [3, 4, 5]]"},
      {"let a = [1, 2, 3]; a.splice(1..2, [9, 9]); a", "[1, 9, 9, 3]"},
      {"[1, 2, 3].zip([4, 5, 6], |x, y| x + y)", "[5, 7, 9]"},
      {"let a = [1, 1, 2, 1]; a.dedup(|x, y| x == y); a", "[1, 2, 1]"},
      {"let a = [3, 1, 2]; a.sort_desc(); a", "[3, 2, 1]"},
      {"#{a: 1, b: 2}.filter(|k, v| v > 1)", "#{\"b\": 2}"},
      {"let m = #{a: 1, b: 2}; let d = m.drain(|k, v| v > 1); [m, d]", "[#{\"a\": 1}, #{\"b\": 2}]"},
      {"let m = #{a: 1, b: 2}; m.retain(|k, v| k == \"a\"); m", "#{\"a\": 1}"},
      {"[range(1, 10, 3).len(), range(10, 0, -3).len(), (1..=3).len(), (5..1).len()]", "[3, 4, 3, 0]"},
  });
}

TEST(RhaiLanguage, BitFields) {
  check_table({
      {"let x = 0b1110; [x[1..=3], x[0], x[1], x[-61]]", "[7, false, true, true]"},
      {"let x = 0b1110; x[1..3]", "3"},
      {"let x = 0; x[2] = true; x[4..6] = 3; x", "52"},
      {"let x = 0xff; x[0] = false; x[1..=3] = 0; x", "240"},
      {"let x = 1; x[64]", "!Bit-field index 64 out of bounds: only 64 bits in number"},
      {"let x = 1; x[-65] = true;", "!Bit-field index -65 out of bounds"},
      {"let x = 1; x[3] = 1;", "!Data type incorrect: i64 (expecting bool)"},
      {"let x = -1; x[63]", "true"},
      {"let x = 0; x[63] = true; x", "-9223372036854775808"},
      {"let x = 10; [x.get_bit(1), x.get_bits(1, 3), x.get_bits(1..4)]", "[true, 5, 5]"},
      {"let x = 0; x.set_bit(3, true); x.set_bits(0, 2, 3); x", "11"},
      {"let m = #{v: 0}; m.v[1] = true; m.v", "2"},
      {"try { let x = 1; x[99] } catch (e) { e.error }", "\"ErrorBitFieldBounds\""},
  });
}

TEST(RhaiLanguage, Eval) {
  check_table({
      {"eval(\"40 + 2\")", "42"},
      {"let a = 1; eval(\"a += 10\"); a", "11"},
      {"let a = 2; eval(\"let b = a * 3; b\")", "6"},
      {"fn sq(x) { x * x } eval(\"sq(5)\")", "25"},
      {"eval(\"fn t(x) { x + 1 } t(1)\")", "2"},
      {"fn f(p) { eval(\"p * 2\") } f(21)", "42"},
      {"let s = \"1 + \"; eval(s + \"2\")", "3"},
      {"eval(\"let x = ;\")", "!Syntax error: Unexpected ';' (line 1, position 9)"},
      {"try { eval(\"1 +\") } catch (e) { e.error }", "\"ErrorParsing\""},
      {"eval(\"throw 5\")", "!Runtime error: 5"},
      {"eval(\"unknown_var\")", "!Variable not found: unknown_var"},
      {"let f = eval(\"|x| x + 1\"); f.call(1)", "2"},
      {"eval(42)", "!Function not found: eval (i64)"},
  });
}

TEST(RhaiLanguage, Blobs) {
  check_table({
      {"let b = blob(3, 7); b.push(255); b[0] = 1; [b.len(), b[3], b.to_array()]", "[4, 255, [1, 7, 7, 255]]"},
      {"blob(10, 0xab)", "[abababababababab abab]"},
      {"blob()", "[]"},
      {"type_of(blob(1))", "\"blob\""},
      {"let b = blob(2); b[1] = 0x1ff; b", "[00ff]"},
      {"let b = blob(2); b[-1] = 5; b[-1]", "5"},
      {"let b = blob(2); b[2]", "!Array index 2 out of bounds: only 2 elements in array"},
      {"let b = blob(2); b[0] = \"x\";", "!Data type incorrect: string (expecting i64)"},
      {"let b = blob(); push(b, 1); push(b, 2); let x = b.pop(); [b.len(), x]", "[1, 2]"},
      {"let b = blob(2, 1) + blob(1, 2); b", "[010102]"},
      {"blob(2, 1) == blob(2, 1)", "true"},
      {"blob(2, 1) == blob(2, 2)", "false"},
      {"let s = 0; for x in blob(3, 2) { s += x } s", "6"},
      {"let b = blob(4, 1); b.contains(1) && !b.contains(2)", "true"},
      {"let b = blob(); b.insert(0, 3); b.insert(0, 4); b.remove(1); b", "[04]"},
      {"\"hé\".to_blob()", "[68c3a9]"},
      {"\"hé\".to_blob().as_string()", "\"hé\""},
      {"let b = blob(5, 9); b.truncate(2); b.len()", "2"},
      {"let b = blob(4); b[1..3].len()", "2"},
      {"let b = blob(2); let c = b; c[0] = 1; [b, c]", "[[0000], [0100]]"},
  });
}

TEST(RhaiLanguage, ErrorObjectsInCatch) {
  check_table({
      {"try { 1 / 0 } catch (e) { [e.error, e.message, e.line, e.position] }",
       "[\"ErrorArithmetic\", \"Division by zero: 1 / 0\", 1, 9]"},
      {"try { 9223372036854775807 + 1 } catch (e) { e.error }", "\"ErrorArithmetic\""},
      {"try { [1][3] } catch (e) { e.error }", "\"ErrorArrayBounds\""},
      {"try { \"ab\"[5] } catch (e) { e.error }", "\"ErrorStringBounds\""},
      {"try { if 1 { } } catch (e) { e.error }", "\"ErrorMismatchDataType\""},
      {"try { nope(1) } catch (e) { [e.error, e.message] }",
       "[\"ErrorFunctionNotFound\", \"Function not found: nope (i64)\"]"},
      {"try { x } catch (e) { e.error }", "\"ErrorVariableNotFound\""},
      {"try { \"x\".parse_int() } catch (e) { e.message }",
       "\"Error parsing integer number 'x': invalid digit found in string\""},
      {"try {\n  let a = 1;\n  a / 0\n} catch (e) { [e.line, e.position] }", "[3, 5]"},
      {"fn f() { 1 % 0 } try { f() } catch (e) { e.line }", "1"},
      // thrown values are bound as they are
      {"try { throw \"boom\" } catch (e) { e }", "\"boom\""},
      {"try { throw #{code: 3} } catch (e) { e.code }", "3"},
      {"try { throw () } catch (e) { e }", "()"},
  });
}

TEST(RhaiLanguage, BlobBytes) {
  check_table({
      {"let b = blob(3, 0); b[0] = 1; b[1] = 2; b.parse_le_int(0, 2)", "513"},
      {"let b = blob(2, 0xff); b.parse_le_int(-2, 2)", "65535"},
      {"let b = blob(2, 1); b.parse_le_int(0, 10)", "257"},
      {"let b = blob(3, 1); [b.parse_le_int(5, 2), b.parse_le_int(0, 0), blob().parse_be_int(0, 8)]", "[0, 0, 0]"},
      {"let b = blob(3, 1); b.parse_be_int(1..3)", "72339069014638592"},
      {"let b = blob(4, 0); b.write_le(0, 4, 0x12345678); b", "[78563412]"},
      {"let b = blob(4, 0); b.write_be(0, 8, 0x0102030405060708); b", "[01020304]"},
      {"let b = blob(8, 0); b.write_be(0, 8, 258); [b.parse_be_int(0, 8), b.parse_be_int(0..=7)]", "[258, 258]"},
      {"let b = blob(4, 0); b.write_le(-2, 2, 0x0102); b", "[00000201]"},
      {"let b = blob(); b.write_le(0, 4, 1); b", "[]"},
      {"let b = blob(8, 0); b.write_le(0..8, 1.5); b.parse_le_float(0..8)", "1.5"},
      {"let b = blob(8, 0); b.write_be(0..=7, -2.25); [b.parse_be_float(0, 8), b.parse_be_float(0..=7)]",
       "[-2.25, -2.25]"},
      {"let b = blob(9, 0); b.write_le(1, 8, 0.5); b.parse_le_float(1, 8)", "0.5"},
      {"let b = blob(5, 0); b.write_utf8(1, 3, \"h\u00e9llo\"); b", "[0068c3a900]"},
      {"let b = blob(3, 0); b.write_utf8(0..=1, \"abc\"); b", "[616200]"},
      {"let b = blob(4, 0x2e); b.write_ascii(0..4, \"h\u00e9llo\"); b.as_string()", "\"hllo\""},
      {"let b = blob(4, 0x2e); b.write_ascii(1, 2, \"xyz\"); b.as_string()", "\".xy.\""},
  });
}

TEST(RhaiLanguage, OpenAndNegativeStringRanges) {
  check_table({
      {"let s = \"hello\"; s[..]", "\"hello\""},
      {"let s = \"hello\"; s[..=2]", "\"hel\""},
      {"\"hello\"[1..-1]", "\"ell\""},
      {"\"hello\"[-3..]", "\"llo\""},
      {"\"hello\"[..-2]", "\"hel\""},
      {"\"h\u00e9llo\"[1..=-2]", "\"\u00e9ll\""},
      {"\"hello\"[4..1]", "\"\""},
      {"let y = \"hello\"; y[1..=-4]", "\"\""},
      {"let y = \"hello\"; [y[..=], y[2..=], y[-2..=]]", "[\"hello\", \"llo\", \"lo\"]"},
      {"let a = [1, 2, 3]; a[..]", "[1, 2, 3]"},
  });
}

// What an eval text defines belongs to the block eval was called in.
TEST(RhaiLanguage, EvalDefinitionsEndWithTheirBlock) {
  check_table({
      {"let foo = 42; { { { eval(\"let foo = 123\"); } } } foo", "42"},
      {"let foo = 42; { eval(\"let foo = 123\"); foo }", "123"},
      {"const c = 1; { eval(\"const c = 2\"); } c", "1"},
      {"{ let inner = 5; eval(\"inner * 2\") }", "10"},
      {"let r = 0; { eval(\"let z = 3\"); r = z; } r", "3"},
      {"{ eval(\"let z = 3\"); } z", "!Variable not found: z"},
      {"eval(\"let z = 1\"); { eval(\"let z = 2\"); } z", "1"},
      {"let x = 1; for i in 0..3 { eval(\"let x = i\"); } x", "1"},
      {"let x = 1; try { { eval(\"let x = 9\"); throw 1; } } catch { } x", "1"},
  });
}

TEST(RhaiLanguage, EvalDefinesInTheCallersScope) {
  check_table({
      {"eval(\"let xyz = 10;\"); xyz", "10"},
      {"eval(\"let a = 1; let b = a + 1;\"); a + b", "3"},
      {"let x = 1; eval(\"let x = 5;\"); x", "5"},
      {"fn f() { eval(\"let q = 2;\"); q * 3 } f()", "6"},
      {"eval(\"let v = 4;\"); eval(\"v += 1;\"); v", "5"},
      {"eval(\"let w = 1;\"); w = 7; w", "7"},
      {"fn f() { eval(\"let q = 2;\"); q } f(); q", "!Variable not found: q"},
  });
}

TEST(RhaiLanguage, LineContinuationAndEscapedInterpolation) {
  check_table({
      {"\"abc\\\n   def\"", "\"abc  def\""},
      {"let s = \"abc\\\n         def\"; s", "\"abcdef\""},
      {"let s = \"abc\\\n            def\"; s", "\"abc   def\""},
      {"let x = 5; `\\${x}`", "\"${x}\""},
      {"`a\\$b`", "\"a\\\\$b\""},
  });
}

TEST(RhaiLanguage, ThisInCallbacksAndSharedValues) {
  check_table({
      {"[1, 2, 3].map(|x| this + x)", "[2, 4, 6]"},
      {"[1, 5, 10].filter(|x| this > 2)", "[5, 10]"},
      {"let a = [1, 2]; a.for_each(|i| this += i * 10); a", "[1, 12]"},
      {"let a = [10, 20]; let s = 0; a.for_each(|i| { for y in a { s += y + i } }); s", "62"},
      {"let a = [1, 2, 3]; a.map(|x| x + a.len())", "[4, 5, 6]"},
      {"let m = #{list: [10, 20]}; let s = 0; m.list.for_each(|i| { for y in m.list { s += y + i } }); s", "62"},
      {"let a = [[1, 2]]; let n = 0; a[0].for_each(|| { n += a[0].len(); this += 1 }); [a, n]", "[[[2, 3]], 4]"},
      {"let a = [3, 1, 2]; let n = 0; a.sort(|x, y| { n += a.len(); x - y }); [a, n > 0]", "[[1, 2, 3], true]"},
      {"[1, 2, 3].some(|x| this == 2)", "true"},
      {"let x = 1; let f = || x; is_shared(x)", "true"},
      {"let y = 1; is_shared(y)", "false"},
      {"is_shared(1)", "false"},
      {"fn inc() { x += 1; } let x = 1; let f = Fn(\"inc\"); call!(f); x", "2"},
      {"let a = 1; let foo = |x| { this += a + x }; let b = 40; b.call(foo, 1); b", "42"},
  });
}

TEST(RhaiLanguage, FloatComparisonAndBitIterators) {
  check_table({
      {"0 < 1e-16", "true"},
      {"[0.0 < 1e-17, 1e-17 > 0.0, 0.0 <= 1e-17, 1e-17 >= 0.0]", "[true, true, true, true]"},
      {"[0 < 1e-15, 1.0 > 0.9999999, 2.0 <= 1.0]", "[true, true, false]"},
      {"[1e-19 < 1e-18, 1e-18 > 1e-19, 1e-18 <= 1e-19, -1e-300 < 0.0, 1.0 + 1e-16 > 1.0]",
       "[true, true, false, true, false]"},
      {"let s = []; for b in 10.bits(0, 4) { s.push(b) } s", "[false, true, false, true]"},
      {"let n = 0; for b in (-1).bits() { if b { n += 1 } } n", "64"},
      {"let s = []; for b in 10.bits(1..=3) { s.push(b) } s", "[true, false, true]"},
      {"let s = []; for b in 10.bits(1..3) { s.push(b) } s", "[true, false]"},
      {"12.bits(2).len()", "62"},
      {"let s = []; for b in (1 << 62).bits(-2) { s.push(b) } s", "[true, false]"},
      {"1.bits(64)", "!Bit-field index 64 out of bounds: only 64 bits in number"},
  });
}

TEST(RhaiLanguage, ArrayTestsByNameOrClosure) {
  check_table({
      {"fn big(x) { x > 2 } [1, 3, 5].index_of(\"big\")", "1"},
      {"fn big(x) { x > 2 } [1, 3, 5].index_of(Fn(\"big\"), 2)", "2"},
      {"fn big(x) { x > 2 } [1, 3, 5].index_of(\"big\", -1)", "2"},
      {"fn big(x) { x > 2 } [\"big\", 4].index_of(\"big\")", "0"},
      {"[\"a\", \"b\"].index_of(\"b\")", "1"},
      {"fn big(x) { x > 2 } [1, 3, 5].find(\"big\")", "3"},
      {"fn big(x) { x > 2 } [1, 3, 5].filter(\"big\")", "[3, 5]"},
      {"fn dbl(x) { x * 2 } [1, 2].map(\"dbl\")", "[2, 4]"},
      {"fn big(x) { x > 2 } [[1, 3, 5].some(\"big\"), [1, 3, 5].all(\"big\")]", "[true, false]"},
      {"[1, 2].map(\"nope\")", "!Function not found: nope (i64)"},
  });
}

// Behaviour the language defines that this interpreter once lacked.
TEST(RhaiLanguage, LoopCellsForEachAndRawCarriageReturn) {
  check_table({
      // a closure captures the loop variable's one cell, which each iteration writes
      {"let l = []; for i in 0..3 { l.push(|| i); } l.map(|f| f.call())", "[2, 2, 2]"},
      {"let l = []; for (x, i) in [5, 6] { l.push(|| x + i); } l.map(|f| f.call())", "[7, 7]"},
      {"let list = []; for i in 0..100 { list.push(|| i ** 2); } let sum = 0; for f in list { sum += f.call(); } sum",
       "980100"},
      {"let t = 0; for i in 0..100 { let f = || i; t += f.call(); } t", "4950"},
      // for_each: `this` is the element, the parameter its index
      {"let a = [10, 20]; let s = []; a.for_each(|i| s.push([this, i])); s", "[[10, 0], [20, 1]]"},
      {"let a = [10, 20]; a.for_each(|| this += 1); a", "[11, 21]"},
      {"\"a\rb\".len()", "3"},
      {"\"a\r\nb\"", "!Syntax error: Open string is not terminated"},
  });
}

TEST(RhaiLanguage, LibraryFunctionsWithoutFeatureFlags) {
  check_table({
      {"let b = blob(); b += 1; b += 'a'; b = b + '\u00e9'; b.to_array()", "[1, 97, 195, 169]"},
      {"let b = blob(1, 5); b += b; b.len()", "2"},
      {"let b = blob(); b.append(1); b.append('a'); b.append(\"hi\"); b.to_array()", "[1, 97, 104, 105]"},
      {"let b = blob(3, 7); b.pad(5, 1); b.reverse(); let t = b.split(2); [b.to_array(), t.to_array()]",
       "[[1, 1], [7, 7, 7]]"},
      {"let b = blob(4, 2); b[0] = 1; let c = b.extract(1..); let d = b.drain(0, 1); [b.len(), c.len(), d.to_array()]",
       "[3, 3, [1]]"},
      {"let b = blob(5, 2); b.splice(1, 2, blob(1, 9)); b.to_array()", "[2, 9, 2, 2]"},
      {"let b = blob(5, 2); b[4] = 3; b.chop(2); b.to_array()", "[2, 3]"},
      {"let b = blob(5, 2); b[1] = 8; let gone = b.retain(1..3); [b.to_array(), gone.len()]", "[[8, 2], 3]"},
      {"let s = \"ab\"; s.append(12); s.append('c'); s", "\"ab12c\""},
      {"let s = \"hello\"; s.crop(1..3); s", "\"el\""},
      {"let s = \"hello\"; s.crop(2..=3); s", "\"ll\""},
      {"let s = \"h\u00e9llo\"; s.set(1, 'E'); s.set(-1, 'O'); s.set(9, 'x'); s", "\"hEllO\""},
      {"let c = 'a'; c.make_upper(); let d = 'Q'; d.make_lower(); [c, d]", "['A', 'q']"},
      {"[(1..1).is_empty(), (1..=1).is_empty(), (3..1).is_empty(), (1..2).is_exclusive(), (1..=2).is_exclusive()]",
       "[true, false, true, true, false]"},
      {"let x = 42; x.set_tag(5); let y = x; [x.tag, tag(y), 3.tag, x == 42]", "[5, 5, 0, true]"},
      {"print(); debug(); sleep(0); sleep(0.001); 1", "1"},
      {"fn f(a, b) {} private fn g() {} fn int.h() {} get_fn_metadata_list().map(|m| [m.name, m.access, m.params])",
       "[[\"f\", \"public\", [\"a\", \"b\"]], [\"g\", \"private\", []], [\"h\", \"public\", []]]"},
      {"fn f(a) {} fn f(a, b) {} [get_fn_metadata_list(\"f\").len(), get_fn_metadata_list(\"f\", 2)[0].params]",
       "[2, [\"a\", \"b\"]]"},
      {"\"abc\".index_of(\"\", 3)", "-1"},
  });
}

TEST(RhaiLanguage, AppendingToItself) {
  check_table({
      {"let s = \"ab\"; s += s; s += s; s", "\"abababab\""},
      {"let s = \"ab\"; let t = s; s += s; [s, t]", "[\"abab\", \"ab\"]"},
      {"let s = \"h\u00e9\"; s += s; [s, s.len()]", "[\"h\u00e9h\u00e9\", 4]"},
  });
}

// The largest string, array (and BLOB) and map a script may build; a
// script over a limit ends with an error that `catch` does not take.
TEST(RhaiLanguage, SizeLimits) {
  auto run_limited = [](const std::string& script) {
    qv_rhai::Engine engine;
    engine.set_max_string_size(16);
    engine.set_max_array_size(4);
    engine.set_max_map_size(2);
    auto r = engine.eval(script);
    return r ? r->to_debug() : "!" + r.error().message;
  };
  const qv_rhai_test::Case cases[] = {
      {"let s = \"x\"; loop { s += s; }", "!Length of string too large (at most 16 bytes) (line 1, position 23)"},
      {"let s = \"x\"; try { loop { s += s; } } catch { 0 }", "!Length of string too large"},
      {"let s = \"0123456789\"; s + s", "!Length of string too large"},
      {"let s = \"0123456789\"; `${s}${s}`", "!Length of string too large"},
      {"\"0123456789\".pad(20, '-')", "!Length of string too large"},
      {"let s = \"0123456789012345\"; s.len()", "16"},
      {"let a = []; loop { a.push(1); }", "!Size of array too large"},
      // the operands, held together, are over the limit before the sum is made
      {"[1, 2, 3] + [4, 5]", "!Data of the script too large: its arrays"},
      {"let a = [1, 2, 3]; a += [4, 5];", "!Data of the script too large: its arrays"},
      {"[1, 2].pad(1000000000000, 0)", "!Size of array too large"},
      {"[1, 2, 3, 4, 5]", "!Size of array too large"},
      {"let a = [1, 2, 3, 4]; a.len()", "4"},
      {"let b = blob(); loop { b.push(1); }", "!Size of BLOB too large"},
      {"blob(1000000000000)", "!Size of BLOB too large"},
      {"let m = #{}; m.a = 1; m.b = 2; m.c = 3;", "!Size of object map too large"},
      {"let m = #{}; m[\"a\"] = 1; m[\"b\"] = 2; m[\"c\"] = 3;", "!Size of object map too large"},
      {"#{a: 1, b: 2} + #{c: 3}", "!Data of the script too large: its object maps"},
      {"#{a: 1, b: 2, c: 3}", "!Size of object map too large (at most 2 entries)"},
      {"[1, 2, 3, 4, 5]", "!Size of array too large (at most 4 elements)"},
      // the limits bound the script's data as a whole: nested values add up,
      // strings count by their length wherever they are held
      {"let a = \"0123456789\"; let b = a + \"x\";",
       "!Data of the script too large: its strings together hold more than 16 bytes (the script's memory bound)"},
      {"let a = \"0123456789\"; let l = []; loop { l.push(a); }", "!Data of the script too large: its strings"},
      {"let l = []; loop { l.push([1, 2]); }", "!Data of the script too large: its arrays"},
      {"let a = [[1, 2], [3]]; a.len()",
       "!Data of the script too large: its arrays together hold more than 4 elements (the script's memory bound)"},
      {"let m = #{a: \"0123456789\"}; let n = #{b: m.a + \"x\"};", "!Data of the script too large: its strings"},
      {"let m = #{}; m[\"0123456789\"] = 1; m[\"abcdefghij\"] = 2;", "!Data of the script too large: its strings"},
      {"let m = #{a: 1}; let n = #{b: 2}; let o = #{c: 3};",
       "!Data of the script too large: its object maps together hold more than 2 entries (the script's memory bound)"},
      {"let b = blob(3); let c = [b, b];",
       "!Data of the script too large: its BLOBs together hold more than 4 bytes (the script's memory bound)"},
      // one value over its limit keeps the language's own text
      {"let b = blob(5);", "!Size of BLOB too large (at most 4 bytes)"},
      {"let s = \"01234\"; let t = s + \"56789\"; t.len() + s.len()", "15"},
  };
  for (const auto& c : cases) {
    std::string got = run_limited(c.script), want = c.expected;
    if (want[0] == '!') got = got.substr(0, want.size());
    EXPECT_EQ(got, want) << "script: " << c.script;
  }
  qv_rhai::Engine unlimited;  // no limits unless set
  auto r = unlimited.eval("let s = \"x\"; for i in 0..20 { s += s; } s.len()");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->as_int(), 1 << 20);
}

}  // namespace

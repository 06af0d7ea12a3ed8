let m = #{name: "a", n: 1, list: [1, 2, 3]};
m.n += 41;
m["extra"] = true;
print(m.keys().len());
print("n" in m);
let add = |x, y| x + y;
let inc = add.curry(1);
print(inc.call(41));
let base = 10;
let f = |x| x + base;
print(f.call(5));
fn apply(g, v) { g.call(v) }
print(apply(Fn("to_string"), 12));
let r = switch m.n { 1 => "one", 42 => "answer", _ => "other" };
print(r);
let caught = try { throw #{code: 7}; } catch (e) { e.code };
print(caught);
let x = ();
print(x ?? "default");
let acc = [];
for i in range(0, 20, 5) { acc.push(i * i); }
acc.map(|v| v / 5).filter(|v| v > 10).reduce(|a, b| a + b, 0)

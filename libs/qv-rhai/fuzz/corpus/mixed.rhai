let a = [1, "x", #{k: 2}]; for (v, i) in a { print(`${i}:${v}`); }
fn f(n) { if n < 1 { return 0; } try { f(n - 1) } catch (e) { e } }
switch f(3) { 0 => 1, _ => 2 }

let fact;
fact = |n| if n < 2 { 1 } else { n * fact.call(n - 1) };
let total = 0;
[1, 2, 3].for_each(|i| total += this * i);
let a = [1, 2, 3];
a.for_each(|| this += 1);
fn dbl(x) { x * 2 }
let f = dbl;
let g = |x, y| { x + y }.curry(15);
fn inc() { total += 1 }
inc!();
fn "i64".twice() { this * 2 }
let o = 5;
[fact.call(5), total, a, f.call(4), g.call(1), 21.twice(), o.call(|| this * 2), a.map(|| this + 1)]

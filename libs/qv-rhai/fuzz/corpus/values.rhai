let x = 0b1110;
x[0] = true;
x[4..6] = 3;
let b = blob(4, 7);
b[0] = 255;
b.push(1);
let r = 0;
for v in b { r += v }
let e = try { 1 / 0 } catch (err) { err };
let m = #{a: [1, 2.5, "x"], b: ()};
let n = eval("let k = r + 1; k");
let k = 0;
for i in 0..6 { switch i { 0 => continue, 4 => break, 1 => k += 5, _ => k += 1 } }
let d = [];
for i in 0..200 { d = [d]; }
[x, x[1..=3], b, r, e.error, e.message, m.to_json(), n, k, d == d, d.to_string().len(),
 [1, 2, 3].reduce(|a, v, i| a + v * i, 0), [3, 1].reduce_rev(|a, v| a + v, 0), range(0.0, 1.0, 0.5)]

let s = "hello world";
s[0..1] = "J";
s -= "o";
let parts = s.split(" ", 2) + s.split_rev("l", 2);
let raw = #"a\nb"#;
let q = "say ""hi""";
let t = `
${let y = 2; y * 3} \${x} ${}`;
let c = s.pop();
[s, parts, raw, q, t, c, s[..2], s[2..], "héllo".chars(1..3), 0., 1 << -1, 0.00001, 1e15]

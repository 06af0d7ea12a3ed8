let s = "Grüße, Welt";
let parts = s.split(", ");
print(parts.len());
print(`${parts[0]}|${parts[1].to_upper()}|${s.len()}`);
let t = "  abc  ";
print(t.trim());
let u = "a-b-c";
print(u.replace("-", "+"));
let n = 0;
for c in "hello" { if c == 'l' { n += 1; } }
print(n);
print("abcdef".sub_string(1, 3));
print("x".contains("x") && !"abc".starts_with("b"));
let w = "";
for i in 0..5 { w += i.to_string(); }
debug(w);
w.index_of("3")

let n = 160000;
let keys = [];
for i in 0..n {
  keys.push("key" + i);
}
let m = #{};
for k in keys {
  m[k] = 1;
}
let hits = 0;
for k in keys {
  hits += m[k];
}
for k in keys {
  m.remove(k);
}
hits + m.len()

let i = 0;
let sum = 0;
while i < 1000 {
  sum += i;
  i += 1;
}
loop {
  i -= 7;
  if i < 0 { break; }
  if i % 2 == 0 { continue; }
  sum -= 1;
}
do { i += 3; } until i > 20;
sum + i

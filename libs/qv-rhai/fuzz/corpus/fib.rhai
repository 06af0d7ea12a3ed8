fn fib(n) {
  if n < 2 { return n; }
  fib(n - 1) + fib(n - 2)
}
let total = 0;
for i in 0..3 { total += fib(10); }
total

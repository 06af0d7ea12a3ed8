let n = 300;
let flags = [];
flags.pad(n + 1, true);
flags[0] = false;
flags[1] = false;
let count = 0;
for i in 2..=n {
  if flags[i] {
    count += 1;
    let j = i * i;
    while j <= n {
      flags[j] = false;
      j += i;
    }
  }
}
count

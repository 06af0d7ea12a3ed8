// Runs each workload in our interpreter, in python3 and in lua5.4 (timed
// inside each process, so interpreter start-up does not count) and prints
// the ratios. Times are CPU times, best of three, so other work on the
// machine disturbs them little; pin to one core to compare:
//   taskset -c 2 build/release/bench/rhai/bench-rhai
// The Python versions keep their variables in a function, as Python code
// that cares about speed does. Build in Release to measure.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv_rhai/engine.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double run_rhai(const std::string& script, std::string* result, bool hook = false) {
  double best = 1e9;
  std::atomic<bool> abort{false};
  for (int i = 0; i < 3; ++i) {
    qv_rhai::Engine engine;
    // Korvane always installs a hook that reads its abort flag.
    if (hook) engine.on_progress([&abort](std::uint64_t) { return abort.load(std::memory_order_relaxed); });
    double t0 = cpu_now();
    auto r = engine.eval(script);
    double t1 = cpu_now();
    *result = r ? r->to_display() : r.error().message;
    best = std::min(best, t1 - t0);
  }
  return best;
}

// Runs a command that prints the workload's result and then its best time.
double run_peer(const std::string& cmd, std::string* result) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256];
  std::string text;
  while (fgets(buf, sizeof buf, p)) text += buf;
  if (pclose(p) != 0) return -1;
  auto nl = text.find('\n');
  if (nl == std::string::npos) return -1;
  *result = text.substr(0, nl);
  return std::stod(text.substr(nl + 1));
}

// Debian's python3 where there is one (a python3 earlier on PATH may be
// another build).
std::string python_cmd() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

double run_python(const std::string& path, std::string* result) {
  return run_peer(python_cmd() +
                      " -c \"import io,sys,time,contextlib\n"
                      "src=open(sys.argv[1]).read()\nbest=1e9\n"
                      "for _ in range(3):\n"
                      "  out=io.StringIO()\n"
                      "  t=time.process_time()\n"
                      "  with contextlib.redirect_stdout(out): exec(compile(src,'w','exec'),{'__name__':'__main__'})\n"
                      "  best=min(best,time.process_time()-t)\n"
                      "print(out.getvalue().strip()); print(best)\" " +
                      path,
                  result);
}

double run_lua(const std::string& path, std::string* result) {
  return run_peer(
      "lua5.4 -e \"local best, out, show = 1e9, '', print\n"
      "for _ = 1, 3 do\n"
      "  local chunk = assert(loadfile('" +
          path +
          "'))\n"
          "  print = function(...) out = table.concat({...}, ' ') end\n"
          "  local t = os.clock()\n"
          "  chunk()\n"
          "  best = math.min(best, os.clock() - t)\n"
          "end\n"
          "print = show; print(out); print(best)\" 2>/dev/null",
      result);
}

}  // namespace

int main() {
  const char* names[] = {"fib", "loop", "sieve", "map"};
  const char* titles[] = {"fib(28) x5", "while loop 1M", "prime sieve 1M", "map 160k keys"};
  std::printf("%-16s %10s %10s %8s %10s %10s\n", "workload", "rhai [s]", "python [s]", "ratio", "lua [s]", "rhai/lua");
  int worst = 0;
  for (int i = 0; i < 4; ++i) {
    std::string dir = BENCH_RHAI_DIR;
    std::string rr, pr, lr;
    std::string base = dir + "/" + names[i];
    double tr = run_rhai(read_file(base + ".rhai"), &rr);
    double tp = run_python(base + ".py", &pr);
    double tl = run_lua(base + ".lua", &lr);
    if (tp <= 0) {
      std::printf("%-16s %10.3f %10s %8s\n", titles[i], tr, "n/a", "n/a");
      continue;
    }
    double ratio = tr / tp;
    std::printf("%-16s %10.3f %10.3f %7.2fx %10.3f %9.2fx%s\n", titles[i], tr, tp, ratio, tl > 0 ? tl : 0.0,
                tl > 0 ? tr / tl : 0.0, rr == pr ? "" : ("  (results differ: " + rr + " vs " + pr + ")").c_str());
    if (tl > 0 && lr != rr) std::printf("%-16s (lua result differs: %s)\n", "", lr.c_str());
    if (ratio > 1.0) worst = 1;
    double th = run_rhai(read_file(base + ".rhai"), &rr, true);
    std::printf("%-16s %10.3f %10s %7.2fx  (with an abort-flag progress hook)\n", "", th, "", th / tp);
  }
  std::printf("target: ratio <= 1.00x on each workload%s\n", worst ? " (missed)" : " (met)");

  // `s += s` doubling a string to 64 MiB against memcpy of the same bytes
  // into fresh memory (page faults included on both sides).
  const std::size_t bytes = std::size_t(1) << 26;
  std::string result;
  double ta = run_rhai("let s = \"x\"; for i in 0..26 { s += s; } s.len()", &result);
  double tm = 1e9;
  std::vector<char> src(bytes, 'x');
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    char* dst = static_cast<char*>(std::malloc(bytes));
    std::memcpy(dst, src.data(), bytes);
    asm volatile("" : : "r"(dst) : "memory");
    auto t1 = std::chrono::steady_clock::now();
    std::free(dst);
    tm = std::min(tm, std::chrono::duration<double>(t1 - t0).count());
  }
  double ra = static_cast<double>(bytes) / (ta * 1e9), rm = static_cast<double>(bytes) / (tm * 1e9);
  std::printf("%-16s %7.2f B/ns %7.2f B/ns (memcpy) %6.2fx%s\n", "s += s to 64 MiB", ra, rm, rm / ra,
              result == std::to_string(bytes) ? "" : ("  (wrong length: " + result + ")").c_str());
  return 0;
}

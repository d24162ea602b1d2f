// The translator under load, through vtermd on a private system root with a
// real test account: for advanced mode and for line mode, the time and the
// bytes on the wire of a 20 MB cat at the prompt, and the time a typed key
// takes to come back as its echo. Run as root from the build directory:
//
//   build/linux/bench/conbridge_bench [MEGABYTES] [KEYSTROKES]
//
// Prints one line per measurement; see docs/conbridge.md. With "idle N
// SECONDS" instead: N sessions in advanced mode left at the prompt, and the
// CPU their translators spend a second meanwhile.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vtermd_fixture.h"

using namespace std::chrono;
using namespace vtermdtest;

namespace {

const char kAccount[] = "tvtestbench";
const char kPassword[] = "tvPw-bench-7Rk2m";

double Seconds(steady_clock::duration d) { return duration<double>(d).count(); }

struct Result {
  double catSeconds = 0;
  size_t catBytes = 0;
  double echoMedianMs = 0, echoWorstMs = 0;
};

bool Run(VtermdRoot &root, bool advanced, const std::string &file, int keystrokes, Result *result) {
  TelnetClient client(root.port());
  struct Tail {  // what the client saw last, when a step fails
    TelnetClient &c;
    bool ok = false;
    ~Tail() {
      if (!ok) fprintf(stderr, "last bytes received: %s\n", c.received().substr(c.received().size() > 300 ? c.received().size() - 300 : 0).c_str());
    }
  } tail{client};
  if (!client.Login(kAccount, kPassword)) return false;
  if (!client.Expect("(y/n) [")) return false;
  client.Send(advanced ? "y" : "n");
  // A prompt that says when it is ready (its blank is never drawn: blanks are
  // what the screen held).
  client.Send("\rPS1=RE''ADY\\$' '\r");
  if (!client.Expect("READY$", 30s)) return false;

  size_t mark = client.received().size();
  auto start = steady_clock::now();
  client.Send("cat " + file + "; echo CAT''DONE\r");
  if (!client.Expect("CATDONE", 600s)) return false;
  result->catSeconds = Seconds(steady_clock::now() - start);
  result->catBytes = client.received().size() - mark;
  if (!client.Expect("READY$", 30s)) return false;

  std::vector<double> times;
  for (int i = 0; i < keystrokes; ++i) {
    const char key = 'x';  // no letter of the cursor sequences
    size_t from = client.received().size();
    auto sent = steady_clock::now();
    client.Send(std::string(1, key));
    bool echoed = false;
    while (!echoed && steady_clock::now() - sent < 5s) {
      client.Expect("\x01(takes in what arrives)", 2ms);
      echoed = client.received().find(key, from) != std::string::npos;
    }
    if (!echoed) return false;
    times.push_back(Seconds(client.ArrivalOf(client.received().find(key, from)) - sent) * 1000);
    client.Send("\b");
    client.Expect("\x01(takes in what arrives)", 200ms);
  }
  std::sort(times.begin(), times.end());
  result->echoMedianMs = times[times.size() / 2];
  result->echoWorstMs = times.back();
  client.Send("\x15" "exit\r");
  client.WaitClosed(10s);
  tail.ok = true;
  return true;
}

// The translators running from `binDir` that are not in `known`.
std::vector<pid_t> Translators(const std::string &binDir, const std::vector<pid_t> &known) {
  std::vector<pid_t> out;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (ec || exe.filename() != "conbridge" || exe.string().rfind(binDir, 0) != 0) continue;
    const pid_t pid = std::stoi(name);
    if (std::find(known.begin(), known.end(), pid) == known.end()) out.push_back(pid);
  }
  return out;
}

// The time the threads of a process have run, in nanoseconds, and their
// wake-ups (time slices).
std::pair<long long, long long> ProcessRun(pid_t pid) {
  long long ns = 0, slices = 0;
  std::error_code ec;
  for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    long long run = 0, wait = 0, n = 0;
    if (in >> run >> wait >> n) {
      ns += run;
      slices += n;
    }
  }
  return {ns, slices};
}

int Idle(int sessions, int seconds) {
  VtermdRoot root;
  root.SetStringSetting("Charset", "UTF-8");
  root.SetStringSetting("Colors", "on");
  root.InstallAndStart();
  const std::vector<pid_t> before = Translators(root.binDir(), {});
  std::vector<std::unique_ptr<TelnetClient>> clients;
  for (int i = 0; i < sessions; ++i) {
    auto c = std::make_unique<TelnetClient>(root.port());
    if (!c->Login(kAccount, kPassword) || !c->Expect("(y/n) [")) {
      fprintf(stderr, "session %d: no login\n", i);
      return 1;
    }
    c->Send("y");
    c->Send("\rPS1=RE''ADY\\$' '\r");
    if (!c->Expect("READY$", 30s)) {
      fprintf(stderr, "session %d: no prompt\n", i);
      return 1;
    }
    clients.push_back(std::move(c));
  }
  sleep(1);  // the last cycles of the prompt's drawing
  const std::vector<pid_t> pids = Translators(root.binDir(), before);
  long long start = 0, end = 0, wakes = 0;
  for (pid_t p : pids) {
    start += ProcessRun(p).first;
    wakes -= ProcessRun(p).second;
  }
  printf("translators:");
  for (pid_t p : pids) printf(" %d", p);
  printf("\n");
  fflush(stdout);
  sleep(static_cast<unsigned>(seconds));
  for (pid_t p : pids) {
    end += ProcessRun(p).first;
    wakes += ProcessRun(p).second;
  }
  const double each = static_cast<double>(seconds) * static_cast<double>(std::max<size_t>(pids.size(), 1));
  printf("idle: %zu translators, %.0f us/s and %.2f wake-ups/s each\n", pids.size(),
         static_cast<double>(end - start) / 1e3 / each, static_cast<double>(wakes) / each);
  for (auto &c : clients) c->Send("\x15" "exit\r");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (getuid() != 0) {
    fprintf(stderr, "conbridge_bench: run as root (it makes a system root and a test account)\n");
    return 2;
  }
  if (argc > 1 && std::string(argv[1]) == "idle") {
    testsupport::EnsureTestAccount(kAccount, kPassword);
    return Idle(argc > 2 ? std::stoi(argv[2]) : 10, argc > 3 ? std::stoi(argv[3]) : 10);
  }
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 20;
  int keystrokes = argc > 2 ? std::stoi(argv[2]) : 20;
  testsupport::Account account = testsupport::EnsureTestAccount(kAccount, kPassword);

  std::string file = account.home + "/bench-cat.txt";
  size_t bytes = 0;
  {
    std::ofstream out(file);
    char line[64];
    for (unsigned i = 0; bytes < megabytes * 1000 * 1000; ++i) {
      int n = snprintf(line, sizeof line, "benchmark line %08u: the quick brown fox\n", i);
      out.write(line, n);
      bytes += static_cast<size_t>(n);
    }
  }
  printf("file: %zu bytes; keystrokes: %d\n", bytes, keystrokes);
  // Advanced mode with the one-byte character set and no colours (the
  // translator of old), then with UTF-8 and colours; line mode once.
  struct Variant {
    const char *name;
    bool advanced;
    const char *charset, *colors;
  };
  const Variant variants[] = {{"advanced mode (ANSI, no colours)", true, "ANSI", "off"},
                              {"advanced mode (UTF-8, colours)", true, "UTF-8", "on"},
                              {"line mode (UTF-8)", false, "UTF-8", "off"}};
  int status = 0;
  for (const Variant &v : variants) {
    VtermdRoot root;  // with the layer's cmd in its system directory
    root.SetStringSetting("Charset", v.charset);
    root.SetStringSetting("Colors", v.colors);
    root.InstallAndStart();
    Result r;
    if (!Run(root, v.advanced, file, keystrokes, &r)) {
      printf("%-33s: failed (%s)\n", v.name, "no prompt, no end of the cat or no echo in time");
      status = 1;
      continue;
    }
    printf("%-33s: cat %.2f s, %zu bytes on the wire (%.1f%% of the file); echo median %.1f ms, worst %.1f ms\n",
           v.name, r.catSeconds, r.catBytes, 100.0 * static_cast<double>(r.catBytes) / static_cast<double>(bytes),
           r.echoMedianMs, r.echoWorstMs);
  }
  std::filesystem::remove(file);
  return status;
}

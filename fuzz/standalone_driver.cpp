// A stand-in for libFuzzer where the compiler has none (g++): replays the corpus, then runs
// randomly mutated inputs (bit flips, byte changes, inserts, deletes, dictionary tokens,
// splices, large repeats, pure noise) until -runs or -max_total_time is reached. Build it with
// the address and undefined-behaviour sanitizers. It understands the libFuzzer flags it needs:
//   -runs=N  -max_total_time=S  -max_len=N  -seed=N  -dict=FILE  -timeout=S  -artifact_prefix=P
// and takes corpus files or directories as arguments. A crashing or hanging input is written
// to <artifact_prefix>crash-<n> / timeout-<n> before the process dies.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Runs a linked fuzz target without libFuzzer. main reads the flags, loads the corpus and
// dictionary, runs the empty input and every corpus entry, then feeds Mutator output through
// runOne until the run or time bound is reached. Before each call, runOne copies the input into
// the shared current buffer under currentMu and stamps currentStartNs, so the sanitizer death
// callback, the SIGABRT handler and the watchdog thread can each write out the input that was
// running. After the loop the watchdog is joined, the slowest input is timed five more times, and
// a summary with resident-memory figures read from /proc is printed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Weak, so the pointer is null when the target defines no initializer; main checks it before
// calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present when a sanitizer runtime is linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Prepended as given, with no separator added: "out/" yields out/crash-0, while "out" yields
// outcrash-0.
std::string artifactPrefix;
// The input being run, for the death callback and the watchdog.
std::mutex currentMu;
// Holds a copy of the running input, so it can still be written out after the target has crashed
// or hung on it.
Bytes current;
// The watchdog counts an input as running only while this is nonzero.
std::atomic<std::int64_t> currentStartNs{0};  // 0 while idle

// The counter is shared by every kind, so a first crash is crash-0 and a later timeout is
// timeout-1.
void writeArtifact(const char* kind, const Bytes& data) {
  static int n = 0;
  const std::string name = artifactPrefix + kind + "-" + std::to_string(n++);
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  std::fprintf(stderr, "==driver== input written to %s (%zu bytes)\n", name.c_str(), data.size());
}

void onDeath() {
  // Called by the sanitizer runtime; the input is still intact.
  writeArtifact("crash", current);
}

// The second field of statm is resident pages, scaled to KiB by the page size, e.g. times 4 for
// 4096-byte pages. An unreadable file leaves resident at 0.
long rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<Bytes> loadDict(const std::string& path) {
  // libFuzzer dictionary lines: name="value" or "value", with \\, \" and \xNN escapes.
  std::vector<Bytes> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The value runs from the first quote to the last one, so a name in front of it is skipped.
    const auto q = line.find('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos) continue;
    const auto end = line.rfind('"');
    // Only one quote on the line, so there is no value to take.
    if (end <= q) continue;
    Bytes v;
    for (std::size_t i = q + 1; i < end; ++i) {
      // A backslash right before the closing quote has nothing to escape and is kept as a literal
      // byte.
      if (line[i] == '\\' && i + 1 < end) {
        // \xNN takes four characters: i += 3 plus the loop's ++i. For example, a\x41b gives the
        // bytes a, A, b.
        if (line[i + 1] == 'x' && i + 3 < end) {
          v.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 3;
        } else {
          v.push_back(static_cast<std::uint8_t>(line[++i]));
        }
      } else {
        v.push_back(static_cast<std::uint8_t>(line[i]));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // An unreadable or missing file gives an empty entry, which is still added to the corpus.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Holds references to the corpus and dictionary, so both must outlive it; in main they are locals
// that do.
class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t maxLen, const std::vector<Bytes>& corpus,
          const std::vector<Bytes>& dict)
      : rng_(seed), maxLen_(maxLen), corpus_(corpus), dict_(dict) {}

  Bytes Next() {
    Bytes b;
    // About one call in twenty is pure noise. With an empty corpus every call is noise.
    const int mode = below(20);
    if (mode == 0 || corpus_.empty()) {
      // The noise length is anywhere from 0 to maxLen_ inclusive.
      b.resize(below(maxLen_ + 1));  // pure noise
      for (auto& c : b) c = static_cast<std::uint8_t>(rng_());
      return b;
    }
    b = corpus_[below(corpus_.size())];
    const int rounds = 1 + below(6);
    for (int r = 0; r < rounds; ++r) mutate(b);
    // Insertions and repeats can grow the buffer past maxLen_; cutting it here keeps every
    // returned input within the limit.
    if (b.size() > maxLen_) b.resize(maxLen_);
    return b;
  }

 private:
  // n == 0 gives 0, so callers may pass the size of an empty buffer.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  void mutate(Bytes& b) {
    switch (below(10)) {
      case 0:  // flip a bit
        if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // random byte
        if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(rng_());
        break;
      case 2: {  // insert random bytes
        Bytes ins(1 + below(16));
        for (auto& c : ins) c = static_cast<std::uint8_t>(rng_());
        b.insert(b.begin() + static_cast<long>(below(b.size() + 1)), ins.begin(), ins.end());
        break;
      }
      case 3: {  // delete a range
        if (b.empty()) break;
        const std::size_t at = below(b.size());
        // The length is capped by the bytes left after at, so the erase stays in bounds: size 10
        // with at 7 gives a length of 1 to 3.
        const std::size_t len = 1 + below(std::min<std::size_t>(b.size() - at, 32));
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        break;
      }
      case 4:
      // Two case labels, so about two mutations in ten insert a dictionary token.
      case 5:  // dictionary token (often: the tables are what the analysis looks for)
        if (!dict_.empty()) {
          const Bytes& t = dict_[below(dict_.size())];
          b.insert(b.begin() + static_cast<long>(below(b.size() + 1)), t.begin(), t.end());
        }
        break;
      case 6: {  // splice with another corpus entry
        const Bytes& o = corpus_[below(corpus_.size())];
        if (o.empty()) break;
        // Inserts the suffix of the other entry from a random offset, not a chunk of fixed length.
        const std::size_t from = below(o.size());
        b.insert(b.begin() + static_cast<long>(below(b.size() + 1)),
                 o.begin() + static_cast<long>(from), o.end());
        break;
      }
      case 7:  // truncate
        // Can leave the buffer empty.
        b.resize(below(b.size() + 1));
        break;
      case 8: {  // repeat a chunk up to a large size
        if (b.empty()) break;
        const std::size_t at = below(b.size());
        const Bytes chunk(b.begin() + static_cast<long>(at), b.end());
        // A 100-byte chunk with maxLen_ 8192 allows up to 82 copies. The loop stops once the size
        // reaches maxLen_, but the last copy can overshoot it, and Next cuts that off.
        const std::size_t times = 1 + below(maxLen_ / (chunk.size() + 1) + 1);
        for (std::size_t i = 0; i < times && b.size() < maxLen_; ++i) {
          b.insert(b.end(), chunk.begin(), chunk.end());
        }
        break;
      }
      // below(10) gives 0 to 9, so only 9 lands here, about one mutation in ten.
      default:  // special bytes: separators, white space, UTF-8 pieces
        static const std::vector<Bytes> special = {{';'},
                                                   {'|'},
                                                   {'&', '&'},
                                                   {'\r', '\n'},
                                                   {'\n'},
                                                   {' '},
                                                   {'\t'},
                                                   {0xc2, 0xa0},
                                                   {0xc4, 0xb0},
                                                   {0xe2, 0x84, 0xaa},
                                                   {0xe2, 0x80, 0xa8},
                                                   {0xff},
                                                   {0xc3},
                                                   {0xed, 0xa0, 0x80},
                                                   {0x00},
                                                   {'}'},
                                                   {'$', '{'}};
        const Bytes& s = special[below(special.size())];
        b.insert(b.begin() + static_cast<long>(below(b.size() + 1)), s.begin(), s.end());
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t maxLen_;
  const std::vector<Bytes>& corpus_;
  const std::vector<Bytes>& dict_;
};

// Steady-clock time, so only differences are meaningful; it also seeds the generator when no -seed
// is given.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  // -1 means no run limit; with no time limit either, the loop stops after 100000 runs.
  long long runs = -1;
  double maxTotalTime = 0;
  std::size_t maxLen = 8192;
  std::uint64_t seed = static_cast<std::uint64_t>(nowNs());
  double timeoutS = 10;
  std::string dictPath;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns the text after the flag prefix, or nullptr when the argument does not start with it.
    auto val = [&](const char* flag) -> const char* {
      const std::size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = val("-runs=")) {
      runs = std::atoll(v);
    } else if (auto v = val("-max_total_time=")) {
      maxTotalTime = std::atof(v);
    } else if (auto v = val("-max_len=")) {
      maxLen = static_cast<std::size_t>(std::atoll(v));
    } else if (auto v = val("-seed=")) {
      seed = std::strtoull(v, nullptr, 10);
    } else if (auto v = val("-dict=")) {
      dictPath = v;
    } else if (auto v = val("-timeout=")) {
      timeoutS = std::atof(v);
    } else if (auto v = val("-artifact_prefix=")) {
      artifactPrefix = v;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "==driver== ignoring flag %s\n", a.c_str());
    } else {
      inputs.push_back(a);
    }
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(onDeath);
  // A failed check of the target aborts; keep its input too.
  std::signal(SIGABRT, [](int) {
    onDeath();
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
  });
  // Called after the driver has read its own flags, so anything the initializer changes in argv
  // does not affect them.
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<Bytes> corpus;
  for (const std::string& in : inputs) {
    std::error_code ec;
    // Directories are walked recursively and only regular files inside them are read. Any other
    // argument is read as a file.
    if (std::filesystem::is_directory(in, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(in)) {
        if (e.is_regular_file()) corpus.push_back(readFile(e.path()));
      }
    } else {
      corpus.push_back(readFile(in));
    }
  }
  const std::vector<Bytes> dict = dictPath.empty() ? std::vector<Bytes>{} : loadDict(dictPath);

  // Watchdog: an input that runs longer than the time-out is a hang.
  std::atomic<bool> done{false};
  // Polls every 100 ms, so a hang is caught up to one poll after the limit. It keeps currentMu
  // locked until _Exit, so runOne cannot replace the input while it is written, and _Exit ends the
  // process without running destructors.
  std::thread watchdog([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::int64_t start = currentStartNs.load();
      // With a timeout of 10 s, an input that started 10.05 s ago gives 10.05 > 10 and counts as a
      // hang.
      if (start != 0 && (nowNs() - start) / 1e9 > timeoutS) {
        std::lock_guard lock(currentMu);
        writeArtifact("timeout", current);
        std::fprintf(stderr, "==driver== input ran longer than %.0f s\n", timeoutS);
        std::_Exit(70);
      }
    }
  });

  long long execs = 0;
  double slowestMs = 0;
  Bytes slowest;
  const auto start = Clock::now();
  auto runOne = [&](const Bytes& input) {
    {
      std::lock_guard lock(currentMu);
      current = input;
    }
    const std::int64_t t0 = nowNs();
    currentStartNs.store(t0);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    currentStartNs.store(0);
    const double ms = static_cast<double>(nowNs() - t0) / 1e6;
    if (ms > slowestMs) {
      slowestMs = ms;
      slowest = input;
    }
    ++execs;
  };

  // Runs first even with an empty corpus, so slowest always holds an input by the time of the
  // reruns.
  runOne({});  // the empty input
  for (const Bytes& c : corpus) runOne(c);
  std::fprintf(stderr, "==driver== replayed %zu corpus inputs, %zu dictionary tokens, seed %llu\n",
               corpus.size(), dict.size(), static_cast<unsigned long long>(seed));

  Mutator mutator(seed, maxLen, corpus, dict);
  const long rssStart = rssKiB();
  long rssPeak = rssStart;
  auto lastReport = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  while ((runs < 0 || execs < runs) && (maxTotalTime <= 0 || elapsed() < maxTotalTime)) {
    if (runs < 0 && maxTotalTime <= 0 && execs >= 100000) break;  // default bound
    runOne(mutator.Next());
    // Memory is sampled only at these 30-second reports and once at the end, so the peak can miss
    // short spikes.
    if (Clock::now() - lastReport > std::chrono::seconds(30)) {
      lastReport = Clock::now();
      const long rss = rssKiB();
      rssPeak = std::max(rssPeak, rss);
      std::fprintf(stderr, "==driver== #%lld  %.0f exec/s  rss %ld KiB\n", execs,
                   static_cast<double>(execs) / elapsed(), rss);
    }
  }
  // The watchdog stops before the reruns, so they have no time limit.
  done = true;
  watchdog.join();
  // Time the slowest input again: a one-off delay (the machine was busy) is not a slow path.
  double rerunMs = 1e9;
  for (int i = 0; i < 5; ++i) {
    const std::int64_t t0 = nowNs();
    LLVMFuzzerTestOneInput(slowest.data(), slowest.size());
    // The minimum of the five runs is kept, so one delayed run does not raise the figure.
    rerunMs = std::min(rerunMs, static_cast<double>(nowNs() - t0) / 1e6);
  }
  const long rssEnd = rssKiB();
  rssPeak = std::max(rssPeak, rssEnd);
  std::fprintf(
      stderr,
      "==driver== done: %lld runs in %.1f s (%.0f exec/s), no failures; slowest input "
      "%.2f ms (%zu bytes; %.2f ms when run again); rss after corpus %ld KiB, at end %ld KiB, "
      "peak %ld KiB\n",
      execs, elapsed(), static_cast<double>(execs) / elapsed(), slowestMs, slowest.size(), rerunMs,
      rssStart, rssEnd, rssPeak);
  return 0;
}

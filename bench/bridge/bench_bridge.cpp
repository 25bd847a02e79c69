// The cost of carrying a FIFO over MQTT: elements per second and the latency of one element
// through a local mosquitto and two bridges (`ipcblocks bridge fifo ... --to` and `--from`),
// next to a bare libmosquitto publisher and subscriber (one QoS 1 message per element) through
// the same broker in the same run. The broker and both bridges run on this machine, so this is
// their own cost without a network.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/mqtt.h"
#include "ipcblocks/fifo.h"
#include "logservice/ratio_report.h"
#include "proc/process.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using ipcb::proc::MonotonicMicros;
using ipcb::test::FindProgram;
using ipcb::test::FreePort;

constexpr uint32_t kBatch = 2000;  // elements per throughput iteration

// Polls f about once a millisecond and gives up after ms. f is tested before the clock, so it runs
// at least once even with ms at 0, and a condition that came true during the last nap still
// counts.
template <typename F>
bool WaitUntil(F f, uint32_t ms) {
  // Widened to 64 bits before multiplying: in 32 bits the product would wrap for any ms above
  // 4294967.
  uint64_t const end = MonotonicMicros() + uint64_t{ms} * 1000;
  while (!f()) {
    if (MonotonicMicros() > end) return false;
    ipcb::proc::SleepMs(1);
  }
  return true;
}

// The same without sleeping, for the latencies: a millisecond nap would swamp them.
template <typename F>
bool SpinUntil(F f, uint32_t ms) {
  uint64_t const end = MonotonicMicros() + uint64_t{ms} * 1000;
  while (!f()) {
    if (MonotonicMicros() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

void Stop(ipcb::proc::Child& c) {
  // End also runs after a Start that failed early, when some of the children were not spawned yet.
  if (!c.valid()) return;
  ::kill(static_cast<pid_t>(c.pid()), SIGTERM);
  int code = 0;
  // SIGTERM gives the process 10 s to leave by itself; Kill is the fallback, so that End cannot
  // hang on it.
  if (!c.Wait(10000, &code)) c.Kill();
}

// The broker, the two bridges and the two FIFOs (one namespace: "qa" is bridged to "qb").
struct Rig {
  std::string dir;
  uint16_t port = 0;
  ipcb::proc::Child broker, to, from;
  // in is the sending end on "qa", out the receiving end on "qb"; both stay null until Start has
  // opened them.
  std::unique_ptr<CIPCCircularFifo> in, out;

  std::string Url(char const* topic) const {
    return "mqtt://127.0.0.1:" + std::to_string(port) + "/" + topic;
  }

  // Brings everything up in order of dependence: folder, broker, receiving bridge, sending bridge,
  // then this process's own ends of the FIFOs. On false some of it may already be running, so the
  // caller has to call End either way.
  bool Start() {
    std::string const mosquitto = FindProgram("mosquitto");
    if (mosquitto.empty()) return Fail("no mosquitto broker on this machine");
    // A writable array, because mkdtemp replaces the X's in place. dir is set only once that has
    // worked, so End has nothing to delete after an earlier failure.
    char tmpl[] = "/tmp/ipcb_bench_bridge_XXXXXX";
    if (!::mkdtemp(tmpl)) return Fail("no temporary folder");
    dir = tmpl;
    fs::create_directory(dir + "/shm");
    fs::permissions(dir + "/shm", fs::perms::owner_all, fs::perm_options::replace);
    // Set before the bridges are spawned and before this process opens "qa" and "qb", since they
    // all have to find the same objects.
    ipcb::proc::SetEnv("IPCBLOCKS_SHM_ROOT", (dir + "/shm").c_str());
    port = FreePort();
    passwd const* pw = ::getpwuid(::geteuid());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the broker reads it. The user line matters when running as root,
    // where mosquitto would otherwise switch to an account of its own that cannot enter the 0700
    // folder.
    std::ofstream(dir + "/mosquitto.conf")
        << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << "log_dest none\nmax_queued_messages 1000000\nmax_inflight_messages 100\n"
        << "user " << (pw ? pw->pw_name : "root") << "\n";
    broker = ipcb::proc::Spawn(mosquitto, {"-c", dir + "/mosquitto.conf"});
    ipcb::bridge::Endpoint e;
    std::string why;
    ipcb::bridge::ParseUrl(Url("probe"), &e, &why);
    ipcb::bridge::MqttClient probe(e, {});
    // A successful spawn does not mean that the broker listens yet; a client that gets connected
    // does.
    if (!probe.Start(&why) || !WaitUntil([&] { return probe.Connected(); }, 10000)) {
      return Fail("the broker did not start");
    }
    probe.Stop();
    std::string const tool = fs::path(ipcb::proc::SelfPath()).parent_path() / "ipcblocks";
    // The element size of 8 given to both bridges is that of the uint64_t values the benchmarks
    // push and pop.
    from = ipcb::proc::Spawn(tool, {"bridge", "fifo", "qb", "--from", Url("bench/q"), "--capacity",
                                    "8192", "--size", "8"});
    // The receiver's subscription must be in place before anything is sent.
    ipcb::proc::SleepMs(300);
    // The batch of 256 is the message size that BM_BareBatchedThroughput imitates; change the two
    // together.
    to = ipcb::proc::Spawn(tool, {"bridge", "fifo", "qa", "--to", Url("bench/q"), "--capacity",
                                  "8192", "--size", "8", "--batch", "256", "--window", "32"});
    // Opens a FIFO by name, trying again for up to 10 s while the bridge process is still
    // starting. Only an unsigned long thrown by the constructor means "not yet"; another exception
    // type would leave Start.
    auto const open = [](char const* name, std::unique_ptr<CIPCCircularFifo>* f) {
      return WaitUntil(
          [&] {
            try {
              *f = std::make_unique<CIPCCircularFifo>(name, 1000);
              return true;
            } catch (unsigned long) {
              return false;
            }
          },
          10000);
    };
    if (!open("qa", &in) || !open("qb", &out)) return Fail("the bridges did not start");
    // One element through, so both are connected and subscribed.
    uint64_t v = 0;
    in->PushWait(&v, 1, 1000);
    if (!out->WaitForData(10000)) return Fail("nothing came through the bridges");
    unsigned long got = 0;
    // Taken out again, so that the benchmarks start with an empty "qb". Left there, it would make
    // each latency sample pop the element before its own.
    out->Pop(&v, 1, &got);
    return true;
  }

  void End() {
    in.reset();
    out.reset();
    // The bridges go before the broker they are connected to, and the folder last, when no process
    // uses it any more.
    Stop(to);
    Stop(from);
    Stop(broker);
    if (!dir.empty()) fs::remove_all(dir);
  }

  bool Fail(char const* why) {
    std::fprintf(stderr, "bench_bridge: %s; skipped\n", why);
    return false;
  }
};

// Benchmark functions receive only a State, so they reach the fixtures through these pointers to
// main's locals.
Rig* g_rig = nullptr;

// Bare clients: a publisher and a subscriber counting arrivals and stamping latencies.
struct Bare {
  std::unique_ptr<ipcb::bridge::MqttClient> pub, sub;
  std::atomic<uint64_t> arrived{0};
  std::atomic<uint64_t> arrived_elements{0};
  std::atomic<uint64_t> last_stamp{0};

  // Returns true only when the subscription is acknowledged; a message published before that would
  // not be delivered and the counts would fall short.
  bool Start() {
    ipcb::bridge::Endpoint e;
    std::string why;
    ipcb::bridge::ParseUrl(g_rig->Url("bench/bare"), &e, &why);
    pub = std::make_unique<ipcb::bridge::MqttClient>(e, ipcb::bridge::MqttOptions{});
    sub = std::make_unique<ipcb::bridge::MqttClient>(e, ipcb::bridge::MqttOptions{});
    std::atomic<bool> subscribed{false};
    // The handlers are set before sub starts, so that an early connection is not missed.
    // Subscribing has to wait for the connection, hence from inside on_connect.
    sub->on_connect = [&](bool) { sub->Subscribe("bench/bare", 1); };
    sub->on_subscribe = [&](int) { subscribed = true; };
    sub->on_message = [this](mosquitto_message const& m) {
      // Elements are told from the payload length: a message of 2048 bytes counts as 256.
      arrived_elements += static_cast<uint64_t>(m.payloadlen) / 8;
      if (m.payloadlen == 8) {
        uint64_t v;
        std::memcpy(&v, m.payload, 8);
        last_stamp = v;
      }
      // Counted last: BM_BareLatency waits for arrived and then reads last_stamp, which must
      // already be the one of this message.
      ++arrived;
    };
    if (!pub->Start(&why) || !sub->Start(&why)) return false;
    bool const ok = WaitUntil([&] { return pub->Connected() && subscribed.load(); }, 10000);
    // This handler refers to the local subscribed and must not outlive the call.
    sub->on_subscribe = nullptr;
    sub->on_connect = nullptr;
    return ok;
  }
};
Bare* g_bare = nullptr;

// Takes the samples by value because it sorts them. With 200 samples, p50 is the one at index 100
// and p99 the one at index 198; without samples no counter is set.
void Percentiles(benchmark::State& state, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters["p50_us"] = v[v.size() / 2];
  state.counters["p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_BridgeThroughput(benchmark::State& state) {
  std::vector<uint64_t> buf(kBatch);
  for (auto _ : state) {
    // Refilled each time because Pop below writes into the same buffer. The values are not
    // checked, only counted.
    for (uint32_t i = 0; i < kBatch; ++i) buf[i] = i;
    // Four pushes of 500. kBatch has to stay a multiple of 500, or the last push would read past
    // the end of buf.
    for (uint32_t sent = 0; sent < kBatch; sent += 500) g_rig->in->PushWait(&buf[sent], 500, 10000);
    uint32_t got_all = 0;
    uint64_t const end = MonotonicMicros() + 20000000;
    while (got_all < kBatch && MonotonicMicros() < end) {
      // Waits in slices of 100 ms so that the 20 s limit is looked at again when nothing comes.
      if (!g_rig->out->WaitForData(100)) continue;
      unsigned long got = 0;
      g_rig->out->Pop(buf.data(), kBatch, &got);
      got_all += static_cast<uint32_t>(got);
    }
    if (got_all < kBatch) state.SkipWithError("elements did not arrive");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void BM_BareThroughput(benchmark::State& state) {
  uint64_t v = 0;
  for (auto _ : state) {
    // The counters are never reset, so each iteration works with the difference from its own
    // start.
    uint64_t const start = g_bare->arrived.load();
    for (uint32_t i = 0; i < kBatch; ++i) {
      int mid;
      // A refused message is tried again, as the wait below needs the full kBatch arrivals.
      while (g_bare->pub->Publish("bench/bare", &v, 8, 1, false, &mid) != MOSQ_ERR_SUCCESS) {
        ipcb::proc::SleepMs(1);
      }
    }
    if (!SpinUntil([&] { return g_bare->arrived.load() - start >= kBatch; }, 20000)) {
      state.SkipWithError("messages did not arrive");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// As the bridge sends them: 256 elements per message.
void BM_BareBatchedThroughput(benchmark::State& state) {
  std::vector<uint64_t> batch(256);
  for (auto _ : state) {
    uint64_t const start = g_bare->arrived_elements.load();
    for (uint32_t sent = 0; sent < kBatch; sent += 256) {
      // 2000 elements make seven messages of 256 and a last one of 208, which is why the wait
      // below counts elements and not messages.
      uint32_t const n = std::min<uint32_t>(256, kBatch - sent);
      int mid;
      while (g_bare->pub->Publish("bench/bare", batch.data(), n * 8, 1, false, &mid) !=
             MOSQ_ERR_SUCCESS) {
        ipcb::proc::SleepMs(1);
      }
    }
    if (!SpinUntil([&] { return g_bare->arrived_elements.load() - start >= kBatch; }, 20000)) {
      state.SkipWithError("messages did not arrive");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// One element in flight at a time, carrying its own send time. Pop overwrites v with the stamp
// that came through, and the same process reads the clock at both ends, so the difference is the
// one-way latency.
void BM_BridgeLatency(benchmark::State& state) {
  std::vector<double> lat;
  for (auto _ : state) {
    uint64_t v = MonotonicMicros();
    g_rig->in->PushWait(&v, 1, 10000);
    unsigned long got = 0;
    if (!g_rig->out->WaitForData(10000) || !g_rig->out->Pop(&v, 1, &got) || got != 1) {
      state.SkipWithError("the element did not arrive");
      break;
    }
    lat.push_back(static_cast<double>(MonotonicMicros() - v));
  }
  Percentiles(state, lat);
}

void BM_BareLatency(benchmark::State& state) {
  std::vector<double> lat;
  for (auto _ : state) {
    // Read before publishing, because the message may arrive before Publish returns.
    uint64_t const before = g_bare->arrived.load();
    uint64_t v = MonotonicMicros();
    int mid;
    g_bare->pub->Publish("bench/bare", &v, 8, 1, false, &mid);
    if (!SpinUntil([&] { return g_bare->arrived.load() > before; }, 10000)) {
      state.SkipWithError("the message did not arrive");
      break;
    }
    lat.push_back(static_cast<double>(MonotonicMicros() - g_bare->last_stamp.load()));
  }
  Percentiles(state, lat);
}

// Each pass runs for IPCB_BENCH_SECONDS or more (the iterations are as many as fit); the latency
// percentiles are those of one pass's samples.
BENCHMARK(BM_BridgeThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);
// Real time, since much of the work is done by other processes, whose CPU time the benchmark
// thread does not show.
BENCHMARK(BM_BareThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBatchedThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each pass's numbers for the closing lines: median [min - max] of the passes.
class Keep : public ipcb::bench::RatioReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& r : runs) {
      // Skips the mean and median rows that repetitions add, which would otherwise be counted as
      // further passes.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      std::string const name = r.run_name.function_name;
      auto const c = [&](char const* k) {
        auto it = r.counters.find(k);
        // A counter the benchmark did not set reads as 0 and is dropped below, so throughput runs
        // leave no latency entries and the reverse.
        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      if (c("items_per_second") > 0) rate[name].push_back(c("items_per_second"));
      if (c("p50_us") > 0) p50[name].push_back(c("p50_us"));
      if (c("p99_us") > 0) p99[name].push_back(c("p99_us"));
    }
    RatioReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> rate, p50, p99;
};

ipcb::bench::Spread Find(std::map<std::string, std::vector<double>> const& m, char const* name) {
  auto it = m.find(name);
  return it == m.end() ? ipcb::bench::Spread{} : ipcb::bench::Spread::Of(it->second);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = ipcb::bench::RatioReporter::WithRepetitions(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Rig rig;
  // Set before bare.Start, which builds its URL through g_rig.
  g_rig = &rig;
  // A machine where the rig cannot start is a skip, not a failure, hence exit code 0.
  if (!rig.Start()) {
    rig.End();
    return 0;
  }
  Bare bare;
  g_bare = &bare;
  if (!bare.Start()) {
    std::fprintf(stderr, "bench_bridge: the bare clients did not connect; skipped\n");
    rig.End();
    return 0;
  }
  Keep keep;
  benchmark::RunSpecifiedBenchmarks(&keep);
  using ipcb::bench::Spread;
  using ipcb::bench::Summary;
  Spread const br = Find(keep.rate, "BM_BridgeThroughput");
  Spread const ba = Find(keep.rate, "BM_BareThroughput");
  Spread const bb = Find(keep.rate, "BM_BareBatchedThroughput");
  Spread const b50 = Find(keep.p50, "BM_BridgeLatency"), a50 = Find(keep.p50, "BM_BareLatency");
  Spread const b99 = Find(keep.p99, "BM_BridgeLatency"), a99 = Find(keep.p99, "BM_BareLatency");
  Summary("\nbridge through a local broker, median [min - max] of %d passes\n", br.passes);
  // A benchmark left out by a filter or ended by an error has no passes; its lines are dropped,
  // which also avoids dividing by 0.
  if (br.median > 0 && ba.median > 0) {
    Summary(
        "elements/s  bridge %.0f [%.0f - %.0f]  bare, one per message %.0f [%.0f - %.0f]  "
        "bridge/bare %.2fx\n",
        br.median, br.min, br.max, ba.median, ba.min, ba.max, br.median / ba.median);
  }
  if (br.median > 0 && bb.median > 0) {
    Summary(
        "elements/s  bridge %.0f  bare, 256 per message %.0f [%.0f - %.0f]  bridge/bare %.2fx\n",
        br.median, bb.median, bb.min, bb.max, br.median / bb.median);
  }
  if (b50.median > 0 && a50.median > 0) {
    // The added time is the difference of the two medians, not a median of differences.
    Summary("latency p50 bridge %.0f [%.0f - %.0f] us  bare %.0f [%.0f - %.0f] us  added %.0f us\n",
            b50.median, b50.min, b50.max, a50.median, a50.min, a50.max, b50.median - a50.median);
    Summary("latency p99 bridge %.0f [%.0f - %.0f] us  bare %.0f [%.0f - %.0f] us  added %.0f us\n",
            b99.median, b99.min, b99.max, a99.median, a99.min, a99.max, b99.median - a99.median);
  }
  // Stopped while the broker still runs and while bare, whose counters the message handler writes,
  // still exists.
  bare.pub->Stop();
  bare.sub->Stop();
  rig.End();
  benchmark::Shutdown();
  return 0;
}

// ipcblocks demo: one producer and one consumer process exchange numbered elements through an
// IPC FIFO and publish their progress through two status blocks, while this process prints a
// live report and, at the end, a summary in which every element is accounted for.
//
// The producer keeps the FIFO from overflowing by looking at its fill level, except once, half
// way, when it pushes three whole-capacity batches back to back without looking: the ring
// overwrites the oldest elements and the consumer's next Pop reports the overrun. The consumer
// counts the gaps in the sequence numbers, so received + lost = sent is checked, not assumed. The
// workers are this program started again ("demo-worker").
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "ipcblocks/fifo.h"
#include "ipcblocks/status.h"
#include "proc/process.h"

namespace ipcb {
namespace tool {
namespace {

char const kHelp[] =
    "usage: ipcblocks demo [--seconds S] [--elements N]\n"
    "\n"
    "Starts a producer and a consumer process that exchange numbered elements through an IPC\n"
    "FIFO for S seconds (default 3) or until N elements were sent, while both publish their\n"
    "progress through status blocks; prints a live report and a summary in which every\n"
    "element is accounted for, and removes every object it made.\n";

constexpr uint32_t kCapacity = 1024;
constexpr uint32_t kBatch = 32;
constexpr uint32_t kTimeoutMs = 5000;
constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;

struct Element {
  uint64_t seq;
  uint64_t check;  // seq * kMix: a torn or misplaced element does not pass
};
static_assert(sizeof(Element) == 16, "16-byte elements");

enum State : uint32_t { kStarting = 0, kRunning = 1, kDone = 2, kFailed = 3 };

// The record each worker publishes in its status block.
struct Progress {
  uint32_t state;
  uint32_t pid;
  uint64_t elements;    // pushed (producer) or received (consumer)
  uint64_t overruns;    // Pops that reported FIFO_ERR_OVERRUN
  uint64_t lost;        // elements missing from the sequence
  uint64_t bad;         // elements out of order or with a wrong check word
  uint64_t elapsed_us;  // since the worker started
};

std::string FifoName(std::string const& base) { return base; }
std::string StatusName(std::string const& base, char const* role) { return base + "_" + role; }

std::string FifoError(unsigned long code) {
  char const* text = CCircularFifo::GetErrorString(code);
  return (text && *text ? std::string(text) : "error") + " (code " + std::to_string(code) + ")";
}

std::unique_ptr<CStatus> OpenStatus(std::string const& name) {
  unsigned long rc = 0;
  auto s = std::make_unique<CStatus>(const_cast<char*>(name.c_str()), kTimeoutMs, &rc);
  if (rc != CStatus::STATUS_ERR_OK) {
    throw ToolError("demo: status \"" + name + "\": " + s->GetErrorString(rc));
  }
  return s;
}

std::unique_ptr<CIPCCircularFifo> OpenFifo(std::string const& name) {
  try {
    return std::make_unique<CIPCCircularFifo>(const_cast<char*>(name.c_str()), kTimeoutMs);
  } catch (unsigned long code) {
    throw ToolError("demo: fifo \"" + name + "\": " + FifoError(code));
  }
}

void Publish(CStatus& status, Progress const& p) {
  status.SetStatus(const_cast<Progress*>(&p), sizeof p);
}

// Pushes until n elements are sent (n > 0) or limit_us passed (limit_us > 0).
int Producer(std::string const& base, uint64_t n, uint64_t limit_us) {
  auto fifo = OpenFifo(FifoName(base));
  auto status = OpenStatus(StatusName(base, "producer"));
  uint64_t const start = proc::MonotonicMicros();
  Progress p{kRunning, proc::CurrentProcessId(), 0, 0, 0, 0, 0};
  Publish(*status, p);
  std::vector<Element> batch(kCapacity);
  bool burst_done = false;
  uint32_t bursts_left = 0;
  uint64_t next_publish = 0;
  for (;;) {
    uint64_t const elapsed = proc::MonotonicMicros() - start;
    if ((n && p.elements >= n) || (limit_us && elapsed >= limit_us)) break;
    if (!burst_done && (n ? p.elements >= n / 2 : elapsed >= limit_us / 2)) {
      burst_done = true;
      bursts_left = 3;
    }
    unsigned long count = 0;
    if (!bursts_left && fifo->GetNbElements(&count) && count > kCapacity * 3 / 4) {
      std::this_thread::yield();  // let the consumer catch up
      continue;
    }
    // A burst is three whole-capacity batches back to back: unless the consumer drains the
    // ring completely between two of them, the ring overflows.
    uint32_t const want = bursts_left ? kCapacity : kBatch;
    uint32_t const k = static_cast<uint32_t>(n ? std::min<uint64_t>(want, n - p.elements) : want);
    for (uint32_t i = 0; i < k; ++i) batch[i] = Element{p.elements + i, (p.elements + i) * kMix};
    if (!fifo->Push(batch.data(), k)) {
      char text[128];
      fifo->GetLastError(text, sizeof text);
      std::fprintf(stderr, "ipcblocks demo producer: Push failed: %s\n", text);
      p.state = kFailed;
      Publish(*status, p);
      return 1;
    }
    p.elements += k;
    if (bursts_left) --bursts_left;
    uint64_t const now = proc::MonotonicMicros();
    if (now >= next_publish) {
      p.elapsed_us = now - start;
      Publish(*status, p);
      next_publish = now + 20000;
    }
  }
  fifo->Push(batch.data(), 0);  // writes out anything a busy lock made Push park
  p.state = kDone;
  p.elapsed_us = proc::MonotonicMicros() - start;
  Publish(*status, p);
  return 0;
}

// Pops until the producer is done and the ring is empty.
int Consumer(std::string const& base) {
  auto fifo = OpenFifo(FifoName(base));
  auto status = OpenStatus(StatusName(base, "consumer"));
  auto producer = OpenStatus(StatusName(base, "producer"));
  uint64_t const start = proc::MonotonicMicros();
  Progress p{kRunning, proc::CurrentProcessId(), 0, 0, 0, 0, 0};
  Publish(*status, p);
  std::vector<Element> buf(256);
  uint64_t expected = 0;
  uint64_t next_publish = 0;
  for (;;) {
    if (!fifo->WaitForData(50)) {
      // Nothing came: if the producer is finished (its last Push came before it said so) and
      // the ring is empty, whatever did not arrive was lost.
      Progress theirs{};
      unsigned long count = 1;
      if (producer->GetStatus(&theirs, sizeof theirs) && theirs.state >= kDone &&
          fifo->GetNbElements(&count) && count == 0) {
        if (theirs.elements > expected) p.lost += theirs.elements - expected;
        break;
      }
      continue;
    }
    unsigned long got = 0;
    if (!fifo->Pop(buf.data(), static_cast<unsigned long>(buf.size()), &got)) {
      char text[128];
      unsigned long const code = fifo->GetLastError(text, sizeof text);
      if (code == CCircularFifo::FIFO_ERR_OVERRUN) {
        ++p.overruns;
      } else if (code != CCircularFifo::FIFO_ERR_EMPTY) {
        std::fprintf(stderr, "ipcblocks demo consumer: Pop failed: %s\n", text);
        p.state = kFailed;
        Publish(*status, p);
        return 1;
      }
    }
    for (unsigned long i = 0; i < got; ++i) {
      Element const& e = buf[i];
      if (e.check != e.seq * kMix || e.seq < expected) {
        ++p.bad;
        continue;
      }
      p.lost += e.seq - expected;
      expected = e.seq + 1;
      ++p.elements;
    }
    uint64_t const now = proc::MonotonicMicros();
    if (now >= next_publish) {
      p.elapsed_us = now - start;
      Publish(*status, p);
      next_publish = now + 20000;
    }
  }
  p.state = kDone;
  p.elapsed_us = proc::MonotonicMicros() - start;
  Publish(*status, p);
  return 0;
}

// Breaks a paragraph into lines of at most `width` characters at spaces.
std::string Wrap(std::string const& text, size_t width) {
  std::string out, line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    std::string const word = text.substr(pos, end - pos);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    pos = end + 1;
  }
  return out + line + "\n";
}

std::string Count(uint64_t v) {
  std::string s = std::to_string(v);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

std::string Rate(uint64_t elements, uint64_t micros) {
  if (micros == 0) return "-";
  double const r = static_cast<double>(elements) * 1e6 / static_cast<double>(micros);
  char buf[32];
  if (r >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2f M/s", r / 1e6);
  else if (r >= 1e3)
    std::snprintf(buf, sizeof buf, "%.1f k/s", r / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f /s", r);
  return buf;
}

}  // namespace

int CmdDemoWorker(std::vector<std::string> const& args, Context const&) {
  if (args.size() != 4) throw UsageError("internal: demo-worker ROLE BASE N LIMIT_US");
  auto number = [](std::string const& text) {
    uint64_t v = 0;
    for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
  };
  try {
    if (args[0] == "producer") return Producer(args[1], number(args[2]), number(args[3]));
    if (args[0] == "consumer") return Consumer(args[1]);
  } catch (unsigned long code) {
    throw ToolError("demo " + args[0] + ": " + FifoError(code));
  }
  throw UsageError("internal: unknown demo role");
}

int CmdDemo(std::vector<std::string> const& args, Context const& ctx) {
  Args const a = ParseArgs(args, {"--help"}, {"--elements", "--seconds"});
  if (a.Has("--help")) {
    std::fputs(kHelp, ctx.out);
    return 0;
  }
  if (!a.positional.empty()) throw UsageError("takes no arguments");
  // By default the producer runs for 3 s; --elements fixes the count instead (or as well).
  uint64_t const n = a.Number("--elements", 0, 1000000000000ull);
  uint64_t const seconds = a.Number("--seconds", n ? 0 : 3, 3600);
  if (n == 0 && seconds == 0) throw UsageError("needs --elements or --seconds above 0");
  if (ctx.self.empty()) throw ToolError("demo: cannot find this program to start its workers");

  std::string const base = "ipcblocks_demo_" + std::to_string(proc::CurrentProcessId());
  std::string const fifo_name = FifoName(base);
  Progress const initial{kStarting, 0, 0, 0, 0, 0, 0};
  Progress prod = initial, cons = initial;
  int prod_exit = -1, cons_exit = -1;
  {
    // The demo holds every object for the whole run, so none vanishes while a worker starts
    // or ends, and all of them go with this scope.
    std::unique_ptr<CIPCCircularFifo> fifo;
    try {
      fifo = std::make_unique<CIPCCircularFifo>(kCapacity, sizeof(Element),
                                                const_cast<char*>(fifo_name.c_str()), kTimeoutMs);
    } catch (unsigned long code) {
      throw ToolError("demo: fifo \"" + fifo_name + "\": " + FifoError(code));
    }
    std::unique_ptr<CStatus> status[2];
    char const* const roles[2] = {"producer", "consumer"};
    for (int i = 0; i < 2; ++i) {
      unsigned long rc = 0;
      std::string const name = StatusName(base, roles[i]);
      status[i] = std::make_unique<CStatus>(const_cast<char*>(name.c_str()), 1, kTimeoutMs,
                                            const_cast<Progress*>(&initial), sizeof initial, &rc);
      if (rc != CStatus::STATUS_ERR_OK) {
        throw ToolError("demo: status \"" + name + "\": " + status[i]->GetErrorString(rc));
      }
    }

    std::string const amount = (n ? Count(n) + " elements" : std::string("elements")) + " of " +
                               std::to_string(sizeof(Element)) + " bytes";
    std::string const limit = seconds ? " for " + std::to_string(seconds) + " s" : "";
    std::fprintf(ctx.out, "ipcblocks demo: %s through the IPC FIFO \"%s\" (capacity %u)%s\n",
                 amount.c_str(), fifo_name.c_str(), kCapacity, limit.c_str());
    std::fflush(ctx.out);
    proc::Child consumer = proc::Spawn(ctx.self, {"demo-worker", "consumer", base, "0", "0"});
    proc::Child producer = proc::Spawn(
        ctx.self,
        {"demo-worker", "producer", base, std::to_string(n), std::to_string(seconds * 1000000)});
    if (!consumer.valid() || !producer.valid()) {
      if (consumer.valid()) consumer.Kill();
      if (producer.valid()) producer.Kill();
      throw ToolError("demo: cannot start the worker processes (" + ctx.self + ")");
    }

    uint64_t const start = proc::MonotonicMicros();
    uint64_t last_change = start, last_line = 0, seen = ~0ull;
    size_t last_len = 0;
    bool prod_ended = false, cons_ended = false, stalled = false;
    for (;;) {
      proc::SleepMs(100);
      status[0]->GetStatus(&prod, sizeof prod);
      status[1]->GetStatus(&cons, sizeof cons);
      if (!prod_ended) prod_ended = producer.Wait(0, &prod_exit);
      if (!cons_ended) cons_ended = consumer.Wait(0, &cons_exit);
      uint64_t const now = proc::MonotonicMicros();
      char line[200];
      int const len = std::snprintf(
          line, sizeof line, "  sent %s  received %s  overruns %s  lost %s  %s",
          // The producer publishes every 20 ms; what the consumer has seen was sent too.
          Count(std::max(prod.elements, cons.elements + cons.lost)).c_str(),
          Count(cons.elements).c_str(), Count(cons.overruns).c_str(), Count(cons.lost).c_str(),
          Rate(cons.elements, cons.elapsed_us).c_str());
      size_t const n_len = static_cast<size_t>(len > 0 ? len : 0);
      if (ctx.out_is_terminal) {
        std::fprintf(ctx.out, "\r%s%*s", line,
                     static_cast<int>(last_len > n_len ? last_len - n_len : 0), "");
        last_len = n_len;
      } else if (now - last_line >= 1000000 || (prod_ended && cons_ended)) {
        std::fprintf(ctx.out, "%s\n", line);
        last_line = now;
      }
      std::fflush(ctx.out);
      if (prod_ended && cons_ended) break;
      // A producer that failed never says it is done: the consumer would wait for it forever.
      if (prod_ended && prod_exit != 0 && !cons_ended) {
        consumer.Kill();
        cons_ended = true;
        break;
      }
      if (cons.elements + cons.lost + prod.elements != seen) {
        seen = cons.elements + cons.lost + prod.elements;
        last_change = now;
      } else if (now - last_change > 30000000) {
        stalled = true;  // no progress for 30 s: a worker hangs
        break;
      }
    }
    if (ctx.out_is_terminal) std::fputc('\n', ctx.out);
    if (!prod_ended && !producer.Wait(stalled ? 0 : 10000, &prod_exit)) producer.Kill();
    if (!cons_ended && !consumer.Wait(stalled ? 0 : 10000, &cons_exit)) consumer.Kill();
    status[0]->GetStatus(&prod, sizeof prod);
    status[1]->GetStatus(&cons, sizeof cons);
    if (stalled) throw ToolError("demo: no progress for 30 s; the workers were stopped");
  }

  // Every object was destroyed with the scope above; the names must be free again.
  os::Handle left = os::OpenSemaphoreObject((fifo_name + "_IPCFIFO_Sem").c_str());
  bool const cleaned = left == nullptr;
  if (left) os::CloseObject(left);

  bool const balanced = cons.elements + cons.lost == prod.elements && prod.state == kDone &&
                        (n == 0 || prod.elements == n);
  bool const ok = prod_exit == 0 && cons_exit == 0 && balanced && cons.bad == 0 && cleaned;
  double const took = static_cast<double>(cons.elapsed_us) / 1e6;
  char summary[2048];
  std::snprintf(
      summary, sizeof summary,
      "The producer process (pid %u) pushed %s elements of %zu bytes into the IPC FIFO \"%s\" "
      "(capacity %u, one named semaphore, one named data event, one shared region). The "
      "consumer process (pid %u) woke on the data event and popped %s of them in order in "
      "%.2f s (%s); %s. Received plus lost is %s sent%s, and %s elements were damaged or out "
      "of order. Both workers published their progress through status blocks, read here every "
      "100 ms. %s",
      prod.pid, Count(prod.elements).c_str(), sizeof(Element), fifo_name.c_str(), kCapacity,
      cons.pid, Count(cons.elements).c_str(), took, Rate(cons.elements, cons.elapsed_us).c_str(),
      cons.overruns == 0
          ? "no Pop reported an overrun, so nothing was lost"
          : (std::to_string(cons.overruns) + " Pop" + (cons.overruns == 1 ? "" : "s") +
             " reported an overrun, for " + Count(cons.lost) +
             " elements overwritten while the consumer fell behind during the producer's burst")
                .c_str(),
      balanced ? "exactly the number" : "NOT the number", balanced ? "" : " (mismatch)",
      Count(cons.bad).c_str(),
      cleaned ? "Every object is gone now." : "Some object was left behind.");
  std::fprintf(ctx.out, "\n%s", Wrap(summary, 92).c_str());
  if (prod_exit != 0 || cons_exit != 0) {
    std::fprintf(ctx.err, "ipcblocks: demo: a worker failed (producer exit %d, consumer exit %d)\n",
                 prod_exit, cons_exit);
  }
  return ok ? 0 : 1;
}

}  // namespace tool
}  // namespace ipcb

// FIFO benchmarks, with peers measured in the same run, each at its best.
//
//   Local/PushPop, Ipc/PushPop   one thread: Push then Pop of a batch (allocations counted)
//   Local/<peer>                 two threads of this process. peers: fifo (Push: overwrites when
//                                full), fifo_wait (PushWait: waits for room), spsc_sleep and
//                                spsc_spin (a lock-free ring), boost_spsc (boost::lockfree)
//   Stream/<peer>                writer process -> reader (this process). peers: ipcfifo,
//                                ipcfifo_wait, posix_mq, pipe, unix (stream socket), boost_mq,
//                                spsc_sleep, spsc_spin (a lock-free ring in shared memory)
//   Writers/<peer>               4 or 8 writer processes -> one reader: ipcfifo_wait, pipe
//   PingPong/<peer>              round trip of one element between two processes
//
// Every case is one pass of at least IPCB_BENCH_SECONDS (0.5 s): the writers run until the
// reader has read for that long, and the rate is what it read in that time. Passes are Google
// Benchmark repetitions (IPCB_BENCH_PASSES, 5), interleaved in random order so that a load that
// comes and goes lands on every peer alike; the closing tables give median, min and max of the
// passes and the ratios of the medians. A reader takes at most one batch per call whatever the
// transport; the rings copy in bulk; sleeping sides spin 50 us first, as the FIFO's waits do.
//
// Placement: the reader (this process's main thread) on one CPU and every writer (thread or
// process) on another, the same two for every row: IPCB_BENCH_CPUS=A,B, else the first two this
// process may use. Pipes, sockets, rings and the FIFO's objects live in a private directory
// (IPCB_BENCH_DIR, else a new one under /tmp); message queues in their own namespaces, unlinked.
// The program re-runs itself with --role=... for the far side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <dlfcn.h>
#include <cstdarg>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/fifo.h"
#include "ipcblocks/os.h"
#include "logservice/ratio_report.h"
#include "proc/process.h"

namespace os = ipcb::os;
namespace bip = boost::interprocess;
namespace hb = ipcb::bench;

// ---- allocation counting: every malloc-family call of the process -----------------------------

extern "C" {
// glibc's own entry points. The replacements below must call these, since calling malloc from
// malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
// Constant-initialized, so it is ready for allocations made before the program's dynamic
// initialization. Relaxed order is enough for a plain tally.
static std::atomic<uint64_t> g_allocs{0};
extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Not counted: the tally is of allocations made, not of blocks still held.
extern "C" void free(void* p) { __libc_free(p); }

// ---- futex counting: the library sleeps and wakes through syscall(SYS_futex, ...) ------------

static std::atomic<uint64_t> g_futex_calls{0};
// Being defined in the executable, this takes the place of libc's syscall for the library and for
// Futex below. It counts futex calls and passes everything on. Futex calls that libc makes
// internally do not come through here, so waiting on a thread join is not in the tally.
extern "C" long syscall(long number, ...) {
  using Real = long (*)(long, ...);
  // RTLD_NEXT finds the definition after this one, libc's; an ordinary lookup would return this
  // function again. The static keeps the lookup to the first call.
  static Real const real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
  va_list ap;
  va_start(ap, number);
  // Linux system calls take at most six arguments, so six are forwarded whatever the number, and
  // the kernel ignores those a call does not use.
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_futex) g_futex_calls.fetch_add(1, std::memory_order_relaxed);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string Dir() {
  char const* d = std::getenv("IPCB_BENCH_DIR");
  return d ? d : "/tmp";
}

// Gives names like "ipcbb_4242_0_pp": the process id separates programs running at once, and the
// counter separates iterations within one. The counter is a plain int, so call this from one
// thread. The channels add their own "/" or "/tmp/" in front.
std::string Unique(char const* tag) {
  static int n = 0;
  return "ipcbb_" + std::to_string(ipcb::proc::CurrentProcessId()) + "_" + std::to_string(n++) +
         "_" + tag;
}

constexpr uint32_t kBufferBytes = 64 * 1024;  // every transport gets about this much room
constexpr int kMaxWriters = 8;

// ---- results for the closing tables ------------------------------------------------------------

// One case's passes: elements/s (or p50 microseconds) and the share lost.
// line: the pair's cache-line round trip probed before each pass (ns).
struct Cell {
  std::vector<double> value, lost, line;
};
// group ("16 B x 1") -> transport -> passes, per table; groups by writers, size and batch (the
// passes ran in random order).
struct Table {
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, Cell>> cells;
  std::map<std::string, std::array<uint32_t, 3>> keys;
  Cell& At(std::string const& group, std::string const& transport, uint32_t writers = 1,
           uint32_t size = 0, uint32_t batch = 0) {
    if (!cells.count(group)) {
      keys[group] = {writers, size, batch};
      order.push_back(group);
      std::sort(order.begin(), order.end(),
                [this](std::string const& a, std::string const& b) { return keys[a] < keys[b]; });
    }
    return cells[group][transport];
  }
};
Table g_stream, g_writers, g_local, g_pingpong;

std::string Group(uint32_t size, uint32_t batch) {
  return std::to_string(size) + " B x " + std::to_string(batch);
}

// ---- placement ---------------------------------------------------------------------------------

// The reader's and the writers' CPUs, -1 when the process may use only one.
struct Cpus {
  int reader = -1, writer = -1;
};

Cpus ChooseCpus() {
  Cpus c;
  if (char const* set = std::getenv("IPCB_BENCH_CPUS")) {
    if (std::sscanf(set, "%d,%d", &c.reader, &c.writer) == 2) return c;
    return Cpus{};
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return c;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &mask)) continue;
    if (c.reader < 0) {
      c.reader = i;
    } else {
      c.writer = i;
      break;
    }
  }
  if (c.writer < 0) return Cpus{};
  // The far side is another process, started after the reader is pinned: tell it.
  char text[32];
  std::snprintf(text, sizeof text, "%d,%d", c.reader, c.writer);
  ::setenv("IPCB_BENCH_CPUS", text, 1);
  return c;
}

// Chosen once, at the first call. That call has to come before the main thread is pinned, as in
// main, because afterwards the mask holds a single CPU.
Cpus const& Placement() {
  static Cpus const cpus = ChooseCpus();
  return cpus;
}

void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  CPU_SET(cpu, &mask);
  ::sched_setaffinity(0, sizeof mask, &mask);  // this thread only
}

void PinWriter() { PinTo(Placement().writer); }

std::string ReadLine(std::string const& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What the kernel says about a CPU's place; on a virtual machine it is the guest's view only.
std::string Where(int cpu) {
  std::string const t = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
  return "CPU " + std::to_string(cpu) + " (package " + ReadLine(t + "physical_package_id") +
         ", core " + ReadLine(t + "core_id") + ", threads " + ReadLine(t + "thread_siblings_list") +
         ")";
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model, vm = "no";
  while (std::getline(in, line)) {
    if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) vm = "yes";
  }
  return model + ", virtual machine: " + vm;
}

// The round trip of one cache line between the two CPUs, in ns: a thread on the writers' CPU
// answers each store of this thread. Probed before every pass, since a virtual machine's host
// may move the two between passes, from sibling threads of one core to cores far apart.
std::vector<double> g_line_ns;

double LineRoundTrip() {
  alignas(64) std::atomic<uint32_t> ping{0};
  alignas(64) std::atomic<uint32_t> pong{0};
  constexpr uint32_t kRounds = 5000;
  std::thread echo([&] {
    PinWriter();
    for (uint32_t i = 1; i <= kRounds; ++i) {
      while (ping.load(std::memory_order_acquire) != i) __builtin_ia32_pause();
      pong.store(i, std::memory_order_release);
    }
  });
  // The first rounds only wait for the thread to start.
  ping.store(1, std::memory_order_release);
  while (pong.load(std::memory_order_acquire) != 1) __builtin_ia32_pause();
  auto const t0 = Clock::now();
  for (uint32_t i = 2; i <= kRounds; ++i) {
    ping.store(i, std::memory_order_release);
    while (pong.load(std::memory_order_acquire) != i) __builtin_ia32_pause();
  }
  double const ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                    static_cast<double>(kRounds - 1);
  echo.join();
  return ns;
}

void Probe() {
  if (Placement().reader >= 0) g_line_ns.push_back(LineRoundTrip());
}

// To the summary with the tables; at the start to the console only.
void PrintPlacement(bool summary) {
  Cpus const& c = Placement();
  std::string text = "placement: not pinned (this process may use one CPU only)\n";
  if (c.reader >= 0) {
    text = "placement: reader on " + Where(c.reader) + ", every writer (thread or process) on " +
           Where(c.writer) + ", the same pair for every row\n" + CpuModel() + "\n";
  }
  if (!summary) {
    std::fputs(text.c_str(), stdout);
    return;
  }
  hb::Summary("%s", text.c_str());
  if (g_line_ns.empty()) return;
  hb::Spread const l = hb::Spread::Of(g_line_ns);
  hb::Summary(
      "cache-line round trip between the two, probed before each of %d passes: median %.0f ns "
      "[%.0f - %.0f] (low: the host ran them near, as sibling threads or one L3; high: far)\n",
      l.passes, l.median, l.min, l.max);
}

// ---- a small shared control block: the writers' start, stop and counts --------------------------

struct Control {
  std::atomic<uint32_t> ready, go, stop, done;
  std::atomic<uint64_t> sent[kMaxWriters];
};

struct SharedControl {
  Control* c = nullptr;
  std::string path;
  bool owner;
  SharedControl(std::string p, bool create) : path(std::move(p)), owner(create) {
    int const fd = open(path.c_str(), create ? O_CREAT | O_RDWR | O_EXCL : O_RDWR, 0600);
    if (fd < 0 || (create && ftruncate(fd, sizeof(Control)) != 0))
      std::perror("control"), std::exit(2);
    void* m = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) std::perror("mmap control"), std::exit(2);
    c = create ? new (m) Control() : static_cast<Control*>(m);
  }
  ~SharedControl() {
    munmap(c, sizeof(Control));
    if (owner) unlink(path.c_str());
  }
  Control* operator->() const { return c; }
};

// ---- peers behind one small interface --------------------------------------------------------

// A one-way channel of fixed-size elements in batches. Send blocks where the transport blocks.
// RecvWait blocks until it has taken at least one element and at most max (one call of the
// transport's receive); RecvSoon gives up with 0 after about a millisecond without data.
struct Channel {
  virtual ~Channel() = default;
  virtual void Send(void const* p, uint32_t n) = 0;
  virtual uint32_t RecvWait(void* p, uint32_t max) = 0;
  virtual uint32_t RecvSoon(void* p, uint32_t max) = 0;
};

struct FifoChannel final : Channel {
  CIPCCircularFifo fifo;
  bool lossless;
  FifoChannel(std::string name, uint32_t capacity, uint32_t size, bool create, bool wait)
      : fifo(create ? capacity : 0, create ? size : 0, &name[0], os::kInfinite), lossless(wait) {}
  void Send(void const* p, uint32_t n) override {
    if (lossless) {
      fifo.PushWait(p, n, os::kInfinite);
    } else {
      fifo.Push(const_cast<void*>(p), n);
    }
  }
  uint32_t RecvWait(void* p, uint32_t max) override {
    for (;;) {
      unsigned long got = 0;
      fifo.Pop(p, max, &got);
      if (got) return static_cast<uint32_t>(got);
      fifo.WaitForData(100);
    }
  }
  uint32_t RecvSoon(void* p, uint32_t max) override {
    unsigned long got = 0;
    fifo.Pop(p, max, &got);
    if (got == 0 && fifo.WaitForData(1)) fifo.Pop(p, max, &got);
    return static_cast<uint32_t>(got);
  }
};

struct MqChannel final : Channel {
  mqd_t q;
  uint32_t size, per_msg;
  std::string name;
  bool owner;
  std::vector<char> scratch;
  MqChannel(std::string n, uint32_t element, uint32_t batch, bool create)
      : size(element), name("/" + n), owner(create) {
    per_msg = std::max<uint32_t>(1, std::min<uint32_t>(batch, 8192 / element));
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = per_msg * element;
    q = create ? mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attr)
               : mq_open(name.c_str(), O_RDWR);
    if (q == static_cast<mqd_t>(-1)) std::perror("mq_open"), std::exit(2);
    scratch.resize(size_t{per_msg} * size);
  }
  ~MqChannel() override {
    mq_close(q);
    if (owner) mq_unlink(name.c_str());
  }
  void Send(void const* p, uint32_t n) override {
    auto const* c = static_cast<char const*>(p);
    while (n) {
      uint32_t const k = std::min(n, per_msg);
      mq_send(q, c, k * size, 0);
      c += k * size;
      n -= k;
    }
  }
  uint32_t Take(void* p, uint32_t max, ssize_t r) {
    if (r <= 0) return 0;
    uint32_t const n = std::min<uint32_t>(max, static_cast<uint32_t>(r) / size);
    std::memcpy(p, scratch.data(), size_t{n} * size);
    return n;
  }
  // A message holds at most one batch, so the message is the batch: received whole, in place.
  uint32_t RecvWait(void* p, uint32_t max) override {
    if (max >= per_msg) {
      ssize_t const r = mq_receive(q, static_cast<char*>(p), size_t{per_msg} * size, nullptr);
      return r <= 0 ? 0 : static_cast<uint32_t>(r) / size;
    }
    return Take(p, max, mq_receive(q, scratch.data(), scratch.size(), nullptr));
  }
  uint32_t RecvSoon(void* p, uint32_t max) override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 1000000;
    if (ts.tv_nsec >= 1000000000) ts.tv_sec += 1, ts.tv_nsec -= 1000000000;
    return Take(p, max, mq_timedreceive(q, scratch.data(), scratch.size(), nullptr, &ts));
  }
};

// Writes all of n elements to a stream descriptor (a pipe or a socket).
void WriteElements(int fd, void const* p, uint32_t n, uint32_t size) {
  auto const* c = static_cast<char const*>(p);
  size_t left = size_t{n} * size;
  while (left) {
    ssize_t const w = write(fd, c, left);
    if (w <= 0) return;
    c += w;
    left -= static_cast<size_t>(w);
  }
}

// One read of at most max elements' bytes, completed to whole elements.
uint32_t ReadElements(int fd, void* p, uint32_t max, uint32_t size) {
  ssize_t const r = read(fd, p, size_t{max} * size);
  if (r <= 0) return 0;
  size_t got = static_cast<size_t>(r);
  while (got % size) {
    ssize_t const more = read(fd, static_cast<char*>(p) + got, size - got % size);
    if (more <= 0) break;
    got += static_cast<size_t>(more);
  }
  return static_cast<uint32_t>(got / size);
}

// ReadElements once the descriptor is readable, or 0 after about 1 ms without data.
uint32_t ReadElementsSoon(int fd, void* p, uint32_t max, uint32_t size) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{0, 1000};
  // A time-out and a failed select both give 0, which the receive loops treat as "nothing yet".
  if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return 0;
  return ReadElements(fd, p, max, size);
}

struct PipeChannel final : Channel {
  int fd;
  uint32_t size;
  std::string path;
  bool owner;
  PipeChannel(std::string n, uint32_t element, bool create)
      : size(element), path(Dir() + "/" + n), owner(create) {
    if (create) mkfifo(path.c_str(), 0600);
    // O_RDWR: opening never blocks waiting for the other side.
    fd = open(path.c_str(), O_RDWR);
    if (fd < 0) std::perror("open fifo"), std::exit(2);
  }
  ~PipeChannel() override {
    close(fd);
    if (owner) unlink(path.c_str());
  }
  void Send(void const* p, uint32_t n) override { WriteElements(fd, p, n, size); }
  uint32_t RecvWait(void* p, uint32_t max) override { return ReadElements(fd, p, max, size); }
  uint32_t RecvSoon(void* p, uint32_t max) override { return ReadElementsSoon(fd, p, max, size); }
};

struct BoostChannel final : Channel {
  std::unique_ptr<bip::message_queue> q;
  uint32_t size, batch;
  std::string name;
  bool owner;
  std::vector<char> scratch;
  BoostChannel(std::string n, uint32_t element, uint32_t b, bool create)
      : size(element), batch(b), name(std::move(n)), owner(create) {
    if (create) {
      bip::message_queue::remove(name.c_str());
      size_t const msgs = std::max<size_t>(2, kBufferBytes / (size_t{b} * element));
      q = std::make_unique<bip::message_queue>(bip::create_only, name.c_str(), msgs,
                                               size_t{b} * element);
    } else {
      q = std::make_unique<bip::message_queue>(bip::open_only, name.c_str());
    }
    scratch.resize(size_t{b} * element);
  }
  ~BoostChannel() override {
    q.reset();
    if (owner) bip::message_queue::remove(name.c_str());
  }
  void Send(void const* p, uint32_t n) override {
    auto const* c = static_cast<char const*>(p);
    while (n) {
      uint32_t const k = std::min(n, batch);
      q->send(c, size_t{k} * size, 0);
      c += k * size;
      n -= k;
    }
  }
  uint32_t Take(void* p, uint32_t max, size_t got) {
    uint32_t const n = std::min<uint32_t>(max, static_cast<uint32_t>(got / size));
    std::memcpy(p, scratch.data(), size_t{n} * size);
    return n;
  }
  uint32_t RecvWait(void* p, uint32_t max) override {
    size_t got = 0;
    unsigned prio = 0;
    if (max >= batch) {
      q->receive(p, size_t{batch} * size, got, prio);
      return static_cast<uint32_t>(got / size);
    }
    q->receive(scratch.data(), scratch.size(), got, prio);
    return Take(p, max, got);
  }
  uint32_t RecvSoon(void* p, uint32_t max) override {
    size_t got = 0;
    unsigned prio = 0;
    auto const until =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::microseconds(1000);
    if (!q->timed_receive(scratch.data(), scratch.size(), got, prio, until)) return 0;
    return Take(p, max, got);
  }
};

// A unix stream socket at a path: the reader listens and accepts on its first receive.
struct UnixChannel final : Channel {
  int listener = -1, fd = -1;
  uint32_t size;
  std::string path;
  UnixChannel(std::string n, uint32_t element, bool create) : size(element), path(Dir() + "/" + n) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    int const s = socket(AF_UNIX, SOCK_STREAM, 0);
    int const buf = static_cast<int>(kBufferBytes);
    setsockopt(s, SOL_SOCKET, create ? SO_RCVBUF : SO_SNDBUF, &buf, sizeof buf);
    if (create) {
      unlink(path.c_str());
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0)
        std::perror("unix bind"), std::exit(2);
      listener = s;
    } else {
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        std::perror("unix connect"), std::exit(2);
      fd = s;
    }
  }
  ~UnixChannel() override {
    if (fd >= 0) close(fd);
    if (listener >= 0) close(listener), unlink(path.c_str());
  }
  void Send(void const* p, uint32_t n) override { WriteElements(fd, p, n, size); }
  uint32_t RecvWait(void* p, uint32_t max) override {
    if (fd < 0) fd = accept(listener, nullptr, nullptr);
    return ReadElements(fd, p, max, size);
  }
  uint32_t RecvSoon(void* p, uint32_t max) override {
    if (fd < 0) fd = accept(listener, nullptr, nullptr);
    return ReadElementsSoon(fd, p, max, size);
  }
};

// A lock-free single-producer single-consumer ring, lossless: the writer waits for room. A side
// that finds nothing to do spins; the sleeping kind, after 50 us of that, sleeps on a futex word
// that the other side bumps when it sees a sleeper.
struct SpscRing {
  // head and tail are running totals, not positions: head - tail is the fill level and a total
  // modulo capacity gives the slot. Empty (difference 0) and full (difference equal to capacity)
  // thus stay distinct without giving up a slot. The alignment keeps what the two sides write on
  // separate cache lines.
  alignas(64) std::atomic<uint64_t> head;  // written by the producer
  alignas(64) std::atomic<uint64_t> tail;  // written by the consumer
  alignas(64) std::atomic<uint32_t> data_seq;
  std::atomic<uint32_t> reader_sleeps;
  alignas(64) std::atomic<uint32_t> room_seq;
  std::atomic<uint32_t> writer_sleeps;
  // Marks where the elements start. Whoever provides the memory must add capacity * size bytes
  // from this offset on.
  alignas(64) unsigned char slots[1];
};

// The private futex flag is left out because these words can lie in memory shared between
// processes.
long Futex(std::atomic<uint32_t>* w, int op, uint32_t v, timespec const* t) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, t, nullptr, 0);
}

struct SpscPeer {
  SpscRing* r = nullptr;
  uint32_t size = 0, capacity = 0;
  bool spin = false;
  // The producer's view of tail and the consumer's of head, refreshed only when they run out:
  // each side reads the other's line once per batch, not once per element.
  uint64_t tail_seen = 0, head_seen = 0;

  // Spins (then, unless spinning, sleeps) until ready() or about a millisecond passed.
  template <typename Ready>
  bool Await(Ready ready, std::atomic<uint32_t>& seq, std::atomic<uint32_t>& sleeps) {
    if (ready()) return true;
    auto const t0 = Clock::now();
    auto const spin_for = spin ? std::chrono::microseconds(1000) : std::chrono::microseconds(50);
    for (unsigned i = 1;; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
      if ((i & 63) == 0 && Clock::now() - t0 > spin_for) break;
    }
    if (spin) return false;
    uint32_t const seen = seq.load();
    sleeps.store(1);  // seq-cst: before the last look
    if (ready()) return true;
    timespec const t{0, 1000000};
    Futex(&seq, FUTEX_WAIT, seen, &t);
    return ready();
  }
  void Poke(std::atomic<uint32_t>& seq, std::atomic<uint32_t>& sleeps) {
    if (spin || sleeps.load() == 0 || sleeps.exchange(0) == 0) return;
    seq.fetch_add(1);
    Futex(&seq, FUTEX_WAKE, 1, nullptr);
  }
  // Copies k elements between a flat buffer and the ring from slot index `at`, in at most two
  // pieces.
  void Copy(uint64_t at, unsigned char* flat, uint64_t k, bool into_ring) {
    uint64_t const first = at % capacity, run = std::min<uint64_t>(k, capacity - first);
    unsigned char* ring = r->slots + first * size;
    if (into_ring) {
      std::memcpy(ring, flat, run * size);
      std::memcpy(r->slots, flat + run * size, (k - run) * size);
    } else {
      std::memcpy(flat, ring, run * size);
      std::memcpy(flat + run * size, r->slots, (k - run) * size);
    }
  }
  void Send(void const* p, uint32_t n) {
    auto* c = const_cast<unsigned char*>(static_cast<unsigned char const*>(p));
    while (n) {
      uint64_t const h = r->head.load(std::memory_order_relaxed);
      auto room = [&] { return capacity - (h - tail_seen); };
      if (room() == 0) {
        auto refresh = [&] {
          tail_seen = r->tail.load(std::memory_order_acquire);
          return room() > 0;
        };
        while (!Await(refresh, r->room_seq, r->writer_sleeps)) {
        }
      }
      uint64_t const k = std::min<uint64_t>(n, room());
      Copy(h, c, k, true);
      r->head.store(h + k, std::memory_order_release);
      Poke(r->data_seq, r->reader_sleeps);
      c += k * size;
      n -= static_cast<uint32_t>(k);
    }
  }
  // At most max elements, 0 after about a millisecond without any.
  uint32_t Recv(void* p, uint32_t max) {
    uint64_t const t = r->tail.load(std::memory_order_relaxed);
    if (head_seen == t) {
      auto refresh = [&] {
        head_seen = r->head.load(std::memory_order_acquire);
        return head_seen != t;
      };
      if (!Await(refresh, r->data_seq, r->reader_sleeps)) return 0;
    }
    uint64_t const k = std::min<uint64_t>(max, head_seen - t);
    Copy(t, static_cast<unsigned char*>(p), k, false);
    r->tail.store(t + k, std::memory_order_release);
    Poke(r->room_seq, r->writer_sleeps);
    return static_cast<uint32_t>(k);
  }
};

// The ring in a file of the private directory, mapped by both processes.
struct SpscChannel final : Channel {
  SpscPeer peer{};
  size_t bytes;
  std::string path;
  bool owner;
  SpscChannel(std::string n, uint32_t element, bool create, bool spin)
      : path(Dir() + "/" + n), owner(create) {
    uint32_t const capacity = std::max<uint32_t>(64, kBufferBytes / element);
    bytes = offsetof(SpscRing, slots) + size_t{capacity} * element;
    int const fd = open(path.c_str(), create ? O_CREAT | O_RDWR | O_EXCL : O_RDWR, 0600);
    if (fd < 0 || (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0))
      std::perror("ring file"), std::exit(2);
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) std::perror("mmap"), std::exit(2);
    auto* ring = create ? new (m) SpscRing() : static_cast<SpscRing*>(m);
    peer.r = ring;
    peer.size = element;
    peer.capacity = capacity;
    peer.spin = spin;
  }
  ~SpscChannel() override {
    munmap(peer.r, bytes);
    if (owner) unlink(path.c_str());
  }
  void Send(void const* p, uint32_t n) override { peer.Send(p, n); }
  uint32_t RecvWait(void* p, uint32_t max) override {
    for (;;)
      if (uint32_t const n = peer.Recv(p, max)) return n;
  }
  uint32_t RecvSoon(void* p, uint32_t max) override { return peer.Recv(p, max); }
};

std::unique_ptr<Channel> MakeChannel(std::string const& peer, std::string const& name,
                                     uint32_t size, uint32_t batch, bool create) {
  if (peer == "ipcfifo" || peer == "ipcfifo_wait")
    return std::make_unique<FifoChannel>(name, std::max<uint32_t>(64, kBufferBytes / size), size,
                                         create, peer == "ipcfifo_wait");
  if (peer == "unix") return std::make_unique<UnixChannel>(name, size, create);
  if (peer == "spsc_sleep" || peer == "spsc_spin")
    return std::make_unique<SpscChannel>(name, size, create, peer == "spsc_spin");
  if (peer == "posix_mq") return std::make_unique<MqChannel>(name, size, batch, create);
  if (peer == "pipe") return std::make_unique<PipeChannel>(name, size, create);
  return std::make_unique<BoostChannel>(name, size, batch, create);
}

// ---- far-side roles ---------------------------------------------------------------------------

// --role=writer peer name size batch control index: sends batches until told to stop, then
// says how many it sent.
int RoleWriter(std::vector<std::string> const& a) {
  uint32_t const size = std::stoul(a[2]), batch = std::stoul(a[3]);
  int const index = std::stoi(a[5]);
  PinWriter();
  auto ch = MakeChannel(a[0], a[1], size, batch, false);
  SharedControl ctl(a[4], false);
  std::vector<uint8_t> buf(size_t{batch} * size, 0x5A);
  ctl->ready.fetch_add(1);
  while (ctl->go.load() == 0) sched_yield();
  uint64_t sent = 0;
  while (ctl->stop.load(std::memory_order_relaxed) == 0) {
    ch->Send(buf.data(), batch);
    sent += batch;
  }
  ctl->sent[index].store(sent);
  ctl->done.fetch_add(1);
  return 0;
}

constexpr uint64_t kStopMark = ~uint64_t{0};

// --role=echo peer in out size control: returns every element until the stop mark comes.
int RoleEcho(std::vector<std::string> const& a) {
  uint32_t const size = std::stoul(a[3]);
  PinWriter();
  auto in = MakeChannel(a[0], a[1], size, 1, false);
  auto out = MakeChannel(a[0], a[2], size, 1, false);
  SharedControl ctl(a[4], false);
  ctl->ready.fetch_add(1);
  std::vector<uint8_t> buf(std::max<uint32_t>(size, 8));
  for (;;) {
    in->RecvWait(buf.data(), 1);
    uint64_t mark;
    std::memcpy(&mark, buf.data(), sizeof mark);
    if (mark == kStopMark) break;
    out->Send(buf.data(), 1);
  }
  return 0;
}

bool AwaitReady(SharedControl const& ctl, uint32_t n) {
  auto const t0 = Clock::now();
  while (ctl->ready.load() < n) {
    if (Since(t0) > 30) return false;
    usleep(100);
  }
  return true;
}

// ---- one pass ---------------------------------------------------------------------------------

struct Pass {
  double seconds = 0;       // the reader's measured time
  uint64_t delivered = 0;   // elements read in that time
  double lost_percent = 0;  // of all the writers sent, the share never read
  bool ok = true;
};

// The reader loop shared by every workload: reads one batch per call until PassSeconds() passed,
// with a look at the clock every 64 calls so that the clock costs the fastest peers little.
template <typename Recv>
void ReadFor(Pass& p, Recv recv) {
  double const want = hb::PassSeconds();
  auto const t0 = Clock::now();
  for (unsigned calls = 1;; ++calls) {
    p.delivered += recv();
    if ((calls & 63) == 0 && Since(t0) >= want) break;
  }
  p.seconds = Since(t0);
}

Pass StreamPass(std::string const& peer, uint32_t size, uint32_t batch, int writers) {
  Pass p;
  std::string const name = Unique("s");
  auto ch = MakeChannel(peer, name, size, batch, true);
  SharedControl ctl(Dir() + "/" + name + ".ctl", true);
  std::vector<ipcb::proc::Child> children;
  for (int i = 0; i < writers; ++i)
    children.push_back(ipcb::proc::Spawn(ipcb::proc::SelfPath(),
                                         {"--role=writer", peer, name, std::to_string(size),
                                          std::to_string(batch), ctl.path, std::to_string(i)}));
  if (!AwaitReady(ctl, static_cast<uint32_t>(writers))) {
    p.ok = false;
    ctl->go = 1;
    ctl->stop = 1;
  }
  std::vector<uint8_t> out(size_t{batch} * size);
  ctl->go = 1;
  if (p.ok) ReadFor(p, [&] { return ch->RecvWait(out.data(), batch); });
  ctl->stop = 1;
  // Drain: lossless writers may be blocked on a full channel, and what they sent before they saw
  // the stop still counts as delivered, not lost.
  uint64_t total = p.delivered;
  for (;;) {
    bool const finished = ctl->done.load() == static_cast<uint32_t>(writers);
    uint32_t const got = ch->RecvSoon(out.data(), batch);
    total += got;
    if (got == 0 && finished) break;
  }
  uint64_t sent = 0;
  for (int i = 0; i < writers; ++i) {
    int code = 0;
    children[i].Wait(30000, &code);
    sent += ctl->sent[i].load();
  }
  p.lost_percent =
      sent ? 100.0 * static_cast<double>(sent - std::min(sent, total)) / static_cast<double>(sent)
           : 0;
  return p;
}

// The in-process peers: a writer thread and this thread as the reader.
template <size_t N>
struct Element {
  unsigned char b[N];
};

template <size_t N>
Pass BoostSpscPass(uint32_t batch) {
  Pass p;
  using E = Element<N>;
  boost::lockfree::spsc_queue<E> q(kBufferBytes / N);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    PinWriter();
    std::vector<E> buf(batch);
    while (!stop.load(std::memory_order_relaxed)) {
      for (size_t put = 0; put < batch && !stop.load(std::memory_order_relaxed);) {
        size_t const k = q.push(buf.data() + put, batch - put);
        if (k == 0) __builtin_ia32_pause();
        put += k;
      }
    }
  });
  std::vector<E> out(batch);
  ReadFor(p, [&] {
    size_t const k = q.pop(out.data(), batch);
    if (k == 0) __builtin_ia32_pause();
    return k;
  });
  stop = true;
  writer.join();
  return p;
}

Pass LocalPass(std::string const& peer, uint32_t size, uint32_t batch) {
  if (peer == "boost_spsc")
    return size == 16 ? BoostSpscPass<16>(batch) : BoostSpscPass<256>(batch);
  Pass p;
  std::atomic<bool> stop{false};
  std::vector<uint8_t> out(size_t{batch} * size);
  uint64_t sent = 0, total = 0;
  if (peer == "fifo" || peer == "fifo_wait") {
    bool const wait = peer == "fifo_wait";
    CLocalCircularFifo fifo(kBufferBytes / size, size);
    std::thread writer([&] {
      PinWriter();
      CLocalCircularFifo w(fifo);
      std::vector<uint8_t> buf(size_t{batch} * size, 7);
      while (!stop.load(std::memory_order_relaxed)) {
        if (wait) {
          w.PushWait(buf.data(), batch, os::kInfinite);
        } else {
          w.Push(buf.data(), batch);
        }
        sent += batch;
      }
    });
    auto recv = [&](unsigned long wait_ms) -> uint64_t {
      unsigned long got = 0;
      fifo.Pop(out.data(), batch, &got);
      if (got == 0) fifo.WaitForData(wait_ms);
      return got;
    };
    ReadFor(p, [&] { return recv(100); });
    stop = true;
    total = p.delivered;
    for (;;) {
      uint64_t const got = recv(1);
      total += got;
      if (got == 0 && !writer.joinable()) break;
      if (got == 0) writer.join();
    }
  } else {
    uint32_t const capacity = kBufferBytes / size;
    std::vector<unsigned char> memory(offsetof(SpscRing, slots) + size_t{capacity} * size + 64);
    void* raw = memory.data();
    size_t room = memory.size();
    auto* ring = new (std::align(64, memory.size() - 64, raw, room)) SpscRing();
    bool const spin = peer == "spsc_spin";
    SpscPeer w{ring, size, capacity, spin}, r{ring, size, capacity, spin};
    std::thread writer([&] {
      PinWriter();
      std::vector<uint8_t> buf(size_t{batch} * size, 7);
      while (!stop.load(std::memory_order_relaxed)) {
        w.Send(buf.data(), batch);
        sent += batch;
      }
    });
    ReadFor(p, [&] {
      for (;;)
        if (uint32_t const n = r.Recv(out.data(), batch)) return n;
    });
    stop = true;
    total = p.delivered;
    for (;;) {
      uint32_t const got = r.Recv(out.data(), batch);
      total += got;
      if (got == 0 && !writer.joinable()) break;
      if (got == 0) writer.join();
    }
  }
  p.lost_percent =
      sent ? 100.0 * static_cast<double>(sent - std::min(sent, total)) / static_cast<double>(sent)
           : 0;
  return p;
}

// Round trips of one element for PassSeconds(); the pass's value is the median round trip.
double PingPongPass(std::string const& peer, uint32_t size, std::vector<double>& lat) {
  std::string const a = Unique("ping"), b = Unique("pong");
  auto out = MakeChannel(peer, a, size, 1, true);
  auto in = MakeChannel(peer, b, size, 1, true);
  SharedControl ctl(Dir() + "/" + a + ".ctl", true);
  ipcb::proc::Child child = ipcb::proc::Spawn(
      ipcb::proc::SelfPath(), {"--role=echo", peer, a, b, std::to_string(size), ctl.path});
  std::vector<uint8_t> buf(std::max<uint32_t>(size, 8), 3);
  lat.clear();
  double const want = hb::PassSeconds();
  auto const start = Clock::now();
  if (AwaitReady(ctl, 1)) {
    auto const t_begin = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t_begin).count() < want) {
      auto const t0 = Clock::now();
      out->Send(buf.data(), 1);
      in->RecvWait(buf.data(), 1);
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::memcpy(buf.data(), &kStopMark, sizeof kStopMark);
  out->Send(buf.data(), 1);
  int code = 0;
  child.Wait(30000, &code);
  (void)start;
  return Since(start);
}

// ---- Google Benchmark cases ---------------------------------------------------------------------

void Record(Table& t, std::string const& transport, uint32_t writers, uint32_t size, uint32_t batch,
            Pass const& p) {
  if (p.seconds <= 0) return;
  std::string const group = writers == 1
                                ? Group(size, batch)
                                : std::to_string(writers) + " writers, " + Group(size, batch);
  Cell& c = t.At(group, transport, writers, size, batch);
  c.value.push_back(static_cast<double>(p.delivered) / p.seconds);
  c.lost.push_back(p.lost_percent);
  if (!g_line_ns.empty()) c.line.push_back(g_line_ns.back());
}

void Report(benchmark::State& state, Pass const& p) {
  state.SetIterationTime(p.seconds);
  state.SetItemsProcessed(static_cast<int64_t>(p.delivered));
  state.counters["lost_pct"] = p.lost_percent;
  if (!p.ok) state.SkipWithError("the writers did not start");
}

void BM_Stream(benchmark::State& state, std::string const& peer, int writers) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  Pass p;
  for (auto _ : state) {
    state.PauseTiming();
    Probe();
    state.ResumeTiming();
    p = StreamPass(peer, size, batch, writers);
    Report(state, p);
  }
  Record(writers == 1 ? g_stream : g_writers, peer, static_cast<uint32_t>(writers), size, batch, p);
}

void BM_Local(benchmark::State& state, std::string const& peer) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  uint64_t const futex0 = g_futex_calls.load();
  Pass p;
  for (auto _ : state) {
    state.PauseTiming();
    Probe();
    state.ResumeTiming();
    p = LocalPass(peer, size, batch);
    Report(state, p);
  }
  state.counters["futex_per_element"] =
      static_cast<double>(g_futex_calls.load() - futex0) / static_cast<double>(p.delivered + 1);
  Record(g_local, peer, 1, size, batch, p);
}

void BM_PingPong(benchmark::State& state, std::string const& peer) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  std::vector<double> lat;
  for (auto _ : state) {
    Probe();
    double const s = PingPongPass(peer, size, lat);
    state.SetIterationTime(s);
  }
  if (lat.empty()) return state.SkipWithError("no round trip");
  std::sort(lat.begin(), lat.end());
  double const p50 = lat[lat.size() / 2], p99 = lat[lat.size() * 99 / 100];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
  Cell& c = g_pingpong.At(std::to_string(size) + " B", peer, 1, size);
  c.value.push_back(p50);
  if (!g_line_ns.empty()) c.line.push_back(g_line_ns.back());
}

// Push then pop one batch per iteration; the fifo's own type keeps its calls direct.
template <typename Fifo>
void PushPopLoop(benchmark::State& state, Fifo& fifo, uint32_t size, uint32_t batch) {
  std::vector<uint8_t> in(size_t{batch} * size, 1), out(in.size());
  unsigned long got = 0;
  // Read after the buffers are built, so the difference covers the loop alone. The tally is for
  // the whole process, which suits these two workloads because they run on one thread.
  uint64_t const allocs0 = g_allocs.load();
  for (auto _ : state) {
    fifo.Push(in.data(), batch);
    fifo.Pop(out.data(), batch, &got);
    benchmark::DoNotOptimize(out.data());
  }
  uint64_t const allocs = g_allocs.load() - allocs0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  state.counters["allocs_per_op"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_LocalPushPop(benchmark::State& state) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  CLocalCircularFifo fifo(1024, size);
  PushPopLoop(state, fifo, size, batch);
}

void BM_IpcPushPop(benchmark::State& state) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  std::string name = Unique("pp");
  CIPCCircularFifo fifo(1024, size, &name[0], os::kInfinite);
  PushPopLoop(state, fifo, size, batch);
}

char const* const kStreamPeers[] = {"ipcfifo",  "ipcfifo_wait", "pipe",       "unix",
                                    "posix_mq", "boost_mq",     "spsc_sleep", "spsc_spin"};
char const* const kLocalPeers[] = {"fifo", "fifo_wait", "spsc_sleep", "spsc_spin", "boost_spsc"};
char const* const kWriterPeers[] = {"ipcfifo_wait", "pipe"};
char const* const kPingPeers[] = {"ipcfifo", "pipe", "posix_mq", "boost_mq"};

// One pass per repetition: Iterations(1) keeps Google Benchmark from calling a pass to size it.
benchmark::internal::Benchmark* OnePass(benchmark::internal::Benchmark* b) {
  return b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void Register() {
  for (int64_t size : {16, 256}) {
    for (int64_t batch : {1, 64}) {
      benchmark::RegisterBenchmark("Local/PushPop", BM_LocalPushPop)->Args({size, batch});
      benchmark::RegisterBenchmark("Ipc/PushPop", BM_IpcPushPop)->Args({size, batch});
    }
  }
  for (char const* peer : kLocalPeers) {
    std::string const p = peer;
    for (int64_t size : {16, 256})
      for (int64_t batch : {1, 64})
        OnePass(benchmark::RegisterBenchmark(("Local/" + p).c_str(), [p](benchmark::State& s) {
                  BM_Local(s, p);
                })->Args({size, batch}));
  }
  for (char const* peer : kStreamPeers) {
    std::string const p = peer;
    for (int64_t size : {16, 256})
      for (int64_t batch : {1, 64})
        OnePass(benchmark::RegisterBenchmark(("Stream/" + p).c_str(), [p](benchmark::State& s) {
                  BM_Stream(s, p, 1);
                })->Args({size, batch}));
  }
  for (int writers : {4, 8}) {
    for (char const* peer : kWriterPeers) {
      std::string const p = peer;
      for (int64_t batch : {1, 64})
        OnePass(benchmark::RegisterBenchmark(
                    ("Writers" + std::to_string(writers) + "/" + p).c_str(),
                    [p, writers](benchmark::State& s) { BM_Stream(s, p, writers); })
                    ->Args({16, batch}));
    }
  }
  for (char const* peer : kPingPeers) {
    std::string const p = peer;
    for (int64_t size : {16, 256})
      OnePass(benchmark::RegisterBenchmark(("PingPong/" + p).c_str(), [p](benchmark::State& s) {
                BM_PingPong(s, p);
              })->Args({size}));
  }
}

// ---- the closing tables -------------------------------------------------------------------------

std::string Rate(double v) {
  char b[32];
  if (v >= 1e6) {
    std::snprintf(b, sizeof b, "%.2fM", v / 1e6);
  } else if (v >= 1e3) {
    std::snprintf(b, sizeof b, "%.1fk", v / 1e3);
  } else {
    std::snprintf(b, sizeof b, "%.2f", v);
  }
  return b;
}

// One table: a row per transport of every group, elements/s as median [min - max] of the
// passes, the lost share, and for the rows of `subjects` the ratio of their median to each
// baseline's median in the same group (above 1: the subject is faster; for latencies, below).
void PrintTable(char const* title, Table const& t, std::vector<std::string> const& subjects,
                std::vector<std::string> const& baselines, bool lost, char const* unit) {
  if (t.order.empty()) return;
  hb::Summary("\n%s\n", title);
  char cell[64];
  std::snprintf(cell, sizeof cell, " %-30s |", (std::string(unit) + " median [min - max]").c_str());
  std::string head = "| case                 | transport    |" + std::string(cell);
  if (lost) head += " lost %  |";
  head += " line ns |";
  for (auto const& b : baselines) {
    char c[24];
    std::snprintf(c, sizeof c, " /%-10s |", b.c_str());
    head += c;
  }
  hb::Summary("%s\n", head.c_str());
  std::string rule;
  for (char ch : head) rule += ch == '|' ? '|' : '-';
  hb::Summary("%s\n", rule.c_str());
  for (auto const& group : t.order) {
    auto const& row = t.cells.at(group);
    std::vector<std::string> names;
    for (auto const& s : subjects)
      if (row.count(s)) names.push_back(s);
    for (auto const& b : baselines)
      if (row.count(b) && std::find(names.begin(), names.end(), b) == names.end())
        names.push_back(b);
    for (auto const& n : names) {
      hb::Spread const v = hb::Spread::Of(row.at(n).value);
      char line[256];
      std::snprintf(line, sizeof line, "| %-20s | %-12s | %8s [%8s - %8s] |", group.c_str(),
                    n.c_str(), Rate(v.median).c_str(), Rate(v.min).c_str(), Rate(v.max).c_str());
      std::string out = line;
      if (lost) {
        hb::Spread const l = hb::Spread::Of(row.at(n).lost);
        std::snprintf(line, sizeof line, " %7.1f |", l.median);
        out += line;
      }
      std::vector<double> const& probes = row.at(n).line;
      std::snprintf(line, sizeof line, " %7.0f |", hb::Spread::Of(probes).median);
      out += probes.empty() ? "         |" : line;
      bool const subject = std::find(subjects.begin(), subjects.end(), n) != subjects.end();
      for (auto const& b : baselines) {
        auto it = row.find(b);
        if (!subject || it == row.end() || n == b) {
          out += "             |";
          continue;
        }
        double const base = hb::Spread::Of(it->second.value).median;
        std::snprintf(line, sizeof line, " %10.2fx |", base > 0 ? v.median / base : 0.0);
        out += line;
      }
      hb::Summary("%s\n", out.c_str());
    }
  }
}

void PrintTables() {
  int const passes = static_cast<int>(
      g_stream.order.empty() ? 0 : g_stream.cells.begin()->second.begin()->second.value.size());
  hb::Summary(
      "\nFIFO throughput, elements/s: median [min - max] of %d passes of %.2g s or more "
      "each; ratios of medians, same run\n",
      passes, hb::PassSeconds());
  PrintPlacement(true);
  hb::Summary(
      "ipcfifo: Push (overwrites the oldest when full); ipcfifo_wait: PushWait (waits for room); "
      "every reader takes at most one batch per call; spsc rings copy in bulk, _sleep spins 50 us "
      "then sleeps on a futex; lost %%: share of what the writers sent that was never read; line "
      "ns: the median of the cache-line round trips probed before the row's passes\n");
  PrintTable("between two processes", g_stream, {"ipcfifo", "ipcfifo_wait"},
             {"pipe", "unix", "posix_mq", "boost_mq", "spsc_sleep", "spsc_spin"}, true,
             "elements/s");
  PrintTable("many writer processes (all on the writers' CPU) to one reader", g_writers,
             {"ipcfifo_wait"}, {"pipe"}, false, "elements/s");
  PrintTable("between two threads of one process", g_local, {"fifo", "fifo_wait"},
             {"spsc_sleep", "spsc_spin", "boost_spsc"}, true, "elements/s");
  PrintTable(
      "round trip of one element between two processes, p50 of each pass in us (lower is "
      "better)",
      g_pingpong, {"ipcfifo"}, {"pipe", "posix_mq", "boost_mq"}, false, "us");
}

// The private directory of this run and the FIFO's object root inside it, for every process.
std::string MakePrivateDir() {
  if (std::getenv("IPCB_BENCH_DIR")) return "";
  char const* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ipcbb-XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) std::perror("mkdtemp"), std::exit(2);
  ::setenv("IPCB_BENCH_DIR", templ.c_str(), 1);
  return templ;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--role=", 7) == 0) {
    std::string const role = argv[1] + 7;
    std::vector<std::string> args(argv + 2, argv + argc);
    if (role == "writer") return RoleWriter(args);
    if (role == "echo") return RoleEcho(args);
    return 99;
  }
  std::string const made = MakePrivateDir();
  if (!std::getenv("IPCBLOCKS_SHM_ROOT")) {
    std::string const root = Dir() + "/shm";
    mkdir(root.c_str(), 0700);
    ::setenv("IPCBLOCKS_SHM_ROOT", root.c_str(), 1);
  }
  PinTo(Placement().reader);
  PrintPlacement(false);
  Register();
  hb::RatioReporter report;
  report.RunAll(argc, argv);
  PrintTables();
  if (!made.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return 0;
}

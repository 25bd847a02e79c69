// FIFO benchmarks, with peers measured in the same run.
//
//   Local/PushPop            one thread: Push then Pop of a batch (allocations counted)
//   Local/ProducerConsumer   two threads; ...Wait: the writer uses PushWait
//   Ipc/PushPop              one thread on the cross-process FIFO
//   Local/SpscQueue          two threads on a lock-free single-producer ring (the in-process peer)
//   Stream/<peer>            producer process -> consumer (this process): delivered elements/s
//                            and loss. peers: ipcfifo (Push: overwrites when full), ipcfifo_wait
//                            (PushWait: waits for room), posix_mq, pipe, unix (stream socket),
//                            boost_mq, spsc_sleep / spsc_spin (a lock-free ring in shared memory
//                            whose sides sleep on a futex / spin when empty or full)
//   PingPong/<peer>          round trip of one element between two processes (p50, p99 in us)
//
// The program re-runs itself with --role=... for the far side of the two-process workloads.
// The consumer (this process's main thread) and the producer (the far-side process, or the
// producer thread) run pinned to two CPUs: IPCB_BENCH_CPUS=A,B, else the first two this process
// may use, so every transport sees the same placement. At the end a table prints each workload's
// FIFO result beside the best peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <dlfcn.h>
#include <cstdarg>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/fifo.h"
#include "ipcblocks/os.h"
#include "proc/process.h"

namespace os = ipcb::os;
namespace bip = boost::interprocess;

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

// Gives names like "ipcbb_4242_0_pp": the process id separates programs running at once, and the
// counter separates iterations within one. The counter is a plain int, so call this from one
// thread. The channels add their own "/" or "/tmp/" in front.
std::string Unique(char const* tag) {
  static int n = 0;
  return "ipcbb_" + std::to_string(ipcb::proc::CurrentProcessId()) + "_" + std::to_string(n++) +
         "_" + tag;
}

// Results for the closing table: workload -> peer -> value.
std::map<std::string, std::map<std::string, double>> g_table;

// ---- peers behind one small interface --------------------------------------------------------

// A one-way channel of fixed-size elements in batches. Send blocks where the transport blocks;
// Recv returns the number of elements received (0 when nothing came within about 1 ms).
struct Channel {
  virtual ~Channel() = default;
  virtual void Send(void const* p, uint32_t n) = 0;
  virtual uint32_t Recv(void* p, uint32_t max) = 0;
  // Blocking receive of at least one element (ping-pong).
  virtual uint32_t RecvWait(void* p, uint32_t max) = 0;
  // Counts overrun reports, not lost elements. FifoChannel::Recv raises it; the other transports
  // leave it at 0.
  uint64_t overruns = 0;
};

struct FifoChannel final : Channel {
  CIPCCircularFifo fifo;
  bool lossless;
  // The creating side sets the layout; the opening side passes 0 for capacity and size. The name
  // is taken by value because the FIFO's constructor wants a modifiable buffer.
  FifoChannel(std::string name, uint32_t capacity, uint32_t size, bool create, bool wait)
      : fifo(create ? capacity : 0, create ? size : 0, &name[0], os::kInfinite), lossless(wait) {}
  void Send(void const* p, uint32_t n) override {
    if (lossless) {
      fifo.PushWait(p, n, os::kInfinite);
    } else {
      fifo.Push(const_cast<void*>(p), n);
    }
  }
  uint32_t Recv(void* p, uint32_t max) override {
    unsigned long got = 0;
    // An empty Pop can mean "nothing there" or "the writer overran this reader", and the last
    // error tells which. Either way nothing was received, so the short wait below follows.
    if (fifo.Pop(p, max, &got) == 0 &&
        fifo.GetLastError(nullptr, 0) == CCircularFifo::FIFO_ERR_OVERRUN) {
      ++overruns;
    }
    if (got == 0) fifo.WaitForData(1);
    return static_cast<uint32_t>(got);
  }
  // Loops because waking up does not guarantee an element for this Pop. Overruns are not counted
  // on this path.
  uint32_t RecvWait(void* p, uint32_t max) override {
    for (;;) {
      unsigned long got = 0;
      fifo.Pop(p, max, &got);
      if (got) return static_cast<uint32_t>(got);
      fifo.WaitForData(os::kInfinite);
    }
  }
};

struct MqChannel final : Channel {
  mqd_t q;
  uint32_t size, per_msg;
  std::string name;
  bool owner;
  MqChannel(std::string n, uint32_t element, uint32_t batch, bool create)
      : size(element), name("/" + n), owner(create) {
    // A batch is cut to messages of at most 8192 bytes. Elements of 16 bytes in batches of 64 fit
    // in one message of 1024 bytes; at 256 bytes just 32 fit, so a batch takes two messages. Both
    // processes derive this from the same element and batch, and must agree.
    per_msg = std::max<uint32_t>(1, std::min<uint32_t>(batch, 8192 / element));
    mq_attr attr{};
    // Ten messages of up to 8192 bytes are the default Linux limits for an unprivileged process;
    // asking for more would make mq_open fail there.
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = per_msg * element;
    q = create ? mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attr)
               : mq_open(name.c_str(), O_RDWR);
    if (q == static_cast<mqd_t>(-1)) std::perror("mq_open"), std::exit(2);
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
  uint32_t Recv(void* p, uint32_t max) override {
    std::vector<char>& tmp = Scratch();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // mq_timedreceive takes an absolute wall-clock time, so the millisecond is added to now with a
    // carry: 999,500,000 ns becomes the next second and 500,000 ns.
    ts.tv_nsec += 1000000;
    if (ts.tv_nsec >= 1000000000) ts.tv_sec += 1, ts.tv_nsec -= 1000000000;
    ssize_t const r = mq_timedreceive(q, tmp.data(), tmp.size(), nullptr, &ts);
    if (r <= 0) return 0;
    // A message leaves the queue whole, so elements beyond max would be dropped with the scratch
    // buffer. Callers must offer room for at least per_msg elements, as Stream and PingPong do.
    uint32_t const n = std::min<uint32_t>(max, static_cast<uint32_t>(r) / size);
    std::memcpy(p, tmp.data(), n * size);
    return n;
  }
  uint32_t RecvWait(void* p, uint32_t max) override {
    std::vector<char>& tmp = Scratch();
    ssize_t const r = mq_receive(q, tmp.data(), tmp.size(), nullptr);
    if (r <= 0) return 0;
    uint32_t const n = std::min<uint32_t>(max, static_cast<uint32_t>(r) / size);
    std::memcpy(p, tmp.data(), n * size);
    return n;
  }
  // Sized on first use to the queue's message size, because mq_receive refuses a smaller buffer. A
  // side that only sends does not allocate it.
  std::vector<char>& Scratch() {
    if (scratch.empty()) scratch.resize(per_msg * size);
    return scratch;
  }
  std::vector<char> scratch;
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

// Reads whole elements only from a stream descriptor.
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

// As both processes hold the pipe open for reading and writing, the reader sees no end of file
// when the writer exits. Receivers must know from elsewhere when to stop: Stream uses its done
// event and the element count, the echo side its number of rounds. The pipe's size is left alone;
// the Linux default of 64 KiB equals kBufferBytes.
struct PipeChannel final : Channel {
  int fd;
  uint32_t size;
  std::string path;
  bool owner;
  PipeChannel(std::string n, uint32_t element, bool create, bool writer)
      : size(element), path("/tmp/" + n), owner(create) {
    if (create) mkfifo(path.c_str(), 0600);
    // O_RDWR: opening never blocks waiting for the other side.
    fd = open(path.c_str(), O_RDWR);
    if (fd < 0) std::perror("open fifo"), std::exit(2);
    (void)writer;
  }
  ~PipeChannel() override {
    close(fd);
    if (owner) unlink(path.c_str());
  }
  void Send(void const* p, uint32_t n) override { WriteElements(fd, p, n, size); }
  uint32_t Recv(void* p, uint32_t max) override { return ReadElementsSoon(fd, p, max, size); }
  uint32_t RecvWait(void* p, uint32_t max) override { return ReadElements(fd, p, max, size); }
};

struct BoostChannel final : Channel {
  std::unique_ptr<bip::message_queue> q;
  uint32_t size, batch;
  std::string name;
  bool owner;
  std::vector<char> scratch;
  BoostChannel(std::string n, uint32_t element, uint32_t b, uint32_t buffer_bytes, bool create)
      : size(element), batch(b), name(std::move(n)), owner(create) {
    if (create) {
      // create_only throws if the name exists, so one left behind is removed first.
      bip::message_queue::remove(name.c_str());
      // Splits the byte budget into whole-batch messages. With 64 KiB, batches of 64 elements give
      // 64 messages at 16 bytes each and 4 at 256 bytes; the floor of 2 holds for batches that
      // nearly fill the budget.
      size_t const msgs = std::max<size_t>(2, buffer_bytes / (size_t{b} * element));
      q = std::make_unique<bip::message_queue>(bip::create_only, name.c_str(), msgs,
                                               size_t{b} * element);
    } else {
      q = std::make_unique<bip::message_queue>(bip::open_only, name.c_str());
    }
    // Must hold the largest message, since Boost throws when the receive buffer is smaller than
    // that.
    scratch.resize(size_t{b} * element);
  }
  ~BoostChannel() override {
    // The members would be destroyed after this body, so the mapping is let go by hand before the
    // name is removed.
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
  // Copies whole elements out of the scratch buffer. The message is already off the queue, so any
  // elements beyond max are gone; callers pass room for a full batch.
  uint32_t Take(void* p, uint32_t max, size_t got) {
    uint32_t const n = std::min<uint32_t>(max, static_cast<uint32_t>(got / size));
    std::memcpy(p, scratch.data(), size_t{n} * size);
    return n;
  }
  uint32_t Recv(void* p, uint32_t max) override {
    size_t got = 0;
    unsigned prio = 0;
    // Boost takes the limit as an absolute time in UTC. Local time would be wrong by the zone's
    // offset.
    auto const until =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::microseconds(1000);
    if (!q->timed_receive(scratch.data(), scratch.size(), got, prio, until)) return 0;
    return Take(p, max, got);
  }
  uint32_t RecvWait(void* p, uint32_t max) override {
    size_t got = 0;
    unsigned prio = 0;
    q->receive(scratch.data(), scratch.size(), got, prio);
    return Take(p, max, got);
  }
};

// 65536 bytes are 4096 elements of 16 bytes or 256 elements of 256 bytes.
constexpr uint32_t kBufferBytes = 64 * 1024;  // every transport gets about this much room

// A unix stream socket at a path: the consumer listens and accepts on its first receive.
struct UnixChannel final : Channel {
  int listener = -1, fd = -1;
  uint32_t size;
  std::string path;
  UnixChannel(std::string n, uint32_t element, bool create) : size(element), path("/tmp/" + n) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    int const s = socket(AF_UNIX, SOCK_STREAM, 0);
    int const buf = static_cast<int>(kBufferBytes);
    setsockopt(s, SOL_SOCKET, create ? SO_RCVBUF : SO_SNDBUF, &buf, sizeof buf);
    if (create) {
      // A socket file left at this path would make bind fail.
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
  // Accepting is put off until here because the constructor runs before the producer is spawned
  // and would block for good. The producer does not need the accept: its connect succeeds as soon
  // as the socket is listening, so it can report ready first.
  uint32_t Recv(void* p, uint32_t max) override {
    if (fd < 0) fd = accept(listener, nullptr, nullptr);
    return ReadElementsSoon(fd, p, max, size);
  }
  uint32_t RecvWait(void* p, uint32_t max) override {
    if (fd < 0) fd = accept(listener, nullptr, nullptr);
    return ReadElements(fd, p, max, size);
  }
};

// A lock-free single-producer single-consumer ring, lossless: the writer waits for room. Each
// side either spins or sleeps on a futex word the other side bumps when it sees a sleeper.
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
  SpscRing* r;
  uint32_t size, capacity;
  bool spin;
  // Sleeps (or spins) until ready() or about a millisecond passed; false on time-out.
  template <typename Ready>
  bool Await(Ready ready, std::atomic<uint32_t>& seq, std::atomic<uint32_t>& sleeps) {
    if (ready()) return true;
    if (spin) {
      auto const until = Clock::now() + std::chrono::milliseconds(1);
      while (!ready()) {
        if (Clock::now() > until) return false;
        __builtin_ia32_pause();
      }
      return true;
    }
    // Read before the sleep is announced. If a Poke changes seq after this, FUTEX_WAIT finds a
    // value other than seen and returns at once instead of sleeping through the change. The flag
    // can stay set after a time-out or a successful last look, which costs the other side one
    // needless wake.
    uint32_t const seen = seq.load();
    sleeps.store(1);  // seq-cst: before the last look
    if (ready()) return true;
    timespec const t{0, 1000000};
    Futex(&seq, FUTEX_WAIT, seen, &t);
    return ready();
  }
  void Poke(std::atomic<uint32_t>& seq, std::atomic<uint32_t>& sleeps) {
    // The plain load comes first so that, with nobody asleep, each batch costs a read rather than
    // an atomic exchange. The exchange then clears the flag, so one announced sleep leads to one
    // wake.
    if (spin || sleeps.load() == 0 || sleeps.exchange(0) == 0) return;
    seq.fetch_add(1);
    Futex(&seq, FUTEX_WAKE, 1, nullptr);
  }
  // Returns once all n elements are in the ring, in as many pieces as the room requires. With n =
  // 64 and room for 10 it writes 10, publishes them, and waits for room for the other 54.
  void Send(void const* p, uint32_t n) {
    auto const* c = static_cast<unsigned char const*>(p);
    while (n) {
      // Relaxed is enough, as this side alone writes head. The tail needs acquire: it pairs with
      // the reader's release, so a slot is reused only after the reader has copied it out.
      uint64_t const h = r->head.load(std::memory_order_relaxed);
      auto room = [&] { return capacity - (h - r->tail.load(std::memory_order_acquire)); };
      while (!Await([&] { return room() > 0; }, r->room_seq, r->writer_sleeps)) {
      }
      // Room is read again and may have grown since the wait. It cannot have shrunk, because only
      // this side fills slots.
      uint64_t const k = std::min<uint64_t>(n, room());
      for (uint64_t i = 0; i < k; ++i)
        std::memcpy(r->slots + ((h + i) % capacity) * size, c + i * size, size);
      // Published after the copies and with release order, so a reader that sees the new head also
      // sees the elements. The Poke must follow, or the woken reader could find nothing new.
      r->head.store(h + k, std::memory_order_release);
      Poke(r->data_seq, r->reader_sleeps);
      c += k * size;
      n -= static_cast<uint32_t>(k);
    }
  }
  // The mirror image of Send, except that it gives up after one wait: 0 means about a millisecond
  // passed without data. It takes what is there up to max and does not wait to fill p.
  uint32_t Recv(void* p, uint32_t max) {
    uint64_t const t = r->tail.load(std::memory_order_relaxed);
    auto avail = [&] { return r->head.load(std::memory_order_acquire) - t; };
    if (!Await([&] { return avail() > 0; }, r->data_seq, r->reader_sleeps)) return 0;
    uint64_t const k = std::min<uint64_t>(max, avail());
    auto* out = static_cast<unsigned char*>(p);
    for (uint64_t i = 0; i < k; ++i)
      std::memcpy(out + i * size, r->slots + ((t + i) % capacity) * size, size);
    r->tail.store(t + k, std::memory_order_release);
    Poke(r->room_seq, r->writer_sleeps);
    return static_cast<uint32_t>(k);
  }
};

struct SpscChannel final : Channel {
  SpscPeer peer{};
  size_t bytes;
  std::string name;
  bool owner;
  SpscChannel(std::string n, uint32_t element, bool create, bool spin)
      : name("/" + n), owner(create) {
    // Both processes work out the capacity from the element size instead of storing it in the
    // ring. They must use the same formula, or they would map different lengths and wrap at
    // different slots.
    uint32_t const capacity = std::max<uint32_t>(64, kBufferBytes / element);
    // The memory of a new object grown by ftruncate reads as zeros, so the counters and flags
    // start at 0 without a constructor call. The opening side must not reset them.
    bytes = offsetof(SpscRing, slots) + size_t{capacity} * element;
    int const fd = shm_open(name.c_str(), create ? O_CREAT | O_RDWR : O_RDWR, 0600);
    if (fd < 0 || (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0))
      std::perror("shm_open"), std::exit(2);
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (m == MAP_FAILED) std::perror("mmap"), std::exit(2);
    peer = SpscPeer{static_cast<SpscRing*>(m), element, capacity, spin};
  }
  ~SpscChannel() override {
    munmap(peer.r, bytes);
    if (owner) shm_unlink(name.c_str());
  }
  void Send(void const* p, uint32_t n) override { peer.Send(p, n); }
  uint32_t Recv(void* p, uint32_t max) override { return peer.Recv(p, max); }
  uint32_t RecvWait(void* p, uint32_t max) override {
    for (;;)
      if (uint32_t const n = peer.Recv(p, max)) return n;
  }
};

// Both processes call this with the same peer, name, size and batch, and one of them with create
// set, before the other opens. A name not matched here ends up as the Boost queue, so a new peer
// needs its own branch.
std::unique_ptr<Channel> MakeChannel(std::string const& peer, std::string const& name,
                                     uint32_t size, uint32_t batch, bool create, bool writer) {
  if (peer == "ipcfifo" || peer == "ipcfifo_wait")
    return std::make_unique<FifoChannel>(name, std::max<uint32_t>(64, kBufferBytes / size), size,
                                         create, peer == "ipcfifo_wait");
  if (peer == "unix") return std::make_unique<UnixChannel>(name, size, create);
  if (peer == "spsc_sleep" || peer == "spsc_spin")
    return std::make_unique<SpscChannel>(name, size, create, peer == "spsc_spin");
  if (peer == "posix_mq") return std::make_unique<MqChannel>(name, size, batch, create);
  if (peer == "pipe") return std::make_unique<PipeChannel>(name, size, create, writer);
  return std::make_unique<BoostChannel>(name, size, batch, kBufferBytes, create);
}

// ---- placement --------------------------------------------------------------------------------

// The consumer's and the producer's CPUs, -1 when the process may use only one.
struct Cpus {
  int consumer = -1, producer = -1;
};

// Takes the first two CPUs of the affinity mask: CPUs 2, 5 and 7 give consumer 2 and producer 5. A
// variable that does not parse as "A,B", or a mask with one CPU, gives -1 for both, so neither
// side is pinned rather than one alone.
Cpus ChooseCpus() {
  Cpus c;
  if (char const* set = std::getenv("IPCB_BENCH_CPUS")) {
    if (std::sscanf(set, "%d,%d", &c.consumer, &c.producer) == 2) return c;
    return Cpus{};
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return c;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &mask)) continue;
    if (c.consumer < 0) {
      c.consumer = i;
    } else {
      c.producer = i;
      break;
    }
  }
  if (c.producer < 0) return Cpus{};
  // The far side is another process, started after the consumer is pinned: tell it.
  char text[32];
  // Affinity is inherited across spawning, so the child's own mask would show just the consumer's
  // CPU and it would pin nothing. With the variable set, it takes the branch at the top and gets
  // the same pair.
  std::snprintf(text, sizeof text, "%d,%d", c.consumer, c.producer);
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

// To be called on the producing thread itself: a thread started by the pinned consumer inherits
// the consumer's CPU and would share it.
void PinProducer() { PinTo(Placement().producer); }

// ---- far-side roles ---------------------------------------------------------------------------

// --role=producer peer name size batch count ready go done
int RoleProducer(std::vector<std::string> const& a) {
  uint32_t const size = std::stoul(a[2]), batch = std::stoul(a[3]);
  uint64_t const count = std::stoull(a[4]);
  PinProducer();
  auto ch = MakeChannel(a[0], a[1], size, batch, false, true);
  os::Handle ready = os::OpenEventObject(a[5].c_str());
  os::Handle go = os::OpenEventObject(a[6].c_str());
  os::Handle done = os::OpenEventObject(a[7].c_str());
  std::vector<uint8_t> buf(size_t{batch} * size, 0x5A);
  os::SetEventObject(ready);
  os::WaitForObject(go, os::kInfinite);
  // Writes the running number into the first 8 bytes of each batch, so a batch must be at least 8
  // bytes long. Whole batches are sent: count has to be a multiple of batch or more than count
  // would go out, which Stream rules out by rounding.
  for (uint64_t sent = 0; sent < count; sent += batch) {
    std::memcpy(buf.data(), &sent, sizeof sent);
    ch->Send(buf.data(), batch);
  }
  // Signalled after the last Send has returned. Stream takes it to mean that nothing more will be
  // added.
  os::SetEventObject(done);
  os::CloseObject(ready);
  os::CloseObject(go);
  os::CloseObject(done);
  return 0;
}

// --role=echo peer in out size rounds ready
int RoleEcho(std::vector<std::string> const& a) {
  uint32_t const size = std::stoul(a[3]);
  uint64_t const rounds = std::stoull(a[4]);
  PinProducer();
  auto in = MakeChannel(a[0], a[1], size, 1, false, false);
  auto out = MakeChannel(a[0], a[2], size, 1, false, true);
  os::Handle ready = os::OpenEventObject(a[5].c_str());
  os::SetEventObject(ready);
  std::vector<uint8_t> buf(size);
  for (uint64_t i = 0; i < rounds; ++i) {
    in->RecvWait(buf.data(), 1);
    out->Send(buf.data(), 1);
  }
  os::CloseObject(ready);
  return 0;
}

// ---- in-process workloads ---------------------------------------------------------------------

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

void LocalPushPop(benchmark::State& state) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  // A batch of at most 64 is popped before the next push, so 1024 slots do not fill and the
  // overwriting path is not part of this number.
  CLocalCircularFifo fifo(1024, size);
  PushPopLoop(state, fifo, size, batch);
}

void IpcPushPop(benchmark::State& state) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  std::string name = Unique("pp");
  CIPCCircularFifo fifo(1024, size, &name[0], os::kInfinite);
  PushPopLoop(state, fifo, size, batch);
}

// wait: the writer uses PushWait (lossless, as the lock-free peer), else Push (overwrites).
void LocalProducerConsumer(benchmark::State& state, bool wait) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  // 16 MiB of elements whatever their size: 1,048,576 of 16 bytes or 65,536 of 256. Both divide by
  // the batch of 64, so the writer sends exactly count.
  uint64_t const count = (uint64_t{16} << 20) / size;
  uint64_t delivered = 0, sent_total = 0, overruns = 0;
  uint64_t const futex0 = g_futex_calls.load();
  double seconds = 0;
  for (auto _ : state) {
    auto const t0 = Clock::now();
    CLocalCircularFifo fifo(kBufferBytes / size, size);
    std::atomic<bool> done{false};
    std::thread producer([&] {
      PinProducer();
      // The copy is a second handle on the same elements: what the writer pushes is what fifo pops
      // in the consumer.
      CLocalCircularFifo writer(fifo);
      std::vector<uint8_t> buf(size_t{batch} * size, 7);
      for (uint64_t s = 0; s < count; s += batch) {
        if (wait) {
          writer.PushWait(buf.data(), batch, os::kInfinite);
        } else {
          writer.Push(buf.data(), batch);
        }
      }
      // Write out anything still parked.
      for (int i = 0; i < 1000; ++i) writer.Push(buf.data(), 0);
      done = true;
    });
    std::vector<uint8_t> out(size_t{64} * size);
    for (;;) {
      // Read before the Pop, not after. If the writer was done by then and the Pop still finds
      // nothing, the FIFO is drained; with the order reversed, elements pushed between the two
      // steps could be missed.
      bool const finished = done.load();
      unsigned long got = 0;
      if (fifo.Pop(out.data(), 64, &got) == 0 &&
          fifo.GetLastError(nullptr, 0) == CCircularFifo::FIFO_ERR_OVERRUN)
        ++overruns;
      delivered += got;
      if (got == 0) {
        if (finished) break;
        fifo.WaitForData(1);
      }
    }
    producer.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    sent_total += count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  // The smaller of the two is subtracted so that the unsigned difference cannot wrap round.
  state.counters["lost"] = static_cast<double>(sent_total - std::min(sent_total, delivered));
  state.counters["overrun_reports"] = static_cast<double>(overruns);
  double const futex_per =
      static_cast<double>(g_futex_calls.load() - futex0) / static_cast<double>(delivered);
  // Futex calls of both threads, waits and wakes together, per element delivered.
  state.counters["futex_per_element"] = futex_per;
  std::string const row = "local size=" + std::to_string(size) + " batch=" + std::to_string(batch);
  g_table[row][wait ? "fifo_wait" : "fifo"] = static_cast<double>(delivered) / seconds;
  g_table[row][wait ? "futex_wait" : "futex"] = futex_per;
}

// The in-process peer: the lossless lock-free ring between two threads, sleeping when idle.
void LocalSpsc(benchmark::State& state) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  // Rounded down to whole batches, because the writer sends whole batches and the reader stops at
  // exactly count.
  uint64_t const count = (uint64_t{16} << 20) / size / batch * batch;
  uint32_t const capacity = kBufferBytes / size;
  uint64_t delivered = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A byte vector is not guaranteed the ring's 64-byte alignment. Aligning skips at most 63
    // bytes, so with 64 to spare the ring fits wherever the vector lands.
    std::vector<unsigned char> memory(offsetof(SpscRing, slots) + size_t{capacity} * size + 64);
    void* raw = memory.data();
    size_t room = memory.size();
    auto* ring = static_cast<SpscRing*>(std::align(64, memory.size() - 64, raw, room));
    new (ring) SpscRing();
    // Two views of one ring, one per thread; the ring holds all the state they share. Neither
    // spins, so an idle side sleeps on its futex word.
    SpscPeer w{ring, size, capacity, false}, r{ring, size, capacity, false};
    auto const t0 = Clock::now();
    std::thread producer([&] {
      PinProducer();
      std::vector<uint8_t> buf(size_t{batch} * size, 7);
      for (uint64_t s = 0; s < count; s += batch) w.Send(buf.data(), batch);
    });
    std::vector<uint8_t> out(size_t{64} * size);
    uint64_t got = 0;
    while (got < count) got += r.Recv(out.data(), 64);
    producer.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    delivered += got;
  }
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  g_table["local size=" + std::to_string(size) + " batch=" + std::to_string(batch)]["spsc"] =
      static_cast<double>(delivered) / seconds;
}

// ---- two-process workloads --------------------------------------------------------------------

struct Events {
  // The names come before the handles because members are initialized in the order they are
  // declared, and each handle is created from its name.
  std::string ready = Unique("ready"), go = Unique("go"), done = Unique("done");
  os::Handle hready = os::CreateEventObject(ready.c_str(), true, false);
  os::Handle hgo = os::CreateEventObject(go.c_str(), true, false);
  // Must stay signalled once set. Stream polls it on each turn and may see it several times while
  // there are still elements to take.
  os::Handle hdone = os::CreateEventObject(done.c_str(), true, false);
  ~Events() {
    os::CloseObject(hready);
    os::CloseObject(hgo);
    os::CloseObject(hdone);
  }
};

void Stream(benchmark::State& state, std::string const& peer) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint32_t const batch = static_cast<uint32_t>(state.range(1));
  // 32 MiB in whole batches: 2,097,152 elements of 16 bytes or 131,072 of 256. The producer steps
  // by batch, so it sends exactly this many.
  uint64_t const count = (uint64_t{32} << 20) / size / batch * batch;
  uint64_t delivered = 0, sent_total = 0, overruns = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Creating the channel and starting the far side stay outside the measured time. The clock
    // starts just before the go event, with the producer already connected and waiting.
    state.PauseTiming();
    std::string const name = Unique("s");
    auto ch = MakeChannel(peer, name, size, batch, true, false);
    Events ev;
    ipcb::proc::Child child =
        ipcb::proc::Spawn(ipcb::proc::SelfPath(),
                          {"--role=producer", peer, name, std::to_string(size),
                           std::to_string(batch), std::to_string(count), ev.ready, ev.go, ev.done});
    os::WaitForObject(ev.hready, 30000);
    // The consumer takes whatever is there, up to the room every transport gets.
    std::vector<uint8_t> out(std::max<size_t>(kBufferBytes, size_t{batch} * size));
    state.ResumeTiming();
    auto const t0 = Clock::now();
    os::SetEventObject(ev.hgo);
    for (;;) {
      // Sampled before Recv for the same reason as in LocalProducerConsumer: an empty receive
      // proves the channel drained only if the producer was already done before it.
      bool const finished = os::WaitForObject(ev.hdone, 0) == os::kWaitObject0;
      uint32_t const got = ch->Recv(out.data(), static_cast<uint32_t>(out.size() / size));
      delivered += got;
      if (got == 0 && finished) break;
      // Lets a lossless transport stop at its last element instead of paying for a final empty
      // wait. Both totals run over all iterations, so once elements have been lost this no longer
      // applies and the done event ends the loop.
      if (delivered >= sent_total + count) break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    int code = 0;
    child.Wait(30000, &code);
    // The channel is new in each iteration, so its count is added up here before it goes.
    overruns += ch->overruns;
    sent_total += count;
    state.ResumeTiming();
  }
  double const rate = static_cast<double>(delivered) / seconds;
  state.counters["delivered_per_s"] = rate;
  state.counters["lost"] = static_cast<double>(sent_total - std::min(sent_total, delivered));
  state.counters["overrun_reports"] = static_cast<double>(overruns);
  std::string const row = "stream size=" + std::to_string(size) + " batch=" + std::to_string(batch);
  g_table[row][peer] = rate;
  g_table[row][peer + "_lost"] = 100.0 *
                                 static_cast<double>(sent_total - std::min(sent_total, delivered)) /
                                 static_cast<double>(sent_total);
}

// Bounces one element at a time between this process and RoleEcho over two one-way channels, and
// times each round trip. Sending exactly rounds elements is what lets the echo process finish.
void PingPong(benchmark::State& state, std::string const& peer) {
  uint32_t const size = static_cast<uint32_t>(state.range(0));
  uint64_t const rounds = 20000;
  std::vector<double> lat;
  // Room for more samples than the single registered iteration adds, so the vector does not
  // reallocate between timed rounds.
  lat.reserve(rounds * 4);
  for (auto _ : state) {
    state.PauseTiming();
    std::string const a = Unique("ping"), b = Unique("pong");
    auto out = MakeChannel(peer, a, size, 1, true, true);
    auto in = MakeChannel(peer, b, size, 1, true, false);
    Events ev;
    ipcb::proc::Child child = ipcb::proc::Spawn(
        ipcb::proc::SelfPath(),
        {"--role=echo", peer, a, b, std::to_string(size), std::to_string(rounds), ev.ready});
    os::WaitForObject(ev.hready, 30000);
    std::vector<uint8_t> buf(size, 3);
    state.ResumeTiming();
    for (uint64_t i = 0; i < rounds; ++i) {
      auto const t0 = Clock::now();
      out->Send(buf.data(), 1);
      in->RecvWait(buf.data(), 1);
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.PauseTiming();
    int code = 0;
    child.Wait(30000, &code);
    state.ResumeTiming();
  }
  std::sort(lat.begin(), lat.end());
  // With 20,000 samples these are sorted indexes 10,000 and 19,800.
  double const p50 = lat[lat.size() / 2], p99 = lat[lat.size() * 99 / 100];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
  g_table["pingpong p50_us size=" + std::to_string(size)][peer] = p50;
}

// Each string serves three times: MakeChannel selects by it, the benchmark name contains it and
// g_table stores the result under it. PrintTable looks up the same spellings, so a renamed peer
// would show as 0 there.
char const* const kPeers[] = {"ipcfifo", "ipcfifo_wait", "posix_mq",   "pipe",
                              "unix",    "boost_mq",     "spsc_sleep", "spsc_spin"};

// The threaded and two-process workloads use real time, since the producer's work does not show in
// this thread's CPU time. Their iterations are fixed because each one already moves 16 or 32 MiB.
void Register() {
  for (int64_t size : {16, 256}) {
    for (int64_t batch : {1, 64}) {
      benchmark::RegisterBenchmark("Local/PushPop", LocalPushPop)->Args({size, batch});
      benchmark::RegisterBenchmark("Ipc/PushPop", IpcPushPop)->Args({size, batch});
      benchmark::RegisterBenchmark("Local/ProducerConsumer",
                                   [](benchmark::State& st) { LocalProducerConsumer(st, false); })
          ->Args({size, batch})
          ->Iterations(3)
          ->UseRealTime();
      benchmark::RegisterBenchmark("Local/ProducerConsumerWait",
                                   [](benchmark::State& st) { LocalProducerConsumer(st, true); })
          ->Args({size, batch})
          ->Iterations(3)
          ->UseRealTime();
      benchmark::RegisterBenchmark("Local/SpscQueue", LocalSpsc)
          ->Args({size, batch})
          ->Iterations(3)
          ->UseRealTime();
    }
  }
  for (char const* peer : kPeers) {
    // The lambda captures this copy by value because it runs long after the loop has ended.
    std::string const p = peer;
    for (int64_t size : {16, 256})
      for (int64_t batch : {1, 64})
        benchmark::RegisterBenchmark(("Stream/" + p).c_str(),
                                     [p](benchmark::State& s) { Stream(s, p); })
            ->Args({size, batch})
            ->Iterations(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
  }
  // A peer listed here must be able to send on a channel it created. The unix channel cannot: its
  // creating side gets its descriptor by accepting in a receive.
  for (char const* peer : {"ipcfifo", "posix_mq", "pipe", "boost_mq"}) {
    std::string const p = peer;
    for (int64_t size : {16, 256})
      benchmark::RegisterBenchmark(("PingPong/" + p).c_str(),
                                   [p](benchmark::State& s) { PingPong(s, p); })
          ->Args({size})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  }
}

// Missing values and ratios with a zero divisor print as 0, so a filtered run still gives a
// complete table.
void PrintTable() {
  auto get = [](std::map<std::string, double> const& row, char const* k) {
    auto it = row.find(k);
    return it == row.end() ? 0.0 : it->second;
  };
  auto ratio = [](double a, double b) { return b == 0 ? 0.0 : a / b; };
  std::printf("\n%-26s %9s %9s %9s %9s %9s %9s %9s %6s | %7s %7s %7s %7s %7s\n", "stream",
              "ipcfifo", "fifo_wait", "pipe", "unix", "posix_mq", "spsc_slp", "spsc_spin", "lost%",
              "ow/pipe", "wt/pipe", "ow/wt", "wt/spsc", "wt/spin");
  for (auto const& r : g_table) {
    if (r.first.rfind("stream", 0) != 0) continue;
    auto const& v = r.second;
    double const ow = get(v, "ipcfifo"), wt = get(v, "ipcfifo_wait"), pipe = get(v, "pipe");
    // The 7 added to the row name skips the word "stream " and its space, leaving "size=16
    // batch=1".
    std::printf(
        "%-26s %9.3g %9.3g %9.3g %9.3g %9.3g %9.3g %9.3g %6.1f | %6.2fx %6.2fx %6.2fx %6.2fx "
        "%6.2fx\n",
        r.first.c_str() + 7, ow, wt, pipe, get(v, "unix"), get(v, "posix_mq"), get(v, "spsc_sleep"),
        get(v, "spsc_spin"), get(v, "ipcfifo_lost"), ratio(ow, pipe), ratio(wt, pipe),
        ratio(ow, wt), ratio(wt, get(v, "spsc_sleep")), ratio(wt, get(v, "spsc_spin")));
  }
  std::printf(
      "(delivered elements/s; lost%%: share of the overwriting writer's elements lost; "
      "ow = ipcfifo Push, wt = ipcfifo PushWait)\n");
  for (auto const& r : g_table) {
    if (r.first.rfind("local", 0) == 0) {
      double const fifo = get(r.second, "fifo"), wait = get(r.second, "fifo_wait");
      double const spsc = get(r.second, "spsc");
      std::printf(
          "%-26s ow %9.3g  wt %9.3g  spsc %9.3g | ow/spsc %5.2fx  wt/spsc %5.2fx  futex/element "
          "ow %.4f wt %.4f\n",
          r.first.c_str(), fifo, wait, spsc, ratio(fifo, spsc), ratio(wait, spsc),
          get(r.second, "futex"), get(r.second, "futex_wait"));
    }
    if (r.first.rfind("pingpong", 0) == 0) {
      // The lowest time among the peers other than ipcfifo; 0 stands for "none seen yet" and is
      // also what prints when no peer was run.
      double best = 0;
      for (auto const& c : r.second)
        if (c.first != "ipcfifo" && (best == 0 || c.second < best)) best = c.second;
      std::printf("%-34s ipcfifo %8.3g us  best peer %8.3g us\n", r.first.c_str(),
                  get(r.second, "ipcfifo"), best);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before anything else, so a far-side process neither pins itself to the consumer's CPU
  // nor passes its arguments to the benchmark library.
  if (argc >= 2 && std::strncmp(argv[1], "--role=", 7) == 0) {
    std::string const role = argv[1] + 7;
    // Drops the program name and the role, which makes a[0] the peer in both role functions.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (role == "producer") return RoleProducer(args);
    if (role == "echo") return RoleEcho(args);
    return 99;
  }
  // Has to come before PinTo, which narrows the mask that the choice is made from.
  Cpus const& cpus = Placement();
  PinTo(cpus.consumer);
  if (cpus.consumer >= 0) {
    std::printf("consumer on CPU %d, producer on CPU %d\n", cpus.consumer, cpus.producer);
  }
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes after all runs, because the workloads fill g_table as they finish.
  PrintTable();
  return 0;
}

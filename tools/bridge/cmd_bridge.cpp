// ipcblocks bridge: a FIFO or a status block carried over an MQTT broker (docs/bridge.md).
//
// One process bridges one block in one direction. The sending side (--to) reads the local block
// as one more of its readers and publishes; the receiving side (--from) subscribes and writes
// the local block as one more of its writers. Delivery is QoS 1 on a persistent session: at
// least once on the wire, duplicates and stale messages dropped by sequence number at the
// receiver, in order.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "bridge/mqtt.h"
#include "bridge/wire.h"
#include "cli.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/logservice.h"
#include "objects.h"
#include "proc/process.h"
#include "regions.h"

namespace ipcb {
namespace tool {
namespace {

using bridge::Endpoint;
using bridge::MqttClient;
using bridge::MqttOptions;

// The defaults quoted here (256, 16, 5000, 30) stand again as literals in the calls to Number in
// FifoTo and CmdBridge, so a change to one has to be made in both places.
char const kHelp[] =
    "usage: ipcblocks bridge fifo NAME --to URL [--capacity N --size S] [--batch N] [--window N]\n"
    "                                          [OPTIONS]\n"
    "       ipcblocks bridge fifo NAME --from URL [--capacity N --size S] [OPTIONS]\n"
    "       ipcblocks bridge status NAME --to URL [OPTIONS]\n"
    "       ipcblocks bridge status NAME --from URL [OPTIONS]\n"
    "\n"
    "Carries a FIFO or a status block over an MQTT broker, QoS 1 on a persistent session.\n"
    "URL is mqtt://HOST[:PORT]/TOPIC (port 1883) or mqtts://HOST[:PORT]/TOPIC (8883).\n"
    "\n"
    "fifo --to     pops the local FIFO and publishes its elements, up to N\n"
    "              per message (--batch, default 256), at most --window messages (default 16)\n"
    "              unacknowledged; while the broker is away nothing is popped\n"
    "fifo --from   pushes what arrives into the local FIFO, in order, duplicates dropped,\n"
    "              waiting for room (never overwriting)\n"
    "              either side opens the FIFO, or with --capacity and --size creates it\n"
    "status --to   publishes the block's status, and every new one, as a retained message\n"
    "status --from keeps the local block equal to the newest status received (creates it with\n"
    "              the received size and type when it does not exist)\n"
    "\n"
    "options:\n"
    "  --client-id ID        the MQTT client id (default: derived from the command line,\n"
    "                        so a restarted bridge finds its session)\n"
    "  --user NAME           user name; the password comes from --password-file FILE (its\n"
    "                        first line) or IPCBLOCKS_MQTT_PASSWORD, never the command line\n"
    "  --cafile F --capath D --cert F --key F   TLS (mqtts://); no CA: the system's\n"
    "  --log FILE            also append events to FILE through the log service\n"
    "  --stats               print the counters at exit; --stats-interval S also every S s\n"
    "  --flush-ms MS         at exit, wait up to MS (default 5000) for acknowledgements\n"
    "  --timeout MS          the block's lock time-out (default 1000)\n"
    "  --keepalive S         MQTT keep-alive (default 30)\n"
    "Ends on Ctrl+C or SIGTERM, closing what it holds.\n";

// Counters of one bridge; written by the network and the main thread, printed by --stats.
struct Stats {
  std::atomic<uint64_t> messages{0};    // messages published (--to) or accepted (--from)
  std::atomic<uint64_t> elements{0};    // elements popped and published / pushed
  std::atomic<uint64_t> acked{0};       // elements the broker acknowledged (--to)
  std::atomic<uint64_t> resent{0};      // messages published again after a reconnection
  std::atomic<uint64_t> duplicates{0};  // messages dropped as already delivered
  std::atomic<uint64_t> stale{0};       // messages of an earlier run of the sender
  std::atomic<uint64_t> gaps{0};        // breaks in the sequence numbers
  std::atomic<uint64_t> missing{0};     // elements missing in those breaks
  std::atomic<uint64_t> refused{0};     // messages refused (bad message, or by the broker)
  std::atomic<uint64_t> overruns{0};    // overrun reports of the local FIFO
  std::atomic<uint64_t> fifo_lost{0};   // elements the local FIFO lost meanwhile
  std::atomic<uint64_t> unacked{0};     // --to: popped, never acknowledged when it ended
  std::atomic<uint64_t> dropped{0};     // --from: received, not pushed when it ended
  std::atomic<uint64_t> connections{0};

  // Loads the counters one after another while the network thread may still be adding to them, so
  // a line printed during the run is not one consistent snapshot.
  std::string Line() const {
    // Room for the worst case: 135 characters of labels and 14 counters of up to 20 digits make
    // 415, below 512. A new counter has to keep the sum under the buffer size, or snprintf cuts
    // the line short.
    char text[512];
    std::snprintf(text, sizeof text,
                  "stats messages=%llu elements=%llu acked=%llu resent=%llu duplicates=%llu "
                  "stale=%llu gaps=%llu missing=%llu refused=%llu overruns=%llu fifo_lost=%llu "
                  "unacked=%llu dropped=%llu connections=%llu",
                  U(messages), U(elements), U(acked), U(resent), U(duplicates), U(stale), U(gaps),
                  U(missing), U(refused), U(overruns), U(fifo_lost), U(unacked), U(dropped),
                  U(connections));
    return text;
  }

 private:
  // An atomic cannot go through snprintf's variable arguments, and uint64_t is not unsigned long
  // long on every platform; this loads the value as the type that %llu expects.
  static unsigned long long U(std::atomic<uint64_t> const& v) { return v.load(); }
};

// Events: one line on the error stream and, with --log, an entry through the log service.
class Events {
 public:
  Events(std::FILE* err, std::string const& subject) : err_(err), subject_(subject) {}
  ~Events() {
    if (log_ != 0) LogDestroy(log_);
  }
  // Called before the block is opened and the client started, so a log that cannot be opened ends
  // the command before anything is bridged. Without this call log_ stays 0 and Say writes to the
  // error stream only.
  void OpenLog(std::string const& path) {
    log_ = LogCreate(const_cast<char*>(path.c_str()), const_cast<char*>("ipcblocks-bridge"),
                     4u << 20, 3, 0);
    if (log_ == 0) throw ToolError("cannot open the log file \"" + path + "\"");
  }
  void Say(char const* type, std::string const& text) {
    std::string const line = subject_ + ": " + text;
    std::fprintf(err_, "ipcblocks bridge: %s\n", line.c_str());
    // Flushed line by line so that an event is seen at once even when the error stream has been
    // redirected to something buffered.
    std::fflush(err_);
    if (log_ != 0) Log(log_, type, line.c_str());
  }

 private:
  std::FILE* err_;
  std::string subject_;
  uint32_t log_ = 0;
};

// What CmdBridge has parsed and checked. The four bridge functions get it as const and look up
// only the options of their own kind in Args.
struct Common {
  std::string kind, name;
  bool to = false;
  Endpoint where;
  MqttOptions mqtt;
  uint32_t timeout_ms = kDefaultTimeoutMs;
  uint32_t flush_ms = 5000;
  // 0 means no periodic line. Any other value also turns on the line at exit, even without
  // --stats.
  uint64_t stats_interval_s = 0;
  bool stats = false;
};

// Hashes byte by byte, xor first and then multiply, wrapping at 64 bits, so the order of the
// characters counts. CmdBridge builds the default client id from the result: changing a constant
// here gives every such bridge a new id, and it no longer finds the session it left at the broker.
uint64_t Fnv1a(std::string const& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Used as the stream number of one run of a sender. Wall time rather than monotonic time, because
// the numbers of two runs are compared, possibly with a reboot between them; the order holds as
// long as the clock is not set back between runs.
uint64_t WallMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// The file wins over the environment variable when both are given. Only its first line counts, and
// an empty file gives an empty password rather than an error.
std::string ReadPassword(Args const& a) {
  auto it = a.values.find("--password-file");
  if (it != a.values.end()) {
    std::ifstream in(it->second, std::ios::binary);
    if (!in) throw ToolError("cannot read the password file \"" + it->second + "\"");
    std::string line;
    std::getline(in, line);
    // The file is opened in binary mode, so a line ended by CR LF still carries its CR here; left
    // in, it would become part of the password. Other trailing blanks are kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  return proc::GetEnv("IPCBLOCKS_MQTT_PASSWORD");
}

// Says how the connection goes, and counts connections.
void WatchConnection(MqttClient& client, Events& events, Stats& stats, Endpoint const& where) {
  // Copied into the lambdas, since this local is gone when they run. events and stats are captured
  // by reference and must outlive the client. Call this before setting handlers of the bridge's
  // own: the bridges wrap the ones set here through prev, and a later call would replace theirs.
  std::string const at = where.host + ":" + std::to_string(where.port);
  // Shared by two callbacks that outlive this function: one adds the reasons already reported, the
  // other clears them on success, so that the next outage is reported afresh.
  auto failures = std::make_shared<std::set<std::string>>();
  client.on_connect = [&events, &stats, at, failures](bool session_present) {
    ++stats.connections;
    failures->clear();
    events.Say("INFO",
               "connected to " + at + (session_present ? " (session kept)" : " (new session)"));
  };
  client.on_disconnect = [&events, at](int rc) {
    events.Say("WARN", "connection to " + at + " lost: " + MqttClient::ErrorText(rc));
  };
  // A broker that stays away is reported once per distinct reason until it is back, not at
  // every retry.
  client.on_connect_failed = [&events, failures](std::string const& text) {
    if (failures->insert(text).second) events.Say("WARN", text);
  };
}

// The main thread's pace: periodic stats, the stop request.
class Pace {
 public:
  // The first periodic line comes one full interval after the start. The three references are
  // kept, so their objects must outlive the Pace.
  Pace(Common const& c, Context const& ctx, Stats const& stats)
      : c_(c), ctx_(ctx), stats_(stats), next_(proc::MonotonicMicros() + Interval()) {}
  void Tick() {
    if (c_.stats_interval_s == 0) return;
    uint64_t const now = proc::MonotonicMicros();
    if (now < next_) return;
    // Counted from now and not from the missed deadline, so a late tick does not cause a burst of
    // lines. With 10 s, a tick at 10.1 s sets the next one to 20.1 s.
    next_ = now + Interval();
    Print();
  }
  void Print() const {
    std::fprintf(ctx_.out, "%s\n", stats_.Line().c_str());
    std::fflush(ctx_.out);
  }

 private:
  // Microseconds, to match MonotonicMicros. 64 bits are needed: the longest interval, 86400 s, is
  // 86400000000.
  uint64_t Interval() const { return c_.stats_interval_s * 1000000; }
  Common const& c_;
  Context const& ctx_;
  Stats const& stats_;
  uint64_t next_;
};

// The blocks through the library's C interface, as every other party reaches them: their
// sizes, loss counts and codes are the handle's own, and nothing maps a region a second time.
struct FifoCloser {
  void operator()(ipcb_fifo* f) const { ipcb_fifo_close(f); }
};
using FifoPtr = std::unique_ptr<ipcb_fifo, FifoCloser>;
struct StatusCloser {
  void operator()(ipcb_status* s) const { ipcb_status_close(s); }
};
using StatusPtr = std::unique_ptr<ipcb_status, StatusCloser>;

// Adds what was lost since the last call and moves last_lost on, so each loss is counted once
// however often this runs.
void CountLost(ipcb_fifo* fifo, uint32_t* last_lost, Stats& stats) {
  uint32_t const lost = ipcb_fifo_lost_count(fifo);
  // Unsigned subtraction stays right across the wrap: from 4294967290 to 5 it gives 11.
  stats.fifo_lost += static_cast<uint32_t>(lost - *last_lost);  // the count wraps at 2^32
  *last_lost = lost;
}

// Opens the FIFO, or with --capacity and --size creates it (or opens it when it exists, with
// that element size).
FifoPtr OpenFifo(Common const& c, Args const& a) {
  uint64_t const capacity = a.Number("--capacity", 0, 0xFFFFFFFFull);
  uint64_t const want_size = a.Number("--size", 0, 0xFFFFFFFFull);
  // An explicit 0 counts the same as an absent option. Both 0 means open only; one without the
  // other is refused here, before the library is asked.
  if ((capacity == 0) != (want_size == 0)) {
    throw UsageError("--capacity and --size go together (both above 0)");
  }
  ipcb_fifo* f = nullptr;
  uint32_t const code = ipcb_fifo_open(c.name.c_str(), static_cast<uint32_t>(capacity),
                                       static_cast<uint32_t>(want_size), c.timeout_ms, &f);
  if (code == IPCB_ERR_NOT_FOUND) {
    throw ToolError(FaceError(code, "fifo", c.name) + " (--capacity and --size create one)");
  }
  if (code != IPCB_OK) throw ToolError(FaceError(code, "fifo", c.name));
  return FifoPtr(f);
}

// ---- fifo --to

struct Batch {
  // The complete encoded message, stream and sequence numbers included. It is kept until
  // acknowledged, so that a resend carries the same numbers and the receiver can recognise it.
  std::vector<unsigned char> bytes;
  uint32_t count = 0;
};

// The main thread pops and publishes; the network thread takes the acknowledgements. They share
// in_flight and mids under mu. Elements leave the local FIFO only while the client is connected
// and the window has room, and a batch stays in in_flight until the broker has answered for it.
int FifoTo(Common const& c, Args const& a, Context const& ctx) {
  uint64_t const batch_max = a.Number("--batch", 256, 65536);
  // Together with the batch size this bounds what has been popped but not acknowledged: by default
  // 16 messages of 256 elements, so 4096 elements.
  uint64_t const window = a.Number("--window", 16, 1024);
  if (batch_max == 0 || window == 0) throw UsageError("--batch and --window must be above 0");
  Events events(ctx.err, Subject("fifo", c.name));
  if (a.values.count("--log")) events.OpenLog(a.values.at("--log"));
  FifoPtr const fifo = OpenFifo(c, a);
  uint32_t const size = ipcb_fifo_element_size(fifo.get());
  // An element larger than kMaxPayload makes this 0, and the command ends below instead of trying
  // to send messages of no elements.
  uint64_t const fit = bridge::kMaxPayload / size;
  uint32_t const per_message = static_cast<uint32_t>(std::min<uint64_t>(batch_max, fit));
  if (per_message == 0) throw ToolError(Subject("fifo", c.name) + ": its elements are too large");

  Stats stats;
  Pace pace(c, ctx, stats);
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Batch> in_flight;  // by first sequence number
  // A resent batch can have several ids pointing at the same sequence number, one for each
  // attempt; the first answer to arrive settles it.
  std::map<int, uint64_t> mids;         // message id -> first sequence number
  // Declared after the state that its callbacks reference, so it is destroyed before that state.
  // All the handlers are set before Start, after which they may run at any moment.
  MqttClient client(c.where, c.mqtt);
  WatchConnection(client, events, stats, c.where);
  client.on_publish = [&](int mid, int reason) {
    std::lock_guard<std::mutex> lk(mu);
    auto m = mids.find(mid);
    if (m == mids.end()) return;
    uint64_t const first = m->second;
    mids.erase(m);
    auto b = in_flight.find(first);
    if (b == in_flight.end()) return;  // acknowledged under another id already
    // In MQTT, reason codes from 0x80 up are failures. The batch is given up, not sent again: it
    // leaves in_flight below like an acknowledged one, which frees its place in the window. With
    // first 256 and a count of 256 the event names 256..511.
    if (reason >= 0x80) {
      ++stats.refused;
      events.Say("ERROR", "the broker refused the message of elements " + std::to_string(first) +
                              ".." + std::to_string(first + b->second.count - 1) + " (reason " +
                              std::to_string(reason) + "): they are lost");
    } else {
      stats.acked += b->second.count;
    }
    in_flight.erase(b);
    // Wakes the main loop when it waits for room in the window, and the flush at the end when it
    // waits for in_flight to empty.
    cv.notify_all();
  };
  // Keeps the handler that WatchConnection set and calls it first, then wakes the main thread so
  // that it looks at the connection again without waiting out its time.
  client.on_disconnect = [&, prev = client.on_disconnect](int rc) {
    prev(rc);
    cv.notify_all();
  };
  client.on_connect = [&, prev = client.on_connect](bool session_present) {
    prev(session_present);
    cv.notify_all();
  };
  std::string why;
  if (!client.Start(&why)) throw ToolError(why);

  uint64_t const stream = WallMicros();
  uint64_t next_seq = 0;
  uint64_t seen_connections = 0;
  // Taken before the first pop, so that losses from before this run are not counted.
  uint32_t last_lost = ipcb_fifo_lost_count(fifo.get());
  std::vector<unsigned char> buf(size_t{per_message} * size);
  // Publishes a batch; a failure leaves it in flight for the next connection.
  auto const send = [&](uint64_t first, Batch const& b) {
    // The caller must hold mu. An acknowledgement can arrive before Publish has even returned;
    // on_publish then blocks on the lock until the id is recorded, where it would otherwise find
    // no entry and ignore the answer.
    int mid = 0;
    int const rc = client.Publish(c.where.topic, b.bytes.data(), b.bytes.size(), 1, false, &mid);
    // Assignment rather than insertion: message ids are reused, and an old entry under the same id
    // must give way to the new one.
    if (rc == MOSQ_ERR_SUCCESS) mids[mid] = first;
  };
  CatchStopSignals();
  events.Say("INFO", "publishing to " + c.where.topic + " (stream " + std::to_string(stream) +
                         ", " + std::to_string(per_message) + " elements per message at most)");
  while (!StopRequested()) {
    pace.Tick();
    {
      std::unique_lock<std::mutex> lk(mu);
      if (!client.Connected()) {
        // The time limit also bounds the reaction to a stop request, which does not notify cv, and
        // keeps the periodic stats going during an outage.
        cv.wait_for(lk, std::chrono::milliseconds(100));
        continue;
      }
      // Compares the count of connections, not just the connected state, so a connection that
      // dropped and came back between two passes is still noticed: seen 1, now 2.
      uint64_t const now = client.Connections();
      if (now != seen_connections) {
        // A new connection: what is still unacknowledged goes again, oldest first, before
        // anything new (the receiver drops what it already has).
        if (seen_connections != 0) {
          // The map is ordered by first sequence number, so plain iteration sends the oldest batch
          // first.
          for (auto& [first, b] : in_flight) {
            send(first, b);
            ++stats.resent;
          }
        }
        seen_connections = now;
      }
      // Checked after the resend, so a full window cannot hold back the very messages whose
      // acknowledgements would empty it.
      if (in_flight.size() >= window) {
        cv.wait_for(lk, std::chrono::milliseconds(100));
        continue;
      }
    }
    // mu is released by now: waiting and popping with it held would keep on_publish from taking
    // acknowledgements. The 100 ms limit brings the loop back to the stop request and the stats.
    if (ipcb_fifo_wait(fifo.get(), 100) != IPCB_OK) continue;
    // The connection may have gone while waiting: then the elements stay in the FIFO.
    if (!client.Connected()) continue;
    uint32_t got = 0;
    uint32_t const code = ipcb_fifo_pop(fifo.get(), buf.data(), per_message, &got);
    // Not a reason to skip the pass: after the report the code goes on to the check of got, and
    // elements that came with the overrun are sent like any others.
    if (code == IPCB_FIFO_ERR_OVERRUN) {
      ++stats.overruns;
      uint32_t const before = last_lost;
      CountLost(fifo.get(), &last_lost, stats);
      events.Say("WARN", "overrun: the FIFO overwrote " +
                             std::to_string(static_cast<uint32_t>(last_lost - before)) +
                             " elements before they were bridged");
    } else if (code != IPCB_OK) {
      events.Say("ERROR", std::string("pop failed: ") + ipcb_error_text(code));
      proc::SleepMs(100);
      continue;
    }
    // Nothing was popped, so no message is made and no sequence number is used.
    if (got == 0) continue;
    CountLost(fifo.get(), &last_lost, stats);
    uint32_t const n = static_cast<uint32_t>(got);
    Batch b;
    b.count = n;
    b.bytes = bridge::EncodeFifo(size, n, stream, next_seq, buf.data());
    // Held across both the send and the insertion. If the lock were let go between them, an early
    // acknowledgement would find no batch in flight and be dropped, and the batch would then sit
    // in the window as unacknowledged.
    std::lock_guard<std::mutex> lk(mu);
    send(next_seq, b);
    in_flight.emplace(next_seq, std::move(b));
    // Sequence numbers count elements, not messages: after batches of 256 and 10 elements the next
    // one starts at 266. Elements that the local FIFO overwrote take no number, so they show up in
    // fifo_lost here and not as a gap at the receiver.
    next_seq += n;
    ++stats.messages;
    stats.elements += n;
  }

  // Flush: the unacknowledged messages get a bounded wait, resent after a reconnection.
  uint64_t const deadline = proc::MonotonicMicros() + uint64_t{c.flush_ms} * 1000;
  {
    std::unique_lock<std::mutex> lk(mu);
    while (!in_flight.empty() && proc::MonotonicMicros() < deadline) {
      if (client.Connected() && client.Connections() != seen_connections) {
        for (auto& [first, b] : in_flight) {
          send(first, b);
          ++stats.resent;
        }
        seen_connections = client.Connections();
      }
      cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    for (auto const& [first, b] : in_flight) stats.unacked += b.count;
  }
  if (stats.unacked) {
    events.Say("ERROR", std::to_string(stats.unacked.load()) +
                            " popped elements were not acknowledged by the broker before the "
                            "end: they may be lost");
  }
  // Only after the flush, since the acknowledgements it waits for come in over this connection.
  client.Stop();
  events.Say("INFO", "stopped");
  if (c.stats || c.stats_interval_s) pace.Print();
  // Exit code 1 tells a calling script that popped elements may not have reached the broker.
  return stats.unacked ? 1 : 0;
}

// ---- fifo --from

int FifoFrom(Common const& c, Args const& a, Context const& ctx) {
  // Nearly all the work is done in on_message, on the network thread; the main thread keeps the
  // stats and watches for the stop request. Messages are checked for form, kind and element size
  // first, then for order, and only then pushed.
  Events events(ctx.err, Subject("fifo", c.name));
  if (a.values.count("--log")) events.OpenLog(a.values.at("--log"));
  FifoPtr const fifo = OpenFifo(c, a);
  uint32_t const size = ipcb_fifo_element_size(fifo.get());
  // The ring's capacity bounds one write.
  uint32_t const cap = ipcb_fifo_capacity(fifo.get());
  if (cap == 0) throw ToolError(Subject("fifo", c.name) + ": capacity 0");

  Stats stats;
  Pace pace(c, ctx, stats);
  bridge::Ordering order;
  MqttClient client(c.where, c.mqtt);
  WatchConnection(client, events, stats, c.where);
  client.on_connect = [&, prev = client.on_connect](bool session_present) {
    prev(session_present);
    // Subscribes on every connection, as a broker that has lost the session has lost the
    // subscription too.
    int const rc = client.Subscribe(c.where.topic, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      events.Say("ERROR",
                 "cannot subscribe to " + c.where.topic + ": " + MqttClient::ErrorText(rc));
    }
  };
  client.on_subscribe = [&](int granted) {
    if (granted >= 0x80) {
      events.Say("ERROR", "the broker refused the subscription to " + c.where.topic + " (reason " +
                              std::to_string(granted) + ")");
    } else {
      events.Say("INFO", "subscribed to " + c.where.topic);
    }
  };
  // Runs on the network thread. Waiting for room here holds the connection's reading back,
  // which is the backpressure: the broker keeps the rest queued.
  client.on_message = [&](mosquitto_message const& m) {
    bridge::Message msg;
    std::string why;
    auto const* bytes = static_cast<unsigned char const*>(m.payload);
    // payloadlen is a signed int, and an empty payload is legal in MQTT; both become a plain
    // length here, and Parse decides about it.
    size_t const n = m.payloadlen > 0 ? static_cast<size_t>(m.payloadlen) : 0;
    if (!bridge::Parse(bytes, n, &msg, &why)) {
      ++stats.refused;
      events.Say("WARN", "refused a message of " + std::to_string(n) + " bytes: " + why);
      return;
    }
    if (msg.kind != bridge::Kind::kFifo) {
      ++stats.refused;
      events.Say("WARN", "refused a status message on a FIFO's topic");
      return;
    }
    // Must hold before the push: the payload is walked in steps of the local element size, so
    // another size would cut elements in the wrong places.
    if (msg.size != size) {
      ++stats.refused;
      events.Say("WARN", "refused a message of " + std::to_string(msg.size) +
                             "-byte elements: this FIFO's are " + std::to_string(size) + " bytes");
      return;
    }
    bridge::Verdict const v = bridge::Order(&order, msg.stream, msg.sequence, msg.count);
    if (v.what == bridge::Verdict::kDuplicate) {
      ++stats.duplicates;
      return;
    }
    if (v.what == bridge::Verdict::kStale) {
      ++stats.stale;
      return;
    }
    if (v.restart)
      events.Say("INFO", "the sender restarted (stream " + std::to_string(msg.stream) + ")");
    if (v.gap) {
      ++stats.gaps;
      stats.missing += v.gap;
      events.Say("WARN", std::to_string(v.gap) + " elements missing before " +
                             std::to_string(msg.sequence) + ": lost on the way");
    }
    ++stats.messages;
    // A message can be partly known already; v.skip elements at its front are stepped over. With
    // 100 elements of 8 bytes and a skip of 30, the push starts at byte 240 and 70 elements are
    // left.
    unsigned char const* p = msg.payload + size_t{v.skip} * size;
    uint32_t left = msg.count - v.skip;
    int failures = 0;
    uint64_t stop_deadline = 0;  // once asked to stop: room is waited for up to --flush-ms
    while (left > 0) {
      // A sender's batch may be larger than this whole FIFO: 256 elements into a capacity of 100
      // go as 100, 100 and 56.
      uint32_t const chunk = std::min<uint32_t>(left, cap);
      // A short wait repeated, not one long one, so that a stop request is noticed within about
      // 200 ms even when no reader makes room.
      uint32_t const code = ipcb_fifo_push_wait(fifo.get(), p, chunk, 200);
      if (code == IPCB_OK) {
        // Only a push that returned IPCB_OK moves on. After any other code the same chunk is tried
        // again, so a failed push is taken to have stored nothing.
        p += size_t{chunk} * size;
        left -= static_cast<uint32_t>(chunk);
        stats.elements += chunk;
        continue;
      }
      if (StopRequested()) {
        uint64_t const now = proc::MonotonicMicros();
        // The clock starts at the first failed push after the stop request, not at the signal
        // itself. It is set once per message, and 0 marks it as not yet running.
        if (stop_deadline == 0) stop_deadline = now + uint64_t{c.flush_ms} * 1000;
        if (now >= stop_deadline) break;
      }
      if (code == IPCB_FIFO_ERR_TIMEOUT) continue;  // no room yet
      // Errors other than a time-out are counted over the whole message, and a push that works in
      // between does not reset the count. At the 50th the rest of the message is given up; the
      // pauses alone make that about a second.
      if (++failures >= 50) break;
      proc::SleepMs(20);
    }
    if (left > 0) {
      stats.dropped += left;
      events.Say("ERROR", std::to_string(left) + " received elements could not be pushed" +
                              (StopRequested() ? " before the end" : ""));
    }
  };
  std::string why;
  if (!client.Start(&why)) throw ToolError(why);
  CatchStopSignals();
  uint32_t last_lost = ipcb_fifo_lost_count(fifo.get());
  while (!StopRequested()) {
    proc::SleepMs(50);
    // last_lost is used by this thread only, so it needs no lock.
    CountLost(fifo.get(), &last_lost, stats);
    pace.Tick();
  }
  client.Stop();
  CountLost(fifo.get(), &last_lost, stats);
  events.Say("INFO", "stopped");
  if (c.stats || c.stats_interval_s) pace.Print();
  return 0;
}

// ---- status

std::string StatusText(uint32_t code) { return ipcb_error_text(code); }

// Only the newest status matters here, so instead of a window there is a single slot: latest holds
// one encoded message, and a new record overwrites it. mu guards the slot, its message id and
// acked between this thread and on_publish.
int StatusTo(Common const& c, Args const& a, Context const& ctx) {
  Events events(ctx.err, Subject("status", c.name));
  if (a.values.count("--log")) events.OpenLog(a.values.at("--log"));
  ipcb_status* opened = nullptr;
  uint32_t const rc = ipcb_status_open(c.name.c_str(), c.timeout_ms, &opened);
  if (rc != IPCB_OK) throw ToolError(FaceError(rc, "status", c.name));
  StatusPtr const status(opened);
  uint32_t const size = ipcb_status_size(status.get());
  uint32_t const type = ipcb_status_struct_type(status.get());

  Stats stats;
  Pace pace(c, ctx, stats);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<unsigned char> latest;  // the newest record's message, until acknowledged
  // Starts as true so that a stop before the first record was read has nothing to flush and ends
  // with exit code 0.
  bool acked = true;
  int latest_mid = -1;
  MqttClient client(c.where, c.mqtt);
  WatchConnection(client, events, stats, c.where);
  client.on_publish = [&](int mid, int reason) {
    std::lock_guard<std::mutex> lk(mu);
    if (mid != latest_mid) return;  // an older record's; a newer one is on its way
    if (reason >= 0x80) {
      ++stats.refused;
      events.Say("ERROR", "the broker refused the status (reason " + std::to_string(reason) + ")");
    }
    acked = true;
    ++stats.acked;
    cv.notify_all();
  };
  std::string why;
  if (!client.Start(&why)) throw ToolError(why);
  CatchStopSignals();

  uint64_t const stream = WallMicros();
  uint64_t seq = 0;
  uint64_t seen_connections = 0;
  bool pending = false;  // a record not yet handed to the connection
  // One byte more, so that a status of 0 bytes still has a buffer to be read into.
  std::vector<unsigned char> record(size + size_t{1}), last_record;
  // The block's status at start is the first to go; then every new one.
  bool fresh = true;
  // The caller must hold mu, so that an acknowledgement cannot be looked at before latest_mid is
  // set. If Publish fails, pending stays true and a later pass tries again. The message is
  // retained: the broker keeps it and hands it to a receiver that subscribes later.
  auto const publish = [&] {
    int mid = 0;
    if (client.Publish(c.where.topic, latest.data(), latest.size(), 1, true, &mid) ==
        MOSQ_ERR_SUCCESS) {
      latest_mid = mid;
      pending = false;
    }
  };
  // The handle's wait returns for every write after its own last read, whatever the block's
  // other readers read, so each new status is sent (or replaced by a newer one before it went).
  while (!StopRequested()) {
    pace.Tick();
    // fresh skips the wait for the first pass only, since the status present at the start may
    // never be written again. The 100 ms limit also paces the loop while there is no connection.
    bool const changed = fresh || ipcb_status_wait(status.get(), 100) == IPCB_OK;
    if (changed) {
      fresh = false;
      uint32_t const code = ipcb_status_get(status.get(), record.data(), size);
      if (code != IPCB_OK) {
        events.Say("ERROR", "cannot read the status: " + StatusText(code));
        proc::SleepMs(100);
        continue;
      }
      // A detach sets the event too: the same record again is not a new status.
      if (seq != 0 && record == last_record) continue;
      last_record = record;
      std::lock_guard<std::mutex> lk(mu);
      // A status written while the last is unacknowledged replaces it: the newest counts.
      latest = bridge::EncodeStatus(type, stream, ++seq, record.data(), size);
      acked = false;
      pending = true;
      ++stats.messages;
    }
    std::lock_guard<std::mutex> lk(mu);
    // The record stays in latest with pending set, so it goes out once there is a connection,
    // unless a newer one has replaced it by then.
    if (!client.Connected()) continue;
    // On a new connection an unacknowledged status goes again. It counts as resent only if it had
    // been handed over before: with pending still true it has not yet been sent, so this is its
    // first time.
    if (client.Connections() != seen_connections) {
      if (!acked && !pending && seen_connections != 0) ++stats.resent;
      if (!acked) pending = true;
      seen_connections = client.Connections();
    }
    if (pending) publish();
  }
  uint64_t const deadline = proc::MonotonicMicros() + uint64_t{c.flush_ms} * 1000;
  {
    std::unique_lock<std::mutex> lk(mu);
    // Bounded by --flush-ms. A status that was not handed over yet, or that was cut off by a
    // reconnection, is published again in here.
    while (!acked && proc::MonotonicMicros() < deadline) {
      if (client.Connected() && (pending || client.Connections() != seen_connections)) {
        seen_connections = client.Connections();
        publish();
      }
      cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    if (!acked) {
      stats.unacked += 1;
      events.Say("ERROR", "the newest status was not acknowledged before the end");
    }
  }
  client.Stop();
  events.Say("INFO", "stopped");
  if (c.stats || c.stats_interval_s) pace.Print();
  return acked ? 0 : 1;
}

// After Start, status, size, order and last_seq are touched only by on_message, so they need no
// lock. Gaps in the sequence are not counted: a skipped status is simply out of date.
int StatusFrom(Common const& c, Args const& a, Context const& ctx) {
  Events events(ctx.err, Subject("status", c.name));
  if (a.values.count("--log")) events.OpenLog(a.values.at("--log"));
  StatusPtr status;
  uint32_t size = 0;
  // Returns false only when the block does not exist; any other failure throws. Called from the
  // main thread, that ends the command; on_message has to catch it.
  auto const open = [&]() -> bool {
    ipcb_status* opened = nullptr;
    uint32_t const rc = ipcb_status_open(c.name.c_str(), c.timeout_ms, &opened);
    if (rc == IPCB_STATUS_ERR_DONT_EXIST) return false;
    if (rc != IPCB_OK) throw ToolError(FaceError(rc, "status", c.name));
    status.reset(opened);
    size = ipcb_status_size(opened);
    return true;
  };
  // The result is ignored on purpose: a missing block is created later, when the first status
  // brings its size and type.
  open();

  Stats stats;
  Pace pace(c, ctx, stats);
  bridge::Ordering order;
  uint64_t last_seq = 0;
  MqttClient client(c.where, c.mqtt);
  WatchConnection(client, events, stats, c.where);
  client.on_connect = [&, prev = client.on_connect](bool session_present) {
    prev(session_present);
    client.Subscribe(c.where.topic, 1);
  };
  client.on_subscribe = [&](int granted) {
    events.Say(granted >= 0x80 ? "ERROR" : "INFO",
               granted >= 0x80 ? "the broker refused the subscription to " + c.where.topic
                               : "subscribed to " + c.where.topic);
  };
  client.on_message = [&](mosquitto_message const& m) {
    bridge::Message msg;
    std::string why;
    size_t const n = m.payloadlen > 0 ? static_cast<size_t>(m.payloadlen) : 0;
    if (!bridge::Parse(static_cast<unsigned char const*>(m.payload), n, &msg, &why) ||
        msg.kind != bridge::Kind::kStatus) {
      ++stats.refused;
      // why is empty when the message parsed well but was of the other kind, so the event gets a
      // text of its own.
      events.Say("WARN", "refused a message of " + std::to_string(n) +
                             " bytes: " + (why.empty() ? "not a status" : why));
      return;
    }
    // Streams are start times, so a smaller number belongs to an earlier run of the sender. A
    // larger one is accepted whatever its sequence, as each run counts from 1 again.
    if (order.stream != 0 && msg.stream < order.stream) {
      ++stats.stale;
      return;
    }
    // This also drops the retained message that the broker may send again after each subscription.
    if (msg.stream == order.stream && msg.sequence <= last_seq) {
      ++stats.duplicates;
      return;
    }
    if (!status) {
      try {
        // Tried again before creating, since another party may have made the block since the
        // start. Its size then need not match and is checked further down.
        if (!open()) {
          ipcb_status* made = nullptr;
          uint32_t const rc = ipcb_status_create(c.name.c_str(), msg.struct_type, msg.payload,
                                                 msg.size, c.timeout_ms, &made);
          if (rc != IPCB_OK) {
            events.Say("ERROR", "cannot create the block: " + StatusText(rc));
            return;
          }
          size = msg.size;
          status.reset(made);
          events.Say("INFO", "created the block (" + std::to_string(size) + " bytes, type " +
                                 std::to_string(msg.struct_type) + ")");
          // The block was created with this status as its content, so no write follows; only the
          // position in the stream is noted.
          order.stream = msg.stream;
          last_seq = msg.sequence;
          ++stats.messages;
          return;
        }
      } catch (ToolError const& e) {
        events.Say("ERROR", e.what());
        return;
      }
    }
    if (msg.size != size) {
      ++stats.refused;
      events.Say("WARN", "refused a status of " + std::to_string(msg.size) +
                             " bytes: this block's is " + std::to_string(size) + " bytes");
      return;
    }
    uint32_t const rc = ipcb_status_set(status.get(), msg.payload, msg.size);
    if (rc != IPCB_OK) {
      events.Say("ERROR", "cannot write the status: " + StatusText(rc));
      return;
    }
    // Moved on only after the write has worked. After a failed write the same status would still
    // be accepted if it arrived again, not dropped as a duplicate.
    order.stream = msg.stream;
    last_seq = msg.sequence;
    ++stats.messages;
  };
  std::string why;
  if (!client.Start(&why)) throw ToolError(why);
  CatchStopSignals();
  while (!StopRequested()) {
    proc::SleepMs(50);
    pace.Tick();
  }
  client.Stop();
  events.Say("INFO", "stopped");
  if (c.stats || c.stats_interval_s) pace.Print();
  return 0;
}

}  // namespace

int CmdBridge(std::vector<std::string> const& args, Context const& ctx) {
  for (std::string const& s : args) {
    // Looked for before ParseArgs so that the user gets this explanation. The 11 characters
    // include the equals sign, so --password-file does not match.
    if (s == "--password" || s.compare(0, 11, "--password=") == 0) {
      throw UsageError(
          "a password is never taken from the command line: use --password-file FILE or "
          "IPCBLOCKS_MQTT_PASSWORD");
    }
  }
  Args const a = ParseArgs(
      args, {"--help", "--stats"},
      {"--to", "--from", "--capacity", "--size", "--client-id", "--user", "--password-file",
       "--cafile", "--capath", "--cert", "--key", "--batch", "--window", "--log",
       "--stats-interval", "--flush-ms", "--timeout", "--keepalive"});
  // Comes before the checks on subcommand and URL, so that --help works on its own.
  if (a.Has("--help")) {
    std::fputs(kHelp, ctx.out);
    return 0;
  }
  CheckSubcommand(a, "bridge", {"fifo", "status"});
  if (a.positional.size() != 2) throw UsageError("too many arguments");
  Common c;
  c.kind = a.positional[0];
  c.name = a.positional[1];
  bool const to = a.values.count("--to") != 0;
  bool const from = a.values.count("--from") != 0;
  // Equal means both or neither was given, and one test refuses both cases.
  if (to == from) throw UsageError("needs exactly one of --to URL and --from URL");
  c.to = to;
  std::string const url = a.values.at(to ? "--to" : "--from");
  std::string why;
  if (!bridge::ParseUrl(url, &c.where, &why)) throw UsageError(why);
  if (!c.where.tls) {
    for (char const* o : {"--cafile", "--capath", "--cert", "--key"}) {
      if (a.values.count(o)) throw UsageError(std::string(o) + " needs an mqtts:// address");
    }
  }
  if (a.values.count("--cert") != a.values.count("--key")) {
    throw UsageError("--cert and --key go together");
  }
  if (c.kind == "status") {
    for (char const* o : {"--capacity", "--size"}) {
      if (a.values.count(o)) throw UsageError(std::string(o) + " is for a FIFO");
    }
  }
  // Only fifo --to makes batches, so for the other three bridges these options would have no
  // effect.
  if (c.kind == "status" || !to) {
    for (char const* o : {"--batch", "--window"}) {
      if (a.values.count(o)) throw UsageError(std::string(o) + " is for fifo --to");
    }
  }
  c.timeout_ms = static_cast<uint32_t>(a.Number("--timeout", kDefaultTimeoutMs, 0xFFFFFFFFull));
  c.flush_ms = static_cast<uint32_t>(a.Number("--flush-ms", 5000, 600000));
  c.stats_interval_s = a.Number("--stats-interval", 0, 86400);
  c.stats = a.Has("--stats");
  // The upper limit is that of the protocol, whose keep-alive field has 16 bits. Values below 5, 0
  // included, are refused on the next line.
  c.mqtt.keepalive_s = static_cast<int>(a.Number("--keepalive", 30, 65535));
  if (c.mqtt.keepalive_s < 5) throw UsageError("--keepalive is at least 5 seconds");
  // An absent option gives an empty string.
  auto const value = [&](char const* o) {
    auto it = a.values.find(o);
    return it == a.values.end() ? std::string() : it->second;
  };
  c.mqtt.cafile = value("--cafile");
  c.mqtt.capath = value("--capath");
  c.mqtt.certfile = value("--cert");
  c.mqtt.keyfile = value("--key");
  c.mqtt.user = value("--user");
  // Without --user neither the password file nor the environment variable is looked at.
  if (!c.mqtt.user.empty()) c.mqtt.password = ReadPassword(a);
  c.mqtt.client_id = value("--client-id");
  if (c.mqtt.client_id.empty()) {
    // Stable across restarts of the same command, different for each block, direction and
    // broker, so that its session is found again and two bridges never share one.
    char id[32];
    // Always 21 characters, "ipcb-" and 16 hex digits, which fits both the buffer and the 23 bytes
    // that every MQTT 3.1.1 broker must accept. The newlines keep neighbouring fields apart:
    // without them name "a" with host "bc" would hash like name "ab" with host "c".
    std::snprintf(id, sizeof id, "ipcb-%016llx",
                  static_cast<unsigned long long>(Fnv1a(
                      c.kind + '\n' + (to ? "to" : "from") + '\n' + c.name + '\n' + c.where.host +
                      '\n' + std::to_string(c.where.port) + '\n' + c.where.topic)));
    c.mqtt.client_id = id;
  }
  if (c.kind == "fifo") return to ? FifoTo(c, a, ctx) : FifoFrom(c, a, ctx);
  return to ? StatusTo(c, a, ctx) : StatusFrom(c, a, ctx);
}

}  // namespace tool
}  // namespace ipcb

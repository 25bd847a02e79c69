// ipcblocks bridge through a real Mosquitto broker on 127.0.0.1. Two object namespaces
// (IPCBLOCKS_SHM_ROOT) stand for two machines: a FIFO or status block in one comes out of the
// block of the same name in the other. Linux only (built with the bridge).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/mqtt.h"
#include "bridge/wire.h"
#include "cli.h"
#include "ipcblocks/fifo.h"
#include "ipcblocks/status.h"
#include "proc/process.h"
#include "support/child.h"
#include "support/loopback.h"

namespace ipcb {
namespace {

namespace fs = std::filesystem;
using test::CanConnect;
using test::FindProgram;
using test::FreePort;

std::string Slurp(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ends a process: SIGTERM, a bounded wait, then SIGKILL. Returns its exit code (-1 if killed).
int Terminate(proc::Child& child, uint32_t grace_ms = 10000) {
  if (!child.valid()) return -1;
  int code = -1;
  if (child.Wait(0, &code)) return code;  // ended already: its id may be another's by now
  ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
  if (child.Wait(grace_ms, &code)) return code;
  child.Kill();
  return -1;
}

// A private Mosquitto: its own folder, config, persistence and log; listener on 127.0.0.1 only.
class Broker {
 public:
  // `extra`: more config lines (authentication).
  Broker(std::string const& dir, std::string const& extra) : dir_(dir) {
    port_ = FreePort();
    passwd* pw = ::getpwuid(::geteuid());
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "persistence true\n"
         << "persistence_location " << dir_ << "/\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << "log_type all\n"
         << "max_queued_messages 100000\n"
         << "user " << (pw ? pw->pw_name : "root") << "\n"
         << extra;
  }
  ~Broker() { Stop(); }
  uint16_t port() const { return port_; }
  std::string Url(std::string const& topic) const {
    return "mqtt://127.0.0.1:" + std::to_string(port_) + "/" + topic;
  }
  // Starts it and waits (bounded) until it accepts connections.
  bool Start() {
    child_ = proc::Spawn(FindProgram("mosquitto"), {"-c", dir_ + "/mosquitto.conf"});
    if (!child_.valid()) return false;
    // Listening, and still running: a broker that could not bind the port has ended, and
    // whatever answers there is not ours.
    int code = 0;
    return test::WaitUntil([&] { return CanConnect(port_); }, 10000) && !child_.Wait(50, &code);
  }
  // SIGTERM: the broker saves its state and ends.
  int Stop() { return child_.valid() ? Terminate(child_) : 0; }
  std::string Log() const { return Slurp(dir_ + "/mosquitto.log"); }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  proc::Child child_;
};

// One `ipcblocks bridge ...` in the namespace `root`, its output in files.
class Bridge {
 public:
  Bridge(std::string const& root, std::string const& base, std::vector<std::string> const& args)
      : out_(base + ".out"), err_(base + ".err") {
    std::vector<std::string> all = {root, out_, err_};
    all.insert(all.end(), args.begin(), args.end());
    child_ = test::SpawnRole("bridge_cli", all);
  }
  ~Bridge() { Stop(); }
  bool WaitFor(std::string const& text, uint32_t ms = 10000) {
    return test::WaitUntil([&] { return Err().find(text) != std::string::npos; }, ms);
  }
  int Stop() {
    if (!stopped_) {
      stopped_ = true;
      code_ = Terminate(child_);
    }
    return code_;
  }
  // For a bridge that ends by itself: its exit code (-1, killed, when it did not end in time).
  int Wait(uint32_t ms) {
    if (!stopped_) {
      stopped_ = true;
      code_ = test::WaitExit(child_, ms);
    }
    return code_;
  }
  std::string Out() const { return Slurp(out_); }
  std::string Err() const { return Slurp(err_); }
  // The counters of the last stats line.
  std::map<std::string, uint64_t> Stats() const {
    std::map<std::string, uint64_t> m;
    std::string const out = Out();
    size_t const at = out.rfind("stats ");
    if (at == std::string::npos) return m;
    std::stringstream s(out.substr(at + 6, out.find('\n', at) - at - 6));
    std::string kv;
    while (s >> kv) {
      size_t const eq = kv.find('=');
      if (eq != std::string::npos) m[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
    }
    return m;
  }

 private:
  std::string out_, err_;
  proc::Child child_;
  bool stopped_ = false;
  int code_ = -1;
};

IPCB_CHILD_ROLE(bridge_cli) {
  proc::SetEnv("IPCBLOCKS_SHM_ROOT", args[0].c_str());
  std::FILE* out = std::fopen(args[1].c_str(), "wb");
  std::FILE* err = std::fopen(args[2].c_str(), "wb");
  if (!out || !err) return 98;
  tool::Context ctx;
  ctx.out = out;
  ctx.err = err;
  int const code = tool::Main(std::vector<std::string>(args.begin() + 3, args.end()), ctx);
  std::fclose(out);
  std::fclose(err);
  return code;
}

std::unique_ptr<CIPCCircularFifo> OpenWhenThere(std::string const& name, uint32_t ms) {
  std::unique_ptr<CIPCCircularFifo> fifo;
  test::WaitUntil(
      [&] {
        try {
          fifo = std::make_unique<CIPCCircularFifo>(name.c_str(), 1000);
          return true;
        } catch (unsigned long) {
          return false;
        }
      },
      ms);
  return fifo;
}

// args: root, name, count, batch, pause_ms[, "overwrite"]. Writes 0, 1, ... count - 1 (u64
// elements), `batch` at a time with `pause_ms` between batches: without loss (PushWait), or
// with Push, which overwrites the oldest when the FIFO is full.
IPCB_CHILD_ROLE(produce) {
  proc::SetEnv("IPCBLOCKS_SHM_ROOT", args[0].c_str());
  uint64_t const count = std::stoull(args[2]);
  uint64_t const batch = std::stoull(args[3]);
  uint32_t const pause = static_cast<uint32_t>(std::stoul(args[4]));
  auto fifo = OpenWhenThere(args[1], 10000);
  if (!fifo) return 2;
  std::vector<uint64_t> buf(batch);
  for (uint64_t next = 0; next < count;) {
    uint64_t const n = std::min(batch, count - next);
    for (uint64_t i = 0; i < n; ++i) buf[i] = next + i;
    bool const overwrite = args.size() > 5 && args[5] == "overwrite";
    if (overwrite ? !fifo->Push(buf.data(), static_cast<unsigned long>(n))
                  : !fifo->PushWait(buf.data(), static_cast<unsigned long>(n), 20000)) {
      std::fprintf(stderr, "produce: PushWait failed at %llu\n",
                   static_cast<unsigned long long>(next));
      return 1;
    }
    next += n;
    if (pause) proc::SleepMs(pause);
  }
  return 0;
}

// args: root, name, count, progress file, time limit ms[, first]. Expects exactly first ..
// first + count - 1 (first: 0 by default), in order, and then nothing more; writes how many it
// has to the progress file as it goes.
IPCB_CHILD_ROLE(consume) {
  proc::SetEnv("IPCBLOCKS_SHM_ROOT", args[0].c_str());
  uint64_t const count = std::stoull(args[2]);
  uint64_t const first = args.size() > 5 ? std::stoull(args[5]) : 0;
  uint64_t const end = proc::MonotonicMicros() + std::stoull(args[4]) * 1000;
  auto fifo = OpenWhenThere(args[1], 10000);
  if (!fifo || fifo->GetSizeOfElement() != 8) return 2;
  std::vector<uint64_t> buf(512);
  uint64_t expect = 0;
  uint64_t last_report = 0;
  auto const report = [&] {
    std::ofstream(args[3] + ".tmp") << expect;
    fs::rename(args[3] + ".tmp", args[3]);
  };
  while (expect < count && proc::MonotonicMicros() < end) {
    if (!fifo->WaitForData(100)) continue;
    unsigned long got = 0;
    if (!fifo->Pop(buf.data(), buf.size(), &got) &&
        fifo->GetLastError(nullptr, 0) != CCircularFifo::FIFO_ERR_EMPTY) {
      std::fprintf(stderr, "consume: pop failed (%lx)\n", fifo->GetLastError(nullptr, 0));
      return 3;
    }
    for (unsigned long i = 0; i < got; ++i, ++expect) {
      if (buf[i] != first + expect) {
        std::fprintf(stderr, "consume: element %llu is %llu\n",
                     static_cast<unsigned long long>(first + expect),
                     static_cast<unsigned long long>(buf[i]));
        return 4;
      }
    }
    if (proc::MonotonicMicros() - last_report > 50000) {
      report();
      last_report = proc::MonotonicMicros();
    }
  }
  report();
  if (expect < count) {
    std::fprintf(stderr, "consume: %llu of %llu arrived in time\n",
                 static_cast<unsigned long long>(expect), static_cast<unsigned long long>(count));
    return 5;
  }
  if (fifo->WaitForData(300)) {
    std::fprintf(stderr, "consume: more than %llu elements arrived\n",
                 static_cast<unsigned long long>(count));
    return 6;
  }
  return 0;
}

uint64_t Progress(std::string const& file) {
  std::string const s = Slurp(file);
  return s.empty() ? 0 : std::stoull(s);
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindProgram("mosquitto").empty()) GTEST_SKIP() << "no mosquitto broker on this machine";
    char tmpl[] = "/tmp/ipcbt_bridge_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    for (char const* d : {"a", "b", "broker"}) {
      fs::create_directory(dir_ + "/" + d);
      fs::permissions(dir_ + "/" + d, fs::perms::owner_all, fs::perm_options::replace);
    }
    a_ = dir_ + "/a";
    b_ = dir_ + "/b";
  }
  void TearDown() override {
    bridges_.clear();
    broker_.reset();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    if (HasFailure()) std::fprintf(stderr, "bridge test files kept in %s\n", dir_.c_str());
  }
  Broker& StartBroker(std::string const& extra = "allow_anonymous true\n") {
    broker_ = std::make_unique<Broker>(dir_ + "/broker", extra);
    EXPECT_TRUE(broker_->Start()) << "mosquitto did not start: " << broker_->Log();
    return *broker_;
  }
  Bridge& Start(std::string const& root, std::vector<std::string> const& args) {
    bridges_.push_back(
        std::make_unique<Bridge>(root, dir_ + "/bridge" + std::to_string(bridges_.size()), args));
    return *bridges_.back();
  }
  // No object of either namespace is left once every process has ended.
  void ExpectNamespacesEmpty() {
    for (std::string const& root : {a_, b_}) {
      for (auto const& d : fs::directory_iterator(root)) {
        for (auto const& f : fs::directory_iterator(d.path())) {
          ADD_FAILURE() << "left behind: " << f.path();
        }
      }
    }
  }

  std::string dir_, a_, b_;
  std::unique_ptr<Broker> broker_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
};

TEST_F(BridgeTest, TenThousandElementsArriveInOrderAndComplete) {
  Broker& broker = StartBroker();
  Bridge& from = Start(b_, {"bridge", "fifo", "q", "--from", broker.Url("ipcb/q"), "--capacity",
                            "256", "--size", "8", "--stats"});
  ASSERT_TRUE(from.WaitFor("subscribed to ipcb/q")) << from.Err();
  Bridge& to = Start(a_, {"bridge", "fifo", "q", "--to", broker.Url("ipcb/q"), "--capacity", "4096",
                          "--size", "8", "--batch", "100", "--stats"});
  ASSERT_TRUE(to.WaitFor("connected to")) << to.Err();
  std::string const progress = dir_ + "/progress";
  proc::Child consumer = test::SpawnRole("consume", {b_, "q", "10000", progress, "20000"});
  proc::Child producer = test::SpawnRole("produce", {a_, "q", "10000", "500", "0"});
  EXPECT_EQ(0, test::WaitExit(producer, 25000));
  EXPECT_EQ(0, test::WaitExit(consumer, 25000)) << to.Err() << from.Err();
  EXPECT_EQ(0, to.Stop()) << to.Err();
  EXPECT_EQ(0, from.Stop()) << from.Err();
  auto const sent = to.Stats();
  auto const got = from.Stats();
  EXPECT_EQ(10000u, sent.at("elements"));
  EXPECT_EQ(10000u, sent.at("acked"));
  EXPECT_EQ(0u, sent.at("unacked"));
  // Batched: several elements per message, none above --batch.
  EXPECT_GE(sent.at("messages"), 100u);
  EXPECT_LT(sent.at("messages"), 10000u);
  EXPECT_EQ(10000u, got.at("elements"));
  EXPECT_EQ(0u, got.at("missing"));
  EXPECT_EQ(0u, got.at("refused"));
  EXPECT_EQ(0u, got.at("dropped"));
  ExpectNamespacesEmpty();
}

TEST_F(BridgeTest, ABrokerRestartInTheMiddleLosesNothing) {
  Broker& broker = StartBroker();
  Bridge& from = Start(b_, {"bridge", "fifo", "q", "--from", broker.Url("ipcb/r"), "--capacity",
                            "256", "--size", "8", "--stats"});
  ASSERT_TRUE(from.WaitFor("subscribed to ipcb/r")) << from.Err();
  Bridge& to = Start(a_, {"bridge", "fifo", "q", "--to", broker.Url("ipcb/r"), "--capacity",
                          "10000", "--size", "8", "--batch", "50", "--window", "2", "--stats"});
  ASSERT_TRUE(to.WaitFor("connected to")) << to.Err();
  std::string const progress = dir_ + "/progress";
  // About 3 s of writing: 100 elements every 30 ms. A window of 2 messages is likely full when
  // the broker goes, so the resend after the reconnection starts from a full window.
  proc::Child producer = test::SpawnRole("produce", {a_, "q", "10000", "100", "30"});
  proc::Child consumer = test::SpawnRole("consume", {b_, "q", "10000", progress, "25000"});
  ASSERT_TRUE(test::WaitUntil([&] { return Progress(progress) >= 1000; }, 10000));
  EXPECT_EQ(0, broker.Stop());
  uint64_t const at_stop = Progress(progress);
  EXPECT_LT(at_stop, 10000u) << "the broker restart came too late to be in the middle";
  proc::SleepMs(700);  // the producer goes on writing into the sender's FIFO meanwhile
  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_EQ(0, test::WaitExit(producer, 25000));
  EXPECT_EQ(0, test::WaitExit(consumer, 30000)) << to.Err() << from.Err();
  EXPECT_EQ(0, to.Stop()) << to.Err();
  EXPECT_EQ(0, from.Stop()) << from.Err();
  auto const sent = to.Stats();
  auto const got = from.Stats();
  EXPECT_EQ(2u, sent.at("connections")) << to.Err();
  EXPECT_EQ(2u, got.at("connections")) << from.Err();
  EXPECT_EQ(10000u, sent.at("elements"));
  EXPECT_EQ(0u, sent.at("unacked"));
  EXPECT_EQ(10000u, got.at("elements"));
  EXPECT_EQ(0u, got.at("missing"));
  EXPECT_NE(std::string::npos, from.Err().find("(session kept)")) << from.Err();
  ExpectNamespacesEmpty();
}

// The receiving bridge ends (SIGTERM) and comes back under the same command line, so the same
// client id: its session kept what was published meanwhile, and nothing is lost or repeated.
TEST_F(BridgeTest, AReceiverRestartLosesNothing) {
  Broker& broker = StartBroker();
  std::vector<std::string> const receive = {
      "bridge",     "fifo", "q",      "--from", broker.Url("ipcb/rr"),
      "--capacity", "256",  "--size", "8",      "--stats"};
  std::unique_ptr<Bridge> from = std::make_unique<Bridge>(b_, dir_ + "/from1", receive);
  ASSERT_TRUE(from->WaitFor("subscribed to ipcb/rr")) << from->Err();
  // The consumer holds the receiving FIFO across the restart.
  std::string const progress = dir_ + "/progress";
  proc::Child consumer = test::SpawnRole("consume", {b_, "q", "10000", progress, "25000"});
  Bridge& to = Start(a_, {"bridge", "fifo", "q", "--to", broker.Url("ipcb/rr"), "--capacity",
                          "10000", "--size", "8", "--batch", "50", "--stats"});
  ASSERT_TRUE(to.WaitFor("connected to")) << to.Err();
  proc::Child producer = test::SpawnRole("produce", {a_, "q", "10000", "100", "30"});
  ASSERT_TRUE(test::WaitUntil([&] { return Progress(progress) >= 1000; }, 10000));
  EXPECT_EQ(0, from->Stop()) << from->Err();
  uint64_t const first = from->Stats().at("elements");
  EXPECT_LT(Progress(progress), 10000u) << "the restart came too late to be in the middle";
  proc::SleepMs(500);
  from = std::make_unique<Bridge>(b_, dir_ + "/from2", receive);
  EXPECT_EQ(0, test::WaitExit(producer, 25000));
  EXPECT_EQ(0, test::WaitExit(consumer, 30000)) << to.Err() << from->Err();
  EXPECT_EQ(0, to.Stop()) << to.Err();
  EXPECT_EQ(0, from->Stop()) << from->Err();
  EXPECT_NE(std::string::npos, from->Err().find("(session kept)")) << from->Err();
  EXPECT_EQ(10000u, first + from->Stats().at("elements"));
  EXPECT_EQ(0u, from->Stats().at("dropped"));
  ExpectNamespacesEmpty();
}

// The sending bridge ends (SIGTERM: it flushes what is in flight) and starts again while the
// producer keeps the FIFO: the new run is a new stream, which the receiver follows, and every
// element arrives once, in order.
TEST_F(BridgeTest, ASenderRestartLosesNothing) {
  Broker& broker = StartBroker();
  Bridge& from = Start(b_, {"bridge", "fifo", "q", "--from", broker.Url("ipcb/sr"), "--capacity",
                            "256", "--size", "8", "--stats"});
  ASSERT_TRUE(from.WaitFor("subscribed to ipcb/sr")) << from.Err();
  std::vector<std::string> const send = {
      "bridge", "fifo", "q",       "--to", broker.Url("ipcb/sr"), "--capacity", "10000",
      "--size", "8",    "--batch", "50",   "--stats-interval",    "1"};
  auto to = std::make_unique<Bridge>(a_, dir_ + "/to1", send);
  ASSERT_TRUE(to->WaitFor("connected to")) << to->Err();
  std::string const progress = dir_ + "/progress";
  proc::Child producer = test::SpawnRole("produce", {a_, "q", "10000", "100", "30"});
  proc::Child consumer = test::SpawnRole("consume", {b_, "q", "10000", progress, "25000"});
  ASSERT_TRUE(test::WaitUntil([&] { return Progress(progress) >= 1000; }, 10000));
  EXPECT_EQ(0, to->Stop()) << to->Err();
  uint64_t const first = to->Stats().at("elements");
  EXPECT_EQ(first, to->Stats().at("acked"));
  to = std::make_unique<Bridge>(a_, dir_ + "/to2", send);
  EXPECT_EQ(0, test::WaitExit(producer, 25000));
  EXPECT_EQ(0, test::WaitExit(consumer, 30000)) << to->Err() << from.Err();
  EXPECT_EQ(0, to->Stop()) << to->Err();
  EXPECT_EQ(0, from.Stop()) << from.Err();
  EXPECT_EQ(10000u, first + to->Stats().at("elements"));
  EXPECT_NE(std::string::npos, from.Err().find("the sender restarted")) << from.Err();
  EXPECT_EQ(0u, from.Stats().at("missing"));
  // --stats-interval 1: a line a second while it ran, and the last at the end.
  std::string const out = to->Out();
  EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 2) << out;
  ExpectNamespacesEmpty();
}

// While the broker is away the sender pops nothing; a producer that overwrites meanwhile loses
// the oldest elements in the sender's FIFO, which the sender reports as an overrun with the
// count, and the newest come through.
TEST_F(BridgeTest, AnOverrunAtTheSenderIsCountedAndTheNewestComeThrough) {
  Broker& broker = StartBroker();
  Bridge& from = Start(b_, {"bridge", "fifo", "q", "--from", broker.Url("ipcb/ov"), "--capacity",
                            "256", "--size", "8", "--stats"});
  ASSERT_TRUE(from.WaitFor("subscribed to ipcb/ov")) << from.Err();
  Bridge& to = Start(a_, {"bridge", "fifo", "q", "--to", broker.Url("ipcb/ov"), "--capacity", "100",
                          "--size", "8", "--stats"});
  ASSERT_TRUE(to.WaitFor("connected to")) << to.Err();
  EXPECT_EQ(0, broker.Stop());
  ASSERT_TRUE(to.WaitFor("lost")) << to.Err();
  // The sender's wait for data (100 ms at a time) ends, and it sees the connection gone.
  proc::SleepMs(300);
  EXPECT_EQ(0, test::RunRole("produce", {a_, "q", "300", "10", "0", "overwrite"}, 20000));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_EQ(0,
            test::RunRole("consume", {b_, "q", "100", dir_ + "/progress", "15000", "200"}, 20000))
      << to.Err() << from.Err();
  EXPECT_EQ(0, to.Stop()) << to.Err();
  EXPECT_EQ(0, from.Stop()) << from.Err();
  auto const sent = to.Stats();
  EXPECT_EQ(1u, sent.at("overruns"));
  EXPECT_EQ(200u, sent.at("fifo_lost"));
  EXPECT_EQ(100u, sent.at("elements"));
  EXPECT_NE(std::string::npos, to.Err().find("overrun: the FIFO overwrote 200 elements"))
      << to.Err();
  // Overwritten before they had a sequence number: no gap on the wire.
  EXPECT_EQ(0u, from.Stats().at("missing"));
  ExpectNamespacesEmpty();
}

// Runs a program to its end (bounded); its exit code.
int RunProgram(std::string const& program, std::vector<std::string> const& args) {
  proc::Child c = proc::Spawn(program, args);
  int code = -1;
  if (!c.Wait(30000, &code)) c.Kill();
  return code;
}

// mqtts:// with the broker's certificate checked against a CA of the test's own, and a client
// certificate that the broker requires.
TEST_F(BridgeTest, TlsWithClientCertificates) {
  std::string const openssl = FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "no openssl program to make the certificates";
  std::string const d = dir_ + "/broker/";
  auto const key_and_cert = [&](std::string const& name, std::string const& cn) {
    EXPECT_EQ(
        0, RunProgram(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-keyout", d + name + ".key", "-out", d + name + ".csr",
                                "-subj", "/CN=" + cn}));
    std::ofstream(d + name + ".ext") << "subjectAltName=IP:127.0.0.1\n";
    EXPECT_EQ(0, RunProgram(openssl, {"x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.crt",
                                      "-CAkey", d + "ca.key", "-CAcreateserial", "-days", "2",
                                      "-out", d + name + ".crt", "-extfile", d + name + ".ext"}));
  };
  ASSERT_EQ(0, RunProgram(openssl,
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "ca.key",
                           "-out", d + "ca.crt", "-days", "2", "-subj", "/CN=ipcblocks test CA"}));
  key_and_cert("server", "127.0.0.1");
  key_and_cert("client", "bridge");
  Broker& broker =
      StartBroker("allow_anonymous true\ncafile " + d + "ca.crt\ncertfile " + d +
                  "server.crt\nkeyfile " + d + "server.key\nrequire_certificate true\n");
  std::string const url = "mqtts://127.0.0.1:" + std::to_string(broker.port()) + "/ipcb/tls";
  std::vector<std::string> const tls = {"--cafile", d + "ca.crt",     "--cert", d + "client.crt",
                                        "--key",    d + "client.key", "--stats"};
  std::vector<std::string> receive = {"bridge",     "fifo", "q",      "--from", url,
                                      "--capacity", "64",   "--size", "8"};
  receive.insert(receive.end(), tls.begin(), tls.end());
  Bridge& from = Start(b_, receive);
  ASSERT_TRUE(from.WaitFor("subscribed to ipcb/tls")) << from.Err() << broker.Log();
  std::vector<std::string> send = {"bridge",     "fifo", "q",      "--to", url,
                                   "--capacity", "64",   "--size", "8"};
  send.insert(send.end(), tls.begin(), tls.end());
  Bridge& to = Start(a_, send);
  // Without a client certificate the broker refuses the handshake.
  Bridge& bare = Start(a_, {"bridge", "fifo", "w", "--to", url, "--capacity", "64", "--size", "8",
                            "--cafile", d + "ca.crt", "--stats"});
  ASSERT_TRUE(to.WaitFor("connected to")) << to.Err();
  proc::Child consumer = test::SpawnRole("consume", {b_, "q", "300", dir_ + "/progress", "15000"});
  proc::Child producer = test::SpawnRole("produce", {a_, "q", "300", "30", "0"});
  EXPECT_EQ(0, test::WaitExit(producer, 20000));
  EXPECT_EQ(0, test::WaitExit(consumer, 20000)) << to.Err() << from.Err();
  EXPECT_EQ(0, to.Stop());
  EXPECT_EQ(0, from.Stop());
  bare.Stop();
  EXPECT_EQ(0u, bare.Stats().at("connections")) << bare.Err();
  EXPECT_NE(std::string::npos, bare.Err().find("failed")) << bare.Err();
  ExpectNamespacesEmpty();
}

// args: root, name, go file, stop file. Creates a 16-byte status "rec-000" of type 7; once the
// go file appears writes rec-001 .. rec-100; ends when the stop file appears (bounded).
IPCB_CHILD_ROLE(status_owner) {
  proc::SetEnv("IPCBLOCKS_SHM_ROOT", args[0].c_str());
  char rec[16] = "rec-000";
  unsigned long rc = 0;
  CStatus st(const_cast<char*>(args[1].c_str()), 7, 1000, rec, sizeof rec, &rc);
  if (rc != CStatus::STATUS_ERR_OK) return 2;
  if (!test::WaitUntil([&] { return fs::exists(args[2]); }, 20000)) return 3;
  for (int i = 1; i <= 100; ++i) {
    std::snprintf(rec, sizeof rec, "rec-%03d", i);
    if (!st.SetStatus(rec, sizeof rec)) return 4;
  }
  return test::WaitUntil([&] { return fs::exists(args[3]); }, 20000) ? 0 : 5;
}

// args: root, name, expected text, time limit ms. Waits for the block to exist and hold the
// expected status; checks its type and size too.
IPCB_CHILD_ROLE(status_expect) {
  proc::SetEnv("IPCBLOCKS_SHM_ROOT", args[0].c_str());
  std::string seen;
  bool const ok = test::WaitUntil(
      [&] {
        unsigned long rc = 0;
        CStatus st(const_cast<char*>(args[1].c_str()), 1000, &rc);
        if (rc != CStatus::STATUS_ERR_OK) return false;
        char rec[16] = {};
        char big[17] = {};
        if (st.GetStructType() != 7 || !st.GetStatus(rec, sizeof rec) ||
            st.GetStatus(big, 15) != 0) {
          seen = "wrong type or size";
          return false;
        }
        seen.assign(rec, strnlen(rec, sizeof rec));
        return seen == args[2];
      },
      static_cast<uint32_t>(std::stoul(args[3])));
  if (!ok) std::fprintf(stderr, "status_expect: saw \"%s\"\n", seen.c_str());
  return ok ? 0 : 1;
}

TEST_F(BridgeTest, TheStatusBlockFollowsTheNewestRecord) {
  Broker& broker = StartBroker();
  std::string const go = dir_ + "/go", stop = dir_ + "/stop";
  proc::Child owner = test::SpawnRole("status_owner", {a_, "st", go, stop});
  // The sender opens the block, so it waits for the owner to have made it.
  ASSERT_EQ(0, test::RunRole("status_expect", {a_, "st", "rec-000", "10000"}, 15000));
  Bridge* to = &Start(a_, {"bridge", "status", "st", "--to", broker.Url("ipcb/st"), "--stats"});
  ASSERT_TRUE(to->WaitFor("connected to")) << to->Err();
  // Started after the first status went out: the retained message brings it.
  proc::SleepMs(300);
  Bridge& from = Start(b_, {"bridge", "status", "st", "--from", broker.Url("ipcb/st"), "--stats"});
  EXPECT_EQ(0, test::RunRole("status_expect", {b_, "st", "rec-000", "10000"}, 15000)) << from.Err();
  std::ofstream(go).put('x');
  EXPECT_EQ(0, test::RunRole("status_expect", {b_, "st", "rec-100", "10000"}, 15000))
      << to->Err() << from.Err();

  // A record of another size is refused and leaves the block as it is.
  bridge::Endpoint where;
  std::string why;
  ASSERT_TRUE(bridge::ParseUrl(broker.Url("ipcb/st"), &where, &why));
  bridge::MqttClient pub(where, bridge::MqttOptions());
  ASSERT_TRUE(pub.Start(&why)) << why;
  ASSERT_TRUE(test::WaitUntil([&] { return pub.Connected(); }, 10000));
  char small[8] = "bad";
  auto const bad = bridge::EncodeStatus(7, ~uint64_t{0}, 1, reinterpret_cast<unsigned char*>(small),
                                        sizeof small);
  int mid = 0;
  ASSERT_EQ(0, pub.Publish("ipcb/st", bad.data(), bad.size(), 1, false, &mid));
  EXPECT_TRUE(from.WaitFor("refused a status of 8 bytes")) << from.Err();
  EXPECT_EQ(0, test::RunRole("status_expect", {b_, "st", "rec-100", "2000"}, 15000));
  pub.Stop();

  std::ofstream(stop).put('x');
  EXPECT_EQ(0, test::WaitExit(owner, 25000));
  EXPECT_EQ(0, to->Stop()) << to->Err();
  EXPECT_EQ(0, from.Stop()) << from.Err();
  EXPECT_EQ(1u, from.Stats().at("refused"));
  ExpectNamespacesEmpty();
}

// args: root, name, count. Waits for `count` elements whose every byte is 0xAB, and nothing else.
IPCB_CHILD_ROLE(expect_marked) {
  proc::SetEnv("IPCBLOCKS_SHM_ROOT", args[0].c_str());
  unsigned long const count = std::stoul(args[2]);
  auto fifo = OpenWhenThere(args[1], 10000);
  if (!fifo) return 2;
  std::vector<unsigned char> all;
  std::vector<unsigned char> buf(64 * 8);
  uint64_t const end = proc::MonotonicMicros() + 10000000;
  while (all.size() < count * 8 && proc::MonotonicMicros() < end) {
    if (!fifo->WaitForData(100)) continue;
    unsigned long got = 0;
    fifo->Pop(buf.data(), 64, &got);
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(got * 8));
  }
  if (fifo->WaitForData(300)) return 3;  // more than the good elements came through
  for (unsigned char c : all) {
    if (c != 0xAB) return 4;
  }
  return all.size() == count * 8 ? 0 : 5;
}

std::vector<unsigned char> Marked(uint32_t size, uint32_t count, uint64_t stream, uint64_t first) {
  std::vector<unsigned char> elements(size_t{size} * count, 0xAB);
  return bridge::EncodeFifo(size, count, stream, first, elements.data());
}

TEST_F(BridgeTest, BadMessagesAreRefusedAndNeverPushed) {
  Broker& broker = StartBroker();
  Bridge& from = Start(b_, {"bridge", "fifo", "q", "--from", broker.Url("ipcb/bad"), "--capacity",
                            "64", "--size", "8", "--stats"});
  ASSERT_TRUE(from.WaitFor("subscribed to ipcb/bad")) << from.Err();
  auto const good = Marked(8, 2, 5, 0);
  struct Row {
    char const* what;
    std::vector<unsigned char> bytes;
    char const* logged;
  };
  std::vector<Row> rows = {
      {"empty", {}, "truncated"},
      {"header cut short", std::vector<unsigned char>(good.begin(), good.begin() + 31),
       "truncated"},
      {"elements of another size", Marked(4, 4, 5, 0), "this FIFO's are 8 bytes"},
      {"a status on a FIFO's topic", bridge::EncodeStatus(1, 5, 1, good.data(), 8),
       "status message"},
  };
  auto with = [&](size_t at, unsigned char v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  rows.push_back({"wrong magic", with(0, 'X'), "wrong magic"});
  rows.push_back({"wrong version", with(4, 2), "version 2"});
  rows.push_back({"unknown kind", with(6, 9), "unknown kind"});
  rows.push_back({"count above the payload", with(12, 3), "3 elements of 8 bytes in 16"});
  rows.push_back({"count 0", with(12, 0), "above 0"});
  auto trailing = good;
  trailing.push_back(0xAB);
  rows.push_back({"a byte too many", trailing, "in 17 bytes"});
  auto cut = good;
  cut.pop_back();
  rows.push_back({"a byte too few", cut, "in 15 bytes"});
  auto overflow = Marked(8, 2, 5, ~uint64_t{0});
  rows.push_back({"sequence past 2^64", overflow, "overflows"});

  bridge::Endpoint where;
  std::string why;
  ASSERT_TRUE(bridge::ParseUrl(broker.Url("ipcb/bad"), &where, &why));
  bridge::MqttClient pub(where, bridge::MqttOptions());
  ASSERT_TRUE(pub.Start(&why)) << why;
  ASSERT_TRUE(test::WaitUntil([&] { return pub.Connected(); }, 10000));
  int mid = 0;
  for (Row const& r : rows) {
    ASSERT_EQ(0, pub.Publish("ipcb/bad", r.bytes.data(), r.bytes.size(), 1, false, &mid)) << r.what;
  }
  // Then the good message: the only elements the FIFO may ever see.
  ASSERT_EQ(0, pub.Publish("ipcb/bad", good.data(), good.size(), 1, false, &mid));
  EXPECT_EQ(0, test::RunRole("expect_marked", {b_, "q", "2"}, 20000)) << from.Err();
  pub.Stop();
  EXPECT_EQ(0, from.Stop());
  std::string const err = from.Err();
  for (Row const& r : rows)
    EXPECT_NE(std::string::npos, err.find(r.logged)) << r.what << "\n" << err;
  auto const stats = from.Stats();
  EXPECT_EQ(rows.size(), stats.at("refused")) << err;
  EXPECT_EQ(2u, stats.at("elements"));
  ExpectNamespacesEmpty();
}

// args: root, name, values... Waits for exactly these u64 elements, in this order.
IPCB_CHILD_ROLE(expect_values) {
  proc::SetEnv("IPCBLOCKS_SHM_ROOT", args[0].c_str());
  std::vector<uint64_t> want;
  for (size_t i = 2; i < args.size(); ++i) want.push_back(std::stoull(args[i]));
  auto fifo = OpenWhenThere(args[1], 10000);
  if (!fifo) return 2;
  std::vector<uint64_t> got;
  uint64_t buf[64];
  uint64_t const end = proc::MonotonicMicros() + 10000000;
  while (got.size() < want.size() && proc::MonotonicMicros() < end) {
    if (!fifo->WaitForData(100)) continue;
    unsigned long n = 0;
    fifo->Pop(buf, 64, &n);
    got.insert(got.end(), buf, buf + n);
  }
  if (got.size() == want.size() && fifo->WaitForData(300)) {
    unsigned long n = 0;
    fifo->Pop(buf, 64, &n);
    got.insert(got.end(), buf, buf + n);
  }
  if (got == want) return 0;
  std::fprintf(stderr, "expect_values: got");
  for (uint64_t v : got) std::fprintf(stderr, " %llu", static_cast<unsigned long long>(v));
  std::fprintf(stderr, "\n");
  return 1;
}

std::vector<unsigned char> Values(uint64_t stream, uint64_t first, std::vector<uint64_t> v) {
  return bridge::EncodeFifo(8, static_cast<uint32_t>(v.size()), stream, first,
                            reinterpret_cast<unsigned char const*>(v.data()));
}

// What QoS 1 and restarts can bring, published straight to the receiver's topic: a repeat, a
// message overlapping what was delivered, one of an earlier run of the sender, one after a
// gap, and the first of a later run.
TEST_F(BridgeTest, RepeatsAndStaleMessagesAreDroppedAndGapsCounted) {
  Broker& broker = StartBroker();
  Bridge& from = Start(b_, {"bridge", "fifo", "q", "--from", broker.Url("ipcb/dup"), "--capacity",
                            "64", "--size", "8", "--stats"});
  ASSERT_TRUE(from.WaitFor("subscribed to ipcb/dup")) << from.Err();
  bridge::Endpoint where;
  std::string why;
  ASSERT_TRUE(bridge::ParseUrl(broker.Url("ipcb/dup"), &where, &why));
  bridge::MqttClient pub(where, bridge::MqttOptions());
  ASSERT_TRUE(pub.Start(&why)) << why;
  ASSERT_TRUE(test::WaitUntil([&] { return pub.Connected(); }, 10000));
  // Each element holds its own sequence number; the later run's start from 1000.
  std::vector<std::vector<unsigned char>> const messages = {
      Values(5, 0, {0, 1}),   // delivered
      Values(5, 0, {0, 1}),   // the same again: dropped
      Values(5, 1, {1, 2}),   // overlaps: only 2 is new
      Values(4, 100, {100}),  // an earlier run: dropped
      Values(5, 10, {10}),    // after a gap of 7 (3 .. 9)
      Values(6, 0, {1000}),   // a later run: followed
  };
  int mid = 0;
  for (auto const& m : messages) {
    ASSERT_EQ(0, pub.Publish("ipcb/dup", m.data(), m.size(), 1, false, &mid));
  }
  EXPECT_EQ(0, test::RunRole("expect_values", {b_, "q", "0", "1", "2", "10", "1000"}, 20000))
      << from.Err();
  pub.Stop();
  EXPECT_EQ(0, from.Stop());
  auto const stats = from.Stats();
  EXPECT_EQ(1u, stats.at("duplicates"));
  EXPECT_EQ(1u, stats.at("stale"));
  EXPECT_EQ(1u, stats.at("gaps"));
  EXPECT_EQ(7u, stats.at("missing"));
  EXPECT_EQ(5u, stats.at("elements"));
  EXPECT_NE(std::string::npos, from.Err().find("7 elements missing before 10")) << from.Err();
  EXPECT_NE(std::string::npos, from.Err().find("the sender restarted")) << from.Err();
  ExpectNamespacesEmpty();
}

// A broker that wants a password: the bridges log in with one from a file or the environment;
// the password never shows on the command line, in the output or in the log.
TEST_F(BridgeTest, PasswordAuthentication) {
  std::string const passwords = dir_ + "/broker/passwd";
  std::string const secret = "s3cret-" + std::to_string(proc::CurrentProcessId());
  int code = -1;
  proc::Child pw =
      proc::Spawn(FindProgram("mosquitto_passwd"), {"-b", "-c", passwords, "bridge", secret});
  ASSERT_TRUE(pw.Wait(10000, &code));
  ASSERT_EQ(0, code);
  Broker& broker = StartBroker("allow_anonymous false\npassword_file " + passwords + "\n");
  std::string const secret_file = dir_ + "/secret";
  std::ofstream(secret_file) << secret << "\n";
  std::string const log = dir_ + "/bridge.log";

  Bridge& from = Start(
      b_, {"bridge", "fifo", "q", "--from", broker.Url("ipcb/pw"), "--capacity", "64", "--size",
           "8", "--user", "bridge", "--password-file", secret_file, "--log", log, "--stats"});
  ASSERT_TRUE(from.WaitFor("subscribed to ipcb/pw")) << from.Err();
  ASSERT_TRUE(proc::SetEnv("IPCBLOCKS_MQTT_PASSWORD", secret.c_str()));
  Bridge& to = Start(a_, {"bridge", "fifo", "q", "--to", broker.Url("ipcb/pw"), "--capacity", "64",
                          "--size", "8", "--user", "bridge", "--stats"});
  // A wrong one holds the right one, so that the search for the secret below finds either.
  ASSERT_TRUE(proc::SetEnv("IPCBLOCKS_MQTT_PASSWORD", ("x" + secret + "x").c_str()));
  Bridge& wrong = Start(a_, {"bridge", "fifo", "w", "--to", broker.Url("ipcb/pw"), "--capacity",
                             "64", "--size", "8", "--user", "bridge", "--stats"});
  ASSERT_TRUE(proc::SetEnv("IPCBLOCKS_MQTT_PASSWORD", nullptr));
  ASSERT_TRUE(to.WaitFor("connected to")) << to.Err();
  std::string const progress = dir_ + "/progress";
  proc::Child consumer = test::SpawnRole("consume", {b_, "q", "300", progress, "15000"});
  proc::Child producer = test::SpawnRole("produce", {a_, "q", "300", "30", "0"});
  EXPECT_EQ(0, test::WaitExit(producer, 20000));
  EXPECT_EQ(0, test::WaitExit(consumer, 20000)) << to.Err() << from.Err();
  EXPECT_TRUE(wrong.WaitFor("refused the connection")) << wrong.Err();
  EXPECT_EQ(0, to.Stop());
  EXPECT_EQ(0, from.Stop());
  wrong.Stop();
  EXPECT_EQ(0u, wrong.Stats().at("connections"));
  for (std::string const& text :
       {to.Out(), to.Err(), from.Out(), from.Err(), wrong.Err(), Slurp(log)}) {
    EXPECT_EQ(std::string::npos, text.find(secret));
  }
  EXPECT_NE(std::string::npos, Slurp(log).find("subscribed to ipcb/pw"));

  // On the command line a password is refused before anything is opened.
  Bridge argv(a_, dir_ + "/argv",
              {"bridge", "fifo", "q", "--to", broker.Url("ipcb/pw"), "--user", "bridge",
               "--password", secret});
  EXPECT_EQ(2, argv.Wait(10000));
  EXPECT_EQ(std::string::npos, argv.Err().find(secret));
  EXPECT_NE(std::string::npos, argv.Err().find("--password-file")) << argv.Err();
  ExpectNamespacesEmpty();
}

}  // namespace
}  // namespace ipcb

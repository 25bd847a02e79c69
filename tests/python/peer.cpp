// The C++ side of the Python tests: a FIFO consumer and a status writer on the C++ classes.
//   peer fifo-consume NAME COUNT   pops COUNT 8-byte elements (seq, ~seq) and checks their order
//   peer status-write NAME COUNT   creates NAME (type 7, 32 bytes), prints "ready", writes the
//                                  values 1..COUNT (eight equal words each), prints "done", and
//                                  keeps the block until its standard input closes
// Exit status 0 when everything held, 1 with a line on standard error otherwise. Every wait is
// bounded; a watchdog ends a peer that outlives its parent's patience.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ipcblocks/fifo.h"
#include "ipcblocks/status.h"
#include "proc/process.h"

namespace {

int Fail(char const* what, unsigned long code = 0) {
  std::fprintf(stderr, "peer: %s (code 0x%lX)\n", what, code);
  return 1;
}

int Consume(CIPCCircularFifo& fifo, uint32_t count, uint64_t deadline) {
  if (fifo.GetSizeOfElement() != 8) return Fail("element size is not 8");
  uint32_t next = 0;
  uint32_t batch[2 * 64];
  while (next < count) {
    if (ipcb::proc::MonotonicMicros() > deadline) return Fail("ran out of time");
    if (!fifo.WaitForData(100)) continue;
    unsigned long got = 0;
    if (!fifo.Pop(batch, 64, &got)) {
      unsigned long const code = fifo.GetLastError(nullptr, 0);
      if (code == CCircularFifo::FIFO_ERR_EMPTY) continue;
      return Fail("pop failed (an overrun loses elements)", code);
    }
    for (unsigned long i = 0; i < got; ++i, ++next) {
      if (batch[2 * i] != next || batch[2 * i + 1] != ~next) {
        std::fprintf(stderr, "peer: element %u out of order: %u\n", next, batch[2 * i]);
        return 1;
      }
    }
  }
  std::printf("consumed %u\n", next);
  return 0;
}

int FifoConsume(char* name, uint32_t count) {
  uint64_t const deadline = ipcb::proc::MonotonicMicros() + 20000000;
  for (;;) {
    try {
      CIPCCircularFifo fifo(name, 1000);
      return Consume(fifo, count, deadline);
    } catch (unsigned long code) {
      if (ipcb::proc::MonotonicMicros() > deadline) return Fail("the FIFO never appeared", code);
      ipcb::proc::SleepMs(5);
    }
  }
}

int StatusWrite(char* name, uint32_t count) {
  uint32_t words[8] = {};
  unsigned long rc = 0;
  CStatus status(name, 7, 1000, words, sizeof words, &rc);
  if (rc != CStatus::STATUS_ERR_OK) return Fail("cannot create the status block", rc);
  std::printf("ready\n");
  std::fflush(stdout);
  for (uint32_t v = 1; v <= count; ++v) {
    for (uint32_t& w : words) w = v;
    if (!status.SetStatus(words, sizeof words)) {
      return Fail("set failed", status.GetLastError(nullptr, 0));
    }
    ipcb::proc::SleepMs(1);
  }
  std::printf("done\n");
  std::fflush(stdout);
  // The block goes with its last handle: keep it until the reader says it is done.
  while (std::getchar() != EOF) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: peer fifo-consume|status-write NAME COUNT");
  std::thread([] {
    ipcb::proc::SleepMs(60000);
    std::fprintf(stderr, "peer: still running after 60 s\n");
    ipcb::proc::ExitNow(3);
  }).detach();
  uint32_t const count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (std::strcmp(argv[1], "fifo-consume") == 0) return FifoConsume(argv[2], count);
  if (std::strcmp(argv[1], "status-write") == 0) return StatusWrite(argv[2], count);
  return Fail("unknown role");
}

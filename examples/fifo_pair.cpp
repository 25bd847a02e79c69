// Two processes sharing one FIFO. Start the consumer in one terminal and the producer in
// another, with the same name:
//
//   example_fifo_pair consumer readings
//   example_fifo_pair producer readings
//
// Whichever starts first creates the FIFO (the same constructor opens it when it exists). The
// consumer sleeps in WaitForData until elements arrive, then pops them in batches. Writes never
// block for want of room: if the consumer falls behind, the oldest readings are overwritten and
// its next Pop says so (FIFO_ERR_OVERRUN) while still delivering what survived.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ipcblocks/fifo.h"

namespace {

// One element: fixed size, copied byte for byte between the processes.
struct Reading {
  unsigned int seq;  // 0, 1, 2, ...; kLast marks the end of the run
  float celsius;
};
unsigned int const kLast = 0xFFFFFFFFu;
unsigned long const kCapacity = 64;     // elements; fixed by whoever creates the FIFO
unsigned long const kTimeoutMs = 1000;  // how long any call waits for the FIFO's lock

int Producer(char* name, unsigned int count) {
  CIPCCircularFifo fifo(kCapacity, sizeof(Reading), name, kTimeoutMs);
  for (unsigned int i = 0; i <= count; ++i) {
    Reading r = {i == count ? kLast : i, 20.0f + static_cast<float>(i % 50) / 10.0f};
    // Returns 1 when written or, if the lock stayed busy, parked for the next Push.
    if (!fifo.Push(&r, 1)) {
      char text[128];
      fifo.GetLastError(text, sizeof text);
      std::fprintf(stderr, "producer: Push failed: %s\n", text);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("producer: sent %u readings\n", count);
  // The FIFO lives only while some process holds it: stay until the consumer has drained it.
  unsigned long left = 1;
  for (int i = 0; i < 1000 && fifo.GetNbElements(&left) && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return left == 0 ? 0 : 1;
}

int Consumer(char* name, unsigned int count) {
  CIPCCircularFifo fifo(kCapacity, sizeof(Reading), name, kTimeoutMs);
  Reading batch[16];
  unsigned int received = 0, lost = 0, next = 0;
  for (;;) {
    if (!fifo.WaitForData(10000)) {
      std::fprintf(stderr, "consumer: no data for 10 s\n");
      return 1;
    }
    unsigned long got = 0;
    if (!fifo.Pop(batch, 16, &got)) {
      char text[128];
      unsigned long code = fifo.GetLastError(text, sizeof text);
      if (code != CCircularFifo::FIFO_ERR_OVERRUN && code != CCircularFifo::FIFO_ERR_EMPTY) {
        std::fprintf(stderr, "consumer: Pop failed: %s\n", text);
        return 1;
      }
      if (code == CCircularFifo::FIFO_ERR_OVERRUN) std::printf("consumer: %s\n", text);
    }
    for (unsigned long i = 0; i < got; ++i) {
      if (batch[i].seq == kLast) {
        lost += count - next;
        std::printf("consumer: received %u readings, %u lost to overruns\n", received, lost);
        return received + lost == count ? 0 : 1;
      }
      lost += batch[i].seq - next;  // elements overwritten before we got to them
      next = batch[i].seq + 1;
      ++received;
      if (batch[i].seq % 100 == 0) {
        std::printf("consumer: reading %u: %.1f C\n", batch[i].seq, batch[i].celsius);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 ||
      (std::strcmp(argv[1], "producer") != 0 && std::strcmp(argv[1], "consumer") != 0)) {
    std::fprintf(stderr, "usage: %s producer|consumer NAME [COUNT]\n", argv[0]);
    return 2;
  }
  unsigned int const count = argc > 3 ? static_cast<unsigned int>(std::atoi(argv[3])) : 500;
  try {
    return std::strcmp(argv[1], "producer") == 0 ? Producer(argv[2], count)
                                                 : Consumer(argv[2], count);
  } catch (unsigned long code) {
    // The FIFO constructors report failures by throwing the code itself.
    std::fprintf(stderr, "%s: cannot create or open the FIFO: 0x%08lx %s\n", argv[1], code,
                 CCircularFifo::GetErrorString(code));
    return 1;
  }
}

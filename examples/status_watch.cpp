// A status block with a writer and a watcher. Start the watcher, then the writer, with the
// same name:
//
//   example_status_watch watcher job
//   example_status_watch writer job
//
// The writer creates the block and publishes its progress as one fixed-size record; the
// watcher opens it and sleeps in WaitForNewStatus until a new record was written. A read
// resets the new-status event, so a slow watcher sees the latest record, not every one.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "ipcblocks/status.h"

namespace {

struct JobStatus {
  unsigned int percent;
  char stage[28];
};
unsigned long const kJobStatusType = 1;  // a tag of our choosing, stored in the block
unsigned long const kTimeoutMs = 1000;

int Writer(char* name) {
  JobStatus s = {0, "starting"};
  unsigned long rc = 0;
  CStatus status(name, kJobStatusType, kTimeoutMs, &s, sizeof s, &rc);
  if (rc != CStatus::STATUS_ERR_OK) {
    std::fprintf(stderr, "writer: cannot create \"%s\": %s\n", name, status.GetErrorString(rc));
    return 1;
  }
  char const* const stages[] = {"reading", "sorting", "writing"};
  for (unsigned int p = 10; p <= 100; p += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.percent = p;
    std::snprintf(s.stage, sizeof s.stage, "%s", p == 100 ? "done" : stages[p / 40]);
    if (!status.SetStatus(&s, sizeof s)) {
      char text[64];
      status.GetLastError(text, sizeof text);
      std::fprintf(stderr, "writer: SetStatus failed: %s\n", text);
      return 1;
    }
  }
  // The block goes away with its last object: wait (at most 10 s) until the final record was
  // read, that is until the new-status event is no longer signalled.
  for (int i = 0;
       i < 1000 && ipcb::os::WaitForObject(status.NewStatusEvent(), 0) == ipcb::os::kWaitObject0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("writer: done\n");
  return 0;
}

int Watcher(char* name) {
  // The block may not exist yet: opening a name nobody created fails, so try again a while.
  unsigned long rc = CStatus::STATUS_ERR_DONT_EXIST;
  std::unique_ptr<CStatus> status;
  for (int i = 0; i < 200 && rc != CStatus::STATUS_ERR_OK; ++i) {
    status.reset(new CStatus(name, kTimeoutMs, &rc));
    if (rc != CStatus::STATUS_ERR_OK) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rc != CStatus::STATUS_ERR_OK) {
    std::fprintf(stderr, "watcher: cannot open \"%s\": %s\n", name, status->GetErrorString(rc));
    return 1;
  }
  JobStatus s = {0, ""};
  int result = 1;
  while (status->WaitForNewStatus(5000)) {
    if (!status->GetStatus(&s, sizeof s)) break;
    std::printf("watcher: %3u%% %s\n", s.percent, s.stage);
    if (s.percent == 100) {
      result = 0;
      break;
    }
  }
  if (result != 0) std::fprintf(stderr, "watcher: the writer stopped before 100%%\n");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s writer|watcher NAME\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "writer") == 0) return Writer(argv[2]);
  if (std::strcmp(argv[1], "watcher") == 0) return Watcher(argv[2]);
  std::fprintf(stderr, "usage: %s writer|watcher NAME\n", argv[0]);
  return 2;
}

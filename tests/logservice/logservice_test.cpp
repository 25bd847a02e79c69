// The log service: handles, the entry line, and many writers (threads and processes) on one
// file with and without rotation. Content checks: every entry parses, carries the text its
// writer gave, appears exactly once and in its writer's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/logservice.h"
#include "log_lines.h"
#include "proc/process.h"
#include "support/child.h"

namespace {

namespace fs = std::filesystem;
using ipcb::test::Entry;
using ipcb::test::Parse;
using ipcb::test::ReadAll;
using ipcb::test::SplitLines;

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS" (UTC).
int64_t StampSeconds(std::string const& s) {
  int const y = std::atoi(s.substr(0, 4).c_str());
  unsigned const m = static_cast<unsigned>(std::atoi(s.substr(5, 2).c_str()));
  unsigned const d = static_cast<unsigned>(std::atoi(s.substr(8, 2).c_str()));
  int const yy = y - (m <= 2);
  int const era = (yy >= 0 ? yy : yy - 399) / 400;
  unsigned const yoe = static_cast<unsigned>(yy - era * 400);
  unsigned const doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t const days = int64_t{era} * 146097 + static_cast<int64_t>(doe) - 719468;
  return days * 86400 + std::atoi(s.substr(11, 2).c_str()) * 3600 +
         std::atoi(s.substr(14, 2).c_str()) * 60 + std::atoi(s.substr(17, 2).c_str());
}

// The text each writer logs: its id, its sequence number and a payload that shows any mix-up.
std::string WriterText(int writer, int seq) {
  std::string text = "w" + std::to_string(writer) + " " + std::to_string(seq) + " ";
  text.append(40 + static_cast<size_t>(seq % 37), static_cast<char>('a' + writer % 26));
  return text;
}

bool ParseWriterText(std::string const& text, int* writer, int* seq) {
  if (std::sscanf(text.c_str(), "w%d %d ", writer, seq) != 2) return false;
  return text == WriterText(*writer, *seq);
}

int WriteEntries(std::string const& path, int first_writer, int threads, int count,
                 unsigned long max_size, long keep, bool handle_per_thread) {
  // With a handle per thread no shared one is opened: on Windows an idle handle keeps its file
  // open, and a rotation cannot replace an open file (docs/logservice.md).
  uint32_t const shared =
      handle_per_thread ? 0 : LogCreate(&std::string(path)[0], nullptr, max_size, keep, 0);
  if (!handle_per_thread && shared == 0) return 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string p = path;
      char app[] = "writer";
      uint32_t const h = handle_per_thread ? LogCreate(&p[0], app, max_size, keep, 0) : shared;
      if (h == 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < count; ++i) {
        if (Log(h, "SEQ", WriterText(first_writer + t, i).c_str()) != 1) ++failures;
      }
      if (handle_per_thread && LogDestroy(h) != 1) ++failures;
    });
  }
  for (auto& th : pool) th.join();
  if (!handle_per_thread && LogDestroy(shared) != 1) ++failures;
  return failures.load() == 0 ? 0 : 11;
}

// args: path, first writer id, threads, entries per thread, max size, keep, go file.
IPCB_CHILD_ROLE(log_writer) {
  if (args.size() != 7) return 20;
  // Start together with the parent's threads, so that the processes really overlap.
  if (!ipcb::test::WaitUntil([&] { return fs::exists(args[6]); }, 60000)) return 21;
  return WriteEntries(args[0], std::atoi(args[1].c_str()), std::atoi(args[2].c_str()),
                      std::atoi(args[3].c_str()), std::strtoul(args[4].c_str(), nullptr, 10),
                      std::atol(args[5].c_str()), false);
}

// A Log call must not take much longer than its wait: the wait, and a second for a loaded
// machine (Wine included).
constexpr uint32_t kWaitMs = 300;
constexpr uint64_t kCallBoundUs = (kWaitMs + 1000) * 1000u;

struct Stalled {
  int busy = 0;          // calls that returned 0 with LOG_ERR_BUSY
  int other = 0;         // calls that returned anything else
  uint64_t slowest = 0;  // the longest call, in microseconds
};

// Calls Log on `h` until `stop()`, timing each call.
template <typename F>
Stalled LogUntil(uint32_t h, F stop) {
  Stalled s;
  while (!stop()) {
    uint64_t const t0 = ipcb::proc::MonotonicMicros();
    uint32_t const r = Log(h, "T", "while held");
    uint64_t const took = ipcb::proc::MonotonicMicros() - t0;
    if (took > s.slowest) s.slowest = took;
    if (r == 0 && LogLastError() == LOG_ERR_BUSY) {
      ++s.busy;
    } else {
      ++s.other;
    }
  }
  return s;
}

// args: path. Writes one entry and keeps the lock after it (the test seam) until killed.
IPCB_CHILD_ROLE(log_holder) {
  if (args.size() != 1) return 30;
  std::string path = args[0];
  uint32_t const h = LogCreate(&path[0], nullptr, 0, 0, 0);
  if (h == 0) return 31;
  Log(h, "T", "holding");
  return 32;
}

// args: path, ready file, go file, stop file. Opens the log (on Windows LogCreate takes the
// same lock as an entry, so before it is kept), then logs with a short wait from the go file's
// appearance until the stop file's.
IPCB_CHILD_ROLE(log_busy) {
  if (args.size() != 4) return 40;
  std::string path = args[0];
  uint32_t const h = LogCreate(&path[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
  if (h == 0) return 41;
  std::ofstream(args[1]).put('r');
  if (!ipcb::test::WaitUntil([&] { return fs::exists(args[2]); }, 60000)) return 45;
  int checks = 0;
  Stalled const s = LogUntil(h, [&] { return checks++ > 0 && fs::exists(args[3]); });
  if (s.other != 0) return 42;
  if (s.busy == 0 || s.slowest >= kCallBoundUs) return 43;
  return LogDestroy(h) == 1 ? 0 : 44;
}

class LogService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ipcb::test::UniqueName("logdir");
    std::error_code ec;
    fs::remove_all(dir_, ec);  // left by a killed run of a process with the same id
    fs::create_directories(dir_);
    path_ = (dir_ / "app.log").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // <path>, then <path>.1, <path>.2, ... while they exist: newest first.
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> files;
    if (fs::exists(path_)) files.push_back(path_);
    for (int i = 1; fs::exists(path_ + "." + std::to_string(i)); ++i) {
      files.push_back(path_ + "." + std::to_string(i));
    }
    return files;
  }

  // Every entry of every log file, oldest file first. Fails on a line that is not a whole entry
  // and on an entry stamped earlier than the one before it: entries are stamped under the
  // file lock, so a file set read oldest first is in time order unless an entry went into a
  // file that had already been rotated away.
  std::vector<Entry> ReadEntries() const {
    std::vector<Entry> all;
    int out_of_order = 0;
    std::vector<std::string> files = LogFiles();
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      bool newline = false;
      for (std::string const& line : SplitLines(ReadAll(*it), &newline)) {
        Entry e;
        EXPECT_TRUE(Parse(line, &e)) << *it << ": " << line.substr(0, 200);
        if (!all.empty() && e.stamp < all.back().stamp && ++out_of_order == 1) {
          ADD_FAILURE() << *it << ": entry out of time order: " << line.substr(0, 80);
        }
        all.push_back(e);
      }
      EXPECT_TRUE(newline) << *it << " ends inside an entry";
    }
    return all;
  }

  // Every file of the directory that is not a log file or the lock file.
  std::vector<std::string> Strays() const {
    std::vector<std::string> files = LogFiles();
    std::vector<std::string> strays;
    for (auto const& f : fs::directory_iterator(dir_)) {
      std::string const p = f.path().string();
      bool known = p == path_ + ".lock";
      for (auto const& l : files) known = known || p == l;
      if (!known) strays.push_back(p);
    }
    return strays;
  }

  // Starts `processes` children with `threads` threads each and runs `threads` threads here,
  // all writing `count` entries each. Writer ids: 0.. here, then the children's.
  void RunWriters(int processes, int threads, int count, unsigned long max_size, long keep) {
    std::string const go = path_ + ".go";
    std::vector<ipcb::proc::Child> children;
    for (int p = 0; p < processes; ++p) {
      children.push_back(ipcb::test::SpawnRole(
          "log_writer",
          {path_, std::to_string(threads * (p + 1)), std::to_string(threads), std::to_string(count),
           std::to_string(max_size), std::to_string(keep), go}));
      ASSERT_TRUE(children.back().valid());
    }
    std::ofstream(go).put('x');
    EXPECT_EQ(0, WriteEntries(path_, 0, threads, count, max_size, keep, true));
    for (auto& c : children) EXPECT_EQ(0, ipcb::test::WaitExit(c, 300000));
    fs::remove(go);
  }

  // Checks that every writer's entries appear once each, in order, and that they are exactly
  // the last `count` - first[w] of its sequence (first[w] = 0: all of them). With
  // `may_lose_oldest`, a writer whose entries all went with dropped files may be missing
  // (first[w] = -1), but not every writer.
  void CheckWriters(std::vector<Entry> const& entries, int writers, int count,
                    std::vector<int>* first, bool may_lose_oldest = false) {
    std::vector<int> next(static_cast<size_t>(writers), -1);
    for (Entry const& e : entries) {
      int w = -1, seq = -1;
      ASSERT_TRUE(ParseWriterText(e.text, &w, &seq)) << e.text.substr(0, 200);
      ASSERT_TRUE(w >= 0 && w < writers) << e.text;
      EXPECT_EQ("SEQ", e.type);
      int& n = next[static_cast<size_t>(w)];
      if (n < 0) {
        (*first)[static_cast<size_t>(w)] = seq;
      } else {
        ASSERT_EQ(n, seq) << "writer " << w << ": an entry is missing, doubled or out of order";
      }
      n = seq + 1;
    }
    int present = 0;
    for (int w = 0; w < writers; ++w) {
      int const n = next[static_cast<size_t>(w)];
      if (n < 0 && may_lose_oldest) {
        (*first)[static_cast<size_t>(w)] = -1;
        continue;
      }
      ++present;
      EXPECT_EQ(count, n) << "writer " << w << " lost its last entries";
    }
    EXPECT_GT(present, 0);
  }

  fs::path dir_;
  std::string path_;
};

struct RefusedCase {
  char const* label;
  char const* path;  // "<dir>" stands for the test directory
  long keep;
  unsigned long flags;
  uint32_t code;  // LogLastError
};

class LogCreateRefuses : public LogService, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LogCreateRefuses, WithHandle0) {
  RefusedCase const& c = GetParam();
  std::string path;
  char* arg = nullptr;
  if (c.path) {
    path = c.path;
    size_t const at = path.find("<dir>");
    if (at != std::string::npos) path.replace(at, 5, dir_.string());
    arg = &path[0];
  }
  EXPECT_EQ(0u, LogCreate(arg, nullptr, 0, c.keep, c.flags));
  EXPECT_EQ(c.code, LogLastError()) << LogErrorText(LogLastError());
  EXPECT_TRUE(Strays().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogCreateRefuses,
    ::testing::Values(RefusedCase{"NullPath", nullptr, 0, 0, LOG_ERR_ARGUMENT},
                      RefusedCase{"EmptyPath", "", 0, 0, LOG_ERR_ARGUMENT},
                      RefusedCase{"MissingDirectory", "<dir>/missing/app.log", 0, 0, LOG_ERR_OPEN},
                      RefusedCase{"PathIsADirectory", "<dir>", 0, 0, LOG_ERR_OPEN},
                      RefusedCase{"NegativeKeep", "<dir>/k.log", -1, 0, LOG_ERR_ARGUMENT},
                      RefusedCase{"UnknownFlag", "<dir>/f.log", 0, 0x4, LOG_ERR_ARGUMENT},
                      RefusedCase{"UnknownFlagBesideAWait", "<dir>/w.log", 0,
                                  0x100 | LOG_WAIT_MS(50), LOG_ERR_ARGUMENT}),
    [](::testing::TestParamInfo<RefusedCase> const& row) { return std::string(row.param.label); });

TEST_F(LogService, UnknownAndDestroyedHandlesAreRefused) {
  EXPECT_EQ(0u, Log(0, "T", "x"));
  EXPECT_EQ(LOG_ERR_HANDLE, LogLastError());
  EXPECT_EQ(0u, LogDestroy(0));
  EXPECT_EQ(LOG_ERR_HANDLE, LogLastError());
  EXPECT_EQ(0u, Log(0x7FFF1234u, "T", "x"));
  EXPECT_EQ(0u, LogDestroy(0xFFFFFFFFu));

  uint32_t const a = LogCreate(&path_[0], nullptr, 0, 0, 0);
  uint32_t const b = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, a);
  ASSERT_NE(0u, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(1u, Log(a, "T", "from a"));
  EXPECT_EQ(LOG_OK, LogLastError());
  EXPECT_EQ(1u, LogDestroy(a));
  EXPECT_EQ(0u, Log(a, "T", "after destroy"));
  EXPECT_EQ(LOG_ERR_HANDLE, LogLastError());
  EXPECT_EQ(0u, LogDestroy(a));
  EXPECT_EQ(1u, Log(b, "T", "from b"));  // the other handle of the same file lives on
  uint32_t const c = LogCreate(&path_[0], nullptr, 0, 0, 0);
  EXPECT_NE(a, c) << "a destroyed handle is not handed out again at once";
  EXPECT_EQ(1u, LogDestroy(b));
  EXPECT_EQ(1u, LogDestroy(c));

  std::vector<Entry> const entries = ReadEntries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("from a", entries[0].text);
  EXPECT_EQ("from b", entries[1].text);
}

TEST_F(LogService, EntryIsOneLineWithTimeIdsAppTypeAndText) {
  char app[] = "my app";  // the space is kept as is
  uint32_t const h = LogCreate(&path_[0], app, 0, 0, LOG_FLAG_FLUSH);
  ASSERT_NE(0u, h);
  EXPECT_EQ(1u, Log(h, "ERROR", "disk full"));
  EXPECT_EQ(1u, Log(h, nullptr, nullptr));
  EXPECT_EQ(1u, Log(h, "", "no type"));
  EXPECT_EQ(1u, LogDestroy(h));
  uint32_t const anon = LogCreate(&path_[0], nullptr, 0, 0, 0);
  EXPECT_EQ(1u, Log(anon, "T", "anonymous"));
  EXPECT_EQ(1u, LogDestroy(anon));

  bool newline = false;
  std::vector<std::string> const lines = SplitLines(ReadAll(path_), &newline);
  EXPECT_TRUE(newline);
  ASSERT_EQ(4u, lines.size());
  // The app name has a space: check the line around it rather than through Parse.
  EXPECT_NE(std::string::npos, lines[0].find(" my app [ERROR] disk full")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(" my app [] ")) << lines[1];
  EXPECT_EQ(lines[1].size() - 1, lines[1].rfind("[] ") + 2) << "null text is empty: " << lines[1];
  Entry e;
  ASSERT_TRUE(Parse(lines[3], &e)) << lines[3];
  EXPECT_EQ("-", e.app);
  EXPECT_EQ("T", e.type);
  EXPECT_EQ("anonymous", e.text);
  EXPECT_EQ(ipcb::proc::CurrentProcessId(), e.pid);
  EXPECT_EQ(ipcb::proc::CurrentThreadId(), e.tid);
  int64_t const now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::llabs(StampSeconds(e.stamp) - now), 120) << e.stamp << " is not UTC now";
}

// Every code has its own text; the last error is the calling thread's own.
TEST_F(LogService, ErrorTextsAndTheLastErrorPerThread) {
  std::vector<std::string> texts;
  for (uint32_t code = LOG_OK; code <= LOG_ERR_WRITE + 1; ++code) {
    ASSERT_NE(nullptr, LogErrorText(code));
    texts.push_back(LogErrorText(code));
    EXPECT_FALSE(texts.back().empty());
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]);
  }
  EXPECT_EQ(0u, Log(0, "T", "x"));
  uint32_t other = 0xFFFFFFFFu;
  std::thread([&] {
    uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
    other = LogLastError();
    LogDestroy(h);
  }).join();
  EXPECT_EQ(LOG_OK, other);
  EXPECT_EQ(LOG_ERR_HANDLE, LogLastError());
}

struct EscapeCase {
  char const* label;
  char const* text;
  char const* written;
};

class LogEscapes : public LogService, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(LogEscapes, ControlCharactersSoThatAnEntryStaysOneLine) {
  EscapeCase const& c = GetParam();
  std::string app = std::string("a") + c.text;
  uint32_t const h = LogCreate(&path_[0], &app[0], 0, 0, 0);
  ASSERT_NE(0u, h);
  EXPECT_EQ(1u, Log(h, c.text, c.text));
  EXPECT_EQ(1u, LogDestroy(h));
  bool newline = false;
  std::vector<std::string> const lines = SplitLines(ReadAll(path_), &newline);
  ASSERT_EQ(1u, lines.size());
  std::string const w = c.written;
  EXPECT_NE(std::string::npos, lines[0].find(" a" + w + " [" + w + "] " + w)) << lines[0];
  EXPECT_EQ(lines[0].size(), lines[0].rfind("] " + w) + 2 + w.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscapes,
    ::testing::Values(EscapeCase{"Newline", "x\ny", "x\\ny"},
                      EscapeCase{"CarriageReturn", "x\r\ny", "x\\r\\ny"},
                      EscapeCase{"Tab", "x\ty", "x\\ty"},
                      EscapeCase{"OtherControls", "\x01\x1f\x7fz", "\\x01\\x1F\\x7Fz"},
                      EscapeCase{"Backslash", "C:\\dir\\n", "C:\\\\dir\\\\n"},
                      EscapeCase{"Utf8Kept", "caf\xc3\xa9", "caf\xc3\xa9"}),
    [](::testing::TestParamInfo<EscapeCase> const& row) { return std::string(row.param.label); });

TEST_F(LogService, LongEntriesAreWrittenWhole) {
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, h);
  std::vector<std::string> texts;
  for (size_t n : {size_t{1023}, size_t{5000}, size_t{100000}}) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += static_cast<char>('A' + i % 26);
    texts.push_back(t);
    EXPECT_EQ(1u, Log(h, "LONG", t.c_str()));
  }
  EXPECT_EQ(1u, LogDestroy(h));
  std::vector<Entry> const entries = ReadEntries();
  ASSERT_EQ(texts.size(), entries.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(entries[i].text == texts[i]) << i;
}

// 8 threads here (one handle each) and 3 processes (one handle shared by 8 threads each).
TEST_F(LogService, ThreadsAndProcessesNeverInterleaveOrLoseEntries) {
  int const threads = 8, processes = 3, count = 150;
  RunWriters(processes, threads, count, 0, 0);
  std::vector<Entry> const entries = ReadEntries();
  ASSERT_EQ(size_t{threads} * (processes + 1) * count, entries.size());
  std::vector<int> first(threads * (processes + 1), 0);
  CheckWriters(entries, threads * (processes + 1), count, &first);
  for (int f : first) EXPECT_EQ(0, f);
  std::map<uint32_t, int> per_pid;
  for (Entry const& e : entries) ++per_pid[e.pid];
  EXPECT_EQ(size_t{processes + 1}, per_pid.size());
}

TEST_F(LogService, RotationAcrossProcessesLosesNothing) {
  int const threads = 4, processes = 3, count = 150;
  unsigned long const max_size = 8192;
  RunWriters(processes, threads, count, max_size, 10000);
  std::vector<std::string> const files = LogFiles();
  EXPECT_GT(files.size(), 10u);
  for (auto const& f : files) EXPECT_LE(fs::file_size(f), max_size) << f;
  EXPECT_TRUE(Strays().empty());
  std::vector<Entry> const entries = ReadEntries();
  ASSERT_EQ(size_t{threads} * (processes + 1) * count, entries.size());
  std::vector<int> first(threads * (processes + 1), 0);
  CheckWriters(entries, threads * (processes + 1), count, &first);
  for (int f : first) EXPECT_EQ(0, f);
}

// With few files kept, the oldest entries go, whole files at a time: each writer keeps an
// unbroken run up to its last entry.
TEST_F(LogService, RotationKeepsTheConfiguredNumberOfFiles) {
  int const threads = 4, processes = 1, count = 400;
  unsigned long const max_size = 4096;
  long const keep = 3;
  RunWriters(processes, threads, count, max_size, keep);
  std::vector<std::string> const files = LogFiles();
  EXPECT_EQ(size_t{keep} + 1, files.size());
  EXPECT_FALSE(fs::exists(path_ + ".4"));
  EXPECT_TRUE(Strays().empty());
  for (auto const& f : files) EXPECT_LE(fs::file_size(f), max_size) << f;
  std::vector<Entry> const entries = ReadEntries();
  std::vector<int> first(threads * (processes + 1), 0);
  CheckWriters(entries, threads * (processes + 1), count, &first, true);
  for (int f : first) EXPECT_NE(0, f) << "older entries must have been dropped";
}

TEST_F(LogService, KeepZeroStartsTheFileOver) {
  unsigned long const max_size = 2048;
  EXPECT_EQ(0, WriteEntries(path_, 0, 2, 200, max_size, 0, false));
  EXPECT_EQ(std::vector<std::string>{path_}, LogFiles());
  EXPECT_LE(fs::file_size(path_), max_size);
  std::vector<int> first(2, 0);
  CheckWriters(ReadEntries(), 2, 200, &first, true);
}

TEST_F(LogService, EntryLargerThanTheLimitGetsAFileOfItsOwn) {
  uint32_t const h = LogCreate(&path_[0], nullptr, 200, 5, 0);
  ASSERT_NE(0u, h);
  std::string const big(500, 'B');
  EXPECT_EQ(1u, Log(h, "T", "small"));
  EXPECT_EQ(1u, Log(h, "T", big.c_str()));
  EXPECT_EQ(1u, Log(h, "T", "after"));
  EXPECT_EQ(1u, LogDestroy(h));
  ASSERT_EQ(3u, LogFiles().size());
  std::vector<Entry> const entries = ReadEntries();
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("small", entries[0].text);
  EXPECT_EQ(big, entries[1].text);
  EXPECT_EQ("after", entries[2].text);
  bool newline = false;
  std::vector<std::string> const alone = SplitLines(ReadAll(path_ + ".1"), &newline);
  ASSERT_EQ(1u, alone.size()) << "the big entry is alone in its file";
  Entry e;
  ASSERT_TRUE(Parse(alone[0], &e));
  EXPECT_EQ(big, e.text);
}

// A line without its '\n' (what a writer killed inside its append leaves) is ended with the
// mark before the next entry: found when a handle first opens the file, and, on a handle that
// is already open, when the lock file's record says that a writer did not finish.
struct CutCase {
  char const* label;
  char const* tail;      // appended to the file by hand, as a dead writer would leave it
  bool after_open;       // appended while a handle is open (else before LogCreate)
  bool raise_flag;       // set the record's "writing" byte, as a dead writer leaves it
  char const* expected;  // the file's lines, "<e>" standing for a whole entry
};

class LogEndsCutLine : public LogService, public ::testing::WithParamInterface<CutCase> {};

TEST_P(LogEndsCutLine, BeforeTheNextEntry) {
  CutCase const& c = GetParam();
  uint32_t const first = LogCreate(&path_[0], nullptr, 0, 0, 0);
  ASSERT_NE(0u, first);
  EXPECT_EQ(1u, Log(first, "T", "before"));
  auto poke = [&] {
    std::ofstream(path_, std::ios::binary | std::ios::app) << c.tail;
    if (c.raise_flag) {
      std::fstream lock(path_ + ".lock", std::ios::binary | std::ios::in | std::ios::out);
      ASSERT_TRUE(lock.good());
      lock.seekp(8);
      lock.put('\x01');
    }
  };
  uint32_t h = first;
  if (c.after_open) {
    poke();
  } else {
    EXPECT_EQ(1u, LogDestroy(first));
    poke();
    h = LogCreate(&path_[0], nullptr, 0, 0, 0);
    ASSERT_NE(0u, h);
  }
  EXPECT_EQ(1u, Log(h, "T", "after"));
  EXPECT_EQ(1u, Log(h, "T", "again"));  // the flag is down again: nothing more is added
  EXPECT_EQ(1u, LogDestroy(h));

  bool newline = false;
  std::vector<std::string> const lines = SplitLines(ReadAll(path_), &newline);
  EXPECT_TRUE(newline);
  std::string shape;
  for (std::string const& line : lines) {
    Entry e;
    shape += (Parse(line, &e) && line.find('\t') == std::string::npos) ? "<e>" : line;
    shape += '|';
  }
  EXPECT_EQ(c.expected, shape);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEndsCutLine,
    ::testing::Values(CutCase{"FoundOnOpen", "2026-01-01T00:0", false, false,
                              "<e>|2026-01-01T00:0\t[truncated]|<e>|<e>|"},
                      CutCase{"FlaggedByADeadWriter", "2026-01-01T00:0", true, true,
                              "<e>|2026-01-01T00:0\t[truncated]|<e>|<e>|"},
                      CutCase{"FlagRaisedButLineWhole", "", true, true, "<e>|<e>|<e>|"},
                      CutCase{"WholeLineFromElsewhere", "from another program\n", false, false,
                              "<e>|from another program|<e>|<e>|"}),
    [](::testing::TestParamInfo<CutCase> const& row) { return std::string(row.param.label); });

// LogDestroy while other threads log on the same handle: their calls write or are refused,
// nothing is touched after the close (AddressSanitizer and ThreadSanitizer watch this).
TEST_F(LogService, DestroyWhileOtherThreadsLog) {
  uint32_t const h = LogCreate(&path_[0], nullptr, 4096, 2, 0);
  ASSERT_NE(0u, h);
  std::atomic<int> written{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        if (Log(h, "SEQ", WriterText(t, i).c_str()) != 1) return;
        ++written;
      }
    });
  }
  ASSERT_TRUE(ipcb::test::WaitUntil([&] { return written.load() >= 200; }));
  EXPECT_EQ(1u, LogDestroy(h));
  for (auto& th : pool) th.join();
  EXPECT_EQ(0u, Log(h, "T", "late"));
  for (Entry const& e : ReadEntries()) {
    int w = -1, seq = -1;
    EXPECT_TRUE(ParseWriterText(e.text, &w, &seq)) << e.text;
  }
}

// A writer that keeps the log's lock (the test seam: it stands for one stopped inside its
// entry) costs the other writers, another process and threads here (two on one handle), no more
// than their wait per call: each call reports LOG_ERR_BUSY and writes nothing. Once the holder
// is gone (killed: the system or the next writer frees its lock), each handle's next entry is
// preceded by the notice of how many it could not write.
TEST_F(LogService, AWriterKeepingTheLockCostsOthersOnlyTheirWait) {
#if !defined(IPCBLOCKS_FAULT_INJECTION)
  GTEST_SKIP() << "needs the test seams (IPCBLOCKS_FAULT_INJECTION)";
#else
  // Every handle is opened first: on Windows LogCreate waits for the same lock as an entry.
  uint32_t const shared = LogCreate(&path_[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
  uint32_t const own = LogCreate(&path_[0], nullptr, 0, 0, LOG_WAIT_MS(kWaitMs));
  ASSERT_NE(0u, shared);
  ASSERT_NE(0u, own);
  std::string const ready = path_ + ".ready", go = path_ + ".go", stop = path_ + ".stop";
  ipcb::proc::Child busy = ipcb::test::SpawnRole("log_busy", {path_, ready, go, stop});
  ASSERT_TRUE(busy.valid());
  struct Stopper {
    std::string stop, go;
    ~Stopper() {
      std::ofstream(go).put('g');
      std::ofstream(stop).put('s');
    }
  } stopper{stop, go};
  ASSERT_TRUE(ipcb::test::WaitUntil([&] { return fs::exists(ready); }, 30000));

  ASSERT_TRUE(ipcb::proc::SetEnv("IPCB_LOG_FAULT_HOLD_MS", "60000"));
  ipcb::proc::Child holder = ipcb::test::SpawnRole("log_holder", {path_});
  ipcb::proc::SetEnv("IPCB_LOG_FAULT_HOLD_MS", nullptr);
  ASSERT_TRUE(holder.valid());
  struct Killer {
    ipcb::proc::Child& child;
    ~Killer() { child.Kill(); }
  } killer{holder};
  ASSERT_TRUE(ipcb::test::WaitUntil(
      [&] { return ReadAll(path_).find("holding") != std::string::npos; }, 30000));

  std::ofstream(go).put('g');
  std::atomic<bool> done{false};
  Stalled seen[3];
  std::vector<std::thread> pool;
  uint32_t const handles[3] = {shared, shared, own};
  for (int t = 0; t < 3; ++t) {
    pool.emplace_back([&, t] { seen[t] = LogUntil(handles[t], [&] { return done.load(); }); });
  }
  ipcb::proc::SleepMs(1000);
  done = true;
  for (auto& th : pool) th.join();
  std::ofstream(stop).put('s');
  EXPECT_EQ(0, ipcb::test::WaitExit(busy)) << "40s: the other process saw a call succeed (42), "
                                              "none refused or one overrun its wait (43)";
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GT(seen[t].busy, 0);
    EXPECT_EQ(0, seen[t].other) << "a call succeeded or failed otherwise while the lock was kept";
    EXPECT_LT(seen[t].slowest, kCallBoundUs) << "a Log call overran its wait";
  }

  EXPECT_TRUE(holder.Kill());
  EXPECT_EQ(1u, Log(shared, "T", "after"));
  EXPECT_EQ(1u, Log(own, "T", "after"));
  EXPECT_EQ(1u, LogDestroy(shared));
  EXPECT_EQ(1u, LogDestroy(own));
  std::vector<Entry> const e = ReadEntries();
  ASSERT_EQ(5u, e.size());
  EXPECT_EQ("holding", e[0].text);
  std::vector<int> told;
  for (size_t i = 1; i < e.size(); i += 2) {
    EXPECT_EQ("LOG", e[i].type);
    EXPECT_EQ("after", e[i + 1].text);
    told.push_back(std::atoi(e[i].text.c_str()));
  }
  std::sort(told.begin(), told.end());
  std::vector<int> expected = {seen[0].busy + seen[1].busy, seen[2].busy};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, told) << "the notices' counts of entries not written";
#endif
}

TEST_F(LogService, StderrFlagCopiesEntries) {
  uint32_t const h = LogCreate(&path_[0], nullptr, 0, 0, LOG_FLAG_STDERR | LOG_FLAG_FLUSH);
  ASSERT_NE(0u, h);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(1u, Log(h, "T", "to both"));
  std::string const err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, LogDestroy(h));
  EXPECT_EQ(ReadAll(path_), err);
}

}  // namespace

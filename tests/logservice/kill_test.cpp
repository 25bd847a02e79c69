// Writers killed in the middle of an entry: child processes log 64 KiB entries into one file
// and are killed at random moments, while a writer in this process logs throughout. Whatever
// the killed ones leave, every whole entry must start its own line and check out, a cut line
// must be marked as cut and hold no other entry, and the surviving writer loses nothing.
//
// IPCB_LOG_KILL_TRIALS=N runs N trials per case instead of the default few.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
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

constexpr size_t kPayload = 64 * 1024;
char const kCutMark[] = "\t[truncated]";

// Letters only, so that a time stamp found anywhere but at the start of a line is another
// entry's; different for every writer, so that a mix-up of two writers' bytes shows.
std::string Payload(int writer) {
  std::string p(kPayload, 'a');
  uint32_t x = 2463534242u + static_cast<uint32_t>(writer) * 7919u;
  for (char& c : p) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return p;
}

// FNV-1a, 64 bits. Taken over the payload first and then "k<writer> <seq>", so that a writer
// hashes its payload once and each entry only adds its header.
uint64_t Fnv(uint64_t h, char const* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}
constexpr uint64_t kFnvBasis = 14695981039346656037ull;

// "k<writer> <seq> <16 hex digits> <payload>"
std::string KillText(int writer, unsigned seq, std::string const& payload, uint64_t payload_hash) {
  char head[64];
  int const n = std::snprintf(head, sizeof head, "k%d %u", writer, seq);
  uint64_t const sum = Fnv(payload_hash, head, static_cast<size_t>(n));
  char text_head[96];
  std::snprintf(text_head, sizeof text_head, "%s %016llx ", head,
                static_cast<unsigned long long>(sum));
  return text_head + payload;
}

// Whether `text` is a whole entry text with a good checksum; stores its writer and number.
bool CheckKillText(std::string const& text, int* writer, unsigned* seq) {
  unsigned long long sum = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "k%d %u %16llx %n", writer, seq, &sum, &used) != 3 || used == 0) {
    return false;
  }
  size_t const head_end = text.find(' ', text.find(' ') + 1);
  std::string const payload = text.substr(static_cast<size_t>(used));
  if (payload.size() != kPayload) return false;
  uint64_t h = Fnv(kFnvBasis, payload.data(), payload.size());
  h = Fnv(h, text.data(), head_end);
  return h == sum;
}

// args: path, writer id, max size, keep, ready file. Logs until killed (or a minute passed, so
// that no child outlives a parent that died first).
IPCB_CHILD_ROLE(log_until_killed) {
  if (args.size() != 5) return 20;
  std::string path = args[0];
  int const writer = std::atoi(args[1].c_str());
  uint32_t const h = LogCreate(&path[0], nullptr, std::strtoul(args[2].c_str(), nullptr, 10),
                               std::atol(args[3].c_str()), 0);
  if (h == 0) return 21;
  std::string const payload = Payload(writer);
  uint64_t const hash = Fnv(kFnvBasis, payload.data(), payload.size());
  uint64_t const end = ipcb::proc::MonotonicMicros() + 60u * 1000000u;
  for (unsigned seq = 0; ipcb::proc::MonotonicMicros() < end; ++seq) {
    if (Log(h, "BIG", KillText(writer, seq, payload, hash).c_str()) != 1) return 22;
    if (seq == 0) {
      std::FILE* f = std::fopen(args[4].c_str(), "wb");
      if (f == nullptr) return 23;
      std::fclose(f);
    }
  }
  LogDestroy(h);
  return 0;
}

struct KillCase {
  char const* label;
  unsigned long max_size;
  long keep;  // enough that no file is dropped: the surviving writer must lose nothing
};

void PrintTo(KillCase const& c, std::ostream* os) { *os << c.label; }

class LogWriterKilled : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ipcb::test::UniqueName("logkill");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Whether `part` is how an entry of this test begins: the fixed fields, and as much of the
// text as there is, byte for byte what its writer logs.
bool IsEntryStart(std::string const& part) {
  static char const kStampShape[] = "0000-00-00T00:00:00.000000Z ";
  for (size_t i = 0; i < part.size() && i < sizeof kStampShape - 1; ++i) {
    bool const digit = part[i] >= '0' && part[i] <= '9';
    if (kStampShape[i] == '0' ? !digit : part[i] != kStampShape[i]) return false;
  }
  size_t const text = part.find("[BIG] ");
  if (text == std::string::npos) return part.find('[') == std::string::npos;
  std::string const t = part.substr(text + 6);
  int writer = -1, used = 0;
  unsigned seq = 0;
  unsigned long long sum = 0;
  if (std::sscanf(t.c_str(), "k%d %u %16llx %n", &writer, &seq, &sum, &used) != 3 || used == 0) {
    return t.size() < 40;  // cut inside the numbers
  }
  std::string const payload = Payload(writer);
  return t.size() - static_cast<size_t>(used) < kPayload &&
         t.compare(static_cast<size_t>(used), std::string::npos, payload, 0,
                   t.size() - static_cast<size_t>(used)) == 0;
}

struct Tally {
  size_t entries = 0;
  size_t cut = 0;
  size_t files = 0;
};

// Reads the rotated files oldest first, then <path>, and checks every line. Writer 0 must
// have logged 0 .. survivor_count-1; every other writer an unbroken run from 0.
void CheckFiles(std::string const& path, int writers, unsigned survivor_count, int kills,
                Tally* tally) {
  // Every <path>.N, highest (oldest) first: a rename the system refuses mid-rotation (Windows)
  // can leave a gap in the numbers, never a file out of order.
  std::map<unsigned long, std::string, std::greater<unsigned long>> numbered;
  std::string const name = fs::path(path).filename().string() + ".";
  for (auto const& f : fs::directory_iterator(fs::path(path).parent_path())) {
    std::string const n = f.path().filename().string();
    if (n.compare(0, name.size(), name) != 0 || n.size() == name.size()) continue;
    std::string const digits = n.substr(name.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    numbered[std::strtoul(digits.c_str(), nullptr, 10)] = f.path().string();
  }
  std::vector<std::string> files;
  for (auto const& kv : numbered) files.push_back(kv.second);
  files.push_back(path);
  tally->files += files.size();
  std::vector<unsigned> next(static_cast<size_t>(writers), 0);
  size_t cut = 0;
  for (std::string const& file : files) {
    bool newline = false;
    std::vector<std::string> const lines =
        ipcb::test::SplitLines(ipcb::test::ReadAll(file), &newline);
    EXPECT_TRUE(newline) << file << " ends inside a line";
    for (size_t n = 0; n < lines.size(); ++n) {
      std::string const& line = lines[n];
      std::string const where = file + ":" + std::to_string(n + 1) + ": ";
      // No two entries on one line: a time stamp only ever starts one.
      for (size_t at = line.find("Z "); at != std::string::npos; at = line.find("Z ", at + 1)) {
        if (at > 26) {
          ASSERT_FALSE(ipcb::test::StampAt(line, at - 26))
              << where << "an entry starts inside a line: ..." << line.substr(at - 26, 80);
        }
      }
      size_t const tab = line.find('\t');
      if (tab != std::string::npos) {
        // A cut entry: the part a killed writer wrote, then the mark, once.
        ++cut;
        ASSERT_TRUE(tab == line.size() - (sizeof kCutMark - 1) &&
                    line.compare(tab, std::string::npos, kCutMark) == 0)
            << where << "a cut line must end with the mark: " << line.substr(0, 80);
        EXPECT_TRUE(IsEntryStart(line.substr(0, tab))) << where << line.substr(0, 120);
        continue;
      }
      Entry e;
      ASSERT_TRUE(ipcb::test::Parse(line, &e)) << where << line.substr(0, 120);
      EXPECT_EQ("BIG", e.type) << where;
      int w = -1;
      unsigned seq = 0;
      ASSERT_TRUE(CheckKillText(e.text, &w, &seq))
          << where << "bad entry (" << line.size() << " bytes): " << line.substr(0, 120);
      ASSERT_TRUE(w >= 0 && w < writers) << where;
      // Each writer's whole entries come in its order, none missing or doubled: only the one
      // it was writing when killed may be cut.
      ASSERT_EQ(next[static_cast<size_t>(w)], seq) << where << "writer " << w;
      ++next[static_cast<size_t>(w)];
      ++tally->entries;
    }
  }
  EXPECT_EQ(survivor_count, next[0]) << "the surviving writer lost entries";
  for (int w = 1; w < writers; ++w) EXPECT_GE(next[static_cast<size_t>(w)], 1u) << w;
  EXPECT_LE(cut, static_cast<size_t>(kills)) << "more cut lines than killed writers";
  tally->cut += cut;
}

TEST_P(LogWriterKilled, EveryWholeEntryStartsALineAndTheSurvivorLosesNothing) {
  KillCase const& c = GetParam();
  std::string const env = ipcb::proc::GetEnv("IPCB_LOG_KILL_TRIALS");
  // Under Wine a child takes a good part of a second to start: fewer rounds by default.
  int const trials =
      !env.empty() ? std::max(1, std::atoi(env.c_str())) : (ipcb::proc::IsWindows() ? 2 : 12);
  int const rounds = 3, children = 2;
  uint64_t const seed = ipcb::proc::MonotonicMicros();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::uniform_int_distribution<uint32_t> delay_ms(0, 12);
  Tally tally;

  for (int trial = 0; trial < trials; ++trial) {
    std::string path = (dir_ / ("t" + std::to_string(trial) + ".log")).string();
    // The surviving writer: writer 0, in this process, logging all through the trial.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> logged{0};
    std::atomic<int> failures{0};
    std::thread survivor([&] {
      std::string p = path;
      uint32_t const h = LogCreate(&p[0], nullptr, c.max_size, c.keep, 0);
      if (h == 0) {
        ++failures;
        return;
      }
      std::string const payload = Payload(0);
      uint64_t const hash = Fnv(kFnvBasis, payload.data(), payload.size());
      // One last entry once the others are dead: it ends a line cut by the last kill.
      for (bool last = false; !last;) {
        last = stop.load();
        if (Log(h, "BIG", KillText(0, logged.load(), payload, hash).c_str()) != 1) {
          ++failures;
          break;
        }
        ++logged;
        if (!last) ipcb::proc::SleepMs(1);
      }
      if (LogDestroy(h) != 1) ++failures;
    });

    int writer = 1;
    for (int round = 0; round < rounds; ++round) {
      std::vector<ipcb::proc::Child> kids;
      std::vector<std::string> ready;
      for (int k = 0; k < children; ++k, ++writer) {
        ready.push_back(path + ".ready" + std::to_string(writer));
        kids.push_back(ipcb::test::SpawnRole(
            "log_until_killed", {path, std::to_string(writer), std::to_string(c.max_size),
                                 std::to_string(c.keep), ready.back()}));
        ASSERT_TRUE(kids.back().valid());
      }
      for (size_t k = 0; k < kids.size(); ++k) {
        int code = 0;
        bool const up = ipcb::test::WaitUntil(
            [&] { return fs::exists(ready[k]) || kids[k].Wait(0, &code); }, 60000);
        ASSERT_TRUE(up && fs::exists(ready[k])) << "writer did not start, exit code " << code;
      }
      for (auto& kid : kids) {
        ipcb::proc::SleepMs(delay_ms(rng));
        ASSERT_TRUE(kid.Kill());
      }
      std::error_code ec;
      for (auto const& r : ready) fs::remove(r, ec);
    }
    stop = true;
    survivor.join();
    ASSERT_EQ(0, failures.load());
    CheckFiles(path, writer, logged.load(), rounds * children, &tally);
    if (HasFailure()) return;
    // Rotated files too: the next trial starts afresh (in a file of its own, should a file
    // still be held and refuse to go).
    std::error_code ec;
    for (auto const& f : fs::directory_iterator(dir_, ec)) fs::remove(f.path(), ec);
  }
  std::printf("[          ] %zu whole entries, %zu cut lines from %d kills, %zu files\n",
              tally.entries, tally.cut, trials * rounds * children, tally.files);
  if (c.max_size != 0) {
    EXPECT_GT(tally.files, static_cast<size_t>(trials)) << "nothing rotated";
  }
  RecordProperty("cut_lines", static_cast<int>(tally.cut));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogWriterKilled,
    ::testing::Values(KillCase{"NoRotation", 0, 0},
                      // 1 MiB files: rotations fall between kills and cut lines.
                      KillCase{"Rotation", 1ul << 20, 100000}),
    [](::testing::TestParamInfo<KillCase> const& row) { return std::string(row.param.label); });

}  // namespace

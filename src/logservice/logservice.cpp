// The log service: a table of open logs behind 32-bit handles, and the entry writer.
//
// Sections: entry text (time stamp, escaping) - errors - open logs and rotation - handle table -
// the exported functions.
//
// Why every entry is written under the cross-process lock, also without rotation: a writer must
// know, at the moment it appends, that its file is still the current <path> and not one that
// another process has just renamed to <path>.1 (or is about to drop as the oldest). The lock
// file keeps a rotation count; a writer that finds it changed reopens <path> before appending.
// Checking without the lock would leave a window in which an entry goes into a file that is
// being rotated away; appending without the lock to a file that another writer of the same path
// rotates would lose entries once that file falls off the end.
//
// Why a writer can find the file ending inside a line: a process killed while the system copies
// its entry into the file leaves only the first part of it (the system lets a killed writer's
// write stop between pages), and the lock dies with it. The next writer would glue its entry
// onto that part. So every writer raises a flag in the lock file's record before its append and
// lowers it after; a writer that finds the flag raised, that takes the lock from a dead holder,
// or that has just opened the file, looks at the file's last byte and, when it is not '\n',
// ends the cut line with kCutMark first.
//
// What an entry costs: the record is mapped, and on Linux the lock is a robust mutex inside it,
// so the lock, the rotation count, the flag and the size of the current file (kept in the record
// for rotation, instead of asking the system for it) are loads and stores. The ids are kept per
// process and thread, the clock is read without a system call: the one system call of an entry
// is its write. The wait bound costs nothing there either: its clock is read only once a lock is
// found taken.
//
// Why a wait that runs out writes nothing: the holder may be stopped between the parts of an
// entry too long for one write, or inside a rotation; an entry appended without the lock could
// then land inside the holder's line or in a file about to be dropped. A missing entry is told
// instead: the handle counts what it could not write and says so in the log with its next entry.
#include "ipcblocks/logservice.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logservice/logfile.h"

namespace {

using ipcb::logfile::Deadline;
using ipcb::logfile::File;
using ipcb::logfile::Locked;
using ipcb::logfile::Refusal;
using ipcb::logfile::SharedBytes;

// ---- entry text ----

// Two decimal digits of v < 100.
void Put2(unsigned v, char* out) {
  out[0] = static_cast<char>('0' + v / 10u);
  out[1] = static_cast<char>('0' + v % 10u);
}

// Digits of a 32-bit number at most.
constexpr size_t kMaxDigits = 10;

// Writes v in decimal, no terminator; returns the end.
char* PutDecimal(uint32_t v, char* out) {
  char digits[kMaxDigits];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10u);
    v /= 10u;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Writes "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" (27 characters, no terminator) for microseconds since
// 1970 UTC.
constexpr size_t kStampSize = 27;
void FormatStamp(uint64_t micros, char* out) {
  uint64_t const secs = micros / 1000000u;
  unsigned us = static_cast<unsigned>(micros % 1000000u);
  unsigned const sod = static_cast<unsigned>(secs % 86400u);
  // Days to civil date (proleptic Gregorian), after H. Hinnant's days_from_civil inverse.
  int64_t const z = static_cast<int64_t>(secs / 86400u) + 719468;
  int64_t const era = z / 146097;
  unsigned const doe = static_cast<unsigned>(z - era * 146097);
  unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned const mp = (5 * doy + 2) / 153;
  unsigned const day = doy - (153 * mp + 2) / 5 + 1;
  unsigned const month = mp < 10 ? mp + 3 : mp - 9;
  unsigned const year = static_cast<unsigned>(static_cast<int64_t>(yoe) + era * 400) + (month <= 2);
  // By hand: snprintf would be a good part of an entry's time.
  Put2(year / 100u % 100u, out);
  Put2(year % 100u, out + 2);
  out[4] = '-';
  Put2(month, out + 5);
  out[7] = '-';
  Put2(day, out + 8);
  out[10] = 'T';
  Put2(sod / 3600u, out + 11);
  out[13] = ':';
  Put2(sod / 60u % 60u, out + 14);
  out[16] = ':';
  Put2(sod % 60u, out + 17);
  out[19] = '.';
  for (int i = 25; i >= 20; --i, us /= 10u) out[i] = static_cast<char>('0' + us % 10u);
  out[26] = 'Z';
}

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; }

// Size of `text` once escaped, or SIZE_MAX when it would not fit a size_t.
size_t EscapedSize(char const* text) {
  size_t n = 0;
  for (unsigned char const* p = reinterpret_cast<unsigned char const*>(text); *p; ++p) {
    size_t const add = !NeedsEscape(*p)                                         ? 1
                       : (*p == '\\' || *p == '\n' || *p == '\r' || *p == '\t') ? 2
                                                                                : 4;
    if (n > SIZE_MAX - add) return SIZE_MAX;
    n += add;
  }
  return n;
}

char* Escape(char const* text, char* out) {
  static char const kHex[] = "0123456789ABCDEF";
  for (unsigned char const* p = reinterpret_cast<unsigned char const*>(text); *p; ++p) {
    unsigned char const c = *p;
    if (!NeedsEscape(c)) {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '\\':
        *out++ = '\\';
        break;
      case '\n':
        *out++ = 'n';
        break;
      case '\r':
        *out++ = 'r';
        break;
      case '\t':
        *out++ = 't';
        break;
      default:
        *out++ = 'x';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
    }
  }
  return out;
}

// ---- errors ----

thread_local uint32_t t_last_error = LOG_OK;

// Records `code` as the calling thread's last error; returns 0, the failed call's result.
uint32_t Fail(uint32_t code) {
  t_last_error = code;
  return 0;
}

uint32_t CodeOf(Refusal why) {
  switch (why) {
    case Refusal::kNone:
      return LOG_OK;
    case Refusal::kSystem:
      return LOG_ERR_OPEN;
    case Refusal::kSymlink:
      return LOG_ERR_SYMLINK;
    case Refusal::kNotRegular:
      return LOG_ERR_NOT_FILE;
    case Refusal::kOwner:
      return LOG_ERR_OWNER;
    case Refusal::kMode:
      return LOG_ERR_MODE;
  }
  return LOG_ERR_OPEN;
}

char const* const kErrorTexts[] = {
    "no error",
    "invalid argument: a null or empty path, a negative keep or an unknown flag",
    "not an open log handle",
    "the log file or its lock file cannot be opened, created or mapped",
    "refused: the log file or its lock file is a symbolic link",
    "refused: the log file or its lock file is not a regular file of one name",
    "refused: the log file or its lock file belongs to another user",
    "refused: the lock file may be written by every user",
    "the log's lock stayed held by another writer for the whole wait; nothing was written",
    "the system refused to write the entry",
};
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == LOG_ERR_WRITE + 1, "one per code");

// ---- open logs and rotation ----

// The record at the start of <path>.lock, mapped by every writer and touched only under the
// entry lock (set up under the file lock): bytes 0-7 the rotation count (little-endian), byte 8
// set while a writer appends an entry, 9-15 zero, 16-23 the size of the current <path> as the
// writers know it (little-endian), 24-63 zero, 64-255 the entry lock itself.
constexpr size_t kWritingByte = 8;
constexpr size_t kSizeOffset = 16;
constexpr size_t kLockOffset = 64;
constexpr size_t kRecordSize = kLockOffset + ipcb::logfile::kEntryLockSize;

// Ends a line that a dead writer left without its '\n'. Whole entries escape every TAB, so a
// line holding one is known to be cut.
constexpr char kCutMark[] = "\t[truncated]\n";

struct OpenLog {
  std::timed_mutex mu;  // one writer of this handle at a time; the file lock excludes the others
  std::string path;
  std::string app;  // escaped
  uint64_t max_size = 0;
  unsigned long keep = 0;
  unsigned long flags = 0;
  uint32_t wait_ms = LOG_WAIT_DEFAULT_MS;
  std::atomic<uint32_t> dropped{0};  // entries not written for want of the lock, not yet told
#if defined(IPCBLOCKS_FAULT_INJECTION)
  uint32_t fault_hold_ms = 0;
#endif
  File lock;                // <path>.lock: the cross-process lock
  SharedBytes record;       // its first kRecordSize bytes
  File file;                // <path>, append only
  uint64_t generation = 0;  // rotation count when `file` was opened
  bool check_end = true;    // `file` was opened since this handle last looked at its end
};

uint64_t Load64(SharedBytes const& record, size_t offset) {
  unsigned char volatile const* b = record.data() + offset;
  uint64_t g = 0;
  for (int i = 7; i >= 0; --i) g = (g << 8) | b[i];
  return g;
}

void Store64(SharedBytes const& record, size_t offset, uint64_t value) {
  unsigned char volatile* b = record.data() + offset;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t LoadGeneration(SharedBytes const& record) { return Load64(record, 0); }
void StoreGeneration(SharedBytes const& record, uint64_t g) { Store64(record, 0, g); }
uint64_t LoadSize(SharedBytes const& record) { return Load64(record, kSizeOffset); }
void StoreSize(SharedBytes const& record, uint64_t size) { Store64(record, kSizeOffset, size); }

// REQUIRES: the entry lock is held. Appends kCutMark when the file does not end in '\n', and
// stores the file's size after it in `*end`.
// A file that could only be opened for writing cannot be looked at and is left as it is.
// `settle`: a writer died inside its entry. Where the system hands its lock on before the dead
// writer's last write has landed (seen under Wine, where a loaded machine delays the killed
// process's end by many milliseconds), the file's end is looked at only once its size has stood
// still for 20 ms (at most about 500 ms); a live writer never writes without the lock, so the
// wait costs only the entry after a death.
bool EndCutLine(File& file, bool settle, uint64_t* end) {
  uint64_t size = 0;
  if (!file.Size(&size)) return false;
  *end = size;
  for (int i = 0, still = 0; settle && i < 250 && still < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    uint64_t now = 0;
    if (!file.Size(&now)) return false;
    still = now == size ? still + 1 : 0;
    size = now;
  }
  *end = size;
  if (size == 0) return true;
  unsigned char last = 0;
  size_t got = 0;
  if (!file.ReadAt(size - 1, &last, 1, &got) || got != 1 || last == '\n') return true;
  if (!file.Append(kCutMark, sizeof kCutMark - 1)) return false;
  *end = size + (sizeof kCutMark - 1);
  return true;
}

std::string Numbered(std::string const& path, unsigned long i) {
  return path + "." + std::to_string(i);
}

// REQUIRES: the file lock is held. Moves <path> to <path>.1 after shifting the older files up
// by one (the one that would become <path>.keep+1 is replaced), or drops <path> when none are
// kept. Returns whether <path> is gone; when it is not, the caller goes on appending to it.
bool Rotate(OpenLog& log) {
  log.file.Close();
  if (log.keep == 0) return ipcb::logfile::Remove(log.path.c_str());
  unsigned long top = 0;  // <path>.1 .. <path>.top exist
  while (top < log.keep - 1 && ipcb::logfile::Exists(Numbered(log.path, top + 1).c_str())) ++top;
  // The oldest goes first rather than being renamed over: ext4 writes a file out to the disk
  // when it is renamed over another (its guard against zero-length files after a crash), which
  // made every rotation cost milliseconds.
  if (top == log.keep - 1) ipcb::logfile::Remove(Numbered(log.path, log.keep).c_str());
  for (unsigned long i = top; i >= 1; --i) {
    // A file that cannot move up would be replaced by the next move: stop and keep <path>.
    if (!ipcb::logfile::Rename(Numbered(log.path, i).c_str(), Numbered(log.path, i + 1).c_str())) {
      return false;
    }
  }
  return ipcb::logfile::Rename(log.path.c_str(), Numbered(log.path, 1).c_str());
}

// REQUIRES: the entry lock is held. `holder_died`: it was taken over from a dead holder.
// Returns LOG_OK or the reason the line was not written.
uint32_t AppendLocked(OpenLog& log, char const* line, size_t size, bool holder_died) {
  uint64_t const generation = LoadGeneration(log.record);
  Refusal why = Refusal::kNone;
  if (generation != log.generation || !log.file.valid()) {
    log.file = File::OpenAppend(log.path.c_str(), &why);
    log.generation = generation;
    log.check_end = true;
    if (!log.file.valid()) return CodeOf(why);
  }
  unsigned char volatile* const writing = log.record.data() + kWritingByte;
  bool const unfinished = *writing != 0 || holder_died;
  // Before any rotation, so that a cut line is ended in the file that holds it. A look at the
  // end also sets the record's size right: after a dead writer's cut append it is unknown, and
  // other programs may have appended to the file.
  if (log.check_end || unfinished) {
    uint64_t end = 0;
    if (!EndCutLine(log.file, unfinished, &end)) return LOG_ERR_WRITE;
    StoreSize(log.record, end);
    log.check_end = false;
  }
  if (log.max_size != 0) {
    uint64_t const current = LoadSize(log.record);
    // An entry larger than the limit still goes whole into a file of its own.
    if (current > 0 && (size > log.max_size || current > log.max_size - size)) {
      if (Rotate(log)) {
        log.generation = generation + 1;
        StoreGeneration(log.record, log.generation);
      }
      // A new, empty <path>, or the same one when it could not be rotated: its end was seen.
      log.file = File::OpenAppend(log.path.c_str(), &why);
      if (!log.file.valid()) return CodeOf(why);
      uint64_t now = 0;
      if (!log.file.Size(&now)) return LOG_ERR_WRITE;
      StoreSize(log.record, now);
    }
  }
  *writing = 1;
  // A failed or short append leaves the flag raised: the next writer ends the line.
  if (!log.file.Append(line, size)) return LOG_ERR_WRITE;
  StoreSize(log.record, LoadSize(log.record) + size);
  *writing = 0;
  if (log.flags & LOG_FLAG_FLUSH) log.file.Sync();
  return LOG_OK;
}

// ---- handle table ----

// Handles are looked up, never turned into pointers: a stale or made-up handle finds nothing.
// A Log in progress keeps its log alive through the shared_ptr, so LogDestroy never pulls the
// file from under a writer. Handle numbers count up and are reused only after 2^32 logs.
class Table {
 public:
  uint32_t Add(std::shared_ptr<OpenLog> log) {
    std::lock_guard<std::mutex> hold(mu_);
    do {
      ++next_;
    } while (next_ == 0 || logs_.count(next_) != 0);
    logs_.emplace(next_, std::move(log));
    return next_;
  }
  std::shared_ptr<OpenLog> Find(uint32_t handle) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = logs_.find(handle);
    return it == logs_.end() ? nullptr : it->second;
  }
  std::shared_ptr<OpenLog> Remove(uint32_t handle) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = logs_.find(handle);
    if (it == logs_.end()) return nullptr;
    std::shared_ptr<OpenLog> log = std::move(it->second);
    logs_.erase(it);
    return log;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<OpenLog>> logs_;
  uint32_t next_ = 0;
};

// Never destroyed: other modules may log from their own static destructors.
Table& Logs() {
  static Table* const table = new Table;
  return *table;
}

// Entries up to this size are built on the stack; longer ones on the heap.
constexpr size_t kStackLine = 2048;

// Takes the handle's mutex by `deadline`. Timed on the system clock in short slices (a wait
// timed on the steady clock is a call that ThreadSanitizer does not see), each checked against
// the monotonic deadline, so that a clock step stretches one slice at most.
[[gnu::noinline]] bool LockWithin(std::timed_mutex& mu, Deadline& deadline) {
  for (;;) {
    uint64_t const left = deadline.Left();
    if (left == 0) return false;
    uint64_t const slice = left < 10000u ? left : 10000u;
    if (mu.try_lock_until(std::chrono::system_clock::now() + std::chrono::microseconds(slice))) {
      return true;
    }
  }
}

// The entry that tells of `dropped` entries this handle could not write, followed by the
// stamped `line` (whose stamp, ids and app it shares): both go out in the entry's one append.
// Rare, so kept out of the entry's own path.
[[gnu::noinline]] std::string WithNotice(OpenLog const& log, uint32_t dropped, char const* line,
                                         size_t size, size_t prefix) {
  char text[160];
  std::snprintf(text, sizeof text,
                " [LOG] %lu entr%s of this handle not written: the log's lock stayed held by "
                "another writer for more than %lu ms\n",
                static_cast<unsigned long>(dropped), dropped == 1 ? "y" : "ies",
                static_cast<unsigned long>(log.wait_ms));
  std::string out(line, prefix);
  out += text;  // no byte of it needs escaping
  out.append(line, size);
  return out;
}

uint32_t WriteEntry(OpenLog& log, char const* type, char const* text) {
  char const* const t = type ? type : "";
  char const* const x = text ? text : "";
  char ids[2 * kMaxDigits + 3];
  char* id_end = ids;
  *id_end++ = ' ';
  id_end = PutDecimal(ipcb::logfile::CurrentProcessId(), id_end);
  *id_end++ = ' ';
  id_end = PutDecimal(ipcb::logfile::CurrentThreadId(), id_end);
  *id_end++ = ' ';
  size_t const ids_len = static_cast<size_t>(id_end - ids);
  // stamp, ids, app, " [", type, "] ", text, "\n"
  size_t const fixed = kStampSize + ids_len + log.app.size() + 2 + 2 + 1;
  // An escaped byte takes at most 4: an entry that surely fits the stack is escaped straight
  // into it, in one pass; another one is measured first, and goes on the heap when too long.
  size_t const raw_type = std::strlen(t);
  size_t const raw_text = std::strlen(x);
  char stack[kStackLine];
  std::vector<char> heap;
  char* line = stack;
  if (raw_type >= kStackLine || raw_text >= kStackLine ||
      fixed + 4 * (raw_type + raw_text) > sizeof stack) {
    size_t const type_size = EscapedSize(t);
    size_t const text_size = EscapedSize(x);
    if (type_size > SIZE_MAX - fixed || text_size > SIZE_MAX - fixed - type_size) {
      return Fail(LOG_ERR_WRITE);
    }
    size_t const need = fixed + type_size + text_size;
    if (need > sizeof stack) {
      heap.resize(need);
      line = heap.data();
    }
  }
  char* p = line + kStampSize;  // the time stamp is written under the lock
  std::memcpy(p, ids, ids_len);
  p += ids_len;
  std::memcpy(p, log.app.data(), log.app.size());
  p += log.app.size();
  *p++ = ' ';
  *p++ = '[';
  p = Escape(t, p);
  *p++ = ']';
  *p++ = ' ';
  p = Escape(x, p);
  *p++ = '\n';
  size_t const size = static_cast<size_t>(p - line);

  Deadline deadline(log.wait_ms);
  std::unique_lock<std::timed_mutex> hold(log.mu, std::try_to_lock);
  if (!hold.owns_lock()) {
    if (!LockWithin(log.mu, deadline)) {
      log.dropped.fetch_add(1, std::memory_order_relaxed);
      return Fail(LOG_ERR_BUSY);
    }
    hold = std::unique_lock<std::timed_mutex>(log.mu, std::adopt_lock);
  }
  unsigned char volatile* const at = log.record.data() + kLockOffset;
  Locked const locked = ipcb::logfile::LockEntry(log.lock, at, deadline);
  if (locked == Locked::kTimedOut) {
    log.dropped.fetch_add(1, std::memory_order_relaxed);
    return Fail(LOG_ERR_BUSY);
  }
  if (locked == Locked::kFailed) return Fail(LOG_ERR_OPEN);
  // Stamped while no other writer can append, so that the files read in time order.
  FormatStamp(ipcb::logfile::UtcMicros(), line);
  uint32_t dropped = 0;
  std::string with_notice;
  char const* out = line;
  size_t out_size = size;
  if (log.dropped.load(std::memory_order_relaxed) != 0) {
    dropped = log.dropped.exchange(0, std::memory_order_relaxed);
    with_notice = WithNotice(log, dropped, line, size, kStampSize + ids_len + log.app.size());
    out = with_notice.data();
    out_size = with_notice.size();
  }
  uint32_t const code = AppendLocked(log, out, out_size, locked == Locked::kHeldHolderDied);
  if (code != LOG_OK && dropped != 0) log.dropped.fetch_add(dropped, std::memory_order_relaxed);
#if defined(IPCBLOCKS_FAULT_INJECTION)
  if (log.fault_hold_ms != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(log.fault_hold_ms));
  }
#endif
  ipcb::logfile::UnlockEntry(log.lock, at);
  if (code != LOG_OK) return Fail(code);
  // After both locks: standard error may be a pipe that nobody empties, which must hold up this
  // caller only, not every writer of the log.
  if (log.flags & LOG_FLAG_STDERR) {
    hold.unlock();
    ipcb::logfile::WriteStderr(out, out_size);
  }
  t_last_error = LOG_OK;
  return 1;
}

}  // namespace

extern "C" {

uint32_t LogCreate(char* path, char* app_name, unsigned long max_size, long keep,
                   unsigned long flags) {
  if (path == nullptr || *path == '\0' || keep < 0 || (flags & ~LOG_FLAGS_ALL) != 0) {
    return Fail(LOG_ERR_ARGUMENT);
  }
  try {
    auto log = std::make_shared<OpenLog>();
    log->path = path;
    char const* const app = (app_name && *app_name) ? app_name : "-";
    log->app.resize(EscapedSize(app));
    Escape(app, &log->app[0]);
    log->max_size = max_size;
    log->keep = static_cast<unsigned long>(keep);
    log->flags = flags & ~LOG_WAIT_MASK;
    uint32_t const wait = static_cast<uint32_t>((flags & LOG_WAIT_MASK) >> 16);
    log->wait_ms = wait != 0 ? wait : LOG_WAIT_DEFAULT_MS;
#if defined(IPCBLOCKS_FAULT_INJECTION)
    // Test builds: a writer that keeps the lock this long after each entry stands for one that
    // stopped inside it, on every platform.
    if (char const* hold = std::getenv("IPCB_LOG_FAULT_HOLD_MS")) {
      log->fault_hold_ms = static_cast<uint32_t>(std::strtoul(hold, nullptr, 10));
    }
#endif
    // The log file first, so that an unusable path leaves no lock file behind.
    Refusal why = Refusal::kNone;
    log->file = File::OpenAppend(log->path.c_str(), &why);
    if (!log->file.valid()) return Fail(CodeOf(why));
    log->lock = File::OpenLock((log->path + ".lock").c_str(), &why);
    if (!log->lock.valid()) return Fail(CodeOf(why));
    Deadline deadline(log->wait_ms);
    Locked const locked = log->lock.Lock(deadline);
    if (locked != Locked::kHeld) {
      return Fail(locked == Locked::kTimedOut ? LOG_ERR_BUSY : LOG_ERR_OPEN);
    }
    // Mapped under the lock, which is held by whoever grows a new lock file to the record size
    // or sets up its entry lock.
    log->record = SharedBytes::Map(log->lock, kRecordSize);
    bool const ok = log->record.valid() &&
                    ipcb::logfile::PrepareEntryLock(log->lock, log->record.data() + kLockOffset);
    if (ok) {
      // Opened again under the lock: a rotation since the first open would have moved that file.
      log->generation = LoadGeneration(log->record);
      log->file = File::OpenAppend(log->path.c_str(), &why);
    }
    log->lock.Unlock();
    if (!ok) return Fail(LOG_ERR_OPEN);
    if (!log->file.valid()) return Fail(CodeOf(why));
    uint32_t const handle = Logs().Add(std::move(log));
    t_last_error = LOG_OK;
    return handle;
  } catch (...) {
    return Fail(LOG_ERR_OPEN);
  }
}

uint32_t Log(uint32_t handle, char const* type, char const* text) {
  try {
    std::shared_ptr<OpenLog> log = Logs().Find(handle);
    return log ? WriteEntry(*log, type, text) : Fail(LOG_ERR_HANDLE);
  } catch (...) {
    return Fail(LOG_ERR_WRITE);
  }
}

uint32_t LogDestroy(uint32_t handle) {
  try {
    if (!Logs().Remove(handle)) return Fail(LOG_ERR_HANDLE);
    t_last_error = LOG_OK;
    return 1;
  } catch (...) {
    return Fail(LOG_ERR_HANDLE);
  }
}

uint32_t LogLastError(void) { return t_last_error; }

char const* LogErrorText(uint32_t code) {
  return code < sizeof kErrorTexts / sizeof kErrorTexts[0] ? kErrorTexts[code]
                                                           : "unknown log service error code";
}

}  // extern "C"

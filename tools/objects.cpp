#include "objects.h"

#include <cctype>
#include <cstring>
#include <set>
#include <utility>

#include "ipcblocks/ipcblocks.h"
#include "platform/namespace_report.h"
#include "regions.h"

namespace ipcb {
namespace tool {

// Looks the code up in a fixed table. A code without a row reads "unexpected error", and the
// number is appended in either case, so no information is lost.
std::string OsErrorText(uint32_t code) {
  static struct {
    uint32_t code;
    char const* text;
  } const kTexts[] = {
      {os::kErrorSuccess, "no error"},
      {os::kErrorFileNotFound, "no such object"},
      {os::kErrorPathNotFound, "path not found"},
      {os::kErrorAccessDenied, "access denied"},
      {os::kErrorInvalidHandle, "the name belongs to an object of another kind"},
      {os::kErrorNotEnoughMemory, "not enough memory"},
      {os::kErrorInvalidParameter, "invalid parameter"},
      {os::kErrorBadPathname, "bad name"},
      {os::kErrorAlreadyExists, "already exists"},
      {os::kErrorFilenameExcedRange, "name too long"},
      {os::kErrorNotOwner, "not the owner"},
      {os::kErrorTooManyPosts, "the lock was not held"},
  };
  char const* text = "unexpected error";
  for (auto const& t : kTexts) {
    if (t.code == code) text = t.text;
  }
  std::string out = std::string(text) + " (error " + std::to_string(code) + ")";
  // The layer could not set up this user's namespace directory: say where and why.
  char problem[1024];
  // The order matters: problem is uninitialized until NamespaceProblem fills it, and it is read
  // only when that call returns more than 0.
  if ((code == os::kErrorPathNotFound || code == os::kErrorAccessDenied ||
       code == os::kErrorFilenameExcedRange) &&
      os::NamespaceProblem(problem, sizeof problem) > 0) {
    out += "; " + std::string(problem);
  }
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at s[i] (of a character that is not a C1 control), or 0.
size_t Utf8Length(std::string const& s, size_t i) {
  unsigned char const c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1fu;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0fu;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07u;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char const t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (t & 0x3fu);
  }
  bool const shortest = (n == 2) || (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000);
  if (!shortest || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp < 0xa0) return 0;
  return n;
}

// A name for the plain-text listing: control characters (C0, DEL and C1) and bytes that are not
// UTF-8 are escaped (\n, \t, \r, \xNN; a backslash as \\), so a name can neither break a line
// nor drive the terminal.
}  // namespace

std::string NameText(std::string const& name) {
  static char const kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char const c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (size_t const n = c >= 0x80 ? Utf8Length(name, i) : 0) {
      out.append(name, i, n);
      i += n;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    ++i;
  }
  return out;
}

std::string Subject(std::string const& what, std::string const& caller) {
  // Quoted, so a quote in the name is escaped too; the rest as `ls` prints names.
  std::string quoted;
  for (char c : NameText(caller)) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return what + " \"" + quoted + "\"";
}

// The handle held so far is closed before the new one is taken. The self-check keeps an object
// from closing its own handle, and the exchange empties the source so that only one owner closes
// it.
Owned& Owned::operator=(Owned&& o) noexcept {
  if (this != &o) {
    if (h_) os::CloseObject(h_);
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Owned::~Owned() {
  if (h_) os::CloseObject(h_);
}

namespace {

struct Kind {
  char const* what;  // as the commands name it
  Block block;
  char const* label;  // in a sentence
};
// ExistsHint probes the kinds in this table and Label takes its phrases from it, so a new kind of
// block needs a row here.
constexpr Kind kKinds[] = {{"fifo", Block::kFifo, "a FIFO"},
                           {"status", Block::kStatus, "a status block"},
                           {"table", Block::kTable, "an item table"}};

char const* Noun(std::string const& what) {
  if (what == "fifo") return "FIFO";
  if (what == "status") return "status block";
  if (what == "table") return "item table";
  return "block";
}

char const* Label(Block b) {
  for (Kind const& k : kKinds) {
    if (k.block == b) return k.label;
  }
  return "an object";
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char above 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The pointers borrow strings of ExistsHint, which outlive the listing. The set matters because
// several objects of one block, such as its lock and its mapping, yield the same name and kind.
struct NameSearch {
  std::string const* lower;  // the caller's name in lower case
  std::string const* exact;
  std::set<std::pair<std::string, Block>> found;
};

void VisitNames(os::ObjectInfo const& info, void* context) {
  NameSearch& s = *static_cast<NameSearch*>(context);
  std::string caller;
  Block block;
  Part part;
  // strnlen stops at the end of the array, so a name that fills it without a zero byte is still
  // read within bounds.
  SplitName(std::string(info.name, strnlen(info.name, sizeof info.name)), &caller, &block, &part);
  // The exact spelling is left out, since only other spellings are worth suggesting: a search for
  // "queue" collects "Queue" but not "queue".
  if (block != Block::kNone && caller != *s.exact && Lower(caller) == *s.lower) {
    s.found.insert({caller, block});
  }
}

}  // namespace

std::string ExistsHint(std::string const& what, std::string const& caller) {
  std::string hint;
  for (Kind const& k : kKinds) {
    if (what == k.what) continue;
    std::string const mapping = BlockObjectName(caller, k.block, Part::kMapping);
    Owned m(os::OpenMappingObject(mapping.c_str(), os::kFileMapRead));
    if (m) hint += std::string("; ") + k.label + " \"" + NameText(caller) + "\" exists";
  }
  std::string const lower = Lower(caller);
  NameSearch s{&lower, &caller, {}};
  if (os::ListObjects(VisitNames, &s)) {
    for (auto const& f : s.found) {
      hint += "; did you mean \"" + NameText(f.first) + "\" (" + Label(f.second) + ")?";
    }
  }
  return hint;
}

std::string FaceError(uint32_t code, std::string const& what, std::string const& caller) {
  std::string text(ipcb_error_message(code, what.c_str(), caller.c_str(), nullptr, 0), '\0');
  ipcb_error_message(code, what.c_str(), caller.c_str(), &text[0],
                     static_cast<uint32_t>(text.size() + 1));
  if (code == IPCB_ERR_NOT_FOUND || code == IPCB_STATUS_ERR_DONT_EXIST ||
      code == IPCB_SMO_ERR_DONT_EXIST) {
    text += ExistsHint(what, caller);
  }
  return text;
}

namespace {

[[noreturn]] void Fail(std::string const& what, std::string const& caller, char const* verb,
                       std::string const& name) {
  uint32_t const code = os::LastError();
  std::string const hint = code == os::kErrorFileNotFound || code == os::kErrorInvalidHandle
                               ? ExistsHint(what, caller)
                               : std::string();
  if (code == os::kErrorFileNotFound) {
    // The commonest mistake, in the words every face uses (ipcb_error_message).
    throw ToolError(Subject(what, caller) + ": no such " + Noun(what) + hint);
  }
  throw ToolError(Subject(what, caller) + ": cannot " + verb + " \"" + NameText(name) +
                  "\": " + OsErrorText(code) + hint);
}

}  // namespace

View::View(std::string const& what, std::string const& caller, std::string const& mapping_name,
           bool writable) {
  uint32_t const access = writable ? os::kFileMapWrite : os::kFileMapRead;
  // The mapping handle is closed when the constructor ends; the view alone keeps the memory mapped
  // from then on.
  Owned mapping(os::OpenMappingObject(mapping_name.c_str(), access));
  if (!mapping) Fail(what, caller, "open", mapping_name);
  // If this fails, Fail reads the error before unwinding closes the mapping handle. The destructor
  // does not run for a constructor that throws, and nothing is mapped to undo.
  data_ = static_cast<unsigned char*>(os::MapView(mapping.get(), access));
  if (!data_) Fail(what, caller, "map", mapping_name);
  size_ = os::ViewSize(data_);
}

View::~View() {
  if (data_) os::UnmapView(data_);
}

Owned OpenEvent(std::string const& what, std::string const& caller, std::string const& name) {
  Owned h(os::OpenEventObject(name.c_str()));
  if (!h) Fail(what, caller, "open", name);
  return h;
}

Owned OpenSemaphore(std::string const& what, std::string const& caller, std::string const& name) {
  Owned h(os::OpenSemaphoreObject(name.c_str()));
  if (!h) Fail(what, caller, "open", name);
  return h;
}

Owned OpenMutex(std::string const& what, std::string const& caller, std::string const& name) {
  Owned h(os::OpenMutexObject(name.c_str()));
  if (!h) Fail(what, caller, "open", name);
  return h;
}

// Throwing from here means the destructor never runs, so a lock that was not obtained is not
// released.
SemaphoreHold::SemaphoreHold(std::string const& what, std::string const& caller, os::Handle sem,
                             uint32_t timeout_ms)
    : sem_(sem) {
  uint32_t const r = os::WaitForObject(sem, timeout_ms);
  if (r == os::kWaitTimeout) {
    throw ToolError(Subject(what, caller) + ": its lock stayed busy for " +
                    std::to_string(timeout_ms) + " ms");
  }
  if (r != os::kWaitObject0) {
    throw ToolError(Subject(what, caller) +
                    ": waiting for its lock failed: " + OsErrorText(os::LastError()));
  }
}

// Gives back the one count that the wait took.
SemaphoreHold::~SemaphoreHold() { os::ReleaseSemaphoreObject(sem_, 1, nullptr); }

MutexHold::MutexHold(std::string const& what, std::string const& caller, os::Handle mutex,
                     uint32_t timeout_ms)
    : mutex_(mutex) {
  uint32_t const r = os::WaitForObject(mutex, timeout_ms);
  // An abandoned mutex has still been acquired, so this is no failure and the destructor must
  // release it. Callers can ask abandoned() before relying on the data it guards.
  if (r == os::kWaitAbandoned) {
    abandoned_ = true;
  } else if (r == os::kWaitTimeout) {
    throw ToolError(Subject(what, caller) + ": its lock stayed busy for " +
                    std::to_string(timeout_ms) + " ms");
  } else if (r != os::kWaitObject0) {
    throw ToolError(Subject(what, caller) +
                    ": waiting for its lock failed: " + OsErrorText(os::LastError()));
  }
}

MutexHold::~MutexHold() { os::ReleaseMutexObject(mutex_); }

namespace {

struct HolderSearch {
  std::string const* name;
  uint32_t self;
  int found;  // -1 the object is not listed, 0 held only by this process, 1 held by another
};

// found only moves upward, from -1 through 0 to 1, so several entries under one name cannot hide
// another holder. An orphan entry counts as listed but not as held.
void VisitHolders(os::ObjectInfo const& info, void* context) {
  HolderSearch& h = *static_cast<HolderSearch*>(context);
  if (*h.name != info.name) return;
  if (h.found < 0) h.found = 0;
  if (info.orphan) return;
  uint32_t const listed = info.holder_count < 32 ? info.holder_count : 32;
  for (uint32_t i = 0; i < listed; ++i) {
    if (info.holders[i] != h.self) h.found = 1;
  }
  // Holders beyond the 32 examined cannot be compared with self and count as others: with 40
  // holders, 8 stay unseen and the answer is 1.
  if (info.holder_count > listed) h.found = 1;
}

}  // namespace

int HeldByOthers(std::string const& name) {
  HolderSearch h{&name, os::StampPid(os::CurrentProcessStamp()), -1};
  if (!os::ListObjects(VisitHolders, &h)) return -1;
  // An object that is not listed has no holder, so it gives 0; -1 is kept for a listing that
  // failed.
  return h.found < 0 ? 0 : h.found;
}

}  // namespace tool
}  // namespace ipcb

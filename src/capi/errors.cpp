// Version and error texts of the C interface; the C++ face names its codes through these too.
#include <cstdio>
#include <cstring>
#include <string>

#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"
#include "platform/namespace_report.h"

#ifndef IPCBLOCKS_VERSION_STRING
#error "IPCBLOCKS_VERSION_STRING must come from the build"
#endif

namespace {

// Maps a result code to a text by asking one source after another: the FIFO class, the table
// class, the status class, then the local table of Win32 numbers and the interface's own codes.
// The first source that knows the code answers, so a row below is reached only when all three
// classes return null for it. Nothing here is written after start-up.
struct PlatformText {
  uint32_t code;
  char const* text;
};

// The Win32 numbers the kernel-object layer reports (os.h), in our own words.
constexpr PlatformText kPlatformTexts[] = {
    {ipcb::os::kErrorSuccess, "No error"},
    {ipcb::os::kErrorFileNotFound, "No object of that name"},
    {ipcb::os::kErrorPathNotFound, "Object directory not found"},
    {ipcb::os::kErrorAccessDenied, "Access denied"},
    {ipcb::os::kErrorInvalidHandle, "Invalid handle, or a name held by another kind of object"},
    {ipcb::os::kErrorNotEnoughMemory, "Not enough memory"},
    {ipcb::os::kErrorInvalidParameter, "Invalid parameter"},
    {ipcb::os::kErrorBadPathname, "Invalid object name"},
    {ipcb::os::kErrorAlreadyExists, "Object already exists"},
    {ipcb::os::kErrorFilenameExcedRange, "Object name too long"},
    {ipcb::os::kErrorNotOwner, "Mutex not owned by the caller"},
    {ipcb::os::kErrorTooManyPosts, "Semaphore count would pass its maximum"},
    {ipcb::os::kErrorNotSupported, "Not supported on this platform"},
    {IPCB_ERROR_TIMEOUT, "The wait timed out"},
    // The C interface's own.
    {IPCB_ERR_LOG_FAILED, "The log service refused: the log cannot be opened or written"},
    {IPCB_ERR_INTERNAL, "Unexpected failure inside the library"},
    // The faces' (ipcb::errc in the C++ face).
    {IPCB_ERR_SIZE_MISMATCH, "Stored element, item or status size differs from the one asked for"},
    {IPCB_ERR_NOT_OPEN,
     "No block held (closed handle, or an owner default-constructed or moved from)"},
    {IPCB_ERR_NOT_FOUND, "No FIFO of that name"},
    {IPCB_ERR_LOG_REFUSED, "Refused by the log service"},
    {IPCB_ERR_WRONG_KIND, "Another kind of block holds that name"},
    {IPCB_ERR_NAMESPACE, "The object directory cannot be used"},
};

// What a missing block of each kind is called in a message.
char const* Noun(char const* kind) {
  if (kind == nullptr) return "block";
  if (std::strcmp(kind, "fifo") == 0) return "FIFO";
  if (std::strcmp(kind, "status") == 0) return "status block";
  if (std::strcmp(kind, "table") == 0) return "item table";
  return kind;
}

// The body of a message, in lower case words where the code has a clearer one than its text.
std::string Phrase(uint32_t code, char const* kind) {
  std::string const noun = Noun(kind);
  switch (code) {
    case IPCB_ERR_NOT_FOUND:
    case IPCB_STATUS_ERR_DONT_EXIST:
    case IPCB_SMO_ERR_DONT_EXIST:
      return "no such " + noun;
    case IPCB_ERR_SIZE_MISMATCH:
      return "the " + noun + " exists with another element size";
    case IPCB_ERR_WRONG_KIND:
      return "another kind of block (not a " + noun + ") holds that name";
    case IPCB_STATUS_ERR_ALREADY_EXISTS:
    case IPCB_SMO_ERR_ALREADY_EXISTS:
      return "a " + noun + " of that name exists already";
    case IPCB_ERROR_INVALID_PARAMETER:
      return "invalid arguments";
    case IPCB_ERR_NAMESPACE: {
      char why[1024];
      size_t const n = ipcb::os::NamespaceProblem(why, sizeof why);
      return n > 0 ? std::string(why) : std::string(ipcb_error_text(code));
    }
    default:
      return ipcb_error_text(code);
  }
}

// The length of the valid UTF-8 sequence at s[i] (of a character that is not a C1 control), or 0.
// The same rule as the tool's `ls` (tools/objects.cpp).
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

// The name as the tool's `ls` prints it, quoted: control characters (C0, DEL, C1) and bytes that
// are not UTF-8 escaped (\n, \t, \r, \xNN), a backslash as \\ and a quote as \".
std::string Quoted(char const* raw) {
  static char const kDigits[] = "0123456789abcdef";
  std::string const name(raw);
  std::string out = "\"";
  for (size_t i = 0; i < name.size();) {
    unsigned char const c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '\\' || c == '"') out += '\\';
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
  out += '"';
  return out;
}

uint32_t CopyOut(std::string const& text, char* buffer, uint32_t size) {
  if (buffer != nullptr && size > 0) {
    size_t const n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<uint32_t>(text.size());
}

}  // namespace

extern "C" char const* IPCB_CALL ipcb_version(void) { return IPCBLOCKS_VERSION_STRING; }

extern "C" char const* IPCB_CALL ipcb_error_text(uint32_t code) {
  // The classic text of FIFO_ERR_INVALID_SIZE is empty (and stays so for the classic classes).
  if (code == CCircularFifo::FIFO_ERR_INVALID_SIZE) {
    return "Invalid size: capacity or element size 0, or the FIFO too large or damaged";
  }
  if (char const* t = CCircularFifo::GetErrorString(code)) return t;
  if (char const* t = CXSharedMemObject::CodeText(code)) return t;
  if (char const* t = CStatus::CodeText(code)) return t;
  for (PlatformText const& p : kPlatformTexts) {
    if (p.code == code) return p.text;
  }
  return "Unknown error";
}

extern "C" uint32_t IPCB_CALL ipcb_error_message(uint32_t code, char const* kind, char const* name,
                                                 char* buffer, uint32_t size) {
  try {
    std::string text;
    if (kind != nullptr) text += kind;
    if (name != nullptr) {
      if (!text.empty()) text += ' ';
      text += Quoted(name);
    }
    if (!text.empty()) text += ": ";
    text += Phrase(code, kind);
    return CopyOut(text, buffer, size);
  } catch (...) {
    return CopyOut(std::string(), buffer, size);
  }
}

extern "C" uint32_t IPCB_CALL ipcb_namespace_problem(char* buffer, uint32_t size) {
  try {
    char path[1024];
    if (ipcb::os::NamespaceDirectory(path, sizeof path))
      return CopyOut(std::string(), buffer, size);
    char why[1024];
    ipcb::os::NamespaceProblem(why, sizeof why);
    return CopyOut(why, buffer, size);
  } catch (...) {
    return CopyOut(std::string(), buffer, size);
  }
}

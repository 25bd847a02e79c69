/*
 * Formats messages and writes them to a log of the log service, dropping debug messages that fail
 * a mask or level test. Copies share one service handle: they are linked in a ring, and the last
 * to leave it destroys the handle. The ring is changed without a lock, so copying, assigning and
 * destroying members of one ring must not overlap between threads.
 */
#include <cstdio>

#include "errors/log_service_calls.h"
#include "ipcblocks/errors.h"

namespace {

constexpr size_t kEntrySize = 1024;  // the formatting buffer: 1023 characters and the zero
constexpr int kLevelNames = 7;

// vsnprintf never writes past the buffer and cuts a longer text at 1023 characters.
void Format(char (&buffer)[kEntrySize], char const* format, va_list args) {
  buffer[0] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int const n = std::vsnprintf(buffer, kEntrySize, format, args);
#pragma GCC diagnostic pop
  // A negative result is a formatting error, after which the buffer's content is not to be relied
  // on; an empty text is logged instead.
  if (n < 0) buffer[0] = '\0';
  buffer[kEntrySize - 1] = '\0';
}

}  // namespace

char const* const CXLogObject::M_LPCSZ_ERROR_TYPE_MESSAGES[kLevelNames] = {
    "", "", "ERROR", "WARNING", "MAJOR", "ALL", "FULL"};

// Starts as a ring of one, linked to itself, which LeaveShare recognises as the last member.
CXLogObject::CXLogObject(int mask, int level, char* path, char* app_name, unsigned long max_size,
                         long keep, unsigned long flags)
    : m_hLog(0), m_nMask(0), m_nMaxLevel(0), m_pPrevShare(this), m_pNextShare(this) {
  SetDebugLevel(mask, level);
  m_hLog = ipcb::logcalls::Create(path, app_name, max_size, keep, flags);
}

CXLogObject::CXLogObject(CXLogObject const& other)
    : m_hLog(other.m_hLog),
      m_nMask(other.m_nMask),
      m_nMaxLevel(other.m_nMaxLevel),
      m_pPrevShare(this),
      m_pNextShare(this) {
  JoinShare(other);
}

CXLogObject& CXLogObject::operator=(CXLogObject const& other) {
  // Without this test a lone object would destroy its handle and then copy the dead value back
  // from itself.
  if (this == &other) return *this;
  // When both already share one handle, `other` stays in the ring and nothing is closed.
  if (LeaveShare()) ipcb::logcalls::Destroy(m_hLog);
  m_hLog = other.m_hLog;
  m_nMask = other.m_nMask;
  m_nMaxLevel = other.m_nMaxLevel;
  JoinShare(other);
  return *this;
}

CXLogObject::~CXLogObject() {
  if (LeaveShare()) ipcb::logcalls::Destroy(m_hLog);
}

// Inserts this object right after `other`: A, B becomes A, this, B. This object must be alone,
// since its own links are overwritten. `other` is const, yet its links change, so copying also
// writes to the source.
void CXLogObject::JoinShare(CXLogObject const& other) {
  m_pPrevShare = &other;
  m_pNextShare = other.m_pNextShare;
  // Must come before the next line, which overwrites the link to the old neighbour.
  other.m_pNextShare->m_pPrevShare = this;
  other.m_pNextShare = this;
}

// True means this object was alone and the caller has to destroy the handle; m_hLog itself is left
// as it is.
bool CXLogObject::LeaveShare() {
  if (m_pNextShare == this) return true;
  m_pPrevShare->m_pNextShare = m_pNextShare;
  m_pNextShare->m_pPrevShare = m_pPrevShare;
  m_pPrevShare = this;
  m_pNextShare = this;
  return false;
}

unsigned long CXLogObject::SetDebugLevel(int mask, int level) {
  m_nMask = mask;
  // Level 1 stands for everything up to 6, the highest named level; kept as 1 it would make
  // DebugLog drop levels 2 to 6.
  m_nMaxLevel = level == 1 ? 6 : level;
  return 1;
}

unsigned long CXLogObject::Log(char* type, char* text) {
  return ipcb::logcalls::Write(m_hLog, type, text);
}

unsigned long CXLogObject::Log(char* type, char* format, va_list args) {
  char buffer[kEntrySize];
  Format(buffer, format, args);
  return Log(type, buffer);
}

// The tests run before any formatting, so a dropped message costs little. After SetDebugLevel(3,
// 4), mask 2 at level 4 is written as "MAJOR", while level 5 or mask 4 returns 0.
unsigned long CXLogObject::DebugLog(int mask, int level, char* format, va_list args) {
  if (level == 0) return 0;
  if ((mask & m_nMask) == 0) return 0;
  if (level > m_nMaxLevel) return 0;
  char buffer[kEntrySize];
  Format(buffer, format, args);
  // A negative level passes the tests above, as does one over 6 when the maximum is set higher;
  // both get an empty type instead of an index outside the table.
  char const* const type =
      (level > 0 && level < kLevelNames) ? M_LPCSZ_ERROR_TYPE_MESSAGES[level] : "";
  // The service only reads the type; the table stays constant.
  return Log(const_cast<char*>(type), buffer);
}

// The read-only forms: the service and Format only read the strings.
CXLogObject::CXLogObject(int mask, int level, char const* path, char const* app_name,
                         unsigned long max_size, long keep, unsigned long flags)
    : CXLogObject(mask, level, const_cast<char*>(path), const_cast<char*>(app_name), max_size, keep,
                  flags) {}

// The casts select the char* overload; without them this function would call itself.
unsigned long CXLogObject::Log(char const* type, char const* text) {
  return Log(const_cast<char*>(type), const_cast<char*>(text));
}

unsigned long CXLogObject::Log(char const* type, char const* format, va_list args) {
  return Log(const_cast<char*>(type), const_cast<char*>(format), args);
}

unsigned long CXLogObject::DebugLog(int mask, int level, char const* format, va_list args) {
  return DebugLog(mask, level, const_cast<char*>(format), args);
}

/*
 * Adds an optional log to the last-error store of CXErrorManager. Until SetLog has made a log, Log
 * writes nothing and returns 0. Copies share one CXLogObject through a ring of links, and the last
 * member to leave deletes it. No lock guards the ring, so copying, assigning, SetLog and
 * destruction within one ring must not run at the same time.
 */
#include <new>

#include "ipcblocks/errors.h"

unsigned long const CXLoggingObject::NO_ERROR_CODE;
char const* const CXLoggingObject::M_LPCSZ_ERROR_MESSAGES[1] = {"CXLoggingObject: no error"};

CXLoggingObject::CXLoggingObject()
    : CXErrorManager(), m_pLog(nullptr), m_pPrevShare(this), m_pNextShare(this) {}

// The log pointer is shared, not cloned. Objects without a log form a ring too; deleting null at
// its end does nothing.
CXLoggingObject::CXLoggingObject(CXLoggingObject const& other)
    : CXErrorManager(other), m_pLog(other.m_pLog), m_pPrevShare(this), m_pNextShare(this) {
  JoinShare(other);
}

CXLoggingObject& CXLoggingObject::operator=(CXLoggingObject const& other) {
  // A lone object assigned to itself would otherwise delete its log and keep the dangling pointer.
  if (this == &other) return *this;
  CXErrorManager::operator=(other);
  // When both already share one log object, `other` stays in the ring and nothing is deleted.
  if (LeaveShare()) delete m_pLog;
  m_pLog = other.m_pLog;
  JoinShare(other);
  return *this;
}

CXLoggingObject::~CXLoggingObject() {
  if (LeaveShare()) delete m_pLog;
}

void CXLoggingObject::JoinShare(CXLoggingObject const& other) {
  m_pPrevShare = &other;
  m_pNextShare = other.m_pNextShare;
  other.m_pNextShare->m_pPrevShare = this;
  other.m_pNextShare = this;
}

// True leaves the caller to delete m_pLog, which is not cleared here.
bool CXLoggingObject::LeaveShare() {
  if (m_pNextShare == this) return true;
  m_pPrevShare->m_pNextShare = m_pNextShare;
  m_pNextShare->m_pPrevShare = m_pPrevShare;
  m_pPrevShare = this;
  m_pNextShare = this;
  return false;
}

// Leaving the ring first makes the new log this object's alone; copies made later share it.
void CXLoggingObject::SetLog(char* path, char* app_name, unsigned long max_size, long keep,
                             unsigned long flags) {
  // The old log is closed before the new one is opened; copies that share it keep it.
  if (LeaveShare()) delete m_pLog;
  // Cleared so that the deleted or shared log is not still held here while the new one is made.
  m_pLog = nullptr;
  // Mask -1 has every bit set and level 1 is widened to 6, so no named level is filtered out. If
  // the allocation fails the pointer stays null and Log returns 0.
  m_pLog = new (std::nothrow) CXLogObject(-1, 1, path, app_name, max_size, keep, flags);
}

unsigned long CXLoggingObject::Log(char* type, char* format, ...) const {
  if (m_pLog == nullptr) return 0;
  va_list args;
  va_start(args, format);
  unsigned long const result = m_pLog->Log(type, format, args);
  va_end(args);
  return result;
}

unsigned long CXLoggingObject::SetLastError(unsigned long code) {
  return CXErrorManager::SetLastError(code, NO_ERROR_CODE, M_LPCSZ_ERROR_MESSAGES, 1);
}

void CXLoggingObject::SetLog(char const* path, char const* app_name, unsigned long max_size,
                             long keep, unsigned long flags) {
  // The casts pick the char* overload, which does the work; without them this would recurse.
  SetLog(const_cast<char*>(path), const_cast<char*>(app_name), max_size, keep, flags);
}

unsigned long CXLoggingObject::Log(char const* type, char const* format, ...) const {
  if (m_pLog == nullptr) return 0;
  va_list args;
  va_start(args, format);
  unsigned long const result = m_pLog->Log(type, format, args);
  va_end(args);
  return result;
}

// ipcblocks/errors.h: the error-reporting root classes.
//
// CXGeneric is the abstract root of the error-reporting classes. CXErrorManager gives every
// object of a derived class a last-error code and the message text of that code. A family is one
// class's code space: a base code (which is also the family's no-error code) and a static table
// whose entry i is the text of code base + i. The object carries the family in force, so the
// base class can report the text of any derived class's code without knowing the class.
//
//   class CMyObject : public CXErrorManager {
//     static char const* const kTexts[3];   // entry 0 is the no-error text
//     void Fail(unsigned long code) { SetLastError(code, kBase, kTexts, 3); }
//   };
//
// Thread-safety: none. The fields are plain values; threads that share one object share its
// last error and must serialise calls that record one.
// Ownership: the texts are static and never freed. The debug log (never set by this library) is
// owned by the object; copies share it, and the one destroyed first deletes it, so a debug log
// must not be set on an object that is copied.
// Errors: nothing here fails or throws.
#ifndef IPCBLOCKS_ERRORS_H_
#define IPCBLOCKS_ERRORS_H_

#include "ipcblocks/export.h"

// IPCB_FORMAT_PRINTF(f, a): the compiler checks the arguments from position `a` against the
// printf format at position `f` (1-based; a member function's `this` is 1). Where the compiler
// knows no such check it is empty. MinGW's C++ library formats as C99 does, hence gnu_printf.
#if !defined(IPCB_FORMAT_PRINTF)
#if defined(__GNUC__) && defined(__MINGW32__)
#define IPCB_FORMAT_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__) || defined(__clang__)
#define IPCB_FORMAT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define IPCB_FORMAT_PRINTF(f, a)
#endif
#endif

// The abstract root. Its destructor is pure but has a body (it does nothing), so CXGeneric
// exists only as the base part of other objects.
class IPCB_API CXGeneric {
 public:
  CXGeneric() {}
  CXGeneric(CXGeneric const&) {}
  CXGeneric& operator=(CXGeneric const&) { return *this; }
  virtual ~CXGeneric() = 0;
};

class IPCB_API CXErrorManager : public CXGeneric {
 public:
  // The family's no-error code; also its base code.
  static unsigned long const NO_ERROR_CODE = 0x60002544UL;

  // A table size that is not known: the caller vouches that every code it records has a text.
  static unsigned long const UNKNOWN_TABLE_SIZE = 0xFFFFFFFFUL;

  // Text returned for a code that has no entry in its family's table.
  static char const* const UNKNOWN_ERROR_TEXT;

  // Copies the four fields: the copy reports the same code and text and shares the debug log.
  CXErrorManager(CXErrorManager const&) = default;
  CXErrorManager& operator=(CXErrorManager const&) = default;

  // Deletes the debug log, if set, through its virtual destructor.
  ~CXErrorManager() override;

  // Copies the text of the last error into `buffer`: at most size - 1 characters, the rest of
  // those size - 1 bytes zero-filled, then a zero byte at buffer[size - 1]. A null buffer, or a
  // size of 0, writes nothing. Returns the last error in every case.
  unsigned long GetLastError(char* buffer, unsigned int size) const;

  // The text of the last error: a pointer into a static table, never freed. A code outside its
  // family's table gives UNKNOWN_ERROR_TEXT.
  char const* GetLastErrorString() const;

  // Debug hooks. They are part of the interface and do nothing: no log is created, stored or
  // written. SetDebugLevel returns 1 whatever it is given.
  void SetDebugLog(int mask, int level, char* arg1, char* arg2, unsigned long arg3, long arg4,
                   unsigned long arg5);
  unsigned long SetDebugLevel(int mask, int level);
  // The same hook for read-only strings.
  void SetDebugLog(int mask, int level, char const* arg1, char const* arg2, unsigned long arg3,
                   long arg4, unsigned long arg5);

 protected:
  // Puts CXErrorManager's own family in force with code NO_ERROR_CODE; no debug log.
  CXErrorManager();

  // Makes (base_code, table) the family in force and records `code` in it. Returns 1; never
  // fails and does not test the code. `table_size` bounds every later text lookup: a code whose
  // index (code - base_code) is not below it gets UNKNOWN_ERROR_TEXT. Pass the table's number of
  // entries; when omitted, the size is known for CXErrorManager's own table and otherwise taken
  // on trust (UNKNOWN_TABLE_SIZE).
  unsigned long SetLastError(unsigned long code, unsigned long base_code, char const* const* table,
                             unsigned long table_size = UNKNOWN_TABLE_SIZE);

  void LogDebugTrace(int mask, int level, char* format, ...) const;
  void Q7DbgCritErrs(char* format, ...) const;
  void Q7DbgWarning(char* format, ...) const;
  void Q7DbgMajorActns(char* format, ...) const;
  void Q7DbgAllActns(char* format, ...) const;
  void Q7DbgFullDetails(char* format, ...) const;
  // The same hooks for a read-only format (a string literal), checked against the arguments.
  void LogDebugTrace(int mask, int level, char const* format, ...) const IPCB_FORMAT_PRINTF(4, 5);
  void Q7DbgCritErrs(char const* format, ...) const IPCB_FORMAT_PRINTF(2, 3);
  void Q7DbgWarning(char const* format, ...) const IPCB_FORMAT_PRINTF(2, 3);
  void Q7DbgMajorActns(char const* format, ...) const IPCB_FORMAT_PRINTF(2, 3);
  void Q7DbgAllActns(char const* format, ...) const IPCB_FORMAT_PRINTF(2, 3);
  void Q7DbgFullDetails(char const* format, ...) const IPCB_FORMAT_PRINTF(2, 3);

 private:
  // Records a code of CXErrorManager's own family. Returns 1.
  unsigned long SetLastError(unsigned long code);

  static char const* const M_LPCSZ_ERROR_MESSAGES[1];

  char const* const* m_pMessages;  // table of the family in force
  unsigned long m_dwBaseCode;      // its base code
  unsigned long m_dwLastError;     // the code last recorded
  CXGeneric* m_pDebugLog;          // owned; null in every object of this library
  unsigned long m_dwMessageCount;  // entries of m_pMessages, or UNKNOWN_TABLE_SIZE
};

// ---- Logging: CXLogObject and CXLoggingObject ----
//
// CXLogObject is one open log of the log service (ipcblocks/logservice.h): LogCreate when it is
// built, LogDestroy when the last object that shares its handle goes. It writes entries made of
// an entry type and a text, formats them printf-style, and filters DebugLog entries by a
// category mask and a level whose name becomes the entry type.
//
// CXLoggingObject is a CXErrorManager meant only as a base class. It owns at most one
// CXLogObject, made by SetLog, and gives derived classes a printf-style Log. It records no
// error code: a CXLoggingObject reports CXErrorManager's no-error code and text unless a derived
// class records one (through CXErrorManager::SetLastError, qualified).
//
//   class CMyWorker : public CXLoggingObject {
//    public:
//     explicit CMyWorker(char* path) { SetLog(path, app_, 1 << 20, 5, 0); }
//     void Step(int n) { Log(type_, format_, n); }
//    private:
//     char app_[7] = "worker", type_[5] = "STEP", format_[8] = "step %d";
//   };
//
// Copies: a copy shares its source's log handle (CXLogObject) or log object (CXLoggingObject).
// The objects that share one are linked in a ring (two pointers in each object, no allocation);
// the last of them to be destroyed, assigned over or (CXLoggingObject) given a new log by SetLog
// closes the handle or deletes the log object, exactly once.
// Thread-safety: no locking. The log service may be called from any thread, so distinct objects
// may log on distinct threads, and one object may log from several threads while nothing
// changes it; copying, assigning, SetLog, SetDebugLevel and destroying objects that share a log
// must not overlap with any other use of those objects.
// Errors: nothing here records an error code or throws. Log results are the service's result
// (1 written, 0 not) or 0 for an entry that was filtered out or had no log to go to.
// Processes: nothing crosses processes here; the service shares the log file itself.

#include <cstdarg>
#include <cstdint>

class IPCB_API CXLogObject {
 public:
  // Stores mask and level as SetDebugLevel does, then opens the log:
  // LogCreate(path, app_name, max_size, keep, flags), whose result is kept without testing (a
  // failed LogCreate gives handle 0, on which every Log writes nothing and returns 0).
  CXLogObject(int mask, int level, char* path, char* app_name, unsigned long max_size, long keep,
              unsigned long flags);
  // The same for read-only strings; the service only reads them.
  CXLogObject(int mask, int level, char const* path, char const* app_name, unsigned long max_size,
              long keep, unsigned long flags);
  // Shares the source's handle; copies mask and level.
  CXLogObject(CXLogObject const& other);
  // Leaves its own handle (closing it when no other object shares it), then shares the
  // source's handle and copies mask and level.
  CXLogObject& operator=(CXLogObject const& other);
  // Closes the handle with LogDestroy when no other object shares it.
  virtual ~CXLogObject();

  // Category mask = mask; maximum level = 6 when level is 1, else level as given (0 and
  // negative levels included, so 0 lets no entry through). Returns 1.
  unsigned long SetDebugLevel(int mask, int level);

  // Writes one entry: the service's Log(handle, type, text); returns its result.
  unsigned long Log(char* type, char* text);

  // Formats `format` with `args` into a 1024-byte buffer of the call and writes it as Log(type,
  // buffer). A text longer than 1023 characters is cut at 1023 and still written.
  // REQUIRES: format is a valid printf format for args.
  unsigned long Log(char* type, char* format, va_list args);

  // Writes a formatted entry when it passes the filter, in this order: level 0 never; mask
  // sharing no bit with the category mask never; level above the maximum level (signed) never.
  // The entry type is the name of the level (see M_LPCSZ_ERROR_TYPE_MESSAGES); a level without
  // a name (below 0, above 6) gets the empty type. Returns the service's result, or 0 for an
  // entry filtered out.
  unsigned long DebugLog(int mask, int level, char* format, va_list args);

  // Log and DebugLog for read-only strings (string literals). The formatting ones are checked
  // by the compiler where it can (IPCB_FORMAT_PRINTF); the char* ones are left unchecked, as
  // existing callers pass formats built at run time.
  unsigned long Log(char const* type, char const* text);
  unsigned long Log(char const* type, char const* format, va_list args) IPCB_FORMAT_PRINTF(3, 0);
  unsigned long DebugLog(int mask, int level, char const* format, va_list args)
      IPCB_FORMAT_PRINTF(4, 0);

 private:
  // Level names, indexed by level 0..6: "", "", "ERROR", "WARNING", "MAJOR", "ALL", "FULL".
  static char const* const M_LPCSZ_ERROR_TYPE_MESSAGES[7];

  void JoinShare(CXLogObject const& other);
  // Leaves the ring; returns true when this object was the last that held the handle.
  bool LeaveShare();

  uint32_t m_hLog;  // what LogCreate returned; passed back unchanged
  int m_nMask;      // category mask
  int m_nMaxLevel;  // maximum level written by DebugLog
  // Ring of the objects sharing m_hLog (itself when alone). Mutable: a copy joins the ring of
  // its const source.
  mutable CXLogObject const* m_pPrevShare;
  mutable CXLogObject const* m_pNextShare;
};

class IPCB_API CXLoggingObject : public CXErrorManager {
 public:
  // The family's no-error code; also its base code.
  static unsigned long const NO_ERROR_CODE = 0x60002562UL;

  // Copies the CXErrorManager part, then shares the source's log object.
  CXLoggingObject(CXLoggingObject const& other);
  // Copies the CXErrorManager part; leaves its own log object (deleting it when no other object
  // shares it), then shares the source's.
  CXLoggingObject& operator=(CXLoggingObject const& other);
  // Deletes the log object (which closes its log) when no other object shares it.
  ~CXLoggingObject() override;

  // Replaces the log object: leaves the current one (deleted, and so closed with LogDestroy,
  // when no other object shares it), then makes a new CXLogObject with mask -1, level 1
  // (maximum level 6) and these five arguments for LogCreate. When no storage can be had, the
  // object is left without a log object.
  void SetLog(char* path, char* app_name, unsigned long max_size, long keep, unsigned long flags);
  // The same for read-only strings.
  void SetLog(char const* path, char const* app_name, unsigned long max_size, long keep,
              unsigned long flags);

 protected:
  // No log object; the last error is CXErrorManager's no-error code.
  CXLoggingObject();

  // With a log object: formats `format` with the arguments that follow and writes the entry
  // unfiltered (CXLogObject::Log with a va_list); returns its result. Without one: writes
  // nothing, returns 0. REQUIRES: format is a valid printf format for the arguments.
  unsigned long Log(char* type, char* format, ...) const;
  // The same for a read-only type and format, checked against the arguments.
  unsigned long Log(char const* type, char const* format, ...) const IPCB_FORMAT_PRINTF(3, 4);

  // The log object, or null before the first SetLog (or after one that could not allocate).
  // Owned by this object and those sharing it; not to be deleted by the caller.
  CXLogObject* GetLogObject() const { return m_pLog; }

 private:
  // Records a code of this class's family. Nothing in this class calls it.
  unsigned long SetLastError(unsigned long code);

  static char const* const M_LPCSZ_ERROR_MESSAGES[1];

  void JoinShare(CXLoggingObject const& other);
  // Leaves the ring; returns true when this object was the last that held m_pLog.
  bool LeaveShare();

  CXLogObject* m_pLog;  // owned, shared with copies
  // Ring of the objects sharing m_pLog (itself when alone); mutable as in CXLogObject.
  mutable CXLoggingObject const* m_pPrevShare;
  mutable CXLoggingObject const* m_pNextShare;
};

#endif  // IPCBLOCKS_ERRORS_H_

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

 protected:
  // Puts CXErrorManager's own family in force with code NO_ERROR_CODE; no debug log.
  CXErrorManager();

  // Makes (base_code, table) the family in force and records `code` in it. Returns 1; never
  // fails and does not test the code. `table_size` bounds every later text lookup: a code whose
  // index (code - base_code) is not below it gets UNKNOWN_ERROR_TEXT. Pass the table's number of
  // entries; when omitted, the size is known for CXErrorManager's own table and otherwise taken
  // on trust (UNKNOWN_TABLE_SIZE).
  unsigned long SetLastError(unsigned long code, unsigned long base_code,
                             char const* const* table,
                             unsigned long table_size = UNKNOWN_TABLE_SIZE);

  void LogDebugTrace(int mask, int level, char* format, ...) const;
  void Q7DbgCritErrs(char* format, ...) const;
  void Q7DbgWarning(char* format, ...) const;
  void Q7DbgMajorActns(char* format, ...) const;
  void Q7DbgAllActns(char* format, ...) const;
  void Q7DbgFullDetails(char* format, ...) const;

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

#endif  // IPCBLOCKS_ERRORS_H_

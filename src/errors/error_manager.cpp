#include <cstring>

#include "ipcblocks/errors.h"

CXGeneric::~CXGeneric() {}

unsigned long const CXErrorManager::NO_ERROR_CODE;
unsigned long const CXErrorManager::UNKNOWN_TABLE_SIZE;
char const* const CXErrorManager::UNKNOWN_ERROR_TEXT = "Unknown error";
char const* const CXErrorManager::M_LPCSZ_ERROR_MESSAGES[1] = {"CXErrorManager: no error"};

CXErrorManager::CXErrorManager()
    : m_pMessages(M_LPCSZ_ERROR_MESSAGES),
      m_dwBaseCode(NO_ERROR_CODE),
      m_dwLastError(NO_ERROR_CODE),
      m_pDebugLog(nullptr),
      m_dwMessageCount(1) {}

CXErrorManager::~CXErrorManager() { delete m_pDebugLog; }

// The four words are read and written with relaxed atomics: an object used from several threads
// (an item table behind a shared C handle) then gets some thread's code, never a torn word. A
// call that needs its own code gets it through the library's door (src/door/door.h).
namespace {
template <typename T>
T Get(T const& word) {
  return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
template <typename T>
void Put(T& word, T value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}
}  // namespace

char const* CXErrorManager::GetLastErrorString() const {
  // Codes are 32-bit on every platform, so the index wraps as it does on the DLL.
  unsigned long const index = (Get(m_dwLastError) - Get(m_dwBaseCode)) & 0xFFFFFFFFUL;
  char const* const* const messages = Get(m_pMessages);
  if (messages == nullptr || index >= Get(m_dwMessageCount)) return UNKNOWN_ERROR_TEXT;
  char const* text = messages[index];
  return text ? text : UNKNOWN_ERROR_TEXT;
}

unsigned long CXErrorManager::GetLastError(char* buffer, unsigned int size) const {
  if (buffer != nullptr && size > 0) {
    std::strncpy(buffer, GetLastErrorString(), size - 1);
    buffer[size - 1] = '\0';
  }
  return Get(m_dwLastError);
}

unsigned long CXErrorManager::SetLastError(unsigned long code, unsigned long base_code,
                                           char const* const* table, unsigned long table_size) {
  if (table_size == UNKNOWN_TABLE_SIZE && table == M_LPCSZ_ERROR_MESSAGES) table_size = 1;
  Put(m_dwBaseCode, base_code);
  Put(m_pMessages, table);
  Put(m_dwMessageCount, table_size);
  Put(m_dwLastError, code);
  return 1;
}

unsigned long CXErrorManager::SetLastError(unsigned long code) {
  return SetLastError(code, NO_ERROR_CODE, M_LPCSZ_ERROR_MESSAGES, 1);
}

void CXErrorManager::SetDebugLog(int, int, char*, char*, unsigned long, long, unsigned long) {}
unsigned long CXErrorManager::SetDebugLevel(int, int) { return 1; }
void CXErrorManager::LogDebugTrace(int, int, char*, ...) const {}
void CXErrorManager::Q7DbgCritErrs(char*, ...) const {}
void CXErrorManager::Q7DbgWarning(char*, ...) const {}
void CXErrorManager::Q7DbgMajorActns(char*, ...) const {}
void CXErrorManager::Q7DbgAllActns(char*, ...) const {}
void CXErrorManager::Q7DbgFullDetails(char*, ...) const {}
void CXErrorManager::SetDebugLog(int, int, char const*, char const*, unsigned long, long,
                                 unsigned long) {}
void CXErrorManager::LogDebugTrace(int, int, char const*, ...) const {}
void CXErrorManager::Q7DbgCritErrs(char const*, ...) const {}
void CXErrorManager::Q7DbgWarning(char const*, ...) const {}
void CXErrorManager::Q7DbgMajorActns(char const*, ...) const {}
void CXErrorManager::Q7DbgAllActns(char const*, ...) const {}
void CXErrorManager::Q7DbgFullDetails(char const*, ...) const {}

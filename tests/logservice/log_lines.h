// Reading log files back in the log service tests: whole files, lines, and the entry line
// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ pid tid app [type] text" taken apart.
#ifndef IPCBLOCKS_TESTS_LOGSERVICE_LOG_LINES_H_
#define IPCBLOCKS_TESTS_LOGSERVICE_LOG_LINES_H_

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ipcb {
namespace test {

// Binary mode keeps every byte, so a '\r' in the file stays visible to the caller. A file that
// cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadAll(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A last piece without '\n' is still returned as a line, and only the flag tells it from a whole
// one: "a\nb" gives {"a", "b"} and false, "a\n" gives {"a"} and true. Empty text gives no lines
// and true.
inline std::vector<std::string> SplitLines(std::string const& text, bool* ends_with_newline) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t const nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  *ends_with_newline = text.empty() || text.back() == '\n';
  return lines;
}

struct Entry {
  std::string stamp, app, type, text;
  uint32_t pid = 0, tid = 0;
};

inline bool Digits(std::string const& s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ pid tid app [type] text"
inline bool Parse(std::string const& line, Entry* e) {
  // 27 characters of stamp and one space: this makes the fixed indexes below valid.
  if (line.size() < 28) return false;
  if (!Digits(line, 0, 4) || line[4] != '-' || !Digits(line, 5, 2) || line[7] != '-' ||
      !Digits(line, 8, 2) || line[10] != 'T' || !Digits(line, 11, 2) || line[13] != ':' ||
      !Digits(line, 14, 2) || line[16] != ':' || !Digits(line, 17, 2) || line[19] != '.' ||
      !Digits(line, 20, 6) || line[26] != 'Z' || line[27] != ' ') {
    return false;
  }
  // From here `e` is filled step by step, so a false return can leave it partly written.
  e->stamp = line.substr(0, 27);
  size_t p = 28;
  // Takes the characters up to the next space and moves `p` past it. An empty word fails, and so
  // does an app name with a space: "my app" yields "my", and the '[' test then meets 'a'.
  auto word = [&](std::string* out) {
    size_t const sp = line.find(' ', p);
    if (sp == std::string::npos || sp == p) return false;
    *out = line.substr(p, sp - p);
    p = sp + 1;
    return true;
  };
  std::string pid, tid;
  if (!word(&pid) || !word(&tid) || !word(&e->app)) return false;
  if (!Digits(pid, 0, pid.size()) || !Digits(tid, 0, tid.size())) return false;
  e->pid = static_cast<uint32_t>(std::strtoul(pid.c_str(), nullptr, 10));
  e->tid = static_cast<uint32_t>(std::strtoul(tid.c_str(), nullptr, 10));
  if (p >= line.size() || line[p] != '[') return false;
  // The first "] " ends the type, so the text may contain "] " itself. For "[] x" the type is
  // empty and the text is "x".
  size_t const close = line.find("] ", p);
  if (close == std::string::npos) return false;
  e->type = line.substr(p + 1, close - p - 1);
  e->text = line.substr(close + 2);
  return true;
}

// True when a time stamp "YYYY-MM-DDTHH:MM:SS.uuuuuuZ " starts at `at`.
inline bool StampAt(std::string const& s, size_t at) {
  // The length test must come first, as it guards the indexing after it.
  return at + 28 <= s.size() && Digits(s, at, 4) && s[at + 4] == '-' && Digits(s, at + 5, 2) &&
         s[at + 7] == '-' && Digits(s, at + 8, 2) && s[at + 10] == 'T' && Digits(s, at + 11, 2) &&
         s[at + 13] == ':' && Digits(s, at + 14, 2) && s[at + 16] == ':' && Digits(s, at + 17, 2) &&
         s[at + 19] == '.' && Digits(s, at + 20, 6) && s[at + 26] == 'Z' && s[at + 27] == ' ';
}

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_LOGSERVICE_LOG_LINES_H_

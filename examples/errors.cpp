// A class that reports failures through CXErrorManager: a family of codes with their texts.
#include <cstdio>

#include "ipcblocks/errors.h"

// Each Set call records a code together with kOk and kTexts, which lets the inherited GetLastError
// look up the text.
class Thermostat : public CXErrorManager {
 public:
  static constexpr unsigned long kOk = 0x71000000UL;
  static constexpr unsigned long kTooHot = kOk + 1;

  unsigned long Set(int celsius) {
    // The comma drops SetLastError's 1, so failure returns 0; 30 itself still passes.
    if (celsius > 30) return SetLastError(kTooHot, kOk, kTexts, 2), 0;
    SetLastError(kOk, kOk, kTexts, 2);
    return 1;
  }

 private:
  static char const* const kTexts[2];
};
char const* const Thermostat::kTexts[2] = {"Thermostat: no error", "Thermostat: too hot"};

int main() {
  Thermostat t;
  char text[64];
  // Before any Set, CXErrorManager's own family is in force, not kOk.
  t.GetLastError(text, sizeof text);
  std::printf("new object: %s\n", text);
  t.Set(45);
  // Index 0x71000001 - kOk = 1 picks "too hot".
  unsigned long code = t.GetLastError(text, sizeof text);
  std::printf("after Set(45): 0x%08lx %s\n", code, text);
  return 0;
}

/*
 * Exits 0 only if a fresh CXErrorManager subclass reports its exact no-error text.
 */
#include <cstdio>
#include <cstring>

#include "ipcblocks/errors.h"

class Client : public CXErrorManager {};

int main() {
  Client c;
  char text[64];
  c.GetLastError(text, sizeof text);
  std::printf("%s\n", text);
  return std::strcmp(text, "CXErrorManager: no error") == 0 ? 0 : 1;
}

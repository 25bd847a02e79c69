// Must not compile under -Werror: each call passes an argument its literal format does not take.
#include "ipcblocks/errors.h"
#include "ipcblocks/ipcblocks.hpp"

class Worker : public CXLoggingObject {
 public:
  void Run() {
    Log("INFO", "%d items", "three");  // the classic class's read-only overload
    Q7DbgWarning("%s", 3);
  }
};

int main() {
  Worker().Run();
  ipcb::Log log;
  return log.printf("INFO", "%s", 42) ? 0 : 1;
}

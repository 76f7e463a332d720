// Entry point of zarn8k-driver on Linux.
#include <signal.h>

#include <string>
#include <vector>

#include "app/driver.h"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask: SIGINT and SIGTERM then
  // reach only the main loop's signalfd and end the program through its normal shutdown.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  // A client that vanished is a failed write, not the end of the driver.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  return zarn::driver_main(args);
}

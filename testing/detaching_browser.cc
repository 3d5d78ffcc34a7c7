// Stand-in browser that leaves a helper outside its process group, as crash reporters do: the
// helper starts a session of its own and is orphaned at once, so it ends up as a child of the
// launcher (a subreaper) rather than of the browser.
//
//   ruvex_detaching_browser PIDFILE linger MS   the helper ends MS milliseconds after the main
//                                                process ended
//   ruvex_detaching_browser PIDFILE stay         the helper stays until it is killed
//
// The main process writes nothing and sleeps until a signal ends it; the helper writes its pid
// to PIDFILE once it is detached.

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WritePidFile(const char* path) {
  std::string temporary = std::string(path) + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "we");
  if (file == nullptr) return false;
  std::fprintf(file, "%d\n", static_cast<int>(getpid()));
  if (std::fclose(file) != 0) return false;
  return std::rename(temporary.c_str(), path) == 0;
}

// Returns once every holder of the pipe's write end, that is the main process, has ended.
void WaitForEndOfMain(int readFd) {
  char byte;
  for (;;) {
    ssize_t n = read(readFd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

[[noreturn]] void RunHelper(const char* pidFile, bool stay, long lingerMs, int readFd) {
  if (!WritePidFile(pidFile)) _exit(3);
  WaitForEndOfMain(readFd);
  if (stay) {
    for (;;) pause();
  }
  struct timespec pause = {lingerMs / 1000, (lingerMs % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool stay = argc == 3 && std::strcmp(argv[2], "stay") == 0;
  bool linger = argc == 4 && std::strcmp(argv[2], "linger") == 0;
  if (!stay && !linger) {
    std::fprintf(stderr, "usage: %s PIDFILE linger MS | stay\n", argv[0]);
    return 2;
  }
  long lingerMs = linger ? std::strtol(argv[3], nullptr, 10) : 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 3;
  pid_t middle = fork();
  if (middle < 0) return 3;
  if (middle == 0) {
    close(fds[1]);
    setsid();
    pid_t helper = fork();
    if (helper == 0) RunHelper(argv[1], stay, lingerMs, fds[0]);
    _exit(helper > 0 ? 0 : 3);  // orphans the helper
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  for (;;) pause();
}

// Runs a program as a child process for the benches that time whole
// processes: no shell, standard output and error to /dev/null.
#ifndef BENCH_RUN_CHILD_H_
#define BENCH_RUN_CHILD_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Runs args (args[0] looked up on PATH when it has no slash); true when the
// child exits with 0. cpu_seconds, when not null, receives the child's user
// plus system CPU time.
inline bool RunChild(std::vector<std::string> args, double* cpu_seconds = nullptr) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  if (cpu_seconds != nullptr) {
    *cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                   1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  return true;
}

}  // namespace bench

#endif  // BENCH_RUN_CHILD_H_

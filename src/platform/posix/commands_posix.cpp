// Event commands on POSIX: started through /bin/sh in a session of their own,
// and reaped as they end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "platform/posix/posix_platform.h"

extern char **environ;

namespace {

// The commands started by StartCommand that have not been reaped yet; 0 marks
// a free slot. Changed by the SIGCHLD handler, and elsewhere only while
// SIGCHLD is blocked.
constexpr int kCommandSlots = 16;
volatile pid_t g_commandPids[kCommandSlots];
bool g_reaperInstalled = false;

// Reaps each started command that has ended; only their own process ids are
// waited for, so the restarter's end stays for RestarterHasEnded to see.
// Safe in a signal handler.
void ReapCommands() {
  for (int i = 0; i < kCommandSlots; ++i) {
    const pid_t pid = g_commandPids[i];
    if (pid <= 0) continue;
    int status;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) g_commandPids[i] = 0;
  }
}

void OnChildEnded(int) {
  const int saved = errno;
  ReapCommands();
  errno = saved;
}

}  // namespace

bool SetUpCommandSpawn(posix_spawn_file_actions_t *actions, posix_spawnattr_t *attributes) {
  if (posix_spawn_file_actions_init(actions) != 0) return false;
  if (posix_spawnattr_init(attributes) != 0) {
    posix_spawn_file_actions_destroy(actions);
    return false;
  }
  // The command starts with no signal blocked and with the default action for
  // the signals that this process blocks or ignores.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  // A session of its own: no job-control signal that the terminal sends for
  // the command (SIGTTIN, SIGTTOU, SIGTSTP) reaches TETHRA's process group,
  // and a Ctrl+C typed for TETHRA does not cut an alert short. Standard input
  // is the null device, so that no command waits on the terminal or takes
  // the operator's keystrokes; standard output and error stay TETHRA's.
  bool ready = posix_spawnattr_setsigmask(attributes, &none) == 0 &&
               posix_spawnattr_setsigdefault(attributes, &defaults) == 0 &&
               posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETSID) == 0 &&
               posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0;
  if (ready && g_channelReadEnd >= 0)
    ready = posix_spawn_file_actions_addclose(actions, g_channelReadEnd) == 0;
  if (!ready) {
    posix_spawn_file_actions_destroy(actions);
    posix_spawnattr_destroy(attributes);
  }
  return ready;
}

// This process's environment without the variables that `variables` sets,
// then `variables`.
std::vector<char *> CommandEnvironment(const char *const *variables, int count) {
  std::vector<char *> environment;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    bool replaced = false;
    for (int k = 0; k < count && !replaced; ++k) {
      const char *equals = std::strchr(variables[k], '=');
      const std::size_t length = equals != nullptr
                                     ? static_cast<std::size_t>(equals - variables[k]) + 1
                                     : std::strlen(variables[k]);
      replaced = std::strncmp(*entry, variables[k], length) == 0;
    }
    if (!replaced) environment.push_back(*entry);
  }
  for (int k = 0; k < count; ++k) environment.push_back(const_cast<char *>(variables[k]));
  environment.push_back(nullptr);
  return environment;
}

CommandStart StartCommandPosix(const char *command, const char *const *variables, int count,
                               int limit) {
  sigset_t childEnded;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &childEnded, &saved);
  if (!g_reaperInstalled) {
    // Commands are reaped as they end, whatever the monitor is doing.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnChildEnded;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    g_reaperInstalled = sigaction(SIGCHLD, &action, nullptr) == 0;
  }
  ReapCommands();
  int running = 0;
  int freeSlot = -1;
  for (int i = 0; i < kCommandSlots; ++i) {
    if (g_commandPids[i] > 0)
      ++running;
    else if (freeSlot < 0)
      freeSlot = i;
  }
  CommandStart result = kCommandBusy;
  if (running < limit && freeSlot >= 0) {
    result = kCommandFailed;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (SetUpCommandSpawn(&actions, &attributes)) {
      std::vector<char *> environment = CommandEnvironment(variables, count);
      char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                      const_cast<char *>(command), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environment.data()) == 0) {
        g_commandPids[freeSlot] = pid;
        result = kCommandStarted;
      }
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
    }
  }
  // A command that has already ended is reaped as SIGCHLD comes in here.
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return result;
}

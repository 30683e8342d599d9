#include "kessa/serverlaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/oserror.h"
#include "win32support/usererrorsupport.h"

extern char** environ;

namespace {

status_t StatusOfErrno(int error_number) {
  PlatformSetLastErrorFromErrno(error_number);
  return ConvertLastErrorToStatus();
}

// Everything the child needs is prepared before fork: after it only
// async-signal-safe calls are made.
[[noreturn]] void RunGrandchild(const char* path, char* const* argv, char* const* envp, int report_fd) {
  // The script's signal mask and handlers are not the program's business.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(signal_number, SIG_DFL);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // Every other descriptor closes with the exec (the report pipe already does).
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  int error_number = errno;
  ssize_t ignored = ::write(report_fd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

status_t LaunchServerProgram(const char* path, const char* argument) {
  if (path == nullptr || path[0] != '/') {
    const status_t status = ConvertCertainErrorToStatus(ERROR_BAD_PATHNAME);
    SetStatusDetail(status, "The program path \"%s\" is not absolute.", path != nullptr ? path : "");
    return status;
  }
  struct stat info = {};
  if (::stat(path, &info) != 0) {
    const status_t status = StatusOfErrno(errno);
    SetStatusDetail(status, "Program: %s", path);
    return status;
  }
  // Whoever can rewrite the file could run anything in the script's name.
  if (!S_ISREG(info.st_mode) || ::access(path, X_OK) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const status_t status = ConvertCertainErrorToStatus(ERROR_ACCESS_DENIED);
    SetStatusDetail(status, "The program %s is not a regular executable file writable only by its owner.", path);
    return status;
  }

  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++) {
    if (std::strncmp(*entry, "HARPWISE_SHOW=", 14) != 0) environment.emplace_back(*entry);
  }
  environment.emplace_back("HARPWISE_SHOW=minimized");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = path;
  std::string argument_text = argument != nullptr ? argument : "";
  std::vector<char*> argv;
  argv.push_back(program.data());
  if (argument != nullptr) argv.push_back(argument_text.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return StatusOfErrno(errno);
  pid_t child = ::fork();
  if (child < 0) {
    int error_number = errno;
    ::close(report[0]);
    ::close(report[1]);
    return StatusOfErrno(error_number);
  }
  if (child == 0) {
    // The intermediate process: a new session, then the program in a child of
    // its own, so that the program belongs to init and never to the script.
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) RunGrandchild(program.c_str(), argv.data(), envp.data(), report[1]);
    if (grandchild < 0) {
      int error_number = errno;
      ssize_t ignored = ::write(report[1], &error_number, sizeof error_number);
      (void)ignored;
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int waited;
  do {
    waited = ::waitpid(child, nullptr, 0);
  } while (waited < 0 && errno == EINTR);
  int error_number = 0;
  ssize_t count;
  do {
    count = ::read(report[0], &error_number, sizeof error_number);
  } while (count < 0 && errno == EINTR);
  ::close(report[0]);
  if (count == (ssize_t)sizeof error_number && error_number != 0) {
    const status_t status = StatusOfErrno(error_number);
    SetStatusDetail(status, "Program: %s", path);
    return status;
  }
  return eSTAT_ok;
}

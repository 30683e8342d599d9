// Completing a pending installation of the script extension.
#include "btapp/kessainstall.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/appfolder.h"
#include "platform/oserror.h"
#include "win32support/usererrorsupport.h"
#include "win32support/supportdefs.h"

// Moves a pending script extension from the program folder into perl's site folder.
// FinalizeKessaInstall keeps a fixed order: find the pending folder, check the entries, ask perl
// for its site folder and a trial load, copy the files, and only then remove the pending ones.
// Perl is reached through g_perl, a table of two functions that SetPerlInterpreter can swap. A
// failure before the removal leaves the pending files in place, so a later call can try again.
extern char** environ;

namespace {


void ErrorBox(const char* title, const std::string& text) {
  ShowMessageBox(nullptr, title, text.c_str(), eMBI_error, eMBB_ok);
}

// The code travels through the platform's last-error value, because ConvertLastErrorToStatus reads
// it from there.
status_t LastErrnoStatus(int error) {
  PlatformSetLastErrorFromErrno(error);
  return ConvertLastErrorToStatus();
}

// Runs perl with the arguments; its standard output (at most 4 KB) into out.
bool RunPerl(const std::vector<std::string>& args, std::string* out) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of perl; the dup2 action gives it a copy as standard
  // output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string program = "/usr/bin/perl";
  argv.push_back(program.data());
  // posix_spawn takes non-const pointers, so the arguments are copied, and the copies must live
  // until the call returns.
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read would never report the end of
  // the output.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return false;
  }
  std::string text;
  char buffer[512];
  ssize_t got;
  // Reading goes on after the text is full, so that perl does not block on a full pipe.
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0 && text.size() < 4096) text.append(buffer, (size_t)got);
  close(pipe_fds[0]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (out != nullptr) *out = text;
  // A nonzero exit code and death by a signal both count as failure.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// Print adds no newline, so the output can serve as a path as it stands. Empty output counts as
// having no interpreter.
bool SystemSiteFolder(std::string& out) {
  return RunPerl({"-MConfig", "-e", "print $Config{installsitearch}"}, &out) && !out.empty();
}

// No output is collected: a failing require makes perl exit with a nonzero code, and that alone
// decides.
bool SystemModuleLoads(const std::string& folder) {
  // -I puts the pending folder first; loading the module checks that it was
  // built for this interpreter (the handshake of compiled extensions).
  return RunPerl({"-I" + folder, "-e", "require Kessa; print 1"}, nullptr);
}

const PerlInterpreter_t cSystemPerl = {SystemSiteFolder, SystemModuleLoads};
const PerlInterpreter_t* g_perl = &cSystemPerl;

// A regular file (or folder) of the program's owner that group and others
// cannot write, reached without a symbolic link.
bool IsSafeEntry(const std::string& path, bool folder, uid_t owner) {
  struct stat st;
  // lstat describes a link itself, so a symbolic link fails the type test below.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates each prefix in turn: "/a/b" tries "/a", then "/a/b". The empty prefix before the leading
// slash is skipped, and an existing entry is no error. On failure errno is left for the caller.
bool MakeFolders(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    start = slash + 1;
  }
  return true;
}

// Copies under a temporary name in the destination folder, then renames.
int CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  // The same folder means the same file system, which rename needs to replace the target in one
  // step.
  std::string temporary = to + ".hwtmp";
  int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    // errno is saved first, because close may change it.
    int error = errno;
    close(in);
    return error;
  }
  char buffer[65536];
  int error = 0;
  while (true) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    // write may take fewer bytes than asked, so the rest is offered again.
    for (ssize_t done = 0; done < got;) {
      ssize_t wrote = write(out, buffer + done, (size_t)(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        error = errno;
        break;
      }
      done += wrote;
    }
    // The break above leaves only the inner loop.
    if (error != 0) break;
  }
  // The data is flushed before the rename, so the final name does not point to unwritten content
  // after a crash.
  if (error == 0 && fsync(out) != 0) error = errno;
  close(in);
  // close can report a late write error; an earlier error takes precedence.
  if (close(out) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  return error;
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use.
void SetPerlInterpreter(const PerlInterpreter_t* perl) { g_perl = perl != nullptr ? perl : &cSystemPerl; }

status_t FinalizeKessaInstall() {
  std::string program_folder;
  status_t status = GetApplicationFolder(program_folder);
  if (!success(status)) {
    ErrorBox("Startup Error", StatusText(status, "Unable to locate the Harpwise program folder: "));
    return status;
  }
  std::string pending = program_folder + "/KESSA_TEMP_INSTALL";
  struct stat st;
  if (lstat(pending.c_str(), &st) != 0) {
    // No pending folder is the ordinary case and ends without a box.
    if (errno == ENOENT) return 0;
    status = LastErrnoStatus(errno);
    ErrorBox("Installation Error", StatusText(status, "KESSA_TEMP_INSTALL appears to exist, but stat failed: "));
    return status;
  }

  // The files must come from whoever owns the program file.
  std::string program_path;
  struct stat program_st;
  // The owner stays 0, the root user, when the program file cannot be examined, so then only
  // root's files pass.
  uid_t owner = 0;
  if (PlatformGetProgramPath(program_path) && stat(program_path.c_str(), &program_st) == 0) owner = program_st.st_uid;
  static const char* const cFiles[][2] = {{"/Kessa.pm", "/Kessa.pm"},
                                          {"/auto/Kessa/Kessa.so", "/auto/Kessa/Kessa.so"}};
  // Every folder level is tested, because IsSafeEntry judges only the last component of a path.
  bool safe = IsSafeEntry(pending, true, owner) && IsSafeEntry(pending + "/auto", true, owner) &&
              IsSafeEntry(pending + "/auto/Kessa", true, owner);
  for (const auto& file : cFiles) safe = safe && IsSafeEntry(pending + file[0], false, owner);
  if (!safe) {
    // A wrong owner or mode sets no errno, so EACCES is supplied for the status.
    status = LastErrnoStatus(EACCES);
    ErrorBox("Installation Error",
             StatusText(status, "KESSA_TEMP_INSTALL appears to exist, but stat failed: "));
    return status;
  }

  std::string lib;
  if (!g_perl->site_folder(lib)) {
    status = LastErrnoStatus(ENOENT);
    ErrorBox("Installation Error",
             "Perl is not installed, but installation of the Kessa perl module was selected.  Please either install "
             "ActiveState ActivePerl version 5.8.4.810 or uninstall Harpwise, run the installer again, and next time "
             "use the custom insallation options to disable installation of Kessa.");
    return status;
  }
  while (!lib.empty() && lib.back() == '/') lib.pop_back();
  // A path made only of slashes strips down to nothing, and the files would land in the root
  // folder.
  if (lib.empty()) return eSTAT_perl_location_unknown;
  // The trial load comes before any copying, so an incompatible module does not touch the site
  // folder.
  if (!g_perl->module_loads(pending)) {
    ErrorBox("Installation Error",
             "Due to binary compatibility problems with ActivePerl, the Kessa module can only be used with version "
             "5.8.4.810.  Either install that version of perl or uninstall Harpwise, run the installer again, and next "
             "time use the custom insallation options to disable installation of Kessa.");
    return eSTAT_incompatible_perl;
  }

  std::string module_folder = lib + "/auto/Kessa";
  if (stat(module_folder.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      status = LastErrnoStatus(errno);
      ErrorBox("Installation Error", StatusText(status, "stat failed on [PERLDIR]\\lib\\auto\\Kessa: "));
      return status;
    }
    if (!MakeFolders(module_folder)) {
      status = LastErrnoStatus(errno);
      ErrorBox("Installation Error", StatusText(status, "mkdir failed to create [PERLDIR]\\lib\\auto\\Kessa: "));
      return status;
    }
  }
  // When the second copy fails, the first file stays installed; another run simply replaces it.
  for (const auto& file : cFiles) {
    std::string from = pending + file[0];
    std::string to = lib + file[1];
    int error = CopyFile(from, to);
    if (error != 0) {
      status = LastErrnoStatus(error);
      ErrorBox("Installation Error", StatusText(status, ("Failure while copying " + from + " to " + to).c_str()));
      return status;
    }
  }
  for (const auto& file : cFiles) {
    if (unlink((pending + file[0]).c_str()) != 0) {
      status = LastErrnoStatus(errno);
      ErrorBox("Installation Error", StatusText(status, "Failure while removing files from KESSA_TEMP_INSTALL: "));
      return status;
    }
  }
  // rmdir removes only empty folders, so the innermost goes first, and any extra file makes this
  // fail.
  if (rmdir((pending + "/auto/Kessa").c_str()) != 0 || rmdir((pending + "/auto").c_str()) != 0 ||
      rmdir(pending.c_str()) != 0) {
    status = LastErrnoStatus(errno);
    ErrorBox("Installation Error", StatusText(status, "Failure while removing KESSA_TEMP_INSTALL: "));
    return status;
  }
  return 0;
}

// Starts, polls and kills a child process by the pid it was given.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "error.h"
#include "termination.h"

namespace tovrask::qemu {
namespace {

child_exit decode(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

}  // namespace

child_process::child_process(const std::vector<std::string>& argv,
                             const std::filesystem::path& output_file) {
  if (argv.empty()) throw options_error("no program to start");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string out = output_file.string();
  pid_t parent = ::getpid();
  // The child's failure to start comes back as its errno over a pipe that
  // exec closes: a read of nothing is a program under way.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno("pipe");

  // Signals that would end the tool are held across fork, so no child
  // exists unregistered when one comes.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, sig);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  pid_ = ::fork();
  if (pid_ > 0) {
    ::setpgid(pid_, pid_); // as the child does: whichever runs first, the group exists before anyone signals it
    register_child(pid_);
  }
  if (pid_ != 0) ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid_ < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = err;
    throw_errno("fork");
  }
  if (pid_ == 0) {
    ::close(report[0]);
    // The child starts with the parent's handlers and mask: back to the defaults.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    // A group of its own, so that what it forks is killed with it.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    auto fail = [&] {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    int in = ::open("/dev/null", O_RDONLY);
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0) fail();
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(args[0], args.data());
    fail();
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    kill();  // reaps it: it has ended, or is about to
    throw start_error("cannot start " + argv[0] + ": " + std::strerror(err));
  }
}

child_process::~child_process() {
  if (!exit_) kill();
}

std::optional<child_exit> child_process::poll() {
  if (exit_) return exit_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_ = decode(status);
    // What it forked and left running goes too; its group outlives it only
    // while one of those lives, so the id is not anyone else's yet.
    ::kill(-pid_, SIGKILL);
    forget_child(pid_);
  }
  return exit_;
}

std::optional<child_exit> child_process::wait_until(deadline limit) {
  // waitpid has no time-out; the ends we wait for come within milliseconds.
  while (!poll()) {
    if (limit.passed()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return exit_;
}

child_exit child_process::kill() {
  if (exit_) return *exit_;
  ::kill(-pid_, SIGKILL); // its group: a QEMU that forks leaves nothing behind
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = decode(status);
  ::kill(-pid_, SIGKILL);
  forget_child(pid_);
  return *exit_;
}

}  // namespace tovrask::qemu

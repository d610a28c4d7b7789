// The signal handler, the table of children it kills and the re-raise at the end.
#include "termination.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace tovrask::qemu {
namespace {

constexpr int caught[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int max_children = 8;

volatile std::sig_atomic_t signal_seen = 0;
std::atomic<pid_t> children[max_children];
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler reads the table");

// Runs on several threads share one installation.
std::mutex guard_lock;
int nesting = 0;
struct sigaction previous[3];

extern "C" void on_termination(int sig) {
  signal_seen = sig;
  for (auto& c : children)
    if (pid_t pid = c.load(); pid > 0) {
      ::kill(-pid, SIGKILL); // each child leads a group of its own (child_process)
      ::kill(pid, SIGKILL);
    }
}

}  // namespace

termination_guard::termination_guard() {
  std::lock_guard lock(guard_lock);
  if (nesting++ > 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_termination;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked poll() returns and sees the signal
  for (int i = 0; i < 3; ++i) ::sigaction(caught[i], &sa, &previous[i]);
}

termination_guard::~termination_guard() {
  std::lock_guard lock(guard_lock);
  if (--nesting > 0) return;
  for (int i = 0; i < 3; ++i) ::sigaction(caught[i], &previous[i], nullptr);
}

int termination_signal() { return signal_seen; }

void register_child(pid_t pid) {
  for (auto& c : children) {
    pid_t empty = 0;
    if (c.compare_exchange_strong(empty, pid)) return;
  }
}

void forget_child(pid_t pid) {
  for (auto& c : children) {
    pid_t mine = pid;
    if (c.compare_exchange_strong(mine, 0)) return;
  }
}

void end_by_caught_signal() {
  int sig = signal_seen;
  if (sig == 0) return;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace tovrask::qemu

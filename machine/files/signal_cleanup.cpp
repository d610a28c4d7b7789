// The handler that removes the temporaries, the table it reads and the default action it falls back to.
#include "signal_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace tovrask::files {

namespace {

constexpr int caught[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int slot_count = 16;

// A slot is taken (used), then its path written, then published (ready);
// the handler reads only published paths, and only in the process that
// made the file: a child forked meanwhile inherits the table, not the file.
struct slot {
  std::atomic<bool> used{false}, ready{false};
  pid_t owner = 0;
  char path[PATH_MAX];
};
slot slots[slot_count];
struct sigaction previous[3];
std::mutex install_lock;

int index_of(int sig) {
  for (int i = 0; i < 3; ++i)
    if (caught[i] == sig) return i;
  return -1;
}

extern "C" void remove_temporaries_and_end(int sig, siginfo_t* info, void* context) {
  const struct sigaction& before = previous[index_of(sig)];
  if (before.sa_flags & SA_SIGINFO) return before.sa_sigaction(sig, info, context);
  if (before.sa_handler == SIG_IGN) return;
  if (before.sa_handler != SIG_DFL) return before.sa_handler(sig);
  for (auto& s : slots)
    if (s.ready.load() && s.owner == ::getpid()) ::unlink(s.path);
  // Pending until this handler returns; then the default action ends the
  // process, by the signal, as if it had never been caught.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Ours in front of whatever is there now, which is kept to be called: a
// handler installed after ours and then put back leaves ours in place, one
// installed before ours is found here again.
void install() {
  std::lock_guard lock(install_lock);
  for (int i = 0; i < 3; ++i) {
    struct sigaction now {};
    ::sigaction(caught[i], nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == remove_temporaries_and_end) continue;
    struct sigaction ours {};
    ours.sa_sigaction = remove_temporaries_and_end;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    previous[i] = now;
    ::sigaction(caught[i], &ours, nullptr);
  }
}

} // namespace

removed_on_signal::removed_on_signal(const std::string& path) {
  install();
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < slot_count; ++i) {
    bool free = false;
    if (!slots[i].used.compare_exchange_strong(free, true)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].owner = ::getpid();
    slots[i].ready.store(true);
    slot_ = i;
    return;
  }
}

removed_on_signal::~removed_on_signal() {
  if (slot_ < 0) return;
  slots[slot_].ready.store(false);
  slots[slot_].used.store(false);
}

} // namespace tovrask::files

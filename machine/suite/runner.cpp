// Worker processes take the next entry from a counter in shared memory and send each result back through a pipe.
#include "suite/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "core/unique_fd.h"
#include "suite/worker_messages.h"
#include "temp_dir.h"

namespace tovrask::suite {

namespace {

// Reaps a worker that has ended or is about to. One killed mid-run (by a
// signal it cannot catch, or by stop_worker) could not remove its QEMU
// run's folder: that goes first, while its id is still its own.
void reap_worker(pid_t pid, int* status = nullptr) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  qemu::remove_temp_dirs_of(pid);
  int ignored = 0;
  while (::waitpid(pid, status ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Past twice its time limit and this, a worker's entry is given up on.
constexpr double worker_grace_seconds = 10;

// A worker given up on: SIGTERM first (with SIGCONT, should it be stopped),
// so that one in a QEMU run stops QEMU and removes the run's temporary
// folder, as a killed suite's workers do; SIGKILL if it has not ended
// within a second. The caller reaps it.
void stop_worker(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  for (int i = 0; i < 100; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
}

[[noreturn]] void worker(int fd, std::atomic<size_t>& next, const std::vector<size_t>& order, const std::vector<const entry*>& entries,
                         const run_settings& s) {
  for (size_t n; (n = next.fetch_add(1)) < order.size();) {
    size_t i = order[n];
    writer w;
    w.u64(i);
    if (!send(fd, message_start, w.b)) break;
    if (!send(fd, message_result, encoded(i, run_one(*entries[i], s)))) break;
  }
  ::_exit(0);
}

// The parent's side of one worker: its pipe, what it has sent so far, and
// the entry it is running.
struct worker_pipe {
  pid_t pid = -1; // until reaped
  unique_fd fd;
  std::string buffer;
  std::optional<size_t> running;
  std::chrono::steady_clock::time_point since; // when it took `running`
};

// The page that holds the counter of entries handed out, shared with the
// workers across fork.
class shared_counter {
public:
  shared_counter() {
    page_ = ::mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page_ == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    next_ = new (page_) std::atomic<size_t>(0);
  }
  ~shared_counter() { ::munmap(page_, sizeof(std::atomic<size_t>)); }
  shared_counter(const shared_counter&) = delete;
  shared_counter& operator=(const shared_counter&) = delete;
  std::atomic<size_t>& next() { return *next_; }

private:
  void* page_;
  std::atomic<size_t>* next_;
};

// The workers, stopped and reaped however the run ends: a throw on the way
// (a worker that cannot be started, a message that does not decode) leaves
// no process behind to run on unwatched.
struct worker_set {
  std::vector<worker_pipe> all;
  explicit worker_set(size_t n) : all(n) {}
  ~worker_set() {
    for (auto& w : all) {
      if (w.pid <= 0) continue;
      ::kill(w.pid, SIGKILL);
      reap_worker(w.pid);
    }
  }
  worker_set(const worker_set&) = delete;
  worker_set& operator=(const worker_set&) = delete;
};

} // namespace

void run_entries(const std::vector<const entry*>& entries, const run_settings& s,
                 const std::function<void(size_t index, const result&)>& ended) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a]->engine_key < entries[b]->engine_key; });
  unsigned jobs = std::max(1u, std::min<unsigned>(s.jobs, static_cast<unsigned>(entries.size())));

  if (jobs == 1) {
    for (size_t i : order) ended(i, run_one(*entries[i], s));
    return;
  }

  shared_counter counter;
  auto* next = &counter.next();
  static_assert(std::atomic<size_t>::is_always_lock_free, "the counter is shared between processes");

  worker_set set(jobs);
  std::vector<worker_pipe>& workers = set.all;
  auto spawn = [&](worker_pipe& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    unique_fd from_worker(p[0]), to_parent(p[1]);
    std::fflush(nullptr); // nothing buffered is written twice
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      // A suite that is killed (a CI job's time limit) takes its workers
      // with it, instead of leaving them to finish their runs unwatched.
      // SIGTERM rather than SIGKILL: a worker in a QEMU run then stops QEMU
      // and removes the run's temporary folder on its way out.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      from_worker.reset();
      for (auto& other : workers) other.fd.reset();
      worker(to_parent.get(), *next, order, entries, s);
    }
    w = worker_pipe{};
    w.pid = pid;
    w.fd = std::move(from_worker);
  };
  for (auto& w : workers) spawn(w);

  std::vector<bool> done(entries.size());
  auto finish = [&](size_t i, const result& r) {
    if (done[i]) return;
    done[i] = true;
    ended(i, r);
  };
  auto no_verdict = [&](size_t i, const std::string& why) {
    result r;
    r.of = entries[i];
    r.error = why;
    write_log(s, r, nullptr);
    finish(i, r);
  };
  auto take_messages = [&](worker_pipe& w) {
    for (;;) {
      if (w.buffer.size() < message_head_bytes) return;
      uint64_t size;
      std::memcpy(&size, w.buffer.data() + 1, sizeof size);
      if (w.buffer.size() < message_head_bytes + size) return;
      uint8_t kind = static_cast<uint8_t>(w.buffer[0]);
      reader in{std::string_view(w.buffer).substr(message_head_bytes, size)};
      if (kind == message_start) {
        w.running = in.u64();
        w.since = std::chrono::steady_clock::now();
      } else {
        size_t i;
        result r = decoded(in, entries, i);
        w.running.reset();
        finish(i, r);
      }
      w.buffer.erase(0, message_head_bytes + size);
    }
  };
  // A worker is done or gone: what it was running ends with no verdict,
  // and a new worker takes its place while entries are left.
  auto ended_worker = [&](worker_pipe& w, const std::string& killed_why) {
    w.fd.reset();
    int status = 0;
    reap_worker(w.pid, &status);
    w.pid = -1;
    if (w.running) {
      std::string why = !killed_why.empty() ? killed_why
                        : WIFSIGNALED(status)
                            ? "the worker running it died of signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")"
                            : "the worker running it exited with status " + std::to_string(WEXITSTATUS(status));
      no_verdict(*w.running, why);
      if (next->load() < order.size()) spawn(w);
    }
  };

  char chunk[65536];
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<worker_pipe*> of;
    for (auto& w : workers)
      if (w.fd) {
        fds.push_back({w.fd.get(), POLLIN, 0});
        of.push_back(&w);
      }
    if (fds.empty()) break;
    int ready = ::poll(fds.data(), fds.size(), 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (ready == 0 && s.waiting) s.waiting();
    for (size_t k = 0; k < fds.size(); ++k) {
      worker_pipe& w = *of[k];
      if (!fds[k].revents) {
        // Each run bounds itself; this bounds a worker that does not come back.
        if (w.running) {
          auto limit = std::chrono::duration<double>(2 * entries[*w.running]->options.timeout + worker_grace_seconds);
          if (std::chrono::steady_clock::now() - w.since > limit) {
            stop_worker(w.pid);
            char t[64];
            std::snprintf(t, sizeof t, "%.0f s", limit.count());
            ended_worker(w, std::string("the worker running it was stopped after ") + t + ": the run did not end");
          }
        }
        continue;
      }
      ssize_t n = ::read(w.fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        w.buffer.append(chunk, static_cast<size_t>(n));
        take_messages(w);
        continue;
      }
      ended_worker(w, "");
    }
  }
  // Entries no worker reached have no verdict either.
  for (size_t i = 0; i < entries.size(); ++i)
    if (!done[i]) no_verdict(i, "no worker was left to run it");
}

} // namespace tovrask::suite

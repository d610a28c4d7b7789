// `tovrask debug`: the run under the stub with gdb started on the image and connected, then the usual report.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/program.h"
#include "tool/commands.h"
#include "request/stub_run.h"
#include "tool/run_report.h"

extern char** environ;

namespace tovrask::tool {

namespace {

// gdb on the terminal; Ctrl-C there reaches the whole foreground group, and
// gdb turns it into an interrupt packet, so the tool itself ignores it
// while gdb runs.
class debugger_process {
public:
  debugger_process(const std::string& program, const std::string& image, const std::string& sources, uint16_t port) {
    std::string target = "target remote 127.0.0.1:" + std::to_string(port);
    // The image names its sources relative to kernel/.
    std::vector<std::string> args{program, "-q", "-ex", "directory " + sources, "-ex", target, image};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    int err = posix_spawnp(&pid_, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err) throw input_error("cannot start " + program + ": " + std::strerror(err));
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &saved_);
  }
  debugger_process(const debugger_process&) = delete;
  debugger_process& operator=(const debugger_process&) = delete;
  ~debugger_process() {
    int status;
    while (!ended_ && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &saved_, nullptr);
  }
  // Whether gdb has ended already (reaped then).
  bool ended() {
    int status;
    if (!ended_ && waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

private:
  pid_t pid_ = -1;
  bool ended_ = false;
  struct sigaction saved_{};
};

} // namespace

int debug_command(const options& o) {
  if (!o.coverage.empty()) throw input_error("--coverage is for tovrask run without a debugger");
  program p = request::checked_image(o);
  std::optional<debugger_process> gdb;
  std::string sources = o.kernel_sources.empty() ? TOVRASK_KERNEL_SOURCES : o.kernel_sources;
  finished_run r = request::run_under_stub(o, p, 0, [&](uint16_t port) { gdb.emplace(o.gdb_program, o.image, sources, port); },
                                  [&] { return gdb->ended(); }); // gdb gone before it connected
  gdb.reset(); // the report after gdb's own last words
  return report_run(o, r);
}

} // namespace tovrask::tool

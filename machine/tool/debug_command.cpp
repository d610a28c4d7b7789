// `tovrask debug`: the run under the stub with gdb started on the image and connected, then the usual report.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/program.h"
#include "termination.h"
#include "tool/commands.h"
#include "request/hosted_run.h"
#include "request/hypervisor_boot.h"
#include "request/stub_run.h"
#include "tool/run_report.h"

extern char** environ;

namespace tovrask::tool {

namespace {

struct sigaction termination_on_interrupt{};

// Ctrl-C on the terminal reaches the whole foreground group, and gdb turns
// it into an interrupt packet: the kernel sends that one (SI_KERNEL), and the
// tool lets it be. A SIGINT another process sends ends the tool as SIGTERM does.
extern "C" void on_interrupt(int sig, siginfo_t* info, void* context) {
  if (info && info->si_code == SI_KERNEL) return;
  if (termination_on_interrupt.sa_flags & SA_SIGINFO) termination_on_interrupt.sa_sigaction(sig, info, context);
  else if (termination_on_interrupt.sa_handler != SIG_IGN && termination_on_interrupt.sa_handler != SIG_DFL)
    termination_on_interrupt.sa_handler(sig);
}

// gdb on the terminal, in the tool's process group so that Ctrl-C reaches
// it. While it lives, SIGTERM, SIGHUP and a SIGINT from another process
// kill it (the handler the QEMU runs use) and end the tool by that signal
// once it is reaped; the terminal gdb had in raw mode is put back.
class debugger_process {
public:
  debugger_process(const std::vector<std::string>& args, bool stdout_is_report) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::isatty(0) && ::tcgetattr(0, &terminal_) == 0) terminal_saved_ = true;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, block, old;
    sigemptyset(&defaults);
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig), sigaddset(&block, sig);
    // Held across the spawn, so no gdb exists unregistered when one comes.
    ::sigprocmask(SIG_BLOCK, &block, &old);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &old);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // A report on stdout that programs read (JSON, TAP) stays alone there.
    if (stdout_is_report) posix_spawn_file_actions_adddup2(&files, 2, 1);
    int err = posix_spawnp(&pid_, args[0].c_str(), &files, &attr, argv.data(), environ);
    if (!err) qemu::register_child(pid_);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (err) throw input_error("cannot start " + args[0] + ": " + std::strerror(err));
    struct sigaction interrupt{};
    interrupt.sa_sigaction = on_interrupt;
    interrupt.sa_flags = SA_SIGINFO;
    sigemptyset(&interrupt.sa_mask);
    ::sigaction(SIGINT, &interrupt, &termination_on_interrupt);
  }
  debugger_process(const debugger_process&) = delete;
  debugger_process& operator=(const debugger_process&) = delete;
  ~debugger_process() {
    int status;
    while (!ended_ && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    qemu::forget_child(pid_);
    ::sigaction(SIGINT, &termination_on_interrupt, nullptr);
    if (terminal_saved_ && qemu::termination_signal()) ::tcsetattr(0, TCSANOW, &terminal_);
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
  bool terminal_saved_ = false;
  struct termios terminal_{};
};

// gdb takes each path as one option's value, whole: a name that looks like
// an option or a command, or one with blanks, is only ever a file.
std::vector<std::string> gdb_arguments(const options& o, const std::string& sources, uint16_t port) {
  return {o.gdb_program, "-q", "--directory=" + sources, "--se=" + o.image, "-ex", "target remote 127.0.0.1:" + std::to_string(port)};
}

// A path as one word of a gdb command, whatever its bytes: gdb splits a
// command's arguments as a shell would, a backslash taking the next byte
// as it is. Absolute, so that it never reads as an option.
std::string gdb_word(const std::string& path) {
  std::string out;
  for (char c : std::filesystem::absolute(path).string()) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("/._-+", c)) out += '\\';
    out += c;
  }
  return out;
}

// Under a hypervisor kernel (on QEMU, or on the in-process PC), gdb reads
// the hypervisor's symbols and the guest image's beside them: both are
// linked where they run, apart.
std::vector<std::string> hypervisor_gdb_arguments(const options& o, const std::string& sources, uint16_t port) {
  return {o.gdb_program, "-q", "--directory=" + sources, "--se=" + request::hypervisor_of(o),
          // add-symbol-file asks before it loads; the question is gdb's confirmation, off for that one command.
          "-ex", "set confirm off", "-ex", "add-symbol-file " + gdb_word(o.image), "-ex", "set confirm on",
          "-ex", "target remote 127.0.0.1:" + std::to_string(port)};
}

// A guest run on QEMU, QEMU's own stub serving gdb: reported without a verdict.
int debug_on_qemu(const options& o, const program& p, const std::string& sources) {
  qemu::termination_guard signals;
  std::optional<debugger_process> gdb;
  std::optional<request::served_guest_run> r;
  r = request::serve_qemu_guest(o, p, 0, [&](uint16_t port) { gdb.emplace(hypervisor_gdb_arguments(o, sources, port), o.json); },
                                [&] { return qemu::termination_signal() || gdb->ended(); });
  gdb.reset(); // the report after gdb's own last words
  if (int sig = qemu::termination_signal()) throw qemu::terminated(sig);
  return report_served(o, *r);
}

} // namespace

int debug_command(const options& o) {
  if (!o.coverage.empty()) throw input_error("--coverage is for tovrask run without a debugger");
  program p = request::checked_image(o);
  // The image names its sources relative to kernel/.
  std::string sources = o.kernel_sources.empty() ? TOVRASK_KERNEL_SOURCES : o.kernel_sources;
  if (o.which_backend() == backend::qemu) return debug_on_qemu(o, p, sources);
  qemu::termination_guard signals;
  std::optional<debugger_process> gdb;
  std::optional<finished_run> r;
  try {
    r = request::run_under_stub(o, p, 0,
                                [&](uint16_t port) {
                                  gdb.emplace(request::is_hosted(o) ? hypervisor_gdb_arguments(o, sources, port) : gdb_arguments(o, sources, port),
                                              o.json || o.tap);
                                },
                       [&] { return qemu::termination_signal() || gdb->ended(); });
  } catch (const request::debugger_gone&) {
    gdb.reset();
    if (int sig = qemu::termination_signal()) throw qemu::terminated(sig);
    throw std::runtime_error("gdb ended before it connected (" + o.gdb_program + "): the run was not made");
  }
  gdb.reset(); // the report after gdb's own last words
  if (int sig = qemu::termination_signal()) throw qemu::terminated(sig);
  return report_run(o, *r);
}

} // namespace tovrask::tool

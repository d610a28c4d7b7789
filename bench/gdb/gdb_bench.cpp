// The machine's gdb stub: a run from `continue` to the verdict under the stub against the same run without it, and
// single steps through the protocol per second against QEMU's own gdb stub stepping the same image (host mode, from
// the kernel's entry), both driven by the QEMU backend's client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gdb/stub.h"
#include "gdb_client.h"
#include "qemu_command.h"
#include "temp_dir.h"
#include "support/loaded_image.h"

using namespace tovrask;
using clock_type = std::chrono::steady_clock;

namespace {

const program& image() { return tovrask::loaded_image(TOVRASK_IMAGE); }

qemu::gdb::client connect_client(uint16_t port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return qemu::gdb::client(qemu::unix_socket::adopt(std::move(fd)), qemu::deadline::after(std::chrono::seconds(30)));
}

// The machine under its stub, served on this thread (as the tool does: the
// engine and its translations stay with the thread), gdb's side on another.
template <typename Client> void serve(const machine_config& c, Client client_side) {
  machine m(image(), c);
  gdb::tcp_listener listener(0);
  gdb::stub stub(m, listener);
  std::exception_ptr failed;
  std::thread client([&] {
    try {
      client_side(listener.port());
    } catch (...) {
      failed = std::current_exception();
    }
  });
  stub.serve();
  client.join();
  if (failed) std::rethrow_exception(failed);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

void continue_to_verdict(boot_mode mode, int rounds) {
  machine_config c;
  c.mode = mode;
  std::vector<double> plain, stubbed, trip;
  for (int i = 0; i < rounds; ++i) {
    {
      machine m(image(), c);
      auto t = clock_type::now();
      m.run();
      plain.push_back(seconds_since(t));
    }
    serve(c, [&](uint16_t port) {
      auto client = connect_client(port);
      auto r = clock_type::now();
      for (int k = 0; k < 100; ++k) client.request("?");
      trip.push_back(seconds_since(r) / 100);
      auto t = clock_type::now();
      auto stop = client.resume();
      stubbed.push_back(seconds_since(t));
      if (stop.what != qemu::gdb::stop_reply::kind::exited || stop.code != 0) throw std::runtime_error("no W00 after continue");
    });
  }
  double a = median(plain), b = median(stubbed);
  std::printf("continue to the verdict (%s mode, median of %d): without the stub %.3f ms, under the stub %.3f ms: %.2fx\n",
              std::string(name_of(mode)).c_str(), rounds, a * 1e3, b * 1e3, b / a);
  std::printf("  (one request and its reply through the protocol: %.3f ms)\n", median(trip) * 1e3);
}

// The machine's own part: a resume from the entry point, asking a debugger
// that never interrupts, against a run from the start.
struct never_interrupted final : debug_port {
  bool interrupt_requested() override { return false; }
};

void machine_side(boot_mode mode, int rounds) {
  machine_config c;
  c.mode = mode;
  std::vector<double> plain, resumed;
  for (int i = 0; i < rounds; ++i) {
    {
      machine m(image(), c);
      auto t = clock_type::now();
      m.run();
      plain.push_back(seconds_since(t));
    }
    {
      machine m(image(), c);
      never_interrupted port;
      m.attach(port);
      auto t = clock_type::now();
      m.resume(false);
      resumed.push_back(seconds_since(t));
    }
  }
  double a = median(plain), b = median(resumed);
  std::printf("  the machine's part (%s mode, no socket): run %.3f ms, resume under a debugger %.3f ms: %.2fx\n",
              std::string(name_of(mode)).c_str(), a * 1e3, b * 1e3, b / a);
}

double steps_per_second(qemu::gdb::client& client, int steps) {
  auto t = clock_type::now();
  for (int i = 0; i < steps; ++i)
    if (client.step().what != qemu::gdb::stop_reply::kind::signal) throw std::runtime_error("the run ended while stepping");
  return steps / seconds_since(t);
}

void stepping(int steps) {
  machine_config host;
  host.mode = boot_mode::host;
  double ours = 0;
  serve(host, [&](uint16_t port) {
    auto client = connect_client(port); // stopped at the kernel's entry
    ours = steps_per_second(client, steps);
    client.request("D");
  });

  qemu::temp_dir tmp;
  qemu::run_options o;
  o.kernel = TOVRASK_IMAGE;
  qemu::qemu_sockets sockets{tmp.path() / "gdb.sock", tmp.path() / "qmp.sock"};
  qemu::child_process q(qemu::qemu_command(o, sockets, ""), tmp.path() / "qemu.log");
  auto limit = qemu::deadline::after(std::chrono::seconds(30));
  qemu::gdb::client client(qemu::unix_socket::connect(sockets.gdb, limit, &q), limit);
  client.insert_breakpoint(image().image.entry());
  client.resume(); // through the BIOS and QEMU's loader to the same first instruction
  client.remove_breakpoint(image().image.entry());
  double theirs = steps_per_second(client, steps);
  std::printf("single steps from the kernel's entry (host mode, %d steps): the machine's stub %.0f/s, QEMU's gdb stub %.0f/s: %.2fx\n",
              steps, ours, theirs, ours / theirs);
}

} // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  int steps = argc > 2 ? std::atoi(argv[2]) : 3000; // a host run is about 3,700 instructions from its entry
  for (auto mode : {boot_mode::guest, boot_mode::host}) {
    continue_to_verdict(mode, rounds);
    machine_side(mode, rounds);
  }
  std::fflush(stdout);
  stepping(steps);
}

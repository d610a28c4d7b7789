// The stub over its socket, without gdb: raw packets in, raw replies out, malformed input included; interrupts,
// clients that come and go, and the budget and the time limit standing still while the guest is stopped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include "core/hex.h"
#include "gdb/monitor_tables.h"
#include "gdb/packet.h"
#include "gdb/registers.h"
#include "gdb/stub.h"
#include "judge/verdict.h"
#include "support/loaded_image.h"

using namespace tovrask;
using gdb::frame;

namespace {

const program& image() { return tovrask::loaded_image(TOVRASK_IMAGE); }

unique_fd connect_to(uint16_t port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Bytes until `want` of them came, the peer closed, or two seconds passed.
std::string receive(int fd, size_t want) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

void send_all(int fd, std::string_view bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

// A machine served on a free port from a thread of its own.
struct served {
  explicit served(machine_config c = {}) : m(image(), std::move(c)), listener(0), stub(m, listener) {
    thread = std::thread([this] { how = stub.serve(); });
  }
  ~served() {
    if (thread.joinable()) thread.join();
  }
  void finish() { thread.join(); }
  machine m;
  gdb::tcp_listener listener;
  gdb::stub stub;
  gdb::session_end how = gdb::session_end::lost;
  std::thread thread;
};

std::string reply(std::string_view payload) { return "+" + frame(payload); }

std::string hex_text(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// Packets sent and the replies they get, in order, on one connection.
struct exchange {
  std::string name, sent, answer;
};
void play(int fd, std::span<const exchange> rows) {
  for (auto& r : rows) {
    send_all(fd, r.sent);
    EXPECT_EQ(receive(fd, r.answer.size()), r.answer) << r.name;
  }
}

} // namespace

TEST(GdbStub, AnswersPacketsRowByRow) {
  served s;
  unique_fd c = connect_to(s.listener.port());
  std::string entry = gdb::le32_to_hex(image().image.entry());
  const std::string& xml = gdb::target_xml();
  auto hex = hex_text;
  struct row {
    std::string name, sent, answer;
  };
  const row rows[] = {
      {"halt reason", frame("?"), reply("T05thread:01;")},
      {"stopped at the image's entry", frame("p8"), reply(entry)},
      {"x87: unavailable", frame("p10"), reply(std::string(20, 'x'))},
      {"no such register", frame("p99"), reply("E01")},
      {"register value not hex", frame("P0=zz"), reply("E01")},
      {"register value short", frame("P0=12"), reply("E01")},
      {"bad checksum", "$g#00", "-"},
      {"over-long packet", "$" + std::string(0x4001, 'm') + "#00", "-"},
      {"cut short by a new packet", "$m10" + frame("qC"), "-" + reply("QC1")},
      {"bad escape", "$m}#da", "-"},
      {"noise before a packet", "\r\nxyz" + frame("qC"), reply("QC1")},
      {"interrupt while stopped: ignored", "\x03" + frame("?"), reply("T05thread:01;")},
      {"nack: the last reply again", "-", frame("T05thread:01;")},
      {"memory, no arguments", frame("m"), reply("E01")},
      {"memory, not hex", frame("mzz,4"), reply("E01")},
      {"memory, a number too long", frame("m123456789,1"), reply("E01")},
      {"memory that wraps", frame("mffffffff,2"), reply("E14")},
      {"memory readable at first, its length wrapping", frame("m100000,ffffffff"), reply("E14")},
      {"memory nobody maps", frame("mfffff000,4"), reply("E14")},
      {"memory, nothing", frame("m100000,0"), reply("")},
      {"write, bad hex", frame("M100000,2:zz"), reply("E01")},
      {"write, length and bytes differ", frame("M100000,4:00"), reply("E01")},
      {"write that wraps", frame("Mffffffff,2:0000"), reply("E14")},
      {"binary write nobody maps", frame("Xfffff000,1:\x01"), reply("E14")},
      {"breakpoint where no code can be", frame("Z0,fffff000,1"), reply("E01")},
      {"watchpoint that wraps", frame("Z2,fffffffe,4"), reply("E01")},
      {"watchpoint of no bytes", frame("Z2,100000,0"), reply("E01")},
      {"removing what is not there", frame("z0,100000,1"), reply("E01")},
      {"unknown breakpoint type", frame("Z7,100000,1"), reply("")},
      {"breakpoint in and out", frame("Z0,100000,1") + frame("z0,100000,1"), reply("OK") + reply("OK")},
      {"breakpoints of kind 0", frame("Z0,100000,0") + frame("z0,100000,0") + frame("Z1,100000,0") + frame("z1,100000,0"),
       reply("OK") + reply("OK") + reply("OK") + reply("OK")},
      {"description, the chunk ending at its end", frame("qXfer:features:read:target.xml:0," + hex(xml.size())), reply("l" + xml)},
      {"description, one byte short of its end", frame("qXfer:features:read:target.xml:0," + hex(xml.size() - 1)),
       reply("m" + xml.substr(0, xml.size() - 1))},
      {"description, its last byte", frame("qXfer:features:read:target.xml:" + hex(xml.size() - 1) + ",1"), reply("l" + xml.substr(xml.size() - 1))},
      {"description past its end", frame("qXfer:features:read:target.xml:ffffff,10"), reply("l")},
      {"another annex", frame("qXfer:features:read:other.xml:0,10"), reply("E00")},
      {"threads", frame("qfThreadInfo") + frame("qsThreadInfo") + frame("qC") + frame("Hg0") + frame("T1") + frame("T01") + frame("T2"),
       reply("m1") + reply("l") + reply("QC1") + reply("OK") + reply("OK") + reply("OK") + reply("E01")},
      {"attached", frame("qAttached"), reply("1")},
      {"resume actions", frame("vCont?"), reply("vCont;c;C;s;S")},
      {"an unknown action", frame("vCont;x"), reply("E01")},
      {"unknown packet", frame("qFooBar"), reply("")},
      {"monitor, the log before any output", frame("qRcmd," + gdb::to_hex("log")),
       reply("O" + gdb::to_hex("(the simulator log is empty)\n")) + frame("OK")},
      {"monitor, not hex", frame("qRcmd,zz"), reply("E01")},
      {"features: no going back for a machine served as it is", frame("qSupported:multiprocess+"),
       reply("PacketSize=4000;qXfer:features:read+;vContSupported+;QStartNoAckMode+")},
      {"going back: not offered", frame("bs") + frame("bc"), reply("") + reply("")},
      {"monitor, the history", frame("qRcmd," + gdb::to_hex("icount")), reply("O" + gdb::to_hex("this run has no history to go through\n")) + frame("OK")},
  };
  for (auto& r : rows) {
    send_all(c.get(), r.sent);
    EXPECT_EQ(receive(c.get(), r.answer.size()), r.answer) << r.name;
  }
  // The longest memory reply is as long as a reply within the packet size can be: two digits a byte.
  send_all(c.get(), frame("m100000,ffff"));
  std::string longest = receive(c.get(), 1 + 1 + (gdb::packet_size - 4) + 3);
  ASSERT_GT(longest.size(), 5u);
  EXPECT_EQ(longest.size() - 5, gdb::packet_size - 4) << longest.substr(0, 40);
  // The target description starts as gdb wants it.
  send_all(c.get(), frame("qXfer:features:read:target.xml:0,80"));
  std::string start = receive(c.get(), 4);
  EXPECT_NE(start.find("$m<?xml"), std::string::npos) << start;
  send_all(c.get(), frame("D"));
  EXPECT_EQ(receive(c.get(), 7), reply("OK"));
  s.finish();
  EXPECT_EQ(s.how, gdb::session_end::detached);
  EXPECT_EQ(judge(s.m.result()).verdict, verdict::pass);
}

// A stub that builds its machine, and builds it again to go back: the start
// of history, a step back to the entry, and the history's bad input.
TEST(GdbStub, GoesBackByBuildingTheMachineAgain) {
  gdb::tcp_listener listener(0);
  gdb::stub stub([] { return std::make_unique<machine>(image(), machine_config{}); }, listener);
  gdb::session_end how = gdb::session_end::lost;
  std::thread server([&] { how = stub.serve(); });
  unique_fd c = connect_to(listener.port());
  std::string entry = gdb::le32_to_hex(image().image.entry());
  auto monitor = [](const std::string& command, const std::string& text) {
    return std::pair{frame("qRcmd," + gdb::to_hex(command)), reply("O" + gdb::to_hex(text)) + frame("OK")};
  };
  const std::pair<std::string, std::string> rows[] = {
      {frame("qSupported:multiprocess+"), reply("PacketSize=4000;qXfer:features:read+;vContSupported+;QStartNoAckMode+;ReverseStep+;ReverseContinue+")},
      {frame("bs"), reply("T05replaylog:begin;thread:01;")},
      {frame("?"), reply("T05replaylog:begin;thread:01;")},
      {frame("bc"), reply("T05replaylog:begin;thread:01;")},
      {frame("s"), reply("T05thread:01;")},
      {frame("bs"), reply("T05thread:01;")},
      {frame("p8"), reply(entry)},
      {frame("bx"), reply("")},
      monitor("goto", "usage: monitor goto COUNT (a decimal instruction count)\n"),
      monitor("goto 12x", "usage: monitor goto COUNT (a decimal instruction count)\n"),
      monitor("last-reg st0", "usage: monitor last-reg REGISTER (eax, esp, eflags, cs, cr3, ... as gdb names them)\n"),
      monitor("last-write 0x1000 0", "usage: monitor last-write ADDRESS|SYMBOL [LENGTH] (a decimal length, 4 unless given, at most 4096)\n"),
      monitor("last-write nosuchsymbol", "usage: monitor last-write ADDRESS|SYMBOL [LENGTH] (a decimal length, 4 unless given, at most 4096)\n"),
      {frame("Z2,fffff000,4"), reply("E01")}, // a watchpoint over memory nobody maps
  };
  for (auto& [sent, answer] : rows) {
    send_all(c.get(), sent);
    EXPECT_EQ(receive(c.get(), answer.size()), answer) << sent;
  }
  send_all(c.get(), frame("c"));
  EXPECT_EQ(receive(c.get(), reply("W00").size()), reply("W00"));
  server.join();
  EXPECT_EQ(how, gdb::session_end::finished);
  EXPECT_EQ(judge(stub.guest().result()).verdict, verdict::pass);
}

TEST(GdbStub, WritesRegistersAndMemoryAndRunsToTheExitCode) {
  served s;
  unique_fd c = connect_to(s.listener.port());
  // The entry point's first byte, written and read back, then restored.
  uint32_t entry = image().image.entry();
  char at[16];
  std::snprintf(at, sizeof at, "%x", entry);
  send_all(c.get(), frame(std::string("m") + at + ",1"));
  std::string first = receive(c.get(), 7).substr(2, 2);
  send_all(c.get(), frame(std::string("M") + at + ",1:90"));
  EXPECT_EQ(receive(c.get(), 7), reply("OK"));
  send_all(c.get(), frame(std::string("m") + at + ",1"));
  EXPECT_EQ(receive(c.get(), 7), reply("90"));
  send_all(c.get(), frame(std::string("M") + at + ",1:" + first));
  EXPECT_EQ(receive(c.get(), 7), reply("OK"));
  send_all(c.get(), frame("P0=78563412"));
  EXPECT_EQ(receive(c.get(), 7), reply("OK"));
  send_all(c.get(), frame("p0"));
  EXPECT_EQ(receive(c.get(), 13), reply("78563412"));
  send_all(c.get(), frame("P0=" + gdb::le32_to_hex(0x15C3ADE0))); // the boot magic back
  EXPECT_EQ(receive(c.get(), 7), reply("OK"));
  // The whole dump back as gdb read it (x87 unavailable: sent back, dropped),
  // with ECX changed; a dump short of the general registers, or not hex, is refused.
  send_all(c.get(), frame("g"));
  std::string dump = receive(c.get(), 2 + 8 * 16 + 20 * 8 + 8 * 8 + 8 * 4 + 3).substr(2);
  dump = dump.substr(0, dump.size() - 3);
  std::string changed = dump.substr(0, 8) + gdb::le32_to_hex(0xC0FFEE) + dump.substr(16);
  std::replace(changed.begin(), changed.end(), 'x', '0');
  send_all(c.get(), frame("G" + changed));
  EXPECT_EQ(receive(c.get(), 7), reply("OK"));
  send_all(c.get(), frame("p1"));
  EXPECT_EQ(receive(c.get(), 13), reply(gdb::le32_to_hex(0xC0FFEE)));
  // Refused dumps change nothing, not even the registers they cover.
  std::string other = dump.substr(0, 8) + gdb::le32_to_hex(0xBAD) + dump.substr(16);
  std::replace(other.begin(), other.end(), 'x', '0');
  for (const std::string& refused : {other.substr(0, 8 * 15), other.substr(0, 8 * 16 + 6), other + "00", std::string("zz")}) {
    send_all(c.get(), frame("G" + refused));
    EXPECT_EQ(receive(c.get(), 8), reply("E01")) << refused.size() << " digits";
    send_all(c.get(), frame("p1"));
    EXPECT_EQ(receive(c.get(), 13), reply(gdb::le32_to_hex(0xC0FFEE))) << refused.size() << " digits";
  }
  send_all(c.get(), frame("G" + dump.substr(0, 8 * 16)));
  EXPECT_EQ(receive(c.get(), 7), reply("OK"));
  send_all(c.get(), frame("c"));
  EXPECT_EQ(receive(c.get(), 8), reply("W00"));
  s.finish();
  EXPECT_EQ(s.how, gdb::session_end::finished);
}

TEST(GdbStub, ReportsTheVerdictsExitCode) {
  machine_config broken;
  broken.fault = hv_fault::eax_clobbered;
  served s(broken);
  unique_fd c = connect_to(s.listener.port());
  send_all(c.get(), frame("vCont;c"));
  EXPECT_EQ(receive(c.get(), 8), reply("W01"));
}

TEST(GdbStub, InterruptStopsARunningGuest) {
  machine_config spin;
  // mov $-1, %ecx; loop . : four thousand million rounds in place (a jmp . would end the run as a spin)
  spin.patches.push_back({image().image.symbols().address_of("test_main"), {0xB9, 0xFF, 0xFF, 0xFF, 0xFF, 0xE2, 0xFE}});
  spin.budget = 1'000'000'000'000;
  served s(spin);
  unique_fd c = connect_to(s.listener.port());
  send_all(c.get(), frame("c"));
  EXPECT_EQ(receive(c.get(), 1), "+");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_all(c.get(), "\x03");
  EXPECT_EQ(receive(c.get(), frame("T02thread:01;").size()), frame("T02thread:01;"));
  send_all(c.get(), frame("p8"));
  EXPECT_EQ(receive(c.get(), 13), reply(gdb::le32_to_hex(image().image.symbols().address_of("test_main") + 5)));
  send_all(c.get(), frame("k"));
  s.finish();
  EXPECT_EQ(s.how, gdb::session_end::killed);
  EXPECT_FALSE(s.m.finished());
}

TEST(GdbStub, TurnsAwayASecondClient) {
  served s;
  unique_fd first = connect_to(s.listener.port());
  send_all(first.get(), frame("?"));
  EXPECT_EQ(receive(first.get(), 18), reply("T05thread:01;"));
  unique_fd second = connect_to(s.listener.port());
  send_all(first.get(), frame("qC")); // the stub looks for waiting clients between packets
  EXPECT_EQ(receive(first.get(), 8), reply("QC1"));
  EXPECT_EQ(receive(second.get(), 100), frame("E01")); // and then the end of the stream
  send_all(first.get(), frame("c"));
  EXPECT_EQ(receive(first.get(), 8), reply("W00"));
}

// A client attaches with its first packet. Clients that leave before one (a
// script waiting for the port), or sit silent while another connects, are not
// the debugger: the one after them still finds the machine at the entry point.
TEST(GdbStub, ClientsWithoutAPacketAreNotAnAttach) {
  struct row {
    std::string name, sent;
  };
  const row rows[] = {
      {"connected and gone", ""},
      {"line noise only", "\r\nxyz"},
      {"acknowledgements only", "++-"},
      {"a damaged packet only", "$g#00"},
      {"a notification only", "%Stop:T05#99"},
  };
  for (auto& r : rows) {
    served s;
    {
      unique_fd probe = connect_to(s.listener.port());
      if (!r.sent.empty()) send_all(probe.get(), r.sent);
      receive(probe.get(), r.sent == "$g#00" ? 1 : 0);
    }
    unique_fd gdb = connect_to(s.listener.port());
    send_all(gdb.get(), frame("p8"));
    EXPECT_EQ(receive(gdb.get(), 13), reply(gdb::le32_to_hex(image().image.entry()))) << r.name;
    send_all(gdb.get(), frame("c"));
    EXPECT_EQ(receive(gdb.get(), 8), reply("W00")) << r.name;
    s.finish();
    EXPECT_EQ(s.how, gdb::session_end::finished) << r.name;
  }
  // One that stays connected and silent makes way for the next.
  {
    served s;
    unique_fd silent = connect_to(s.listener.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unique_fd gdb = connect_to(s.listener.port());
    send_all(gdb.get(), frame("?"));
    EXPECT_EQ(receive(gdb.get(), 18), reply("T05thread:01;"));
    send_all(gdb.get(), frame("c"));
    EXPECT_EQ(receive(gdb.get(), 8), reply("W00"));
  }
  // One a moment slow to speak is still the debugger; the client behind it is turned away.
  served s;
  unique_fd first = connect_to(s.listener.port());
  unique_fd behind = connect_to(s.listener.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_all(first.get(), frame("?"));
  EXPECT_EQ(receive(first.get(), 18), reply("T05thread:01;"));
  send_all(first.get(), frame("qC"));
  EXPECT_EQ(receive(first.get(), 8), reply("QC1"));
  EXPECT_EQ(receive(behind.get(), 100), frame("E01"));
  send_all(first.get(), frame("c"));
  EXPECT_EQ(receive(first.get(), 8), reply("W00"));
}

// A client that sent a packet is the debugger: once it has gone, the run goes on to its end without it.
TEST(GdbStub, AClientGoneAfterAPacketLeavesTheRunToItsEnd) {
  served s;
  {
    unique_fd c = connect_to(s.listener.port());
    send_all(c.get(), frame("?"));
    EXPECT_EQ(receive(c.get(), 18), reply("T05thread:01;"));
  }
  s.finish();
  EXPECT_EQ(s.how, gdb::session_end::lost);
  EXPECT_EQ(judge(s.m.result()).verdict, verdict::pass);
}

// Nobody came and the caller gave up: the machine has not run.
TEST(GdbStub, GivingUpBeforeAnyClientLeavesTheMachineUnstarted) {
  machine m(image(), {});
  gdb::tcp_listener listener(0);
  gdb::stub stub(m, listener);
  int asked = 0;
  {
    unique_fd probe = connect_to(listener.port()); // in the backlog, and gone before it says anything
  }
  EXPECT_EQ(stub.serve([&] { return ++asked > 2; }), gdb::session_end::abandoned);
  EXPECT_FALSE(m.finished());
}

// Stopped for longer than the time limit, and stepped: neither counts.
TEST(GdbStub, LimitsRunOnlyWhileTheGuestRuns) {
  machine plain(image(), {});
  uint64_t instructions = plain.run().instructions;

  machine_config tight;
  tight.time_limit = std::chrono::milliseconds(300);
  served s(tight);
  unique_fd c = connect_to(s.listener.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (int i = 0; i < 20; ++i) {
    send_all(c.get(), frame("s"));
    ASSERT_EQ(receive(c.get(), 18), reply("T05thread:01;")) << "step " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  send_all(c.get(), frame("c"));
  EXPECT_EQ(receive(c.get(), 8), reply("W00"));
  s.finish();
  EXPECT_EQ(s.m.result().instructions, instructions);
}

// gdb turns acknowledgements off: no '+' from then on, and a packet that
// arrives damaged gets an error answer, as gdb will not send it again.
TEST(GdbStub, WorksWithoutAcknowledgements) {
  served s;
  unique_fd c = connect_to(s.listener.port());
  struct row {
    std::string name, sent, answer;
  };
  const row rows[] = {
      {"no-ack mode, acknowledged once", frame("QStartNoAckMode"), reply("OK")},
      {"then replies alone", frame("qC"), frame("QC1")},
      {"an ack from gdb is ignored", "+" + frame("?"), frame("T05thread:01;")},
      {"bad checksum", "$qC#00", frame("E01")},
      {"over-long", "$" + std::string(0x4001, 'g') + "#00", frame("E01")},
  };
  for (auto& r : rows) {
    send_all(c.get(), r.sent);
    EXPECT_EQ(receive(c.get(), r.answer.size()), r.answer) << r.name;
  }
  send_all(c.get(), frame("c"));
  EXPECT_EQ(receive(c.get(), frame("W00").size()), frame("W00"));
}

// Each kind of watchpoint stops after an access of its kind, and says which.
TEST(GdbStub, ReportsWatchedAccessesByKind) {
  std::string frames = hex_text(image().image.symbols().address_of("n_phys_frames"));
  std::string lmm = hex_text(image().image.symbols().address_of("malloc_lmm"));
  const exchange rows[] = {
      {"access: start-up's store", frame("Z4," + frames + ",4") + frame("c"), reply("OK") + reply("T05awatch:" + frames + ";thread:01;")},
      {"access watch gone", frame("z4," + frames + ",4"), reply("OK")},
      {"read: the allocator's list", frame("Z3," + lmm + ",4") + frame("c"), reply("OK") + reply("T05rwatch:" + lmm + ";thread:01;")},
      {"read watch gone", frame("z3," + lmm + ",4"), reply("OK")},
      {"write: none after start-up", frame("Z2," + frames + ",4") + frame("c"), reply("OK") + reply("W00")},
  };
  served s;
  unique_fd c = connect_to(s.listener.port());
  play(c.get(), rows);
}

// A software and a hardware breakpoint at one address are two points: taking
// one away leaves the other stopping there.
TEST(GdbStub, BreakpointsAtOneAddressStandApart) {
  uint32_t address = image().image.symbols().address_of("test_main");
  std::string main = hex_text(address);
  const exchange rows[] = {
      {"software and hardware", frame("Z0," + main + ",1") + frame("Z1," + main + ",1"), reply("OK") + reply("OK")},
      {"software gone", frame("z0," + main + ",1"), reply("OK")},
      {"the hardware one stops", frame("c"), reply("T05thread:01;")},
      {"at test_main", frame("p8"), reply(gdb::le32_to_hex(address))},
      {"hardware gone: to the end", frame("z1," + main + ",1") + frame("c"), reply("OK") + reply("W00")},
  };
  served s;
  unique_fd c = connect_to(s.listener.port());
  play(c.get(), rows);
}

// 1024 points stand at once, of any kind; the next is refused until one goes.
TEST(GdbStub, HoldsAtMost1024Points) {
  served s;
  unique_fd c = connect_to(s.listener.port());
  uint32_t entry = image().image.entry();
  auto at = [&](uint32_t i) { return hex_text(entry + i); };
  std::string many, oks;
  for (uint32_t i = 0; i < 1024; ++i) many += frame("Z0," + at(i) + ",1"), oks += reply("OK");
  send_all(c.get(), many);
  EXPECT_EQ(receive(c.get(), oks.size()), oks);
  send_all(c.get(), frame("Z0," + at(1024) + ",1") + frame("Z2," + at(1024) + ",4"));
  EXPECT_EQ(receive(c.get(), 2 * reply("E01").size()), reply("E01") + reply("E01")) << "the 1025th";
  send_all(c.get(), frame("z0," + at(7) + ",1") + frame("Z1," + at(1024) + ",1"));
  EXPECT_EQ(receive(c.get(), 2 * reply("OK").size()), reply("OK") + reply("OK"));
  send_all(c.get(), frame("D"));
  EXPECT_EQ(receive(c.get(), 7), reply("OK"));
}

// gdb prints monitor output as it stands: guest text in it must not steer the terminal.
TEST(GdbStub, MonitorShowsGuestTextEscaped) {
  // The banner's first bytes made into a terminal escape and a line that
  // would pass for the tool's verdict.
  const std::string banner = "BEGIN TEST";
  uint32_t address = 0;
  for (auto& g : image().image.segments()) {
    auto bytes = image().image.file_bytes(g.file_offset, g.file_size);
    auto at = std::search(bytes.begin(), bytes.end(), banner.begin(), banner.end());
    if (at != bytes.end()) address = g.address + static_cast<uint32_t>(at - bytes.begin());
  }
  ASSERT_NE(address, 0u);
  machine_config c;
  c.patches.push_back({address, {0x1b, '[', '2', 'J', '\n', 'V', 'E', 'R', 'D', 'I', 'C', 'T', ':'}});
  served s(c);
  unique_fd fd = connect_to(s.listener.port());
  char at[16];
  std::snprintf(at, sizeof at, "%x", image().image.symbols().address_of("test_fault_handler"));
  send_all(fd.get(), frame(std::string("Z0,") + at + ",1") + frame("c"));
  EXPECT_EQ(receive(fd.get(), reply("OK").size() + reply("T05thread:01;").size()), reply("OK") + reply("T05thread:01;"));
  send_all(fd.get(), frame("qRcmd," + gdb::to_hex("log")));
  std::string expected = "\\x1b[2J\n\\x56ERDICT:ovrask\n";
  EXPECT_EQ(receive(fd.get(), reply("O" + gdb::to_hex(expected)).size() + frame("OK").size()), reply("O" + gdb::to_hex(expected)) + frame("OK"));
  send_all(fd.get(), frame("D"));
  EXPECT_EQ(receive(fd.get(), 7), reply("OK"));
}

// `monitor pages` lists what the one walk finds: a PAE kernel's 2 MiB and
// 4 KiB pages, each with the rights of all its levels.
TEST(GdbStub, MonitorPagesListsPaeMappings) {
  machine_config c;
  c.mode = boot_mode::host;
  c.cpu = cpu_model::qemu32;
  machine m(loaded_image(PC_KERNEL_DIR "/pc_pae.elf"), c);
  ASSERT_TRUE(m.run_to("done"));
  const std::string text = gdb::pages_text(m);
  const std::string data = hex8(m.symbol("data_page"));
  for (const std::string& line : {std::string("0x00000000-0x003fffff -> 0x00000000, writable, supervisor"),
                                  "0x40000000-0x40000fff -> " + data + ", writable, supervisor",
                                  "0x40001000-0x40001fff -> " + data + ", read-only, supervisor",
                                  std::string("0x40200000-0x403fffff -> 0x00200000, writable, supervisor"),
                                  std::string("0xc0000000-0xc01fffff -> 0x00000000, writable, supervisor")})
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << " in\n" << text;
  EXPECT_EQ(text.rfind("CR3 ", 0), 0u);
  EXPECT_NE(text.find(": PAE, page-directory-pointer table at "), std::string::npos) << text;
}

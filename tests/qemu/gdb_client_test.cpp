// The GDB client against a scripted stub on a unix socket: acknowledgements,
// retransmission both ways, run-length replies, error replies, time-outs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "entry_state_reader.h"
#include "error.h"
#include "gdb_client.h"
#include "temp_dir.h"

using namespace tovrask::qemu;
using tovrask::unique_fd;
namespace gdb = tovrask::qemu::gdb;

namespace {

// One step of the stub: the exact bytes it must receive, then its answer.
struct exchange {
  std::string expect;
  std::string answer;
};

// A stub that plays a script on the first connection and records any
// difference between what it expected and what it received.
class scripted_stub {
public:
  scripted_stub(const temp_dir& dir, std::vector<exchange> script) : path_(dir.socket("stub.sock")) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0)
      throw std::runtime_error("stub cannot listen");
    thread_ = std::thread([this, script = std::move(script)] { play(script); });
  }
  ~scripted_stub() {
    if (thread_.joinable()) thread_.join();
  }

  const std::filesystem::path& path() const { return path_; }
  // Waits for the script to end (the client must have closed its socket)
  // and returns every difference from it.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return mismatch_;
  }

private:
  void play(const std::vector<exchange>& script) {
    unique_fd peer(::accept(listener_.get(), nullptr, nullptr));
    for (const auto& step : script) {
      std::string got;
      while (got.size() < step.expect.size()) {
        char buffer[4096];
        ssize_t n = ::recv(peer.get(), buffer, std::min(sizeof buffer, step.expect.size() - got.size()), 0);
        if (n <= 0) {
          mismatch_ += "connection ended while expecting '" + step.expect + "'\n";
          return;
        }
        got.append(buffer, static_cast<size_t>(n));
      }
      if (got != step.expect) mismatch_ += "expected '" + step.expect + "', got '" + got + "'\n";
      ::send(peer.get(), step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
    }
    // Hold the connection until the client is done with it.
    char c;
    while (::recv(peer.get(), &c, 1, 0) > 0) {
    }
  }

  std::filesystem::path path_;
  unique_fd listener_;
  std::string mismatch_;
  std::thread thread_;
};

const std::string xml = "<target><architecture>i386</architecture></target>";

// The client's opening: features, halt reason, target description.
std::vector<exchange> handshake() {
  return {
      {gdb::frame("qSupported:xmlRegisters=i386"), "+" + gdb::frame("PacketSize=100;qXfer:features:read+")},
      {"+" + gdb::frame("?"), "+" + gdb::frame("T05thread:01;")},
      {"+" + gdb::frame("qXfer:features:read:target.xml:0,f0"), "+" + gdb::frame("m" + xml.substr(0, 20))},
      {"+" + gdb::frame("qXfer:features:read:target.xml:14,f0"), "+" + gdb::frame("l" + xml.substr(20))},
  };
}

std::vector<exchange> with_handshake(std::vector<exchange> rest) {
  auto script = handshake();
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

deadline soon() { return deadline::after(std::chrono::seconds(5)); }

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

std::string hex_number(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

}  // namespace

TEST(GdbClient, HandshakeReadsTheTargetDescriptionInChunks) {
  temp_dir dir;
  std::optional<gdb::client> client;
  {
    scripted_stub stub(dir, with_handshake({{"+", ""}}));
    client.emplace(unix_socket::connect(stub.path(), soon(), nullptr), soon());
    EXPECT_EQ(client->target_xml(), xml);
    client.reset();  // closes the socket, so the stub finishes
    EXPECT_EQ(stub.finish(), "");
  }
}

TEST(GdbClient, ExchangesSurviveLostAndDamagedPackets) {
  struct row {
    std::string name;
    std::vector<exchange> script;
  };
  const std::string read = gdb::frame("m100000,3");
  const row rows[] = {
      {"plain", {{"+" + read, "+" + gdb::frame("414243")}, {"+", ""}}},
      {"run-length reply", {{"+" + read, "+$4*\"#80"}, {"+", ""}}},
      // The stub refuses the request once: the client sends it again.
      {"request refused once", {{"+" + read, "-"}, {read, "+" + gdb::frame("414243")}, {"+", ""}}},
      // The reply arrives damaged: the client asks for it again with '-'.
      {"damaged reply", {{"+" + read, "+$414243#00"}, {"-", gdb::frame("414243")}, {"+", ""}}},
      {"noise before the reply", {{"+" + read, "+\r\n" + gdb::frame("414243")}, {"+", ""}}},
  };
  for (const auto& r : rows) {
    temp_dir dir;
    scripted_stub stub(dir, with_handshake(r.script));
    {
      gdb::client client(unix_socket::connect(stub.path(), soon(), nullptr), soon());
      std::string bytes = client.read_memory(0x100000, 3);
      if (r.name == "run-length reply") EXPECT_EQ(bytes, "DDD") << r.name;
      else EXPECT_EQ(bytes, "ABC") << r.name;
    }
    EXPECT_EQ(stub.finish(), "") << r.name;
  }
}

TEST(GdbClient, ErrorAndEmptyRepliesAreTypedFailures) {
  temp_dir dir;
  scripted_stub stub(dir, with_handshake({
                              {"+" + gdb::frame("m0,2"), "+" + gdb::frame("E14")},
                              // QEMU answers register writes empty before it has sent target.xml.
                              {"+" + gdb::frame("P0=78563412"), "+" + gdb::frame("")},
                              {"+" + gdb::frame("Z0,100000,1"), "+" + gdb::frame("OK")},
                              {"+" + gdb::frame("c"), "+" + gdb::frame("W00")},
                              {"+", ""},
                          }));
  {
    gdb::client client(unix_socket::connect(stub.path(), soon(), nullptr), soon());
    EXPECT_THROW(client.read_memory(0, 2), gdb_request_failed);
    EXPECT_THROW(client.write_register(gdb::reg::eax, 0x12345678), gdb_request_failed);
    EXPECT_NO_THROW(client.insert_breakpoint(0x100000));
    auto stop = client.resume();
    EXPECT_EQ(stop.what, gdb::stop_reply::kind::exited);
  }
  EXPECT_EQ(stub.finish(), "");
}

TEST(GdbClient, ASilentStubTimesOutAtTheDeadline) {
  temp_dir dir;
  scripted_stub stub(dir, with_handshake({{"+" + gdb::frame("c"), "+"}}));
  {
    gdb::client client(unix_socket::connect(stub.path(), soon(), nullptr), soon());
    client.set_deadline(deadline::after(std::chrono::milliseconds(200)));
    EXPECT_THROW(client.resume(), timed_out);  // acknowledged, but never stops
  }
  EXPECT_EQ(stub.finish(), "");
}

TEST(GdbReplies, ParsesStopReplies) {
  using sk = gdb::stop_reply::kind;
  struct row {
    std::string payload;
    sk what;
    int code;
  };
  const row rows[] = {{"T05thread:01;", sk::signal, 5}, {"S02", sk::signal, 2}, {"W00", sk::exited, 0},
                      {"W1f", sk::exited, 31}, {"X09", sk::terminated, 9}};
  for (const auto& r : rows) {
    auto s = gdb::parse_stop_reply(r.payload);
    EXPECT_EQ(s.what, r.what) << r.payload;
    EXPECT_EQ(s.code, r.code) << r.payload;
  }
  for (std::string bad : {"", "OK", "T5", "Q05", "Tzz"})
    EXPECT_THROW(gdb::parse_stop_reply(bad), gdb_protocol_error) << bad;
}

TEST(GdbReplies, ParsesLittleEndianRegisterDump) {
  std::string dump;
  for (uint32_t i = 0; i < 16; ++i) dump += gdb::le32_to_hex(0x01020300u + i);
  dump += "xxxxxxxx";  // later registers may be unavailable; they are not read
  auto r = gdb::parse_registers(dump);
  EXPECT_EQ(r.eax, 0x01020300u);
  EXPECT_EQ(r.ebx, 0x01020303u);
  EXPECT_EQ(r.eip, 0x01020308u);
  EXPECT_EQ(r.gs, 0x0102030Fu);
  EXPECT_EQ(gdb::le32_to_hex(0x2BADB002), "02b0ad2b");
  EXPECT_EQ(gdb::le32_from_hex("02b0ad2b"), 0x2BADB002u);
  EXPECT_THROW(gdb::parse_registers(dump.substr(0, 15 * 8)), gdb_protocol_error);
  EXPECT_THROW(gdb::parse_registers("xxxxxxxx" + dump), gdb_protocol_error);
}

// A text is read up to the next 64-byte boundary at a time: one that ends
// just before the end of readable memory reads, though 64 bytes from its
// start would not; memory that ends inside a text ends it, cut.
TEST(GdbClient, CStringsAreReadInPiecesThatEndAtEach64ByteBoundary) {
  const std::string z(64, 'z');
  const struct {
    const char* name;
    uint32_t address;
    std::vector<exchange> reads;
    std::string text;
    bool cut;
  } rows[] = {
      {"ends 0x2d bytes before memory does", 0xFFD0,
       {{"+" + gdb::frame("mffd0,30"), "+" + gdb::frame(hex_of(std::string("hi\0", 3) + z.substr(0, 45)))}}, "hi", false},
      {"crosses a boundary", 0x1038,
       {{"+" + gdb::frame("m1038,8"), "+" + gdb::frame(hex_of("abcdefgh"))},
        {"+" + gdb::frame("m1040,40"), "+" + gdb::frame(hex_of(std::string("ij\0", 3) + z.substr(0, 61)))}},
       "abcdefghij", false},
      {"memory ends inside it", 0xFFF8,
       {{"+" + gdb::frame("mfff8,8"), "+" + gdb::frame(hex_of("abcdefgh"))},
        {"+" + gdb::frame("m10000,40"), "+" + gdb::frame("E14")}},
       "abcdefgh", true},
  };
  for (const auto& r : rows) {
    auto script = r.reads;
    script.push_back({"+", ""});
    temp_dir dir;
    scripted_stub stub(dir, with_handshake(script));
    {
      gdb::client client(unix_socket::connect(stub.path(), soon(), nullptr), soon());
      client.set_deadline(deadline::after(std::chrono::seconds(2)));
      bool cut = false;
      EXPECT_EQ(client.read_c_string(r.address, 4096, &cut), r.text) << r.name;
      EXPECT_EQ(cut, r.cut) << r.name;
    }
    EXPECT_EQ(stub.finish(), "") << r.name;
  }
}

// A record that claims 65 modules: the first 64 are read, and no more.
TEST(GdbClient, AMultibootRecordIsReadForAtMost64Modules) {
  std::string info = le32(0x8) + std::string(16, '\0') + le32(65) + le32(0x2000) + std::string(4, '\0');
  std::vector<exchange> script = {{"+" + gdb::frame("m9000,20"), "+" + gdb::frame(hex_of(info))}};
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t start = 0x200000 + 0x1000 * i;
    std::string entry = le32(start) + le32(start + 0x100) + le32(0) + le32(0);
    script.push_back({"+" + gdb::frame("m" + hex_number(0x2000 + 16 * i) + ",10"), "+" + gdb::frame(hex_of(entry))});
  }
  script.push_back({"+", ""});
  temp_dir dir;
  scripted_stub stub(dir, with_handshake(script));
  {
    gdb::client client(unix_socket::connect(stub.path(), soon(), nullptr), soon());
    client.set_deadline(deadline::after(std::chrono::seconds(2)));
    gdb::i386_registers regs{};
    regs.ebx = 0x9000;
    tovrask::entry_state e = read_entry_state(client, regs);
    ASSERT_EQ(e.modules.size(), 64u);
    EXPECT_EQ(e.modules.back().start, 0x200000u + 0x1000 * 63);
    EXPECT_EQ(e.modules.back().string, std::nullopt);
  }
  EXPECT_EQ(stub.finish(), "");
}

// The QMP client against a peer of this test's own on a unix socket: results, events, and replies it must refuse.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "qmp_client.h"

namespace {

using namespace tovrask::qemu;

// A peer that has sent `replies` and closed its side, and the client's socket to it.
struct peer {
  std::string dir, path;
  int listening = -1, fd = -1;
  explicit peer(const std::string& replies) {
    char t[] = "/tmp/tovrask_qmp_test_XXXXXX";
    dir = mkdtemp(t);
    path = dir + "/qmp.sock";
    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listening, 1), 0);
    socket_ = unix_socket::connect(path, deadline::after(std::chrono::seconds(5)), nullptr);
    fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(::send(fd, replies.data(), replies.size(), MSG_NOSIGNAL), ssize_t(replies.size()));
    ::shutdown(fd, SHUT_WR);
  }
  ~peer() {
    ::close(fd);
    ::close(listening);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  unix_socket take() { return std::move(*socket_); }
  std::optional<unix_socket> socket_;
};

const std::string greeting = "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\n{\"return\": {}}\n";

TEST(qmp_client, a_result_comes_back_and_events_on_the_way_are_kept) {
  peer p(greeting + "{\"event\": \"STOP\"}\n\n{\"return\": {\"status\": \"paused\"}}\n");
  qmp_client q(p.take(), deadline::after(std::chrono::seconds(5)));
  EXPECT_EQ(q.execute("query-status")["status"], "paused");
  ASSERT_EQ(q.events().size(), 1u);
  EXPECT_EQ(q.events()[0]["event"], "STOP");
}

TEST(qmp_client, malformed_and_error_replies_are_qmp_errors_with_what_qemu_said) {
  struct row {
    const char* reply;
    const char* message;
  } rows[] = {
      {"{\"error\": {\"class\": \"GenericError\", \"desc\": \"no such command\"}}\n", "query-status: no such command"},
      // Found by the QMP reply fuzzer: an error that is not an object escaped as a JSON library exception.
      {"{\"error\": \"STOP\"}\n", "query-status: \"STOP\""},
      {"{\"error\": {\"desc\": 5}}\n", "query-status: {\"desc\":5}"},
      {"{\"something\": 1}\n", "unexpected QMP reply"},
      {"{not json\n", "unreadable QMP message"},
  };
  for (auto& r : rows) {
    peer p(greeting + r.reply);
    qmp_client q(p.take(), deadline::after(std::chrono::seconds(5)));
    try {
      q.execute("query-status");
      ADD_FAILURE() << r.reply << " was taken";
    } catch (const qmp_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

TEST(qmp_client, a_peer_that_closes_early_is_a_closed_connection) {
  peer p("{\"QMP\": {}}\n");
  EXPECT_THROW(qmp_client(p.take(), deadline::after(std::chrono::seconds(5))), connection_closed);
}

} // namespace

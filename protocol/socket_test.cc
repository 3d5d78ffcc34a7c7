#include "protocol/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/shutdown.h"
#include "base/time_util.h"

namespace {

// A port on which nothing listens (it was free a moment ago).
uint16_t UnusedPort() {
  ServerSocket probe(0);
  return probe.port();
}

bool IsCloseOnExec(int32_t fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// A connected pair over loopback: |client| connected to |server|'s accepted end.
struct Loopback {
  ServerSocket listener{0};
  Socket client;
  std::unique_ptr<Socket> server;

  bool open() {
    if (listener.fd() == -1 || !client.connect("127.0.0.1", listener.port())) return false;
    server = listener.accept(20000);
    return server != nullptr;
  }
};

TEST(Socket, ConnectsByNameAndByDottedAddress) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ServerSocket listener(0);
    ASSERT_NE(listener.fd(), -1);
    ASSERT_NE(listener.port(), 0);
    Socket client;
    ASSERT_TRUE(client.connect(host, listener.port()));
    std::unique_ptr<Socket> accepted = listener.accept(20000);
    ASSERT_NE(accepted, nullptr);
    ASSERT_TRUE(client.write("ping", 4));
    char buffer[8] = {};
    ASSERT_EQ(accepted->read(buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
  }
}

// A driver host that dies without closing sends nothing more: the connection made to the driver
// probes it after a minute of silence and gives up after six unanswered probes 10 s apart.
TEST(Socket, ConnectionToTheDriverHasKeepalive) {
  Loopback pair;
  ASSERT_TRUE(pair.open());
  struct Option {
    int level;
    int name;
    int expected;
  } options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                 {IPPROTO_TCP, TCP_KEEPIDLE, 60},
                 {IPPROTO_TCP, TCP_KEEPINTVL, 10},
                 {IPPROTO_TCP, TCP_KEEPCNT, 6}};
  for (const Option& option : options) {
    SCOPED_TRACE(option.name);
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(pair.client.fd(), option.level, option.name, &value, &length), 0);
    EXPECT_EQ(value, option.expected);
  }
}

TEST(Socket, ConnectFailures) {
  {
    Socket client;
    EXPECT_FALSE(client.connect("127.0.0.1", UnusedPort())) << "refused";
    EXPECT_NE(client.fd(), -1) << "keeps its descriptor until destroyed";
  }
  {
    Socket client;
    EXPECT_FALSE(client.connect("nonexistent.invalid", 80)) << "unresolvable";
  }
  {
    Socket none(-1);
    EXPECT_FALSE(none.connect("127.0.0.1", 80)) << "no descriptor";
    EXPECT_FALSE(none.write("x", 1));
    char byte;
    EXPECT_LT(none.read(&byte, 1), 0);
  }
}

TEST(Socket, WriteLargerThanSendBufferCompletes) {
  Loopback link;
  ASSERT_TRUE(link.open());
  int sendBuffer = 0;
  socklen_t length = sizeof(sendBuffer);
  ASSERT_EQ(getsockopt(link.client.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
  std::vector<uint8_t> sent(static_cast<size_t>(sendBuffer) * 8 + 12345);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);

  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t chunk[65536];
    int64_t n;
    while ((n = link.server->read(chunk, sizeof(chunk))) > 0) {
      received.insert(received.end(), chunk, chunk + n);
    }
  });
  bool written = link.client.write(sent.data(), sent.size());
  link.client.close();
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(Socket, WriteToClosedPeerFailsWithoutSignal) {
  Loopback link;
  ASSERT_TRUE(link.open());
  link.server->close();
  // The first sends may still be buffered; the peer's reset turns a later one into a failure.
  // Without MSG_NOSIGNAL that failure would be a SIGPIPE ending this test binary.
  std::vector<uint8_t> chunk(4096, 0x5A);
  bool failed = false;
  for (int attempt = 0; attempt < 2000 && !failed; ++attempt) {
    failed = !link.client.write(chunk.data(), chunk.size());
    if (!failed) SleepMs(1);
  }
  EXPECT_TRUE(failed);
}

TEST(Socket, ReadReportsPeerClose) {
  Loopback link;
  ASSERT_TRUE(link.open());
  link.client.close();
  char byte;
  EXPECT_EQ(link.server->read(&byte, 1), 0);
}

// A read that only the peer could end gives up once the launcher is asked to end, whether the
// request came before the read or while it waits; data that has already arrived is no reason
// to go on either.
TEST(Socket, ReadEndsOnAShutdownRequest) {
  struct Case {
    const char* name;
    bool before;
    bool dataWaiting;
  };
  const Case cases[] = {
      {"request while the read waits", false, false},
      {"request before the read", true, false},
      {"request before the read, data waiting", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback link;
    ASSERT_TRUE(link.open());
    if (c.dataWaiting) {
      ASSERT_TRUE(link.client.write("x", 1));
    }
    if (c.before) RequestShutdown(SIGTERM);
    std::thread requester;
    if (!c.before) {
      requester = std::thread([] {
        SleepMs(100);
        RequestShutdown(SIGTERM);
      });
    }
    char byte;
    EXPECT_EQ(link.server->read(&byte, 1), -1);
    if (requester.joinable()) requester.join();
    ResetShutdownForTest();
    // Once the request is forgotten, reads work again.
    ASSERT_TRUE(link.client.write("y", 1));
    char got = 0;
    EXPECT_EQ(link.server->read(&got, 1), 1);
    EXPECT_EQ(got, c.dataWaiting ? 'x' : 'y');
  }
}

// A driver that stops reading fills the send buffer; the write that waits for room gives up on
// a shutdown request. So does a connect once the launcher is being ended.
TEST(Socket, WriteAndConnectEndOnAShutdownRequest) {
  Loopback link;
  ASSERT_TRUE(link.open());
  std::thread requester([] {
    SleepMs(100);
    RequestShutdown(SIGTERM);
  });
  const std::vector<uint8_t> big(size_t{64} * 1024 * 1024, 0x5A);  // far beyond any socket buffer
  EXPECT_FALSE(link.server->write(big.data(), big.size()));
  requester.join();
  ServerSocket listener(0);
  Socket client;
  EXPECT_FALSE(client.connect("127.0.0.1", listener.port()));
  ResetShutdownForTest();
  Socket again;
  EXPECT_TRUE(again.connect("127.0.0.1", listener.port()));
}

TEST(Socket, CloseTwiceClosesOnce) {
  Socket socket;
  int32_t fd = socket.fd();
  ASSERT_NE(fd, -1);
  socket.close();
  EXPECT_EQ(socket.fd(), -1);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  // A descriptor opened now may reuse the number; the second close must leave it alone.
  int32_t other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(other, -1);
  socket.close();
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  ::close(other);
}

TEST(Socket, EveryDescriptorIsCloseOnExec) {
  Loopback link;
  ASSERT_TRUE(link.open());
  EXPECT_TRUE(IsCloseOnExec(link.listener.fd()));
  EXPECT_TRUE(IsCloseOnExec(link.client.fd()));
  EXPECT_TRUE(IsCloseOnExec(link.server->fd()));
}

TEST(ServerSocket, RebindsJustUsedPort) {
  uint16_t port;
  {
    Loopback link;
    ASSERT_TRUE(link.open());
    port = link.listener.port();
    // The side that closes first keeps the port in TIME_WAIT: here the listening side.
    link.server->close();
    char byte;
    EXPECT_EQ(link.client.read(&byte, 1), 0);
  }
  ServerSocket again(port);
  EXPECT_NE(again.fd(), -1);
  EXPECT_EQ(again.port(), port);
}

TEST(ServerSocket, PortInUseLeavesNoDescriptor) {
  ServerSocket first(0);
  ASSERT_NE(first.fd(), -1);
  ServerSocket second(first.port());
  EXPECT_EQ(second.fd(), -1);
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(second.accept(), nullptr);
}

TEST(ServerSocket, AcceptWithTimeoutGivesUp) {
  ServerSocket listener(0);
  ASSERT_NE(listener.fd(), -1);
  EXPECT_EQ(listener.accept(50), nullptr);
  // Still listening afterwards.
  Socket client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  EXPECT_NE(listener.accept(20000), nullptr);
}

}  // namespace

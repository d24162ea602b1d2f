// A ZSocket on the accepted end of a real loopback connection, with a plain
// BSD socket at the client's end (sockpeer), for the tests of everything that
// talks through a ZSocket.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ZSOCKET.h"
#include "sockpeer.h"
#include "testsupport.h"

class ZSocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
    Open();
  }
  void TearDown() override {
    server.reset();
    sockpeer::Close(client);
    WSACleanup();
  }

  // (Re)opens the pair: server is the ZSocket, client the peer's descriptor.
  void Open() {
    server.reset();
    sockpeer::Close(client);
    int port = testsupport::FreePort();
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<USHORT>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    client = sockpeer::Connect(port);
    ASSERT_GE(client, 0);
    SOCKET s = accept(l, nullptr, nullptr);
    closesocket(l);
    ASSERT_NE(s, INVALID_SOCKET);
    server = std::make_unique<ZSocket>(s);
  }

  // What the server sent, up to a sentinel that the server sends last.
  std::string SentBefore() {
    const std::string sentinel = "\x01<end of output>\x01";
    server->SendAll(sentinel.data(), static_cast<int>(sentinel.size()));
    std::string out;
    while (out.size() < sentinel.size() || out.compare(out.size() - sentinel.size(), sentinel.size(), sentinel)) {
      std::string c = sockpeer::Recv(client, 1);
      if (c.empty()) return out + "<no sentinel>";
      out += c;
    }
    return out.substr(0, out.size() - sentinel.size());
  }

  std::unique_ptr<ZSocket> server;
  int client = -1;
};

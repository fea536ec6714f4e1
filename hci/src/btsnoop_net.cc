// The HCI log's network mirror: a listener thread on TCP 127.0.0.1:8872 takes
// one client at a time (a new one replaces the old), sends it the btsnoop
// file header, and btsnoop_net_write sends it each record the log file gets.
// Nothing in the system starts it. Sends never raise SIGPIPE: a client gone
// away is forgotten like one that reset the connection.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "btsnoop.h"
#include "qx_log.h"

#define SNOOP_NET_LOG(priority, format, ...) QX_LOGF(priority, "btsnoop_net", format, ##__VA_ARGS__)

namespace {

constexpr uint16_t kLocalhostPort = 8872;
constexpr int kListenBacklog = 10;

struct {
  std::mutex client_lock;
  int client_socket = -1;  // guarded by client_lock
  // Made by open, closed by close; the listener thread only uses it.
  int listen_socket = -1;
  pthread_t listen_thread;
  bool listen_thread_valid = false;  // open and close only
} net;

// Sends all of `data` to the client, if any. Client lock held.
void send_locked(const uint8_t *data, size_t length) {
  while (net.client_socket != -1 && length > 0) {
    const ssize_t n = send(net.client_socket, data, length, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) {
      close(net.client_socket);
      net.client_socket = -1;
    }
    return;
  }
}

void *listen_fn(void *arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  const int enable = 1;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // local clients only
  addr.sin_port = htons(kLocalhostPort);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable)) == -1) {
    SNOOP_NET_LOG(LOG_ERR, "%s unable to set SO_REUSEADDR: %s\n", __func__, strerror(errno));
  } else if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == -1) {
    SNOOP_NET_LOG(LOG_ERR, "%s unable to bind listen socket: %s\n", __func__, strerror(errno));
  } else if (listen(fd, kListenBacklog) == -1) {
    SNOOP_NET_LOG(LOG_ERR, "%s unable to listen: %s\n", __func__, strerror(errno));
  } else {
    for (;;) {
      SNOOP_NET_LOG(LOG_INFO, "waiting for client connection\n");
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client == -1) {
        if (errno == EBADF || errno == EINVAL) break;  // shut down
        SNOOP_NET_LOG(LOG_ERR, "%s error accepting socket: %s\n", __func__, strerror(errno));
        continue;
      }
      SNOOP_NET_LOG(LOG_INFO, "client connected\n");
      std::lock_guard<std::mutex> lock(net.client_lock);
      if (net.client_socket != -1) close(net.client_socket);
      net.client_socket = client;
      send_locked(btsnoop_file_header_bytes(), BTSNOOP_FILE_HEADER_SIZE);
    }
  }
  return nullptr;
}

}  // namespace

extern "C" void btsnoop_net_open(void) {
  if (net.listen_thread_valid) return;
  // Made here rather than on the thread, so that close always finds it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    SNOOP_NET_LOG(LOG_ERR, "%s socket creation failed: %s\n", __func__, strerror(errno));
    return;
  }
  const int rc = pthread_create(&net.listen_thread, nullptr, listen_fn, reinterpret_cast<void *>(intptr_t{fd}));
  if (rc != 0) {
    SNOOP_NET_LOG(LOG_ERR, "%s pthread_create failed: %s\n", __func__, strerror(rc));
    close(fd);
    return;
  }
  net.listen_socket = fd;
  net.listen_thread_valid = true;
  SNOOP_NET_LOG(LOG_INFO, "initialized\n");
}

extern "C" void btsnoop_net_close(void) {
  if (!net.listen_thread_valid) return;
  // The accept fails with EINVAL once the socket is shut down. A thread
  // that failed its set-up has ended already.
  shutdown(net.listen_socket, SHUT_RDWR);
  pthread_join(net.listen_thread, nullptr);
  close(net.listen_socket);
  net.listen_socket = -1;
  std::lock_guard<std::mutex> lock(net.client_lock);
  if (net.client_socket != -1) close(net.client_socket);
  net.client_socket = -1;
  net.listen_thread_valid = false;
}

extern "C" void btsnoop_net_write(const void *data, size_t length) {
  std::lock_guard<std::mutex> lock(net.client_lock);
  send_locked(static_cast<const uint8_t *>(data), length);
}

// Socket utilities of the RFCOMM socket layer.
#include "btif_sock_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "btif_sock_assert.h"
#include "btif_trace.h"
#include "qx_log.h"

// Moves whole buffers across a socket, passes a descriptor along with data, and writes binary data
// to the log as a hex dump. The transfer loops retry interrupted calls and step past partial
// transfers, so the caller gets either the full length back or -1. After a -1 part of the data may
// already have been transferred, and the count of it is not reported.
extern "C" int sock_send_all(int sock_fd, const uint8_t *buf, int len) {
  int s = len;
  while (s > 0) {
    ssize_t ret;
    do {
      ret = send(sock_fd, buf, static_cast<size_t>(s), 0);
    } while (ret < 0 && errno == EINTR);
    if (ret <= 0) {
      BTIF_TRACE_ERROR("sock fd:%d send errno:%d, ret:%d", sock_fd, errno, static_cast<int>(ret));
      return -1;
    }
    buf += ret;
    s -= static_cast<int>(ret);
  }
  return len;
}

extern "C" int sock_recv_all(int sock_fd, uint8_t *buf, int len) {
  int r = len;
  while (r > 0) {
    ssize_t ret;
    do {
      ret = recv(sock_fd, buf, static_cast<size_t>(r), MSG_WAITALL);
    } while (ret < 0 && errno == EINTR);
    // A return of 0 is the end of the stream. It counts as a failure here, since the caller asked
    // for exactly `len` bytes.
    if (ret <= 0) {
      BTIF_TRACE_ERROR("sock fd:%d recv errno:%d, ret:%d", sock_fd, errno, static_cast<int>(ret));
      return -1;
    }
    buf += ret;
    r -= static_cast<int>(ret);
  }
  return len;
}

extern "C" int sock_send_fd(int sock_fd, const uint8_t *buf, int len, int send_fd) {
  if (sock_fd == -1 || send_fd == -1) {
    SOCK_ASSERT(send_fd != -1);
    return -1;
  }
  // The first chunk carries the descriptor as one SCM_RIGHTS entry.
  alignas(cmsghdr) char cmsgbuf[CMSG_SPACE(sizeof(int))];
  memset(cmsgbuf, 0, sizeof(cmsgbuf));
  msghdr msg{};
  msg.msg_control = cmsgbuf;
  msg.msg_controllen = sizeof(cmsgbuf);
  cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE added to the buffer size.
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &send_fd, sizeof(int));

  int ret_len = len;
  while (len > 0) {
    iovec iv{};
    iv.iov_base = const_cast<uint8_t *>(buf);
    iv.iov_len = static_cast<size_t>(len);
    msg.msg_iov = &iv;
    msg.msg_iovlen = 1;
    ssize_t ret;
    do {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
      ret = sendmsg(sock_fd, &msg, MSG_NOSIGNAL);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
      BTIF_TRACE_ERROR("fd:%d, send_fd:%d, sendmsg ret:%d, errno:%d, %s", sock_fd, send_fd, static_cast<int>(ret),
                       errno, strerror(errno));
      ret_len = -1;
      break;
    }
    buf += ret;
    len -= static_cast<int>(ret);
    // Later chunks carry no control data.
    memset(&msg, 0, sizeof(msg));
  }
  // The receiver owns the descriptor now; a failed send loses it here.
  close(send_fd);
  return ret_len;
}

extern "C" void dump_bin(const char *title, const char *data, int size) {
  if (!qx_log_enabled()) return;
  qx_log_write(LOG_DEBUG, "%s, size:%d, dump started {", title, size);
  qx_log_write(LOG_DEBUG, "offs  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ascii");
  for (int offset = 0; offset < size; offset += 16) {
    char hex[16 * 3 + 1] = {};
    char text[16 + 1] = {};
    // The last row may be short: with size 20, offset 16 gives n = 4, and the format pads the hex
    // part to 48 characters so the text column stays aligned.
    const int n = size - offset < 16 ? size - offset : 16;
    for (int i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(data[offset + i]);
      // Each byte takes three characters, so byte 15 fills positions 45 to 47 and the NUL lands on
      // 48, the last place of `hex`.
      snprintf(hex + 3 * i, sizeof(hex) - 3 * static_cast<size_t>(i), "%02x ", c);
      text[i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
    }
    qx_log_write(LOG_DEBUG, "%04x  %-48s %s", offset, hex, text);
  }
  qx_log_write(LOG_DEBUG, "%s, size:%d, dump ended }", title, size);
}

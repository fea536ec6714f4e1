// The vendor library's half of the UART: owns the device node, its termios
// settings, its speed and its descriptor.
#include "userial_vendor.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "qx_log.h"

// Opens, configures and closes the serial port to the controller and changes its speed. The port
// name, descriptor and termios settings sit in one static struct shared by these functions, with a
// descriptor of -1 meaning closed. Opening checks the whole configuration before it touches the
// device, then keeps the settings so that a later speed change can alter just the speed and apply
// the rest unchanged. One table serves both directions, from baud index to termios speed and from
// bits per second back to index.
#define VND_USERIAL_LOG(priority, format, ...) QX_LOGF(priority, "bt_userial_vendor", format, ##__VA_ARGS__)

namespace {

struct vnd_userial_cb_t {
  int fd;
  struct termios termios;
  char port_name[256];
};

vnd_userial_cb_t vnd_userial = {-1, {}, BLUETOOTH_UART_DEVICE_PORT};

struct BaudEntry {
  uint8_t index;
  speed_t speed;
  uint32_t bps;
};

// The speed_t constants need not equal the rate they name, so the plain number is stored beside
// them for logging and for the reverse lookup.
constexpr std::array<BaudEntry, 13> baud_table = {{
    {USERIAL_BAUD_600, B600, 600},
    {USERIAL_BAUD_1200, B1200, 1200},
    {USERIAL_BAUD_9600, B9600, 9600},
    {USERIAL_BAUD_19200, B19200, 19200},
    {USERIAL_BAUD_57600, B57600, 57600},
    {USERIAL_BAUD_115200, B115200, 115200},
    {USERIAL_BAUD_230400, B230400, 230400},
    {USERIAL_BAUD_460800, B460800, 460800},
    {USERIAL_BAUD_921600, B921600, 921600},
    {USERIAL_BAUD_1M, B1000000, 1000000},
    {USERIAL_BAUD_2M, B2000000, 2000000},
    {USERIAL_BAUD_3M, B3000000, 3000000},
    {USERIAL_BAUD_4M, B4000000, 4000000},
}};

const BaudEntry *find_baud(uint8_t index) {
  for (const BaudEntry &e : baud_table)
    if (e.index == index) return &e;
  return nullptr;
}

}  // namespace

// This restores the default port name, so a name given to userial_set_port must be set after this
// call to take effect.
extern "C" void userial_vendor_init(void) {
  vnd_userial.fd = -1;
  snprintf(vnd_userial.port_name, sizeof(vnd_userial.port_name), "%s", BLUETOOTH_UART_DEVICE_PORT);
}

extern "C" int userial_vendor_open(const tUSERIAL_CFG *config) {
  vnd_userial.fd = -1;
  const BaudEntry *baud = find_baud(config->baud);
  if (baud == nullptr) {
    VND_USERIAL_LOG(LOG_ERR, "userial vendor open: unsupported baud idx %i\n", config->baud);
    return -1;
  }

  tcflag_t data_bits;
  const char *data_text;
  // The flags are tested from widest to narrowest and the first match wins: if both the 8 and 7
  // bit flags are set, the port gets CS8. With none set the open fails.
  if (config->fmt & USERIAL_DATABITS_8) {
    data_bits = CS8;
    data_text = "CS8";
  } else if (config->fmt & USERIAL_DATABITS_7) {
    data_bits = CS7;
    data_text = "CS7";
  } else if (config->fmt & USERIAL_DATABITS_6) {
    data_bits = CS6;
    data_text = "CS6";
  } else if (config->fmt & USERIAL_DATABITS_5) {
    data_bits = CS5;
    data_text = "CS5";
  } else {
    VND_USERIAL_LOG(LOG_ERR, "userial vendor open: unsupported data bits\n");
    return -1;
  }

  tcflag_t parity;
  char parity_text;
  if (config->fmt & USERIAL_PARITY_NONE) {
    parity = 0;
    parity_text = 'N';
  } else if (config->fmt & USERIAL_PARITY_EVEN) {
    parity = PARENB;
    parity_text = 'E';
  } else if (config->fmt & USERIAL_PARITY_ODD) {
    // PARENB switches parity on and PARODD selects odd; PARENB alone means even.
    parity = PARENB | PARODD;
    parity_text = 'O';
  } else {
    VND_USERIAL_LOG(LOG_ERR, "userial vendor open: unsupported parity bit mode\n");
    return -1;
  }

  tcflag_t stop_bits;
  const char *stop_text;
  if (config->fmt & USERIAL_STOPBITS_1) {
    stop_bits = 0;
    stop_text = "STOP1";
  } else if (config->fmt & USERIAL_STOPBITS_2) {
    stop_bits = CSTOPB;
    stop_text = "STOP2";
  } else {
    VND_USERIAL_LOG(LOG_ERR, "userial vendor open: unsupported stop bits\n");
    return -1;
  }

  char speed_text[12];
  snprintf(speed_text, sizeof(speed_text), "%u", baud->bps);
  VND_USERIAL_LOG(LOG_INFO, " userial vendor open: opening %s in %s, %s, %c, %s, flow\n", vnd_userial.port_name,
                  speed_text, data_text, parity_text, stop_text);

  // O_NOCTTY keeps the port from becoming the process's controlling terminal.
  int fd = open(vnd_userial.port_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) {
    VND_USERIAL_LOG(LOG_ERR, "userial vendor open: unable to open %s\n", vnd_userial.port_name);
    return -1;
  }

  // Only what waits to go out is dropped: what the controller has already
  // sent is read, so that a Hardware Error it reported before the port was
  // open still reaches the stack.
  tcflush(fd, TCOFLUSH);
  tcgetattr(fd, &vnd_userial.termios);
  // cfmakeraw itself sets eight data bits and clears parity, so the requested format has to be
  // applied after it.
  cfmakeraw(&vnd_userial.termios);
  // CSIZE is a multi-bit field and must be cleared before a size is ORed in. On Linux CS8 is 0x30
  // and CS7 is 0x20, so adding CS7 to a leftover CS8 would still give CS8.
  vnd_userial.termios.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
  vnd_userial.termios.c_cflag |= CRTSCTS | CLOCAL | data_bits | parity | stop_bits;
  cfsetospeed(&vnd_userial.termios, baud->speed);
  cfsetispeed(&vnd_userial.termios, baud->speed);
  // TCSANOW applies the settings at once and keeps unread input, which TCSAFLUSH would discard.
  tcsetattr(fd, TCSANOW, &vnd_userial.termios);
  tcflush(fd, TCOFLUSH);

  vnd_userial.fd = fd;
  VND_USERIAL_LOG(LOG_INFO, "device fd = %d open\n", fd);
  return fd;
}

extern "C" void userial_vendor_close(void) {
  // Makes a repeated close, or one without an open, do nothing.
  if (vnd_userial.fd == -1) return;
  VND_USERIAL_LOG(LOG_INFO, "device fd = %d close\n", vnd_userial.fd);
  // Both directions are dropped here, so closing does not wait for unsent output to drain.
  tcflush(vnd_userial.fd, TCIOFLUSH);
  int result = close(vnd_userial.fd);
  if (result < 0) VND_USERIAL_LOG(LOG_ERR, "close(fd:%d) FAILED result:%d\n", vnd_userial.fd, result);
  vnd_userial.fd = -1;
}

extern "C" void userial_vendor_set_baud(uint8_t userial_baud) {
  const BaudEntry *baud = find_baud(userial_baud);
  if (baud == nullptr) {
    VND_USERIAL_LOG(LOG_ERR, "userial vendor open: unsupported baud idx %i\n", userial_baud);
    // The fallback speed is in the table, so baud is not null below.
    baud = find_baud(USERIAL_BAUD_115200);
  }
  cfsetospeed(&vnd_userial.termios, baud->speed);
  cfsetispeed(&vnd_userial.termios, baud->speed);
  // With the port closed only the stored settings change, and the next open replaces them with the
  // device's own settings and the speed from its configuration.
  if (vnd_userial.fd != -1) tcsetattr(vnd_userial.fd, TCSANOW, &vnd_userial.termios);
}

extern "C" void userial_vendor_ioctl(int, void *) {}

extern "C" int userial_set_port(const char *, const char *value) {
  // A null value is stored as an empty name, and one longer than 255 characters is cut. The name
  // is read at the next open; a port already open is unaffected.
  snprintf(vnd_userial.port_name, sizeof(vnd_userial.port_name), "%s", value != nullptr ? value : "");
  return 0;
}

// Only an exact rate matches: 921600 gives USERIAL_BAUD_921600, while 250000 is not in the table,
// so it is logged and answered with USERIAL_BAUD_115200. A caller cannot tell that fallback from a
// real 115200.
extern "C" uint8_t line_speed_to_userial_baud(uint32_t line_speed) {
  for (const BaudEntry &e : baud_table)
    if (e.bps == line_speed) return e.index;
  VND_USERIAL_LOG(LOG_ERR, "userial vendor: unsupported baud speed %d\n", static_cast<int>(line_speed));
  return USERIAL_BAUD_115200;
}

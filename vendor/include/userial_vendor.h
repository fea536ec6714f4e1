// The vendor library's half of the UART: the device node, its termios
// settings and speed, and its descriptor.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Line format bits.
#define USERIAL_DATABITS_5 0x0040
#define USERIAL_DATABITS_6 0x0080
#define USERIAL_DATABITS_7 0x0100
#define USERIAL_DATABITS_8 0x0200
#define USERIAL_PARITY_NONE 0x0008
#define USERIAL_PARITY_EVEN 0x0010
#define USERIAL_PARITY_ODD 0x0020
#define USERIAL_STOPBITS_1 0x0001
#define USERIAL_STOPBITS_2 0x0004

// Baud indexes.
#define USERIAL_BAUD_600 1
#define USERIAL_BAUD_1200 2
#define USERIAL_BAUD_9600 4
#define USERIAL_BAUD_19200 5
#define USERIAL_BAUD_57600 6
#define USERIAL_BAUD_115200 7
#define USERIAL_BAUD_230400 8
#define USERIAL_BAUD_460800 9
#define USERIAL_BAUD_921600 10
#define USERIAL_BAUD_1M 11
#define USERIAL_BAUD_2M 13
#define USERIAL_BAUD_3M 14
#define USERIAL_BAUD_4M 15

// Line configuration: format word and baud index.
typedef struct {
  uint16_t fmt;
  uint8_t baud;
} tUSERIAL_CFG;

// The default device path of the controller's UART.
#define BLUETOOTH_UART_DEVICE_PORT "/dev/ttyO1"

void userial_vendor_init(void);
// Opens the device raw with RTS/CTS at the configured format and speed.
// Returns the descriptor, or -1.
int userial_vendor_open(const tUSERIAL_CFG *config);
void userial_vendor_close(void);
// Switches both speeds to the index's rate at once (115200 for an
// unsupported index).
void userial_vendor_set_baud(uint8_t userial_baud);
void userial_vendor_ioctl(int op, void *parameter);
// Configuration handler of "UartPort": `value` becomes the device path.
int userial_set_port(const char *name, const char *value);
// The baud index of a speed in bits per second (USERIAL_BAUD_115200 for an
// unsupported one).
uint8_t line_speed_to_userial_baud(uint32_t line_speed);

#ifdef __cplusplus
}
#endif

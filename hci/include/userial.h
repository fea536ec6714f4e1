// The HCI library's half of the UART: opens the port through the vendor
// library, runs the reader thread "userial_read" that gathers received bytes
// into buffers for the receive pass, and writes outgoing bytes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Serial ports the library knows (it opens port 0).
#define USERIAL_PORT_1 0
#define USERIAL_PORT_MAX 3

// userial_read result once the reader has ended on its own.
#define USERIAL_READER_GONE 0xFFFF

// Clears the UART state. Returns true.
bool userial_init(void);
// Opens `port` through the vendor library and starts the reader. True when
// opened.
bool userial_open(uint8_t port);
// Copies up to `length` received bytes. Returns the count, 0 when nothing is
// queued, or USERIAL_READER_GONE when the reader has ended on its own.
uint16_t userial_read(uint16_t msg_id, uint8_t *destination, uint16_t length);
// The received bytes that can be read next in one piece, without a copy:
// points `bytes` at them and returns their count (the rest of the buffer
// being consumed, else of the next queued one); 0 when nothing is queued, or
// USERIAL_READER_GONE when the reader has ended on its own. The bytes stay
// valid until userial_consume or userial_close.
uint16_t userial_peek(const uint8_t **bytes);
// Marks the first `count` of the bytes userial_peek showed as read.
void userial_consume(uint16_t count);
// Writes all `length` bytes unless the port fails or writes are aborted.
// Returns the bytes written.
uint16_t userial_write(uint16_t msg_id, const uint8_t *data, uint16_t length);
// Stops the reader thread only.
void userial_close_reader(void);
// Stops the reader, closes the port and frees the received buffers. Call only
// when no other thread writes to the port.
void userial_close(void);
// Makes writes in progress and later ones give up at once (a write held
// back by flow control no longer blocks shutdown). Reset by userial_open.
void userial_abort_writes(void);

// Test seam: queues `bytes` as one batch the reader received and returns
// true, or false when no buffer could be had. A receive pass run on the
// caller's thread then reads them, with no reader thread and no worker.
bool userial_inject_for_test(const uint8_t *bytes, uint16_t length);

#ifdef __cplusplus
}
#endif

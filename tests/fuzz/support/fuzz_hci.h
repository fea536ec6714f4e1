// The HCI transport library on the fuzzer's own thread: no worker, no UART
// reader. The stack's upcalls record what reaches the stack; the buffers
// they hand out are checked on their way back: the bytes past the size
// asked for are poisoned for AddressSanitizer, a freed buffer stays poisoned
// until handed out again, a buffer freed twice or never stops the run, and
// GKI finding a damaged buffer stops it too. Commands the transport sends
// for itself (internal commands) are recorded and freed as the worker would
// once they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxfuzz {

using Bytes = std::vector<uint8_t>;

// What one input made the library do.
struct HciRecord {
  std::vector<Bytes> delivered;  // packets for the stack: event (2, little-endian), then the packet
  std::vector<Bytes> sent;       // internal commands written, in order
  std::vector<int> preload;
  std::vector<int> postload;
  int rx_invalid = 0;
  bool short_of_buffers = false;  // a pool ran dry: results may depend on timing of frees
};

// GKI, with its report of a damaged buffer stopping the run; once per
// process.
void fuzz_gki_setup();

// GKI, the upcalls and the transmit sink; once per process.
void hci_fuzz_setup();

// Starts an input: H4 framing and the UART layer cleared, an empty record.
HciRecord &hci_fuzz_begin();

// Queues `length` controller bytes as the UART reader would, in batches of
// at most `batch` bytes, and runs receive passes until every byte is read.
void hci_fuzz_receive(const uint8_t *bytes, size_t length, size_t batch);

// Ends the input: frames still being assembled are freed, then every buffer
// must be back and every pool as full as before the first input.
void hci_fuzz_end();

// A buffer as the stack's alloc gives it (none above 4160 bytes, or when the
// pools are dry), and its return.
void *hci_fuzz_alloc(int size);
void hci_fuzz_free(void *buffer);
// The size asked for a buffer still handed out, 0 for any other pointer.
size_t hci_fuzz_live_size(const void *buffer);

uint16_t hci_fuzz_le16(const uint8_t *p);

}  // namespace qxfuzz

// The SDP records of the RFCOMM socket layer's servers, and the channels
// two of their services always use. The records are built on the stack
// task; their deletion is posted there.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The service UUIDs with a record of their own (16 bytes, most
// significant first, on the Bluetooth Base UUID).
extern const uint8_t UUID_SPP[16];
extern const uint8_t UUID_OBEX_OBJECT_PUSH[16];
extern const uint8_t UUID_PBAP_PSE[16];
extern const uint8_t UUID_MAPS_MAS[16];

// 12 for Object Push, 19 for the Phonebook Access server, -1 for any other
// UUID.
int get_reserved_rfc_channel(const uint8_t *uuid);
bool is_reserved_rfc_channel(int channel);

// Registers the record of a server named `name` (NUL-terminated) for the
// 16-byte `uuid` on RFCOMM `channel`; a NULL or all-zero UUID stands for
// Object Push on channel 12, the Phonebook Access server on 19, else the
// Serial Port. A UUID with a reserved channel takes that channel. A
// Message Access server's name begins with two pairs of hexadecimal
// digits: its instance id and its supported message types. The record's
// handle, or 0 when none was registered. Stack task.
int add_rfc_sdp_rec(const char *name, const uint8_t *uuid, int channel);
// Deletes the record (0 and -1 are no record); any thread.
void del_rfc_sdp_rec(int handle);

#ifdef __cplusplus
}
#endif

// The SDP layer's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of each text of a Device ID record, with its NUL.
#define SDP_DI_TEXT_SIZE 400

// A local Device ID record.
typedef struct {
  uint16_t vendor;
  uint16_t vendor_id_source;  // 1 Bluetooth SIG, 2 USB Implementers Forum
  uint16_t product;
  uint16_t version;
  uint8_t primary_record;
  char client_executable_url[SDP_DI_TEXT_SIZE];
  char service_description[SDP_DI_TEXT_SIZE];
  char documentation_url[SDP_DI_TEXT_SIZE];
} tSDP_DEV_ID_INFO;

// Sets SDP's trace level and returns it; 255 only reads it.
uint8_t SDP_SetTraceLevel(uint8_t new_level);

#ifdef __cplusplus
}
#endif

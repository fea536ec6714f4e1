// The application's callback record, given to QXBT_Init. C-compatible.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A diagnostic code raised through the diagnostic slot.
typedef uint32_t QXBT_DIAG_CODE;

// Diagnostic argument: 0, or for code 526 the address of the transport's
// serial-port record, so it is pointer-sized.
typedef void (*QXBT_DiagMessage_cb)(QXBT_DIAG_CODE code, intptr_t argument);

// A 32-bit size word (set by the application, never read by the library),
// then 99 function slots in slot order. Slots not yet typed here are kept as
// opaque function pointers at their fixed positions.
typedef void (*QXBT_opaque_cb)(void);
typedef struct {
  uint32_t size;
  QXBT_opaque_cb LocalDeviceInfo;   /* slot 1 */
  QXBT_opaque_cb PairedDeviceInfo;  /* slot 2 */
  QXBT_opaque_cb InquiryStates;     /* slot 3 */
  QXBT_opaque_cb PairStates;        /* slot 4 */
  QXBT_DiagMessage_cb DiagMessage;  /* slot 5 */
  QXBT_opaque_cb slots_6_to_99[94];
} QXBT_CALLBACKS;

#ifdef __cplusplus
}
#endif

// The adapter manager: the library's one handle on the stack's top interface,
// the power flags every other manager consults, the local device record, the
// inquiry with its own duration, and the adapter-wide settings. Internal to
// the library; results are QXBT_STATUS values unless said otherwise.
#pragma once

#include <stdint.h>

#include "bt_os_callouts.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int QXMAM_Init(void);
int QXMAM_Deinit(void);
int QXMAM_Enable(void);
int QXMAM_Disable(void);
// The stack reported state on: 1, else 0. NULL -> 7; else 0.
int QXMAM_GetLocalDevicePower(int32_t *out);
// The adapter is on and visible to phones: 1, else 0. NULL -> 7; else 0.
int QXMAM_GetLocalUserPower(int32_t *out);
int QXMAM_SetAddr(const BD_ADDR *address);
int QXMAM_GetAddr(BD_ADDR *out);
// 0 none, 1 connectable, 2 connectable and discoverable, 4 hold (0 sent,
// the user power flag kept).
int QXMAM_SetScanMode(int32_t mode);
int QXMAM_GetScanMode(int32_t *out);
int QXMAM_GetLocalDeviceInfo(void);
int QXMAM_SetLocalDeviceName(int32_t length, const char *name);
int QXMAM_SetInquiryTimeout(int32_t seconds);
int QXMAM_GetInquiryTimeout(unsigned char *out);
// 1 starts an inquiry of the configured duration, 0 stops it.
int QXMAM_InquiryDevice(int32_t start);
int QXMAM_SetSSPMode(int32_t on);
int QXMAM_SetHciDump(int32_t on);
int QXMAM_SetAudioDevice(const char *device);
int QXMAM_SetA2DPDevice(const char *device);
int QXMAM_SetRingDevice(const char *device);
int QXMAM_SetRingPath(const char *path);
int QXMAM_GetA2DPDevice(char *buffer, int32_t length);
int QXMAM_GetRingDevice(char *buffer, int32_t length);
int QXMAM_GetRingPath(char *buffer, int32_t length);
int QXMAM_SetTestMode(int32_t on);
int QXMAM_SetBrEdrTestMode(uint32_t mode, int32_t frequency, uint32_t power, int32_t data_type, uint32_t modulation);
int QXMAM_SetBleTestMode(uint32_t mode, int32_t frequency);
// A 36-character UUID text.
int QXMAM_EIR_UUID_ADD(const char *uuid);
int QXMAM_EIR_UUID_REMOVE(const char *uuid);
// The reason code given to the application for a HAL status.
int QXMAM_BtStatus2DiscReason(int32_t status);
// Parses "xx:xx:xx:xx:xx:xx" (either case, any one separator); 0, or -1 when
// the text is not of that form (the output is then untouched).
int str_to_char(const char *text, BD_ADDR *out);

// The OS call-out table handed to the HAL.
extern const BtOsCallouts callouts;

#ifdef __cplusplus
}
#endif

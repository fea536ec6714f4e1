/* The library's public header: the exported adapter and profile interface
 * (QXBT_*), the command interface (qxmCmd*) and the types they use.
 * C-compatible; an application includes <qxbt/qxbt.h>. Every function
 * declared in the headers included here is exported by libqxbt.so, and
 * nothing else is. */
#pragma once

#include "qxbt_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version: the length of the text, then the text itself,
 * zero-filled. */
typedef struct {
  uint8_t length;
  char text[21];
} QXBT_VERSION;

/* Every function that returns a QXBT_STATUS gives QXBT_STATUS_PARM_INVALID
 * for the bad arguments it checks itself; every other status is that of the
 * library's manager it calls. Before QXBT_Init and after QXBT_Deinit the
 * managers answer QXBT_STATUS_NOT_READY, except the plain reads of stored
 * values (QXBT_GetAddr, QXBT_GetInquiryTimeout, QXBT_GetPairedDeviceNum,
 * QXBT_IsPaired). Any thread may call them; none takes a lock. Results that
 * take time arrive through the callback record given to QXBT_Init.
 * In profile calls the all-ones address names the profile's focused device
 * (every device for disconnects); a profile set is a QXBT_PROFILE_ID mask,
 * 0xFFFFFFFF for every profile. */

/* ---- Version, initialisation and power ---- */

/* Works at any time. */
QXBT_VERSION QXBT_GetBtVersion(void);
/* Stores the callback record (NULL: no callbacks are delivered), starts
 * the test console and obtains the stack. Turns logging on. */
QXBT_STATUS QXBT_Init(const QXBT_CALLBACKS *callbacks);
/* Powers off when needed, releases the stack and stops the test console;
 * on success logging is turned off unless the stack's configuration forces
 * it on. */
QXBT_STATUS QXBT_Deinit(void);
/* Only while the adapter is off. */
QXBT_STATUS QXBT_SetAddr(const BD_ADDR *address);
/* QXBT_STATUS_FAIL and an all-zero address when none is configured. */
QXBT_STATUS QXBT_GetAddr(BD_ADDR *address);
/* The state arrives through BtEnableState; QXBT_STATUS_DONE when on. */
QXBT_STATUS QXBT_Enable(void);
QXBT_STATUS QXBT_Disable(void);

/* ---- Local device, scan mode and inquiry ---- */

/* The record arrives through LocalDeviceInfo. */
QXBT_STATUS QXBT_GetLocalDeviceInfo(void);
/* The list arrives through PairedDeviceInfo. */
QXBT_STATUS QXBT_GetPairedDeviceInfo(void);
QXBT_STATUS QXBT_SetLocalDeviceName(int length, const char *name);
/* 0 neither connectable nor discoverable, 1 connectable, 2 connectable and
 * discoverable, 4 hold; any other mode is refused. */
QXBT_STATUS QXBT_SetScanMode(uint32_t mode);
QXBT_STATUS QXBT_SetInquiryTimeout(int seconds);
QXBT_STATUS QXBT_GetInquiryTimeout(uint8_t *seconds);
/* Non-zero starts an inquiry, 0 stops it; results through InquiryStates. */
QXBT_STATUS QXBT_InquiryDevice(int action);

/* ---- Pairing ---- */

/* Answers a PIN request: action 1 accepts with the PIN, 0 rejects; 2 or
 * more is refused. The PIN is never logged. */
QXBT_STATUS QXBT_PairReply(const BD_ADDR *address, uint32_t action, int pin_length, const char *pin);
/* Answers a Secure Simple Pairing request: action 1 accepts, 0 rejects; 2
 * or more gives QXBT_STATUS_PARM_INVALID. */
QXBT_STATUS QXBT_SspReply(const BD_ADDR *address, uint32_t action);
/* Bond progress through PairStates. */
QXBT_STATUS QXBT_PairRemoteDevice(const BD_ADDR *address);

/* ---- Profile connections ---- */

QXBT_STATUS QXBT_ConnectProfile(const BD_ADDR *address, uint32_t profiles);
/* A mask of 0xFFFFFFFF first drops the device's OBEX connections. */
QXBT_STATUS QXBT_DisconnectProfile(const BD_ADDR *address, uint32_t profiles);
QXBT_STATUS QXBT_ForceConnectProfile(const BD_ADDR *address, uint32_t profiles);

/* ---- The paired list ---- */

QXBT_STATUS QXBT_SetPairedDeviceNum(int limit);
QXBT_STATUS QXBT_GetPairedDeviceNum(int *limit);
/* *paired = 1 when the device has a link key, else 0; always succeeds. */
QXBT_STATUS QXBT_IsPaired(const BD_ADDR *address, int *paired);
/* The all-ones address removes every bond; QXBT_STATUS_BUSY while that
 * device is being paired. */
QXBT_STATUS QXBT_DeletePairedDevice(const BD_ADDR *address);
/* Deletes the device's downloaded phonebook, then its message data. */
QXBT_STATUS QXBT_DeletePairedDeviceData(const BD_ADDR *address);

/* ---- Reconnection ---- */

QXBT_STATUS QXBT_SetAutoReconnection(int tries);
QXBT_STATUS QXBT_GetAutoReconnection(int *tries);
QXBT_STATUS QXBT_SetLinklossReconnection(int tries);
QXBT_STATUS QXBT_GetLinklossReconnection(int *tries);
QXBT_STATUS QXBT_SetAutoReconnectionPeriod(int seconds);
QXBT_STATUS QXBT_GetAutoReconnectionPeriod(int *seconds);
/* 1 rotates over the paired list, anything else the last device. */
QXBT_STATUS QXBT_SetAutoReconnectionMode(int mode);
/* 0 the stack's order, 1 the order of connection. */
QXBT_STATUS QXBT_SetPairedDeviceSoft(int order);

/* ---- Logging, pairing mode and audio devices ---- */

QXBT_STATUS QXBT_SetSSPMode(int enable);
/* Stores the logging choice and applies it; always succeeds. */
QXBT_STATUS QXBT_SetShowLog(int enable);
/* ALSA device names: music and ring tone, music alone, ring tone alone. */
QXBT_STATUS QXBT_SetAudioDevice(const char *name);
QXBT_STATUS QXBT_SetA2DPDevice(const char *name);
QXBT_STATUS QXBT_SetRingDevice(const char *name);
QXBT_STATUS QXBT_GetA2DPDevice(char *name, int size);
QXBT_STATUS QXBT_GetRingDevice(char *name, int size);
QXBT_STATUS QXBT_SetRingPath(const char *path);
QXBT_STATUS QXBT_GetRingPath(char *path, int size);

/* ---- Per-device and local profiles ---- */

/* Only while the adapter is off. */
QXBT_STATUS QXBT_SetLocalDeviceProfile(uint32_t profiles, int enable);
QXBT_STATUS QXBT_SetRemoteDeviceProfile(const BD_ADDR *address, uint32_t profiles);
/* 0xFFFFFFFF when never set. */
QXBT_STATUS QXBT_GetRemoteDeviceProfile(const BD_ADDR *address, uint32_t *profiles);
/* The profiles found in the device's stored services. */
QXBT_STATUS QXBT_GetRemoteDeviceSupport(const BD_ADDR *address, uint32_t *profiles);
QXBT_STATUS QXBT_SetDumpHci(int enable);
QXBT_STATUS QXBT_GetConnectedRemoteAddr(BD_ADDR *address, uint32_t profile);

/* ---- Test modes and signal reports ---- */

/* Only while off; takes effect at the next enable. */
QXBT_STATUS QXBT_SetTestMode(int enable);
QXBT_STATUS QXBT_SetBrEdrTestMode(int mode, int frequency, int power, int data_type, int modulation);
/* 0 ends, 1 receiver, 2 transmitter. */
QXBT_STATUS QXBT_SetBleTestMode(int mode, int frequency);
/* Signal reports every `period` seconds (more than 4) through
 * InquiryStates as state 3. */
QXBT_STATUS QXBT_UpdateRssi(int enable, uint32_t period);

/* ---- Incoming-call auto-reaction (the all-ones address: adapter-wide) ---- */

QXBT_STATUS QXBT_HFP_SetCallAutoReaction(const BD_ADDR *address, int reaction);
QXBT_STATUS QXBT_HFP_GetCallAutoReaction(const BD_ADDR *address, int *reaction);
QXBT_STATUS QXBT_HFP_SetCallAutoReactionTime(const BD_ADDR *address, int seconds);
QXBT_STATUS QXBT_HFP_GetCallAutoReactionTime(const BD_ADDR *address, int *seconds);

/* ---- Extended inquiry response (36-character service UUID texts) ---- */

QXBT_STATUS QXBT_EIR_UUID_Register(const char *uuid);
QXBT_STATUS QXBT_EIR_UUID_Unregister(const char *uuid);

#ifdef __cplusplus
}
#endif

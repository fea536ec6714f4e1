// The HCI log of a test on the scripted controller: every event the stack
// task decodes and every packet the stack hands to the transport goes to
// btsnoop. Include in exactly one file of a test program whose ctest line
// wraps btu_hcif_process_event and bte_main_hci_send.
#pragma once

#include "bt_types.h"
#include "btsnoop.h"

extern "C" void __real_btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg);
extern "C" void __wrap_btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg) {
  btsnoop_capture(p_msg, true);
  __real_btu_hcif_process_event(controller_id, p_msg);
}

extern "C" void __real_bte_main_hci_send(BT_HDR *p_msg, uint16_t event);
extern "C" void __wrap_bte_main_hci_send(BT_HDR *p_msg, uint16_t event) {
  // The packet's kind is only written into the buffer by the call itself.
  p_msg->event = event;
  btsnoop_capture(p_msg, false);
  __real_bte_main_hci_send(p_msg, event);
}

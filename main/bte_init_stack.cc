// Initialisation of the protocol layers above L2CAP and SDP.
#include "a2d_api.h"
#include "avrc_api.h"
#include "bnep_api.h"
#include "bte_main.h"
#include "gap_api.h"
#include "hidh_api.h"
#include "obx_api.h"
#include "port_api.h"

extern "C" void BTE_InitStack(void) {
  RFCOMM_Init();
  OBX_Init();
  BNEP_Init();
  A2D_Init();
  AVRC_Init();
  GAP_Init();
  HID_HostInit();
}

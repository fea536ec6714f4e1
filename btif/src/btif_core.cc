// The HAL layer's core: what it keeps for the stack beneath it.
#include "btif_common.h"

BD_ADDR btif_local_bd_addr = {};

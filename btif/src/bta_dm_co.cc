// The device manager's call-outs of this system.
#include "bta_dm_co.h"

#include "btif_dm.h"
#include "btif_trace.h"

// Passes the IO capability request and response on to btif_dm and gives the remaining hooks fixed
// results. The request's three pointers are read for the trace after btif_dm_proc_io_req returns,
// so none may be null. The lk_upgrade and compress memory hooks leave their arguments untouched.
extern "C" void bta_dm_co_io_req(BD_ADDR bd_addr, tBTA_IO_CAP *p_io_cap, tBTA_OOB_DATA *p_oob_data,
                                 tBTA_AUTH_REQ *p_auth_req, bool is_orig) {
  btif_dm_proc_io_req(bd_addr, p_io_cap, p_oob_data, p_auth_req, is_orig);
  BTIF_TRACE_DEBUG("bta_dm_co_io_req *p_oob_data = %d", *p_oob_data);
  BTIF_TRACE_DEBUG("bta_dm_co_io_req *p_io_cap = %d", *p_io_cap);
  BTIF_TRACE_DEBUG("bta_dm_co_io_req *p_auth_req = %d", *p_auth_req);
  BTIF_TRACE_DEBUG("bta_dm_co_io_req is_orig = %d", is_orig);
}

extern "C" void bta_dm_co_io_rsp(BD_ADDR bd_addr, tBTA_IO_CAP io_cap, tBTA_OOB_DATA oob_data,
                                 tBTA_AUTH_REQ auth_req) {
  btif_dm_proc_io_rsp(bd_addr, io_cap, oob_data, auth_req);
}

extern "C" void bta_dm_co_lk_upgrade(BD_ADDR, bool *) {}

extern "C" bool bta_dm_co_get_compress_memory(uint8_t, uint8_t **, uint32_t *) { return true; }

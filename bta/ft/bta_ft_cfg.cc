// The client's configuration: the values of this system.
#include "bta_ftc_int.h"

namespace {

constexpr tBTA_FT_CFG bta_ft_cfg = {
    nullptr,     // no imaging hooks
    0,           // realm character set
    0,           // user id required
    1,           // automatic folder listing
    1,           // register the PCE record
    "PBAP PCE",  // its service name
    7000,        // abort time-out
    2000,        // close time-out
    10000,       // suspend time-out
    0,           // server session option
    0,           // server start option 1
    1,           // server over L2CAP
    1,           // server start option 2
};

}  // namespace

const tBTA_FT_CFG *p_bta_ft_cfg = &bta_ft_cfg;

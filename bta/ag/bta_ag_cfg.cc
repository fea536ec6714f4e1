// The audio gateway's configuration: the indicator description, the
// service-level connection timeout, the SCO packet types and the two
// answers to "AT+CHLD=?".
#include "bta_ag_int.h"

const tBTA_AG_CFG bta_ag_cfg = {
    "(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2))",
    5000,
    0x038F,
    "(0,1,1x,2,2x,3)",
    "(0,1,2,3)",
};

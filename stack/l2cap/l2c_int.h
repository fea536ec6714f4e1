// L2CAP's internals, private to stack/l2cap. The services other layers call
// are declared in l2c_link_api.h.
#pragma once

#include "l2c_link_api.h"

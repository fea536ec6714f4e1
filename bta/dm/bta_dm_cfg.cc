// The device manager's constant configuration and its service tables.
#include "bta_dm_int.h"

namespace {

constexpr tBTA_DM_CFG kBtaDmCfg = {
    // services audio and rendering; major class audio/video; minor class
    // hands-free
    {0x24, 0x04, 0x08},
    BTM_LINK_POLICY_SWITCH | BTM_LINK_POLICY_HOLD | BTM_LINK_POLICY_SNIFF | BTM_LINK_POLICY_PARK,
    4096,  // page timeout, slots
    8000,  // link supervision timeout, slots
    true,  // avoid scatternet
};

// Module ids of the role table.
constexpr uint8_t kIdPan = 14;
constexpr uint8_t kIdAv = BTA_ID_AV;
constexpr uint8_t kIdHh = 23;

constexpr tBTA_DM_RM kBtaDmRmCfg[] = {
    {0, 4, BTA_DM_FULL_SCATTERNET},
    {kIdPan, 1, BTA_MASTER_ROLE_ONLY},  // PAN user
    {kIdPan, 2, BTA_MASTER_ROLE_ONLY},  // PAN network access point
    {kIdHh, BTA_ALL_APP_ID, BTA_MASTER_ROLE_PREF},
    {kIdAv, BTA_ALL_APP_ID, BTA_ANY_ROLE},
};

}  // namespace

const tBTA_DM_CFG *p_bta_dm_cfg = &kBtaDmCfg;
const tBTA_DM_RM *p_bta_dm_rm_cfg = kBtaDmRmCfg;

const tBTA_DM_EIR_CONF bta_dm_eir_cfg = {
    50,                          // a shortened name keeps 50 bytes
    {0xFFFFFFFFu, 0xFFFFFFFFu},  // every service may be listed
    nullptr,                     // no inquiry TX power
    0, nullptr,                  // no flags
    0, nullptr,                  // no manufacturer data
    0, nullptr,                  // no additional data
};
const tBTA_DM_EIR_CONF *p_bta_dm_eir_cfg = &bta_dm_eir_cfg;

const tBTA_DM_LMP_VER_INFO bta_role_switch_blacklist[BTA_DM_MAX_ROLE_SWITCH_BLACKLIST_COUNT] = {
    {15, 0x2000, 4},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
    {0, 0, 0},
};

// By service id: the 16-bit service class a peer of that service shows.
const uint16_t bta_service_id_to_uuid_lkup_tbl[BTA_MAX_SERVICE_ID] = {
    0x1200,  // 0 PnP Information
    0x1101,  // 1 serial port
    0x1103,  // 2 dial-up networking
    0x110B,  // 3 audio sink (peer of the A2DP source)
    0x1102,  // 4 LAN access
    0x1108,  // 5 headset (peer of the headset audio gateway)
    0x111E,  // 6 hands-free (peer of the hands-free audio gateway)
    0x1105,  // 7 object push
    0x1106,  // 8 file transfer
    0x1109,  // 9 cordless telephony
    0x1110,  // 10 intercom
    0x1104,  // 11 IrMC sync
    0x1122,  // 12 basic printing
    0x111B,  // 13 imaging responder
    0x1115,  // 14 PAN user
    0x1116,  // 15 PAN network access point
    0x1117,  // 16 PAN group network
    0x112D,  // 17 SIM access
    0x110A,  // 18 audio source (peer of the A2DP sink)
    0x110E,  // 19 A/V remote control (controller)
    0x1124,  // 20 HID
    0x110C,  // 21 A/V remote control target
    0x112E,  // 22 phonebook client
    0x1112,  // 23 headset audio gateway (peer of the headset)
    0x111F,  // 24 hands-free audio gateway (peer of the hands-free unit)
    0x1132,  // 25 message access server (peer of the message access client)
    0x1133,  // 26 message notification server
    0x1400,  // 27 health device
    0x112F,  // 28 phonebook server (peer of the phonebook client)
    0x1303,  // 29 video source
    0x1124,  // 30 HID (peer of the HID device)
    0x0000,  // 31 the caller's UUID
};

// By service id: the security service id it is registered under.
const uint8_t bta_service_id_to_btm_srv_id_lkup_tbl[BTA_MAX_SERVICE_ID] = {
    0,   // 0 PnP Information: SDP
    1,   // 1 serial port
    3,   // 2 dial-up networking
    37,  // 3 A2DP source: AVDTP
    2,   // 4 LAN access
    12,  // 5 headset audio gateway
    29,  // 6 hands-free audio gateway
    6,   // 7 object push
    7,   // 8 file transfer
    9,   // 9 cordless telephony
    10,  // 10 intercom
    4,   // 11 IrMC sync
    19,  // 12 basic printing
    20,  // 13 imaging
    25,  // 14 PAN user
    26,  // 15 PAN network access point
    27,  // 16 PAN group network
    31,  // 17 SIM access
    37,  // 18 A2DP sink: AVDTP
    39,  // 19 AVRCP: AVCTP
    32,  // 20 HID host
    39,  // 21 AVRCP target: AVCTP
    7,   // 22 phonebook client (over file transfer)
    8,   // 23 headset
    28,  // 24 hands-free unit
    6,   // 25 message access client
    45,  // 26 message notification server
    46,  // 27 health device: MCAP
    7,   // 28 phonebook client (over file transfer)
    38,  // 29 video: AVDTP media
    51,  // 30 HID device
    0,   // 31 the caller's UUID
};

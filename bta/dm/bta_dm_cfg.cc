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

namespace {

// Module ids of the power-mode policy table that no module of this system
// has a name for.
constexpr uint8_t kIdPm9 = 9;
constexpr uint8_t kIdPm21 = 21;
constexpr uint8_t kIdPm4 = 4;
constexpr uint8_t kIdPm19 = 19;
constexpr uint8_t kIdPm25 = 25;
constexpr uint8_t kIdPm24 = 24;
constexpr uint8_t kIdPm28 = 28;
constexpr uint8_t kIdPm30 = 30;

constexpr tBTA_DM_PM_CFG kBtaDmPmCfg[] = {
    {0, 21, 0},  // header: 21 rows; the first matching row wins
    {BTA_ID_AG, BTA_ALL_APP_ID, 0},
    {kIdPm9, 1, 1},
    {kIdPm21, BTA_ALL_APP_ID, 1},
    {kIdPm4, BTA_ALL_APP_ID, 2},
    {BTA_ID_AV, BTA_ALL_APP_ID, 4},
    {kIdPm19, BTA_ALL_APP_ID, 12},
    {BTA_ID_PBC, BTA_ALL_APP_ID, 6},  // file transfer and phonebook client
    {BTA_ID_FTS, BTA_ALL_APP_ID, 7},
    {BTA_ID_HD, BTA_ALL_APP_ID, 3},
    {kIdHh, BTA_ALL_APP_ID, 5},
    {kIdPm25, BTA_ALL_APP_ID, 2},
    {kIdPm24, BTA_ALL_APP_ID, 7},
    {BTA_ID_OPC, BTA_ALL_APP_ID, 6},
    {BTA_ID_OPS, BTA_ALL_APP_ID, 7},
    {kIdPm28, BTA_ALL_APP_ID, 7},
    {BTA_ID_JV, 1, 6},
    {BTA_ID_JV, BTA_ALL_APP_ID, 7},
    {kIdPm30, BTA_ALL_APP_ID, 8},
    {kIdPan, 0, 9},
    {kIdPan, 1, 10},
    {BTA_ID_HF_CLIENT, BTA_ALL_APP_ID, 11},
};
static_assert(sizeof(kBtaDmPmCfg) / sizeof(kBtaDmPmCfg[0]) == 22u, "header and 21 rows");

// One event's preferences: the first as given, the second always none.
constexpr tBTA_DM_PM_ACTN kNone = {BTA_DM_PM_NO_ACTION, 0};
constexpr tBTA_DM_PM_ACTN kNoPref = {BTA_DM_PM_NO_PREF, 0};
// allowed modes, then the first preference of connection open, application
// open, SCO open, SCO close, idle, busy and retry; connection close always
// removes the service's entry, application close does nothing.
constexpr tBTA_DM_PM_SPEC spec(uint8_t allowed, tBTA_DM_PM_ACTN conn_open, tBTA_DM_PM_ACTN app_open,
                               tBTA_DM_PM_ACTN sco_open, tBTA_DM_PM_ACTN sco_close, tBTA_DM_PM_ACTN idle,
                               tBTA_DM_PM_ACTN busy, tBTA_DM_PM_ACTN retry) {
  return tBTA_DM_PM_SPEC{allowed,
                         {{conn_open, kNone},
                          {kNoPref, kNone},
                          {app_open, kNone},
                          {kNone, kNone},
                          {sco_open, kNone},
                          {sco_close, kNone},
                          {idle, kNone},
                          {busy, kNone},
                          {retry, kNone}}};
}
constexpr uint8_t kParkSniff = BTA_DM_PM_PARK | BTA_DM_PM_SNIFF;
constexpr uint8_t kSniffOnly = BTA_DM_PM_SNIFF;
constexpr tBTA_DM_PM_ACTN park(uint16_t ms) { return {BTA_DM_PM_PARK, ms}; }
constexpr tBTA_DM_PM_ACTN sniff(uint8_t set, uint16_t ms) {
  return {static_cast<tBTA_DM_PM_ACTION>(BTA_DM_PM_SNIFF | set), ms};
}
constexpr tBTA_DM_PM_ACTN kActive = {BTA_DM_PM_ACTIVE, 0};
constexpr tBTA_DM_PM_ACTN retry(uint16_t ms) { return {BTA_DM_PM_RETRY, ms}; }

constexpr tBTA_DM_PM_SPEC kBtaDmPmSpec[] = {
    //    allowed     conn open        app open  SCO open         SCO close        idle             busy             retry
    spec(kParkSniff, sniff(0, 5000),  kNone,    sniff(3, 5000),  sniff(0, 5000),  kNone,           kActive,         retry(5000)),  // 0
    spec(kParkSniff, park(5000),      kNone,    sniff(0, 5000),  park(5000),      kNone,           kNone,           retry(5000)),  // 1
    spec(kSniffOnly, kActive,         kActive,  kNone,           kNone,           kNone,           kNone,           kNone),        // 2
    spec(kParkSniff, sniff(4, 5500),  kNone,    kNone,           kNone,           sniff(2, 5500),  sniff(4, 0),     kNone),        // 3
    spec(kSniffOnly, sniff(0, 5500),  kNone,    kNone,           kNone,           sniff(0, 5500),  kActive,         kNone),        // 4
    spec(kParkSniff, sniff(2, 30000), kNone,    kNone,           kNone,           sniff(2, 30000), sniff(2, 30000), kNone),        // 5
    spec(kSniffOnly, kActive,         kActive,  kNone,           kNone,           sniff(0, 5500),  kActive,         kNone),        // 6
    spec(kSniffOnly, kActive,         kActive,  kNone,           kNone,           sniff(0, 7000),  kActive,         kNone),        // 7
    spec(kSniffOnly, sniff(0, 5000),  kNone,    kNone,           kNone,           kNone,           kActive,         kNone),        // 8
    spec(kSniffOnly, kActive,         kActive,  kNone,           kNone,           sniff(0, 5000),  kActive,         kNone),        // 9
    spec(kSniffOnly, kActive,         kActive,  kNone,           kNone,           sniff(0, 5000),  kActive,         kNone),        // 10
    spec(kParkSniff, sniff(0, 7700),  kNone,    kActive,         sniff(0, 7700),  sniff(0, 7700),  kActive,         retry(5500)),  // 11
    spec(kSniffOnly, sniff(0, 3000),  kNone,    kNone,           kNone,           sniff(4, 3000),  kActive,         kNone),        // 12
};

// max, min, attempts, timeout (baseband slots), mode
constexpr tBTM_PM_SETTINGS kBtaDmPmMd[BTA_DM_PM_NUM_MD] = {
    {150, 50, 4, 1, BTM_PM_MD_SNIFF, 0},   // 0
    {400, 200, 4, 1, BTM_PM_MD_SNIFF, 0},  // 1
    {180, 150, 4, 1, BTM_PM_MD_SNIFF, 0},  // 2
    {150, 50, 4, 1, BTM_PM_MD_SNIFF, 0},   // 3
    {54, 30, 4, 1, BTM_PM_MD_SNIFF, 0},    // 4
    {800, 400, 0, 0, BTM_PM_MD_PARK, 0},   // 5: park
};

}  // namespace

const tBTA_DM_PM_CFG *p_bta_dm_pm_cfg = kBtaDmPmCfg;
const tBTA_DM_PM_SPEC *p_bta_dm_pm_spec = kBtaDmPmSpec;
const tBTM_PM_SETTINGS *p_bta_dm_pm_md = kBtaDmPmMd;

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

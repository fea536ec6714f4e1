// A test user of L2CAP: registrations on test PSMs, each with its own
// security record, recording every callback as a line and checking the data
// it receives. Everything runs on the stack task (its callbacks do anyway):
// in-process through run_on_stack/StackRig::run, in a StackPair process
// through the calls listed below.
//
// SDUs carry seq(4, little-endian) then bytes pattern(seq, i); the receiver
// checks per channel that seq counts up from 0 and every byte matches, so
// loss, reordering and corruption all show as errors.
//
//   L2capTestUser &u = L2capTestUser::instance();
//   u.add(L2capTestUser::Psm{0x1001});               // accepts, configures MTU 1691
//   uint16_t lcid = u.connect(0x1001, peer);
//   u.events();  // "connect_cfm lcid 0x0040 result 0", "config_ind lcid 0x0040 mtu 1691 ..."
//   u.write(lcid, 1 << 20, 1691);                    // holds back while congested
//   u.stats(lcid).rx_errors == 0
//
// StackPair calls (arguments and results little-endian):
//   "l2u_add"         psm(2) sec_level(2) service_id(1) answer(2) mtu(2)
//                     [flush_tout(2) qos(1) mode(1) allowed_modes(1) tx_win(1) max_transmit(1) mps(2)]
//                     -> registered psm(2)
//                     (answer: 0 accept, 0xFFFF leave pending, else refuse with it;
//                     the bracketed fields optional, as in Psm)
//   "l2u_connect"     psm(2) addr(6) -> lcid(2)
//   "l2u_answer"      lcid(2) result(2) -> ok(1)    (a pending connect_ind)
//   "l2u_disconnect"  lcid(2) -> ok(1)
//   "l2u_hold_link"   addr(6) page(1) -> held(1)
//                     (an ACL link to addr without any channel, kept up with no
//                     idle timeout: held once it is up; page 1 pages when there
//                     is no link yet; repeat until held)
//   "l2u_drop_idle"   addr(6) -> ok(1)    (the link to addr goes once no channel holds it)
//   "l2u_write"       lcid(2) total(4) max_sdu(2) -> ok(1)
//   "l2u_events"      -> the lines so far, '\n' after each
//   "l2u_stats"       lcid(2) -> rx_sdus(4) rx_bytes(4) rx_errors(4) tx_sdus(4) tx_bytes(4)
//                                tx_left(4) congestions(4) write_failures(4)
//   "l2u_reset"       -> deregisters every PSM and forgets everything
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bt_types.h"
#include "h4_stream.h"
#include "l2c_api.h"

namespace qxtest {

class L2capTestUser {
 public:
  static constexpr uint16_t kAccept = 0;
  static constexpr uint16_t kPending = 0xFFFF;

  struct Psm {
    uint16_t psm = 0;
    uint16_t sec_level = 0;        // BTM_SEC_* flags, both directions
    uint8_t service_id = 50;
    uint16_t answer = kAccept;     // to connect_ind
    uint16_t mtu = L2CAP_MTU_SIZE; // asked for in our Configuration Request
    uint16_t flush_tout = 0;       // asked for when not 0 (ms)
    bool qos = false;              // asks for guaranteed service (kQos)
    // A mode other than basic, or more modes allowed, opens and answers the
    // channel with this retransmission setup and asks for the mode with
    // these FCR values.
    uint8_t mode = L2CAP_FCR_BASIC_MODE;
    uint8_t allowed_modes = L2CAP_FCR_CHAN_OPT_BASIC;
    uint8_t tx_win = 0;
    uint8_t max_transmit = 0;
    uint16_t mps = 0;
    bool ertm_setup() const { return mode != L2CAP_FCR_BASIC_MODE || allowed_modes != L2CAP_FCR_CHAN_OPT_BASIC; }
  };
  // The QoS flow settings a Psm with qos asks for.
  static constexpr tL2CAP_FLOW_SPEC kQos = {0, 2, 8000, 1024, 16000, 20000, 40000};

  struct Stats {
    uint32_t rx_sdus = 0;
    uint32_t rx_bytes = 0;
    uint32_t rx_errors = 0;
    uint32_t tx_sdus = 0;
    uint32_t tx_bytes = 0;
    uint32_t tx_left = 0;       // bytes still to write
    uint32_t congestions = 0;   // congestion_status(true) seen
    uint32_t write_failures = 0;
  };

  static L2capTestUser &instance();

  // L2CA_Register and BTM_SetSecurityLevel (originator and acceptor); the
  // registered PSM, 0 on failure.
  uint16_t add(const Psm &psm);
  uint16_t connect(uint16_t psm, const BD_ADDR peer);
  // Answers a connect_ind left pending.
  bool answer(uint16_t lcid, uint16_t result);
  bool disconnect(uint16_t lcid);
  // Writes `total` bytes in SDUs of varied sizes up to `max_sdu`; holds back
  // while the channel is congested and goes on when it clears.
  bool write(uint16_t lcid, uint32_t total, uint16_t max_sdu);
  std::vector<std::string> events() const { return events_; }
  Stats stats(uint16_t lcid) const;
  void reset();

  // SDU `seq` of `size` bytes (at least 4) in a buffer as L2CA_DataWrite
  // takes it; nullptr when no buffer is free.
  static BT_HDR *make_sdu(uint32_t seq, uint16_t size);
  // What data_ind does with a received SDU: checks it against the
  // channel's next sequence number, counts it and frees the buffer.
  void receive(uint16_t lcid, BT_HDR *p_buf);

  // The byte at `index` of SDU `seq` (index counted after the seq field).
  static uint8_t pattern(uint32_t seq, size_t index);
  // The size of SDU `seq` for a writer limited to `max_sdu` (at least 4).
  static uint16_t sdu_size(uint32_t seq, uint16_t max_sdu);

 private:
  struct Channel {
    uint16_t psm = 0;
    BD_ADDR peer = {};
    uint8_t id = 0;  // of a pending connect_ind
    uint32_t rx_next = 0;
    uint32_t tx_next = 0;
    uint16_t max_sdu = 0;
    bool congested = false;
    Stats stats;
  };

  static const tL2CAP_APP_CBACKS *callbacks();
  static void on_connect_ind(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
  static void on_connect_cfm(uint16_t lcid, uint16_t result);
  static void on_config_ind(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
  static void on_config_cfm(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
  static void on_disconnect_ind(uint16_t lcid, bool ack_needed);
  static void on_disconnect_cfm(uint16_t lcid, uint16_t result);
  static void on_data_ind(uint16_t lcid, BT_HDR *p_buf);
  static void on_congestion(uint16_t lcid, bool congested);

  void record(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void configure(uint16_t lcid);
  void pump(uint16_t lcid);
  const Psm *psm_of(uint16_t lcid) const;

  std::map<uint16_t, Psm> psms_;
  std::map<uint16_t, Channel> channels_;
  std::vector<std::string> events_;
  bool pumping_ = false;
};

// Registers the "l2u_*" StackPair calls (the stack's process does this).
void register_l2cap_test_user_calls();

}  // namespace qxtest

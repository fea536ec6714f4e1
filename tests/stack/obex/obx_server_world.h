// Direct tests of an OBEX server on the stack task: a server started on the
// scripted port, a client's bytes fed to it (whole or cut), what it wrote cut
// back into packets, and every indication recorded with its packet. Include
// after obx_port_fake.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "obx_packets.h"
#include "obx_port_fake.h"
#include "obx_world.h"

namespace obxtest {

namespace ob = qxtest::obex;

// One indication of the server.
struct Ind {
  obx_handle_t handle;
  uint8_t event;
  obx_evt_param_t param;
  Bytes pkt;
  bool has_pkt;
  obx_sess_info_t sess_info;
};
inline std::vector<Ind> g_inds;

inline void record_ind(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt) {
  obx_sess_info_t info{};
  const bool sess = event == OBX_SESSION_REQ_EVT || event == OBX_SESSION_INFO_EVT;
  if (sess && param.sess.p_sess_info != nullptr) info = *param.sess.p_sess_info;
  g_inds.push_back({handle, event, param, p_pkt != nullptr ? obex_bytes(p_pkt) : Bytes{}, p_pkt != nullptr, info});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

inline const Bytes kSrvTarget = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                 0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

class ObxServerWorld : public ObxWorld {
 protected:
  static constexpr uint16_t kPort = 3;  // the server's first port
  static constexpr uint8_t kScn = 5;

  void SetUp() override {
    ObxWorld::SetUp();
    obxfake::g_port = obxfake::ScriptedPort{};
    obxfake::g_port.handle = kPort;
    obxfake::g_more.clear();
    obxfake::g_next_handles.clear();
    obxfake::g_wire.clear();
    obxfake::g_servers_removed.clear();
    obxfake::g_msgs.clear();
    obxfake::g_no_evt_buf = false;
    g_inds.clear();
    params_ = obx_start_params_t{};
    params_.p_cback = record_ind;
    params_.mtu = OBX_MAX_MTU;
    params_.scn = kScn;
  }
  void TearDown() override {
    on_stack([] {
      obxfake::deliver_msgs();
      for (BT_HDR *p : obxfake::g_msgs) GKI_freebuf(p);
      obxfake::g_msgs.clear();
    });
    ObxWorld::TearDown();
  }

  // Starts the server with params_ (the target given, when any); the ports
  // of further sessions get handles 4, 5, 6.
  obx_status_t start(const Bytes *p_target = nullptr) {
    if (p_target != nullptr) {
      target_.len = static_cast<uint16_t>(p_target->size());
      if (!p_target->empty())
        memcpy(target_.target, p_target->data(), std::min<size_t>(p_target->size(), OBX_MAX_TARGET_LEN));
      params_.p_target = &target_;
    }
    obx_status_t st = 0;
    on_stack([&] { st = OBX_StartServer(&params_, &handle_); });
    obxfake::g_next_handles = {4, 5, 6};
    return st;
  }
  // RFCOMM reports events on a port; the stack task then reads the message.
  static void port_event(uint16_t port, uint32_t events) {
    on_stack([port, events] {
      obxfake::port_of(port).p_events(events, port);
      obxfake::deliver_msgs();
    });
  }
  static void port_up(uint16_t port = kPort) {
    on_stack([port] {
      obxfake::port_of(port).p_mgmt(PORT_SUCCESS, port);
      obxfake::deliver_msgs();
    });
  }
  static void port_closed(uint16_t port = kPort) {
    on_stack([port] {
      obxfake::port_of(port).p_mgmt(PORT_CLOSED, port);
      obxfake::deliver_msgs();
    });
  }
  // The client's bytes, in data events of `chunk` bytes.
  static void client_sends(const Bytes &bytes, size_t chunk = SIZE_MAX, uint16_t port = kPort) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      const size_t n = std::min(chunk, bytes.size() - at);
      obxfake::ScriptedPort &p = obxfake::port_of(port);
      p.rx.insert(p.rx.end(), bytes.begin() + at, bytes.begin() + at + n);
      port_event(port, PORT_EV_RXCHAR);
    }
  }
  static std::vector<Bytes> sent(uint16_t port = kPort) { return ob::packets_of(obxfake::port_of(port).tx); }
  static Bytes last_sent(uint16_t port = kPort) {
    auto p = sent(port);
    return p.empty() ? Bytes{} : p.back();
  }
  static void clear_sent(uint16_t port = kPort) {
    obxfake::port_of(port).tx.clear();
    obxfake::port_of(port).writes.clear();
  }
  obx_server_sess_cb_t *scb(uint8_t sess = 0) {
    return obx_sr_get_scb(static_cast<obx_handle_t>(handle_ | (sess << 8)));
  }
  uint8_t state(uint8_t sess = 0) {
    uint8_t st = 0;
    on_stack([&] { st = scb(sess) != nullptr ? scb(sess)->state : 0; });
    return st;
  }
  obx_status_t call(std::function<obx_status_t()> fn) {
    obx_status_t st = 0;
    on_stack([&] { st = fn(); });
    return st;
  }
  // A response with the given headers (none when empty).
  obx_packet_t *rsp_pkt(const Bytes &headers, obx_handle_t handle = 0) {
    obx_packet_t *p = OBX_HdrInit(handle != 0 ? handle : handle_, OBX_LRG_DATA_POOL_SIZE);
    if (!headers.empty()) memcpy(p->data + p->offset, headers.data(), headers.size());
    p->len = static_cast<uint16_t>(headers.size());
    p->layer_specific = static_cast<uint16_t>(p->layer_specific - headers.size());
    return p;
  }
  // A connected session: the transport up, CONNECT indicated and accepted.
  void connect(const Bytes &headers = {}, uint16_t mtu = 0x0400) {
    port_up();
    client_sends(ob::connect_req(mtu, headers));
    ASSERT_EQ(g_inds.size(), 1u);
    ASSERT_EQ(g_inds[0].event, OBX_CONNECT_REQ_EVT);
    ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
    ASSERT_EQ(state(), OBX_SS_CONN);
    g_inds.clear();
    clear_sent();
  }

  obx_start_params_t params_{};
  obx_target_t target_{};
  obx_handle_t handle_ = 0;
};

}  // namespace obxtest

// fuzz: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,PORT_SetEventCallback
// fuzz: WRAP=PORT_SetEventMask,PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection
// fuzz: WRAP=GKI_send_msg,GKI_getbuf_debug
// The file transfer server's requests: a client connected over a scripted
// RFCOMM port sends PUT, GET, SETPATH and ACTION requests to a server on a
// fresh root, and its user allows everything it is asked.
//
//   items: op(1) then, for op bit 6 clear: flags(1) mask(1) and the parts
//   the mask names in this order: Name len(1) bytes, Destination Name len(1)
//   bytes (each byte one UTF-16 unit, so NUL and control bytes pass),
//   Type (listing when set), Length(4), Body len(1) bytes, Permissions(4);
//   for op bit 6 set: len(1) and that many header bytes as they stand.
//   op bits 0-1: PUT, GET, SETPATH, ACTION; bit 7: final. flags: the
//   SETPATH flags or the Action Id.
//
// After each input the server is disabled: nothing beside the root may
// have been created, written or removed, and every buffer is back.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "../../bta/ft/bta_fts_int.h"
#include "btu.h"
#include "fuzz_input.h"
#include "fuzz_stack.h"
#include "obx_port_fake.h"

namespace {

using Bytes = std::vector<uint8_t>;
using obxfake::deliver_msgs;
using obxfake::g_port;
using qxfuzz::fuzz_check;

std::string g_base, g_root;
std::map<std::string, std::string> g_outside;

std::map<std::string, std::string> tree_of(const std::string &dir, const std::string &prefix, bool skip_root) {
  std::map<std::string, std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || (skip_root && prefix.empty() && n == "root")) continue;
    const std::string full = dir + "/" + n;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[prefix + n + "/"] = "";
      for (auto &[k, v] : tree_of(full, prefix + n + "/", false)) out[k] = v;
    } else {
      std::ifstream in(full, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[prefix + n] = ss.str();
    }
  }
  closedir(d);
  return out;
}

void write_file(const std::string &path, const std::string &content) { std::ofstream(path, std::ios::binary) << content; }

int remove_one(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void fresh_root() {
  nftw(g_root.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  mkdir(g_root.c_str(), 0777);
  mkdir((g_root + "/sub").c_str(), 0777);
  write_file(g_root + "/a.txt", "alpha");
  write_file(g_root + "/sub/b.txt", std::string(700, 'b'));
}

Bytes hdr(uint8_t id, const Bytes &value) {
  const size_t len = 3 + value.size();
  Bytes out = {id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Bytes unicode(const uint8_t *p, size_t n) {
  Bytes v;
  for (size_t i = 0; i < n; ++i) v.insert(v.end(), {0x00, p[i]});
  v.insert(v.end(), {0x00, 0x00});
  return v;
}
void put_u32(Bytes &out, uint8_t id, const uint8_t *p) { out.insert(out.end(), {id, p[0], p[1], p[2], p[3]}); }

void client_sends(const Bytes &bytes) {
  g_port.rx.insert(g_port.rx.end(), bytes.begin(), bytes.end());
  if (g_port.p_events != nullptr) g_port.p_events(PORT_EV_RXCHAR, g_port.handle);
  deliver_msgs();
}

void allow_all(tBTA_FTS_EVT event, tBTA_FTS *p_data) {
  if (event == BTA_FTS_ACCESS_EVT) BTA_FtsAccessRsp(p_data->access.oper, BTA_FT_ACCESS_ALLOW, nullptr);
}

const uint8_t kTarget[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                             0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

// One request from the input at `at`; false when the input ended inside it.
bool next_request(const uint8_t *data, size_t size, size_t *p_at) {
  size_t at = *p_at;
  auto take = [&](size_t n, const uint8_t **p) {
    if (at + n > size) return false;
    *p = data + at;
    at += n;
    return true;
  };
  const uint8_t *p;
  if (!take(1, &p)) return false;
  const uint8_t op = *p;
  static constexpr uint8_t kOps[] = {0x02, 0x03, 0x05, 0x06};
  const uint8_t code = static_cast<uint8_t>(kOps[op & 3] | (op & 0x80));
  Bytes fixed, headers;
  if (op & 0x40) {
    if (!take(1, &p)) return false;
    const size_t n = *p;
    if (!take(n, &p)) return false;
    headers.assign(p, p + n);
    if ((op & 3) == 2) fixed = {0x02, 0x00};
  } else {
    const uint8_t *f, *mask;
    if (!take(1, &f) || !take(1, &mask)) return false;
    if ((op & 3) == 2) fixed = {static_cast<uint8_t>(*f & 3), 0x00};
    if ((op & 3) == 3) headers.insert(headers.end(), {0x94, *f});
    for (int bit = 0; bit < 6; ++bit) {
      if (!(*mask & (1 << bit))) continue;
      const uint8_t *len, *v;
      switch (bit) {
        case 0:
        case 1: {
          if (!take(1, &len) || !take(*len, &v)) return false;
          const Bytes h = hdr(bit == 0 ? 0x01 : 0x15, unicode(v, *len));
          headers.insert(headers.end(), h.begin(), h.end());
          break;
        }
        case 2: {
          static const char kType[] = "x-obex/folder-listing";
          const Bytes h = hdr(0x42, Bytes(kType, kType + sizeof(kType)));
          headers.insert(headers.end(), h.begin(), h.end());
          break;
        }
        case 3:
          if (!take(4, &v)) return false;
          put_u32(headers, 0xC3, v);
          break;
        case 4: {
          if (!take(1, &len) || !take(*len, &v)) return false;
          const Bytes h = hdr((op & 0x80) ? 0x49 : 0x48, Bytes(v, v + *len));
          headers.insert(headers.end(), h.begin(), h.end());
          break;
        }
        case 5:
          if (!take(4, &v)) return false;
          put_u32(headers, 0xD6, v);
          break;
      }
    }
  }
  const size_t len = 3 + fixed.size() + headers.size();
  if (len > 0xFFFF) return false;
  Bytes pkt = {code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  pkt.insert(pkt.end(), fixed.begin(), fixed.end());
  pkt.insert(pkt.end(), headers.begin(), headers.end());
  client_sends(pkt);
  *p_at = at;
  return true;
}

uint16_t pool_use(uint8_t id) { return static_cast<uint16_t>(GKI_poolcount(id) - GKI_poolfreecount(id)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::stack_fuzz_setup();
  g_base = qxfuzz::fuzz_dir() + "/fts";
  g_root = g_base + "/root";
  mkdir(g_base.c_str(), 0777);
  mkdir((g_base + "/etc").c_str(), 0777);
  write_file(g_base + "/etc/passwd", "beside the root");
  write_file(g_base + "/x", "beside the root too");
  g_outside = tree_of(g_base, "", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qxfuzz::stack_fuzz_begin(false);
  uint16_t baseline[GKI_NUM_TOTAL_BUF_POOLS];
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) baseline[id] = pool_use(id);
  fresh_root();
  OBX_Init();
  g_port = obxfake::ScriptedPort{};
  obxfake::g_next_handles.clear();
  obxfake::g_more.clear();
  obxfake::g_hold_bta = true;
  p_bta_fts_cfg->over_l2cap = 0;

  BTA_FtsEnable(0, "FTP", g_root.c_str(), 0, 0, nullptr, allow_all, 1);
  deliver_msgs();
  if (g_port.p_mgmt != nullptr) g_port.p_mgmt(PORT_SUCCESS, g_port.handle);
  deliver_msgs();
  Bytes connect = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x02, 0x00};
  const Bytes target = hdr(0x46, Bytes(kTarget, kTarget + sizeof(kTarget)));
  connect.insert(connect.end(), target.begin(), target.end());
  client_sends(connect);

  size_t at = 0;
  while (at < size && next_request(data, size, &at)) {
  }

  BTA_FtsDisable();
  deliver_msgs();
  for (uint8_t i = 1; i <= OBX_NUM_SERVERS; ++i) obx_sr_free_cb(i);
  for (BT_HDR *p : obxfake::g_msgs) GKI_freebuf(p);
  obxfake::g_msgs.clear();
  obxfake::g_hold_bta = false;
  fuzz_check(tree_of(g_base, "", true) == g_outside, "something beside the root changed");
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id)
    fuzz_check(pool_use(id) == baseline[id], "a buffer was kept");
  return 0;
}

// Recording operations in place of the profile plug-ins' own, installed in
// the fifteen records through QXMPM_Profile_GetById (so they stay valid as
// the plug-ins land) and put back afterwards. Every call is recorded with the
// record's id; connect answers are steered per id, and a disconnect can
// report the peer gone from another thread, as a plug-in's callback would.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "btif_util.h"
#include "qxm_pm.h"

namespace qxtest {

inline const std::vector<uint32_t> &plugin_ids() {
  static const std::vector<uint32_t> ids = {0x1,      0x2,      0x4,      0x8,       0x20,
                                            0x40,     0x20000,  0x40000,  0x80000,   0x100000,
                                            0x200000, 0x400000, 0x800000, 0x1000000, 0x2000000};
  return ids;
}

struct PluginCall {
  std::string op;    // "init", "deinit", "connect", "disconnect", "command", "preset", "property"
  uint32_t id;       // the record's id (for command, preset and property: the record it was installed in)
  std::string peer;  // "" when none
  int64_t value;     // connect/disconnect: the id or mask passed; command/preset/property: the number
  const void *interface = nullptr;  // init
  std::chrono::steady_clock::time_point at{};  // when the call came
};

class PluginOpsRecorder {
 public:
  // How a record's disconnect behaves.
  enum class Gone { kNever, kAfterDelay };

  PluginOpsRecorder() {
    instance() = this;
    for (uint32_t id : plugin_ids()) {
      profile_plugin_t *r = QXMPM_Profile_GetById(id);
      saved_[id] = {r->init, r->deinit, r->connect, r->disconnect, r->command, r->preset, r->property};
    }
    install_all();
  }
  ~PluginOpsRecorder() {
    for (auto &[id, ops] : saved_) {
      profile_plugin_t *r = QXMPM_Profile_GetById(id);
      r->init = ops.init;
      r->deinit = ops.deinit;
      r->connect = ops.connect;
      r->disconnect = ops.disconnect;
      r->command = ops.command;
      r->preset = ops.preset;
      r->property = ops.property;
    }
    for (std::thread &t : reporters_) t.join();
    instance() = nullptr;
  }
  PluginOpsRecorder(const PluginOpsRecorder &) = delete;
  PluginOpsRecorder &operator=(const PluginOpsRecorder &) = delete;

  // Each record gets the recording op for every op it had.
  void install_all() {
    for (uint32_t id : plugin_ids()) install(id);
  }
  void install(uint32_t id) {
    profile_plugin_t *r = QXMPM_Profile_GetById(id);
    const Ops &o = saved_[id];
    r->init = o.init ? rec_init : nullptr;
    r->deinit = o.deinit ? rec_deinit : nullptr;
    r->connect = o.connect ? rec_connect : nullptr;
    r->disconnect = o.disconnect ? rec_disconnect : nullptr;
    r->command = o.command ? command_for(id) : nullptr;
    r->preset = o.preset ? preset_for(id) : nullptr;
    r->property = o.property ? property_for(id) : nullptr;
  }

  void set_connect_result(uint32_t id, int rc) {
    std::lock_guard<std::mutex> g(mu_);
    connect_rc_[id] = rc;
  }
  // A connect of that id leaves a pending deadline, as the plug-ins' do.
  void set_connect_pending(uint32_t id, bool pending) {
    std::lock_guard<std::mutex> g(mu_);
    pending_[id] = pending;
  }
  // A connect of that id returns only after `block` (a plug-in stuck in
  // its HAL call).
  void set_connect_block(uint32_t id, std::chrono::milliseconds block) {
    std::lock_guard<std::mutex> g(mu_);
    block_[id] = block;
  }
  void set_disconnect_result(uint32_t id, int rc) {
    std::lock_guard<std::mutex> g(mu_);
    disconnect_rc_[id] = rc;
  }
  // kAfterDelay: the disconnect reports the peer gone after `delay`, from a
  // thread of its own.
  void set_gone(uint32_t id, Gone gone, std::chrono::milliseconds delay = std::chrono::milliseconds(60)) {
    std::lock_guard<std::mutex> g(mu_);
    gone_[id] = {gone, delay};
  }

  std::vector<PluginCall> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<PluginCall> calls(const std::string &op) const {
    std::vector<PluginCall> out;
    for (const PluginCall &c : calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

  static std::string text(const BD_ADDR *peer) {
    if (peer == nullptr) return "";
    char t[BD_ADDR_STR_SIZE];
    return bd2str(*peer, t);
  }

 private:
  struct Ops {
    int (*init)(const void *, uint32_t);
    int (*deinit)(uint32_t);
    int (*connect)(const BD_ADDR *, uint32_t);
    int (*disconnect)(const BD_ADDR *, uint32_t);
    int (*command)(const BD_ADDR *, int32_t, void *);
    int (*preset)(int32_t, void *);
    int (*property)(int32_t, void *);
  };
  struct GoneRule {
    Gone gone = Gone::kNever;
    std::chrono::milliseconds delay{0};
  };

  static PluginOpsRecorder *&instance() {
    static PluginOpsRecorder *r = nullptr;
    return r;
  }
  void add(PluginCall c) {
    c.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(c));
  }

  static int rec_init(const void *interface, uint32_t id) {
    instance()->add({"init", id, "", id, interface});
    return 0;
  }
  static int rec_deinit(uint32_t id) {
    instance()->add({"deinit", id, "", id});
    return 0;
  }
  static int rec_connect(const BD_ADDR *peer, uint32_t id) {
    PluginOpsRecorder *self = instance();
    self->add({"connect", id, text(peer), id});
    int rc = 0;
    bool pending = false;
    std::chrono::milliseconds block{0};
    {
      std::lock_guard<std::mutex> g(self->mu_);
      if (self->connect_rc_.count(id)) rc = self->connect_rc_[id];
      pending = self->pending_[id];
      if (self->block_.count(id)) block = self->block_[id];
    }
    if (block.count() > 0) std::this_thread::sleep_for(block);
    if (rc == 0 && pending) pm_set_connect_deadline(QXMPM_Profile_GetById(id), QXMPM_CONNECT_PENDING_S);
    return rc;
  }
  static int rec_disconnect(const BD_ADDR *peer, uint32_t id_or_mask) {
    PluginOpsRecorder *self = instance();
    self->add({"disconnect", 0, text(peer), id_or_mask});
    std::lock_guard<std::mutex> g(self->mu_);
    auto rule = self->gone_.find(id_or_mask);
    if (peer != nullptr && rule != self->gone_.end() && rule->second.gone == Gone::kAfterDelay) {
      BD_ADDR copy;
      memcpy(copy, *peer, sizeof(copy));
      const uint32_t id = id_or_mask;
      const auto delay = rule->second.delay;
      self->reporters_.emplace_back([copy, id, delay] {
        std::this_thread::sleep_for(delay);
        QXMPM_Profile_SetConnection(&copy, id, 0);
      });
    }
    return self->disconnect_rc_.count(id_or_mask) ? self->disconnect_rc_[id_or_mask] : 0;
  }

  // Command, preset and property carry no id: one function per record.
  template <size_t I>
  static int rec_command(const BD_ADDR *peer, int32_t number, void *) {
    instance()->add({"command", plugin_ids()[I], text(peer), number});
    return 100 + number;
  }
  template <size_t I>
  static int rec_preset(int32_t number, void *) {
    instance()->add({"preset", plugin_ids()[I], "", number});
    return 100 + number;
  }
  template <size_t I>
  static int rec_property(int32_t number, void *) {
    instance()->add({"property", plugin_ids()[I], "", number});
    return 100 + number;
  }
  template <size_t... I>
  static auto command_table(std::index_sequence<I...>) {
    return std::array<int (*)(const BD_ADDR *, int32_t, void *), sizeof...(I)>{rec_command<I>...};
  }
  template <size_t... I>
  static auto preset_table(std::index_sequence<I...>) {
    return std::array<int (*)(int32_t, void *), sizeof...(I)>{rec_preset<I>...};
  }
  template <size_t... I>
  static auto property_table(std::index_sequence<I...>) {
    return std::array<int (*)(int32_t, void *), sizeof...(I)>{rec_property<I>...};
  }
  static size_t index_of(uint32_t id) {
    for (size_t i = 0; i < plugin_ids().size(); ++i)
      if (plugin_ids()[i] == id) return i;
    return 0;
  }
  static int (*command_for(uint32_t id))(const BD_ADDR *, int32_t, void *) {
    static const auto t = command_table(std::make_index_sequence<15>());
    return t[index_of(id)];
  }
  static int (*preset_for(uint32_t id))(int32_t, void *) {
    static const auto t = preset_table(std::make_index_sequence<15>());
    return t[index_of(id)];
  }
  static int (*property_for(uint32_t id))(int32_t, void *) {
    static const auto t = property_table(std::make_index_sequence<15>());
    return t[index_of(id)];
  }

  mutable std::mutex mu_;
  std::vector<PluginCall> calls_;
  std::map<uint32_t, Ops> saved_;
  std::map<uint32_t, int> connect_rc_;
  std::map<uint32_t, bool> pending_;
  std::map<uint32_t, int> disconnect_rc_;
  std::map<uint32_t, std::chrono::milliseconds> block_;
  std::map<uint32_t, GoneRule> gone_;
  std::vector<std::thread> reporters_;
};

}  // namespace qxtest

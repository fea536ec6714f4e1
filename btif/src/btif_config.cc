// The configuration tree, its lock, the debounced save with the rotation of
// bt_config.new, bt_config.xml and bt_config.old, and the order in which the
// store is loaded at start.
#include "btif_config.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "btif_config_int.h"
#include "btif_config_util.h"
#include "btif_sock_thread.h"
#include "qx_diag.h"
#include "qx_log.h"
#include "qx_paths.h"

namespace {

// The bound is exclusive: btif_config_set refuses 32000 and accepts at most 31999 bytes, which
// fits the uint16_t sizes a node keeps.
constexpr int MAX_NODE_BYTES = 32000;
constexpr int kGrowBy = 10;
// The byte counts of a child array are stored as uint16_t, so this cap must keep the whole array
// within 65535 bytes. With 1990 children that holds for nodes of up to 32 bytes (63680); a larger
// node type needs a lower cap.
constexpr int kMaxChildren = 1990;
constexpr int kSaveCommand = 1;
constexpr unsigned kQuietSeconds = 3;
// Bounds the debounce: 100 rounds of 3 seconds, so steady changes can put off a write for about
// 300 seconds and no longer.
constexpr int kMaxWaitRounds = 100;
constexpr uint32_t kDiagStoreNotLoaded = 513;
constexpr uint32_t kDiagStoreNotSaved = 515;

constexpr const char *kStoreDir = "/etc/zarn/bluetooth";
constexpr const char *kBluezDir = "/data/misc/bluetoothd";

struct ConfigTree {
  btif_config_node_t root{};
  // Number of changes not yet on disk, not just a flag: the save callback compares two readings to
  // see whether more changes arrived. A full save sets it back to 0; a failed one leaves it, so a
  // later save or flush tries again.
  int cached_change = 0;
  // Holds 1 from the moment btif_config_save decides to post until the callback starts, so that
  // repeated save requests share one command.
  int save_cmds_queued = 0;
  int save_thread = -1;
  bool initialised = false;
};

// Recursive because the load path, with the lock held, calls interface functions such as
// btif_config_get_str and btif_config_save that take it again.
std::recursive_mutex g_lock;
ConfigTree g_cfg;

using Guard = std::lock_guard<std::recursive_mutex>;

// Logs and returns the given value from the enclosing function; it does not abort. The interface
// functions run it before taking the lock.
#define CFG_ASSERT(cond, ...)                                   \
  do {                                                          \
    if (!(cond)) {                                              \
      BTIF_CFG_ERROR("assert failed: %s", #cond);               \
      return __VA_ARGS__;                                       \
    }                                                           \
  } while (0)

// ---- File operations ----

int sys_open(const char *path, int flags, int mode) { return ::open(path, flags, mode); }
long sys_write(int fd, const void *data, size_t length) { return ::write(fd, data, length); }
int sys_fsync(int fd) { return ::fsync(fd); }
int sys_close(int fd) { return ::close(fd); }
int sys_rename(const char *from, const char *to) { return ::rename(from, to); }
int sys_unlink(const char *path) { return ::unlink(path); }

// Filled by position, so the order must match the members of btif_config_file_ops_t.
constexpr btif_config_file_ops_t kSystemOps = {sys_open, sys_write, sys_fsync, sys_close, sys_rename, sys_unlink};
std::atomic<const btif_config_file_ops_t *> g_ops{&kSystemOps};
std::atomic<void (*)(unsigned)> g_sleep{nullptr};

void cfg_sleep(unsigned seconds) {
  void (*fn)(unsigned) = g_sleep.load();
  if (fn != nullptr) {
    fn(seconds);
  } else {
    sleep(seconds);
  }
}

// ---- Nodes ----

int child_count(const btif_config_node_t *node) { return node->used / static_cast<int>(sizeof(btif_config_node_t)); }
// Valid for containers only. In a value node, data holds raw bytes that must not be read as nodes.
btif_config_node_t *children(const btif_config_node_t *node) { return static_cast<btif_config_node_t *>(node->data); }

// Accepts a null parent, so lookups can be chained and a missing section simply yields null at the
// end. The match is exact and case-sensitive. The result points into the parent's array and goes
// stale when that array grows or a child is removed.
btif_config_node_t *find_child(const btif_config_node_t *parent, const char *name) {
  if (parent == nullptr || name == nullptr) return nullptr;
  btif_config_node_t *c = children(parent);
  for (int i = 0; i < child_count(parent); ++i) {
    if (c[i].name != nullptr && c[i].name[0] != '\0' && strcmp(c[i].name, name) == 0) return &c[i];
  }
  return nullptr;
}

// Frees what the node owns, depth first, but not the node itself, which lives in its parent's
// array or in g_cfg. It is left blank, so freeing it a second time does nothing.
void free_node(btif_config_node_t *node) {
  if (node->type == 0) {  // a container
    btif_config_node_t *c = children(node);
    for (int i = 0; i < child_count(node); ++i) free_node(&c[i]);
  }
  free(node->name);
  free(node->data);
  *node = btif_config_node_t{};
}

// Returns the existing child of that name or appends a blank one, so names stay unique within a
// parent. Growing may move the array, which invalidates pointers to siblings held by the caller.
// Null means the cap was reached or memory ran out, and the existing children are then unchanged.
btif_config_node_t *add_child(btif_config_node_t *parent, const char *name) {
  if (btif_config_node_t *found = find_child(parent, name)) return found;
  int count = child_count(parent);
  int capacity = parent->bytes / static_cast<int>(sizeof(btif_config_node_t));
  if (count >= capacity) {
    // Capacity moves in steps of ten: 1980 may still grow to 1990, while a full array of 1990 is
    // refused.
    if (capacity + kGrowBy > kMaxChildren) {
      BTIF_CFG_ERROR("children full, count:%d, max:%d", count, kMaxChildren);
      return nullptr;
    }
    int old_bytes = parent->bytes;
    int grow = kGrowBy * static_cast<int>(sizeof(btif_config_node_t));
    // The result goes into a separate variable because a failed realloc leaves the old block
    // allocated, and parent->data must go on pointing to it.
    void *grown = realloc(parent->data, old_bytes + grow);
    if (grown == nullptr) {
      BTIF_CFG_ERROR("realloc failed, old_bytes:%d, grow:%d, total:%d", old_bytes, grow, old_bytes + grow);
      return nullptr;
    }
    memset(static_cast<char *>(grown) + old_bytes, 0, grow);
    parent->data = grown;
    parent->bytes = static_cast<uint16_t>(old_bytes + grow);
  }
  // The name is copied before used is raised, so a failed copy leaves no half-made child in the
  // count.
  char *copy = strdup(name);
  if (copy == nullptr) return nullptr;
  btif_config_node_t *node = &children(parent)[count];
  *node = btif_config_node_t{};
  node->name = copy;
  parent->used = static_cast<uint16_t>(parent->used + sizeof(btif_config_node_t));
  return node;
}

// Frees the child at index and moves the later ones down.
void remove_child(btif_config_node_t *parent, int index) {
  // The move copies raw bytes, so ownership of each name and data pointer moves with its node. The
  // last slot must then be blanked, or two slots would own the same pointers. With 5 children and
  // index 1, three nodes move down and slot 4 is cleared. The capacity stays as it was.
  btif_config_node_t *c = children(parent);
  int count = child_count(parent);
  free_node(&c[index]);
  memmove(&c[index], &c[index + 1], (count - index - 1) * sizeof(btif_config_node_t));
  c[count - 1] = btif_config_node_t{};
  parent->used = static_cast<uint16_t>(parent->used - sizeof(btif_config_node_t));
}

btif_config_node_t *find_value(const char *section, const char *key, const char *name) {
  return find_child(find_child(find_child(&g_cfg.root, section), key), name);
}

// Creates the section, key and value nodes as needed. The pointers sec and k stay valid through
// this, because each add_child grows only the array below the node it is given.
bool set_node(const char *section, const char *key, const char *name, const char *value, int bytes, int type) {
  btif_config_node_t *sec = add_child(&g_cfg.root, section);
  if (sec == nullptr) return false;
  btif_config_node_t *k = add_child(sec, key);
  if (k == nullptr) return false;
  btif_config_node_t *v = add_child(k, name);
  if (v == nullptr) return false;
  // The buffer is replaced only when it is too small. A shorter value reuses it, so bytes is the
  // capacity and used is the length of the current value.
  if (v->bytes < bytes) {
    free(v->data);
    v->bytes = 0;
    v->used = 0;
    v->data = malloc(bytes);
    if (v->data == nullptr) {
      BTIF_CFG_ERROR("not enough memory!");
      return false;
    }
    v->bytes = static_cast<uint16_t>(bytes);
  }
  if (bytes > 0) memcpy(v->data, value, bytes);
  v->used = static_cast<uint16_t>(bytes);
  // A fresh node with a zero type would read as a container; every value has
  // a type bit, so a caller's type 0 is stored as a string.
  v->type = static_cast<uint16_t>(type != 0 ? type : BTIF_CFG_TYPE_STR);
  return true;
}

// ---- Paths ----

bool store_path(char *buf, size_t size, const char *file) {
  char rel[128];
  snprintf(rel, sizeof(rel), "%s/%s", kStoreDir, file);
  return qx_default_path(buf, size, rel) == 0;
}

// Uses lstat, so a symbolic link counts as present even if its target is missing.
bool path_exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Creates path and every parent it lacks, each with mode 0700.
bool make_dirs(const char *path) {
  char buf[512];
  // snprintf returns the length it needed, so a path of 512 or more characters is refused rather
  // than created in a truncated form.
  if (snprintf(buf, sizeof(buf), "%s", path) >= static_cast<int>(sizeof(buf))) return false;
  // Starts after the leading slash and cuts the string at each later one: "/a/b/c" makes "/a" and
  // "/a/b" here, and the full path is made after the loop.
  for (char *p = buf + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(buf, 0700) != 0 && errno != EEXIST) return false;
    *p = '/';
  }
  return mkdir(buf, 0700) == 0 || errno == EEXIST;
}

// Syncing a file does not cover its directory entry, so the renames need an fsync on the directory
// itself.
bool sync_store_dir() {
  char dir[512];
  if (qx_default_path(dir, sizeof(dir), kStoreDir) != 0) return false;
  const btif_config_file_ops_t *ops = g_ops.load();
  int fd = ops->open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool synced = ops->fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is closed even when the fsync
  // failed.
  return ops->close(fd) == 0 && synced;
}

// ---- Save ----

bool save_failed(const char *step) {
  QX_CBK_DiagMessage(kDiagStoreNotSaved, 0);
  BTIF_CFG_ERROR("btif_config_save_file failed (%s, errno:%d)", step, errno);
  return false;
}

// The caller holds the lock. The new content reaches the disk under
// bt_config.new before any rename, so a power cut leaves either the previous
// pair of files or the new one, and the directory is synced after the
// renames so that they last too.
bool save_cfg() {
  char new_path[512], xml_path[512], old_path[512];
  if (!store_path(new_path, sizeof(new_path), "bt_config.new") ||
      !store_path(xml_path, sizeof(xml_path), "bt_config.xml") ||
      !store_path(old_path, sizeof(old_path), "bt_config.old")) {
    return save_failed("path");
  }
  const btif_config_file_ops_t *ops = g_ops.load();
  // A leftover from an interrupted save is removed first. ENOENT is the normal case, since a
  // completed save has renamed the file away.
  if (ops->unlink(new_path) != 0 && errno != ENOENT) return save_failed("unlink new");
  if (!btif_config_save_file(new_path)) return save_failed("write new");
  // ENOENT is accepted because the first save has no bt_config.xml yet. Between this rename and
  // the next there is no bt_config.xml, and a start at that point finds the previous content
  // through the bt_config.old fallback in load_cfg.
  if (ops->rename(xml_path, old_path) != 0 && errno != ENOENT) return save_failed("rename xml");
  if (ops->rename(new_path, xml_path) != 0) return save_failed("rename new");
  if (!sync_store_dir()) return save_failed("sync directory");
  // Reached only when every step succeeded. As the caller holds the lock, no other thread can have
  // added a change that this would wipe out.
  g_cfg.cached_change = 0;
  return true;
}

// ---- Load ----

// Keeps a store file that did not load, one copy per name, beside the store.
void move_aside(const char *path) {
  if (!path_exists(path)) return;
  char bad[520];
  snprintf(bad, sizeof(bad), "%s.bad", path);
  if (g_ops.load()->rename(path, bad) != 0) BTIF_CFG_ERROR("cannot move aside %s, errno:%d", path, errno);
}

// Strips one trailing newline from the adapter name and from the name of each remote device.
// load_cfg runs it until BluezMigrationDone is set. A name made of a newline alone is left as it
// is, because the length must be at least 2.
void clean_newline_char() {
  char name[128];
  int bytes = sizeof(name);
  if (btif_config_get_str("Local", "Adapter", "Name", name, &bytes)) {
    size_t len = strlen(name);
    if (len >= 2 && name[len - 1] == '\n') {
      name[len - 1] = '\0';
      BTIF_CFG_DEBUG("remove newline at the end of the adapter name:%s", name);
      btif_config_set_str("Local", "Adapter", "Name", name);
    }
  }
  char key[128];
  short pos = 0;
  do {
    int key_bytes = sizeof(key);
    pos = btif_config_next_key(pos, "Remote", key, &key_bytes);
    // 18 is the 17 characters of an address as address_text writes it, plus the terminating NUL;
    // other keys are skipped. The continue jumps to the loop condition, so the walk still ends
    // when pos is -1. The last key arrives together with -1, which is why the test stands at the
    // bottom.
    if (key_bytes != 18) continue;
    bytes = sizeof(name);
    if (!btif_config_get_str("Remote", key, "Name", name, &bytes)) continue;
    size_t len = strlen(name);
    if (len >= 2 && name[len - 1] == '\n') {
      name[len - 1] = '\0';
      BTIF_CFG_DEBUG("remove newline at the end of the device name:%s", name);
      btif_config_set_str("Remote", key, "Name", name);
    }
  } while (pos != -1);
}

void rename_bluez_dir() {
  char from[512], to[512];
  if (qx_default_path(from, sizeof(from), kBluezDir) != 0 ||
      qx_default_path(to, sizeof(to), "/data/misc/bluetoothd_bak") != 0) {
    return;
  }
  if (g_ops.load()->rename(from, to) != 0) {
    BTIF_CFG_ERROR("cannot rename %s, errno:%d", from, errno);
    return;
  }
  // The backup still holds the link keys in the clear: its owner's only.
  if (chmod(to, 0700) != 0) BTIF_CFG_ERROR("cannot restrict %s, errno:%d", to, errno);
}

// The caller holds the lock.
void load_cfg() {
  char xml_path[512], old_path[512];
  if (!store_path(xml_path, sizeof(xml_path), "bt_config.xml") ||
      !store_path(old_path, sizeof(old_path), "bt_config.old")) {
    return;
  }
  // What the load reads is what the file holds, no change to save. On the
  // first load that is the whole tree; a reload merges into a tree whose
  // changes since the last save stay counted, so that they are still written.
  const bool first_load = child_count(&g_cfg.root) == 0;
  const int unsaved = g_cfg.cached_change;
  if (btif_config_load_file(xml_path)) {
    // On a reload the count from before is restored. With 4 unsaved changes it is 4 again after
    // the load, whatever the load itself added.
    g_cfg.cached_change = first_load ? 0 : unsaved;
  } else {
    BTIF_CFG_ERROR("%s load not found", xml_path);
    QX_CBK_DiagMessage(kDiagStoreNotLoaded, 0);
    // Must come before any save: save_cfg would otherwise turn the file that failed to load into
    // bt_config.old and lose the good fallback.
    move_aside(xml_path);
    if (!btif_config_load_file(old_path)) {
      BTIF_CFG_ERROR("%s load not found", old_path);
      move_aside(old_path);
      // The order matters: the directory is renamed only once the imported settings are on disk.
      // If the import or the save fails, it stays in place and can be read again at a later start.
      if (load_bluez_cfg() && save_cfg()) rename_bluez_dir();
    }
  }
  int done = 0;
  // A missing flag counts as 0, so a fresh store and an imported one both pass through the
  // clean-up once. Setting the flag is itself a change, so the save that follows has something to
  // write.
  if (!btif_config_get_int("Local", "Adapter", "BluezMigrationDone", &done) || done == 0) {
    clean_newline_char();
    btif_config_set_int("Local", "Adapter", "BluezMigrationDone", 1);
    btif_config_save();
  }
}

// Six bytes give 12 digits, 5 colons and a NUL, which fills the 18 characters exactly. The digits
// are lower case, and since find_child compares case, keys under "Remote" must be written the same
// way to be found.
void address_text(const BD_ADDR address, char (&text)[18]) {
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2], address[3],
           address[4], address[5]);
}

}  // namespace

// ---- Interface ----

extern "C" bool btif_config_init(void) {
  Guard lock(g_lock);
  if (g_cfg.initialised) return g_cfg.save_thread != -1;
  g_cfg.initialised = true;
  char dir[512];
  if (qx_default_path(dir, sizeof(dir), kStoreDir) == 0) {
    struct stat st;
    if (stat(dir, &st) != 0) {
      BTIF_CFG_ERROR("%s does not exist, need provision", dir);
      if (!make_dirs(dir)) BTIF_CFG_ERROR("cannot create %s, errno:%d", dir, errno);
      QX_CBK_DiagMessage(kDiagStoreNotLoaded, 0);
    }
  }
  btsock_thread_init();
  g_cfg.root.name = strdup("Tessomar");
  g_cfg.root.data = calloc(kGrowBy, sizeof(btif_config_node_t));
  // If calloc failed, the capacity is 0 and the first add_child allocates the array instead.
  g_cfg.root.bytes = g_cfg.root.data != nullptr ? kGrowBy * sizeof(btif_config_node_t) : 0;
  // Created before load_cfg, which may already post a save. The callback then waits for the lock
  // until this function returns.
  g_cfg.save_thread = btsock_thread_create(nullptr, cfg_cmd_callback);
  load_cfg();
  return g_cfg.save_thread != -1;
}

// With a null name it asks only whether the key exists. An empty name matches nothing, since
// find_child skips unnamed nodes.
extern "C" bool btif_config_exist(const char *section, const char *key, const char *name) {
  CFG_ASSERT(section && *section && key && *key, false);
  Guard lock(g_lock);
  btif_config_node_t *k = find_child(find_child(&g_cfg.root, section), key);
  return name == nullptr ? k != nullptr : find_child(k, name) != nullptr;
}

// On a found value, bytes and type are written back even when the call returns false, so a caller
// can pass a null value to learn the size. If the value does not exist, both stay untouched.
extern "C" bool btif_config_get(const char *section, const char *key, const char *name, char *value, int *bytes,
                                int *type) {
  CFG_ASSERT(section && *section && key && *key && name && *name && bytes && type, false);
  Guard lock(g_lock);
  const btif_config_node_t *v = find_value(section, key, name);
  if (v == nullptr) return false;
  bool ok = true;
  // The whole type word must match, including a volatile bit if the value was stored with one.
  if (v->type != *type) {
    BTIF_CFG_ERROR("value:%s, wrong type:%d, need to be type: %d", name, *type, v->type);
    ok = false;
  }
  if (value == nullptr || *bytes < v->used) {
    if (value != nullptr) BTIF_CFG_ERROR("value:%s, not enough size: %d bytes, need %d bytes", name, *bytes, v->used);
    ok = false;
  }
  if (ok) memcpy(value, v->data, v->used);
  *bytes = v->used;
  *type = v->type;
  return ok;
}

extern "C" bool btif_config_get_int(const char *section, const char *key, const char *name, int *out) {
  int bytes = sizeof(int);
  int type = BTIF_CFG_TYPE_INT;
  return btif_config_get(section, key, name, reinterpret_cast<char *>(out), &bytes, &type);
}

extern "C" bool btif_config_get_str(const char *section, const char *key, const char *name, char *buffer,
                                    int *bytes) {
  // Cleared up front, so that a failed read leaves an empty string rather than old buffer content.
  if (buffer != nullptr && bytes != nullptr && *bytes > 0) buffer[0] = '\0';
  int type = BTIF_CFG_TYPE_STR;
  return btif_config_get(section, key, name, buffer, bytes, &type);
}

extern "C" bool btif_config_set(const char *section, const char *key, const char *name, const char *value,
                                int bytes, int type) {
  CFG_ASSERT(section && *section && key && *key && name && *name, false);
  CFG_ASSERT(bytes < MAX_NODE_BYTES, false);
  CFG_ASSERT(bytes >= 0 && (value != nullptr || bytes == 0), false);
  Guard lock(g_lock);
  if (!set_node(section, key, name, value, bytes, type)) return false;
  // Volatile values do not count as changes, so setting one never causes a save by itself. Setting
  // any other value counts even if it equals the old one.
  if ((type & BTIF_CFG_TYPE_VOLATILE) == 0) g_cfg.cached_change++;
  return true;
}

extern "C" bool btif_config_set_int(const char *section, const char *key, const char *name, int value) {
  return btif_config_set(section, key, name, reinterpret_cast<const char *>(&value), sizeof(value),
                         BTIF_CFG_TYPE_INT);
}

extern "C" bool btif_config_set_str(const char *section, const char *key, const char *name, const char *text) {
  if (text == nullptr) text = "";
  // The terminating NUL is stored too: "abc" takes 4 bytes and a null text takes 1. A reader's
  // buffer needs room for it.
  return btif_config_set(section, key, name, text, static_cast<int>(strlen(text)) + 1, BTIF_CFG_TYPE_STR);
}

// A null name removes the key with all its values. Removing the last value by name leaves the
// empty key in place.
extern "C" bool btif_config_remove(const char *section, const char *key, const char *name) {
  CFG_ASSERT(section && *section && key && *key, false);
  Guard lock(g_lock);
  btif_config_node_t *sec = find_child(&g_cfg.root, section);
  btif_config_node_t *k = find_child(sec, key);
  if (k == nullptr) return false;
  if (name == nullptr) {
    BTIF_CFG_DEBUG("section:%s, key:%s, all", section, key);
    // Subtracting the start of the array turns the node pointer back into its index.
    remove_child(sec, static_cast<int>(k - children(sec)));
  } else {
    btif_config_node_t *v = find_child(k, name);
    if (v == nullptr) return false;
    BTIF_CFG_DEBUG("section:%s, key:%s, name:%s", section, key, name);
    remove_child(k, static_cast<int>(v - children(k)));
  }
  g_cfg.cached_change++;
  return true;
}

// Thins out a section that has reached max_allowed keys, sparing those that hold a value named in
// filter. Returns true only if something was removed; it does not request a save.
extern "C" bool btif_config_filter_remove(const char *section, const char *const *filter, int filter_count,
                                          int max_allowed) {
  CFG_ASSERT(section && *section, false);
  Guard lock(g_lock);
  btif_config_node_t *sec = find_child(&g_cfg.root, section);
  if (sec == nullptr) {
    BTIF_CFG_ERROR("cannot find section:%s", section);
    return false;
  }
  int n = child_count(sec);
  if (n < max_allowed) return false;
  // Aims at half the limit, so that the next few additions do not trigger it again. With 120 keys
  // and a limit of 100, up to 70 go and 50 stay; if 60 keys are spared by the filter, only 60 go.
  int to_remove = n - max_allowed / 2;
  int removed = 0;
  btif_config_node_t *keys = children(sec);
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    // Once the quota is met the rest are kept unseen. New keys are appended, so the earliest added
    // are dropped first.
    bool keep = removed >= to_remove;
    for (int v = 0; !keep && v < child_count(&keys[i]); ++v) {
      const char *vname = children(&keys[i])[v].name;
      for (int f = 0; !keep && f < filter_count; ++f) keep = vname != nullptr && strcmp(vname, filter[f]) == 0;
    }
    if (keep) {
      if (kept != i) {
        // Kept nodes slide down over freed slots in one pass, preserving their order. The source
        // is blanked because its pointers now belong to the new slot.
        keys[kept] = keys[i];
        keys[i] = btif_config_node_t{};
      }
      ++kept;
    } else {
      free_node(&keys[i]);
      ++removed;
    }
  }
  if (removed == 0) return false;
  sec->used = static_cast<uint16_t>(kept * sizeof(btif_config_node_t));
  g_cfg.cached_change++;
  return true;
}

namespace {

// Copies the name at position, or at the next named slot, and returns where to go on. With two
// keys, position 0 returns 1, and position 1 returns -1 with the second name filled in, so a
// caller must use the name before testing for -1.
short next_child(const btif_config_node_t *parent, short position, char *name, int *bytes) {
  if (name != nullptr && bytes != nullptr && *bytes > 0) name[0] = '\0';
  if (parent == nullptr || bytes == nullptr || position < 0) return -1;
  int count = child_count(parent);
  const btif_config_node_t *c = children(parent);
  for (int i = position; i < count; ++i) {
    if (c[i].name == nullptr || c[i].name[0] == '\0') continue;
    int need = static_cast<int>(strlen(c[i].name)) + 1;
    // The size needed is reported, but the -1 is the same as at the end of the list. A caller
    // tells them apart by the empty name and the larger byte count.
    if (name == nullptr || *bytes < need) {
      *bytes = need;
      return -1;
    }
    memcpy(name, c[i].name, need);
    *bytes = need;
    return i + 1 < count ? static_cast<short>(i + 1) : -1;
  }
  return -1;
}

}  // namespace

// The position is a plain index. Removing a key between calls shifts the later ones down, so a
// walk that goes on from the old position skips one.
extern "C" short btif_config_next_key(short position, const char *section, char *name, int *bytes) {
  CFG_ASSERT(section && *section, -1);
  Guard lock(g_lock);
  return next_child(find_child(&g_cfg.root, section), position, name, bytes);
}

extern "C" short btif_config_next_value(short position, const char *section, const char *key, char *name,
                                        int *bytes) {
  CFG_ASSERT(section && *section && key && *key, -1);
  Guard lock(g_lock);
  return next_child(find_child(find_child(&g_cfg.root, section), key), position, name, bytes);
}

// The lock is held for the whole walk, and the callback receives pointers into the tree, not
// copies. It must not add or remove nodes, since the loops keep pointers to the arrays, and it
// must copy what it wants to keep. Volatile values are passed as well; their type tells.
extern "C" int btif_config_enum(btif_config_enum_callback callback, void *user_data) {
  if (callback == nullptr) return 0;
  Guard lock(g_lock);
  const btif_config_node_t *sections = children(&g_cfg.root);
  for (int s = 0; s < child_count(&g_cfg.root); ++s) {
    const btif_config_node_t *keys = children(&sections[s]);
    for (int k = 0; k < child_count(&sections[s]); ++k) {
      const btif_config_node_t *values = children(&keys[k]);
      for (int v = 0; v < child_count(&keys[k]); ++v) {
        callback(user_data, sections[s].name, keys[k].name, values[v].name,
                 static_cast<const char *>(values[v].data), values[v].used, values[v].type);
      }
    }
  }
  return 1;
}

// Requests a delayed save and returns 1 whatever the outcome. Nothing is posted if a command is
// already queued or nothing has changed.
extern "C" int btif_config_save(void) {
  bool post = false;
  int thread;
  {
    // The decision is made under the lock but the post comes after this block, so this function
    // does not add its own hold on the lock while it calls the thread.
    Guard lock(g_lock);
    if (g_cfg.save_cmds_queued == 0 && g_cfg.cached_change > 0) {
      g_cfg.save_cmds_queued = 1;
      post = true;
    }
    thread = g_cfg.save_thread;
  }
  if (post && !btsock_thread_post_cmd(thread, kSaveCommand, nullptr, 0, 0)) {
    // No save thread takes it: save here, or no later request would post.
    Guard lock(g_lock);
    g_cfg.save_cmds_queued = 0;
    if (g_cfg.cached_change > 0) save_cfg();
  }
  return 1;
}

// Writes at once on the calling thread, without the quiet period. A callback still waiting then
// finds the count at 0 and writes nothing.
extern "C" void btif_config_flush(void) {
  Guard lock(g_lock);
  if (g_cfg.cached_change > 0) save_cfg();
}

extern "C" void btif_config_load(void) {
  Guard lock(g_lock);
  load_cfg();
}

extern "C" void cfg_cmd_callback(int, int type, int, uint32_t) {
  if (type != kSaveCommand) return;
  std::unique_lock<std::recursive_mutex> lock(g_lock);
  // Lowered before the wait, so a save requested while this one sleeps can post a new command.
  if (g_cfg.save_cmds_queued > 0) g_cfg.save_cmds_queued--;
  int c = g_cfg.cached_change;
  // Waits until two readings 3 seconds apart agree. If 5 changes become 7 during the first sleep,
  // c becomes 7 and a second sleep follows; if the count is still 7, the loop ends and the file is
  // written.
  for (int round = 0; c != 0; ++round) {
    BTIF_CFG_DEBUG("wait until no more changes in short time, cached change:%d", c);
    // Other threads must be able to change the tree during the sleep. unlock gives up only one
    // level of the recursive lock, so this callback must not run on a thread that already holds
    // it.
    lock.unlock();
    cfg_sleep(kQuietSeconds);
    lock.lock();
    if (g_cfg.cached_change == c || round + 1 >= kMaxWaitRounds) break;
    c = g_cfg.cached_change;
  }
  if (g_cfg.cached_change > 0) {
    BTIF_CFG_DEBUG("writing the bt_config.xml now, cached change:%d", g_cfg.cached_change);
    save_cfg();
  }
}

extern "C" bool btif_get_device_type(const BD_ADDR address, int *out) {
  char text[18];
  address_text(address, text);
  bool found = btif_config_get_int("Remote", text, "DevType", out);
  // Logged only when found, because out is not written otherwise.
  if (found) QX_LOGF(LOG_INFO, "btif_config", "%s: Device [%s] type %d\n", __func__, text, *out);
  return found;
}

extern "C" bool btif_get_address_type(const BD_ADDR address, int *out) {
  char text[18];
  address_text(address, text);
  return btif_config_get_int("Remote", text, "AddrType", out);
}

// ---- Seams ----

extern "C" void btif_config_set_file_ops(const btif_config_file_ops_t *ops) { g_ops.store(ops ? ops : &kSystemOps); }
// Gives the other store code the same table that the save here uses, including a replaced one.
extern "C" const btif_config_file_ops_t *btif_config_file_ops(void) { return g_ops.load(); }
// A null function brings back the ordinary sleep. cfg_sleep reads the pointer on each round, so a
// change takes effect at the next wait.
extern "C" void btif_config_set_sleep(void (*sleep_fn)(unsigned)) { g_sleep.store(sleep_fn); }

extern "C" void btif_config_reset(void) {
  Guard lock(g_lock);
  // The tree must be freed first, as the assignment below only overwrites its raw pointers. It
  // also clears initialised, so the next btif_config_init loads the store again.
  free_node(&g_cfg.root);
  g_cfg = ConfigTree{};
}

extern "C" int btif_config_cached_change(void) {
  Guard lock(g_lock);
  return g_cfg.cached_change;
}

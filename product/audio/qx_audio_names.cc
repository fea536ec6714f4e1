/*
 * Keeps the names in one array indexed by the enum, each an optional string, so that an unset name
 * differs from an empty one. Both reading calls go through one helper that fills an unset slot
 * with its default and leaves it there. Callers receive copies made under the lock, so no
 * reference to a slot outlives it.
 */
#include "qx_audio_names.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "qx_paths.h"

namespace {

constexpr const char *kDefaultDevice = "default";
constexpr const char *kDefaultRingPath = "/etc/bluetooth/ringtone.raw";
constexpr size_t kPathMax = 4096;

std::mutex g_names_lock;
std::array<std::optional<std::string>, 3> g_names;

std::optional<std::string> &slot(QxAudioName which) { return g_names[static_cast<size_t>(which)]; }

std::string default_of(QxAudioName which) {
  if (which != QxAudioName::kRingPath) return kDefaultDevice;
  char path[kPathMax];
  return qx_default_path(path, sizeof(path), kDefaultRingPath) == 0 ? path : kDefaultRingPath;
}

// Under the lock.
const std::string &use_locked(QxAudioName which) {
  auto &name = slot(which);
  if (!name) name = default_of(which);
  return *name;
}

}  // namespace

void qx_audio_name_set(QxAudioName which, const char *value) {
  std::lock_guard<std::mutex> lock(g_names_lock);
  if (value != nullptr)
    slot(which) = std::string(value);
  else
    slot(which).reset();
}

std::string qx_audio_name_use(QxAudioName which) {
  std::lock_guard<std::mutex> lock(g_names_lock);
  return use_locked(which);
}

QxNameCopy qx_audio_name_copy(QxAudioName which, char *dst, int size, std::string *shown) {
  if (dst == nullptr || size <= 0) return QxNameCopy::kInvalid;
  std::lock_guard<std::mutex> lock(g_names_lock);
  const std::string &name = use_locked(which);
  if (shown != nullptr) *shown = name;
  // An equal length is refused too, because the NUL needs a byte: the 7 characters of default need
  // a size of 8. The name has already gone to shown by then.
  if (name.size() >= static_cast<size_t>(size)) return QxNameCopy::kTooSmall;
  std::memcpy(dst, name.c_str(), name.size() + 1);
  return QxNameCopy::kCopied;
}

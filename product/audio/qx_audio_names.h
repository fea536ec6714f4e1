// The names the audio outputs open: the A2DP and ring-tone ALSA devices and
// the ring-tone file. One lock guards all three; the outputs copy a name when
// they open, so a change never races with an open in progress and takes
// effect at the next one.
#pragma once

#include <string>

enum class QxAudioName { kA2dpDevice, kRingDevice, kRingPath };

// Stores a copy of `value`, or leaves the name unset for NULL.
void qx_audio_name_set(QxAudioName which, const char *value);
// The name, after putting its default there when it is unset ("default" for
// the devices, the built-in ring-tone path under the root prefix).
std::string qx_audio_name_use(QxAudioName which);

enum class QxNameCopy { kCopied, kInvalid, kTooSmall };
// Copies the name (its default when unset) with its NUL into dst when its
// length is below size; `shown` receives the name.
QxNameCopy qx_audio_name_copy(QxAudioName which, char *dst, int size, std::string *shown);

// A phonebook HAL contact as one line of text, for comparing what a
// pb_contacts_cb was given with what a test expects:
//   "<index> N=<family>;<given>;<middle>;<prefix>;<suffix> FN=<fn> P=<phonetic
//   first>;<phonetic last> cs=<charset> tel=<pos>:<type>:<number>,... dt=<datetime>
//   call=<call type> photo=<len>:<type>"
// Each text is shown as exactly its `len` bytes, bytes outside printable
// ASCII (and the separators) as \xNN; a text whose byte at `len` is not the
// terminating zero, or whose pointer is NULL, shows as "<bad>".
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>

#include "bt_pbc.h"

namespace qxtest {

inline std::string pbc_escaped(const char *p, size_t n) {
  std::string out;
  char b[5];
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == ';' || c == ',' || c == ' ') {
      snprintf(b, sizeof(b), "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline std::string pbc_text(const bt_pbc_text_t &t) {
  if (t.text == nullptr || t.text[t.len] != '\0') return "<bad>";
  return pbc_escaped(t.text, t.len);
}

inline std::string pbc_contact_text(const bt_pbc_contact_t &c) {
  std::string s = std::to_string(c.index);
  s += " N=" + pbc_text(c.family_name) + ";" + pbc_text(c.given_name) + ";" + pbc_text(c.middle_name) + ";" +
       pbc_text(c.name_prefix) + ";" + pbc_text(c.name_suffix);
  s += " FN=" + pbc_text(c.formatted_name);
  s += " P=" + pbc_text(c.phonetic_first_name) + ";" + pbc_text(c.phonetic_last_name);
  s += " cs=" + std::to_string(c.charset) + " tel=";
  for (uint8_t i = 0; i < c.tel_count; ++i) {
    const bt_pbc_tel_t &t = c.tels[i];
    if (i > 0) s += ",";
    s += std::to_string(t.position) + ":" + std::to_string(t.type) + ":";
    s += t.number == nullptr || t.number[t.len] != '\0' ? "<bad>" : pbc_escaped(t.number, t.len);
  }
  s += " dt=";
  s += c.datetime == nullptr ? "<bad>" : pbc_escaped(c.datetime, strnlen(c.datetime, 16));
  s += " call=" + std::to_string(c.call_type);
  s += " photo=" + std::to_string(c.photo_len) + ":" + std::to_string(c.photo_type);
  if ((c.photo_len != 0) != (c.photo != nullptr)) s += "<bad>";
  return s;
}

}  // namespace qxtest

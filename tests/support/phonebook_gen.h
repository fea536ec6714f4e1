// A phonebook of its own per phone: the six objects (the phonebooks and the
// call histories) as vCard texts, generated from a phone number `phone`
// (1, 2, ...) so that two phones never share a card, and for each card the
// contact a reader of these objects must make of it, written from the
// object format's rules (not from any parser's output):
//   - N splits at ";" into family, given, middle, prefix, suffix (each at
//     most 100 bytes); FN at most 255 bytes;
//   - the character set is the last CHARSET of N and FN (UTF-8 16 without
//     one, ISO-8859-1 6, BIG5 1), then of the phonetic names;
//   - at most five numbers, in order, typed from the first of PREF/CAR (1),
//     WORK (2), HOME (3), VOICE (4), CELL (7), PAGER (8), else 1;
//   - a folded line joins with one space, QUOTED-PRINTABLE decodes over soft
//     line breaks;
//   - X-IRMC-CALL-DATETIME's value, and its call type from the parameter
//     (MISSED 2, RECEIVED/INCOMING 3, DIALED/OUTGOING 4); without a
//     parameter the type of the last card of the object that had one (0
//     before any); without the property "none", which the caller maps from
//     the access;
//   - the PHOTO value as it stands in the card (TYPE=JPEG 3, GIF 4, URI 1).
// The cards: 2.1 and 3.0, UTF-8 names in QUOTED-PRINTABLE over soft line
// breaks, BIG5- and ISO-8859-1-marked names, folded lines, a card with seven
// numbers, phonetic names, JPEG, GIF and URI photos; call histories with and
// without the call-type parameter and without the date-time.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "pbc_contact_text.h"

namespace qxtest {
namespace pbgen {

struct Tel {
  int type;
  std::string number;
};

// What one card must give, before the call type's mapping.
struct Contact {
  std::string family, given, middle, prefix, suffix, fn;
  std::string phonetic_first, phonetic_last;
  uint32_t charset = 0;
  std::vector<Tel> tels;  // as many as the card has; five are kept
  std::string datetime;
  // 2, 3, 4 from the parameter; 0 none but a date-time (takes the
  // object's last); 5 no date-time.
  int call_param = 5;
  uint32_t photo_type = 0;
  std::string photo;  // the value as it stands in the card
};

struct Card {
  std::string text;           // with its photo
  std::string text_no_photo;  // the same without the PHOTO property
  Contact contact;
};

inline std::string qp(const std::string &bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof(b), "=%02X", c);
    out += b;
  }
  return out;
}

// The six objects' sizes.
inline size_t object_size(const std::string &name) {
  if (name == "telecom/pb.vcf") return 300;
  if (name == "SIM1/telecom/pb.vcf") return 40;
  if (name == "telecom/mch.vcf") return 12;
  if (name == "telecom/ich.vcf") return 25;
  if (name == "telecom/och.vcf") return 30;
  if (name == "telecom/cch.vcf") return 67;
  return 0;
}

inline std::string digits(unsigned phone, size_t i, unsigned salt) {
  char b[24];
  snprintf(b, sizeof(b), "%u%02u%04zu", salt, phone, i);
  return b;
}

// A base64-like photo text on one line, of the phone's own bytes.
inline std::string photo_text(const char *head, unsigned phone, size_t i) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = head;
  uint32_t x = phone * 2654435761u + static_cast<uint32_t>(i) * 40503u + 1u;
  const size_t n = 40 + (i * 7 + phone) % 60;
  for (size_t k = 0; k < n; ++k) {
    x = x * 1103515245u + 12345u;
    s += kB64[(x >> 16) % 64];
  }
  return s;
}

// One phonebook card of phone `phone`, the `i`-th of its object.
inline Card phonebook_card(unsigned phone, size_t i) {
  static const char *const kFamilies[] = {"Schmidt", "Rossi", "Novak", "Garcia", "Jensen", "Kowalski", "Silva"};
  static const char *const kGiven[] = {"Lena", "Marco", "Ivana", "Pablo", "Freja", "Piotr", "Ana"};
  // BIG5 names (no trail byte 0x5C): Wang, Chen, Lin; Xiao Ming, Mei Ling.
  static const char *const kBig5Families[] = {"\xa4\xfd", "\xb3\xaf", "\xaa\x4c"};
  static const char *const kBig5Given[] = {"\xa4\x70\xa9\xfa", "\xac\xfc\xaa\xb1"};
  const std::string n = std::to_string(phone) + "x" + std::to_string(i);
  const std::string fam = std::string(kFamilies[(i + phone) % 7]) + n;
  const std::string giv = kGiven[(i * 3 + phone) % 7];
  Card c;
  Contact &k = c.contact;
  std::string body, photo_prop;
  const size_t variant = (i + phone) % 8;
  switch (variant) {
    case 0: {  // 2.1, UTF-8 in QUOTED-PRINTABLE over a soft line break, a JPEG photo
      k.family = fam + "\xc3\xbc";
      k.given = "J\xc3\xb6" + giv;
      k.fn = k.given + " " + k.family;
      k.charset = 16;
      const std::string n_qp = qp(k.family) + ";" + qp(k.given);
      const size_t cut = qp(k.family).size() / 6 * 3;  // between two =XX of the family name
      body += "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + n_qp.substr(0, cut) + "=\r\n" + n_qp.substr(cut) +
              ";;;\r\n";
      body += "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + qp(k.fn) + "\r\n";
      k.tels = {{7, "+49170" + digits(phone, i, 1)}, {3, "030" + digits(phone, i, 2)}};
      body += "TEL;CELL:" + k.tels[0].number + "\r\nTEL;HOME:" + k.tels[1].number + "\r\n";
      k.photo = photo_text("/9j/4AAQ", phone, i);
      k.photo_type = 3;
      photo_prop = "PHOTO;ENCODING=BASE64;TYPE=JPEG:" + k.photo + "\r\n\r\n";
      break;
    }
    case 1: {  // 3.0, UTF-8 plain, FN folded, a GIF photo
      k.family = fam;
      k.given = giv + "\xc3\xa9";
      k.fn = k.given + " " + k.family;
      k.charset = 16;
      body += "N:" + k.family + ";" + k.given + ";;;\r\n";
      const size_t cut = k.fn.size() / 2;
      body += "FN:" + k.fn.substr(0, cut) + "\r\n " + k.fn.substr(cut) + "\r\n";
      k.fn = k.fn.substr(0, cut) + " " + k.fn.substr(cut);
      k.tels = {{7, "+33" + digits(phone, i, 3)}, {2, "+331" + digits(phone, i, 4)}};
      body += "TEL;TYPE=CELL:" + k.tels[0].number + "\r\nTEL;TYPE=WORK:" + k.tels[1].number + "\r\n";
      k.photo = photo_text("R0lGODlh", phone, i);
      k.photo_type = 4;
      photo_prop = "PHOTO;ENCODING=b;TYPE=GIF:" + k.photo + "\r\n";
      break;
    }
    case 2: {  // 2.1, BIG5-marked names, a URI photo
      k.family = kBig5Families[(i + phone) % 3];
      k.given = kBig5Given[(i + phone) % 2];
      k.suffix = n;
      k.fn = k.family + k.given;
      k.charset = 1;
      body += "N;CHARSET=BIG5:" + k.family + ";" + k.given + ";;;" + k.suffix + "\r\n";
      body += "FN;CHARSET=BIG5:" + k.fn + "\r\n";
      k.tels = {{1, "+886" + digits(phone, i, 5)}};
      body += "TEL:" + k.tels[0].number + "\r\n";
      k.photo = "http://example.com/" + n + ".jpg";
      k.photo_type = 1;
      photo_prop = "PHOTO;TYPE=URI:" + k.photo + "\r\n";
      break;
    }
    case 3: {  // 2.1, ISO-8859-1, seven numbers
      k.family = "M\xfc" + fam;
      k.given = "Jos\xe9";
      k.charset = 6;
      body += "N;CHARSET=ISO-8859-1:" + k.family + ";" + k.given + "\r\n";
      static const char *const kTypes[] = {"CELL", "HOME", "WORK", "VOICE", "PAGER", "CELL", "HOME"};
      static const int kTypeValues[] = {7, 3, 2, 4, 8, 7, 3};
      for (int t = 0; t < 7; ++t) {
        k.tels.push_back({kTypeValues[t], digits(phone, i, 10 + t)});
        body += std::string("TEL;") + kTypes[t] + ":" + k.tels.back().number + "\r\n";
      }
      break;
    }
    case 4: {  // 3.0, phonetic names, PREF before CELL, VOICE, PAGER
      k.family = fam;
      k.given = giv;
      k.middle = "Q";
      k.fn = giv + " Q " + fam;
      k.phonetic_first = "\xe3\x83\xac\xe3\x83\x8a";
      k.phonetic_last = "\xe3\x82\xb7";
      k.charset = 16;
      body += "N:" + k.family + ";" + k.given + ";" + k.middle + ";;\r\n";
      body += "FN:" + k.fn + "\r\n";
      k.tels = {{1, digits(phone, i, 20)}, {4, digits(phone, i, 21)}, {8, digits(phone, i, 22)}};
      body += "TEL;PREF;CELL:" + k.tels[0].number + "\r\nTEL;VOICE:" + k.tels[1].number + "\r\nTEL;PAGER:" +
              k.tels[2].number + "\r\n";
      body += "X-PHONETIC-FIRST-NAME;CHARSET=UTF-8:" + k.phonetic_first + "\r\n";
      body += "X-PHONETIC-LAST-NAME:" + k.phonetic_last + "\r\n";
      break;
    }
    case 5: {  // 2.1, all five name parts, a bare TEL, a JPEG photo
      k.family = fam;
      k.given = giv;
      k.middle = "M";
      k.prefix = "Dr.";
      k.suffix = "Jr";
      k.fn = "Dr. " + giv + " M " + fam + " Jr";
      k.charset = 16;
      body += "N:" + k.family + ";" + k.given + ";M;Dr.;Jr\r\nFN:" + k.fn + "\r\n";
      k.tels = {{1, digits(phone, i, 30)}};
      body += "TEL:" + k.tels[0].number + "\r\n";
      k.photo = photo_text("/9j/", phone, i);
      k.photo_type = 3;
      photo_prop = "PHOTO;TYPE=JPEG;ENCODING=BASE64:" + k.photo + "\r\n\r\n";
      break;
    }
    case 6: {  // 2.1, the N line folded in its given name
      k.family = fam;
      k.given = giv.substr(0, 2) + " " + giv.substr(2);
      k.charset = 16;
      body += "N:" + k.family + ";" + giv.substr(0, 2) + "\r\n " + giv.substr(2) + ";;;\r\n";
      k.tels = {{2, digits(phone, i, 40)}};
      body += "TEL;WORK:" + k.tels[0].number + "\r\n";
      break;
    }
    default: {  // 3.0, N without ";", no FN
      k.family = fam;
      k.charset = 16;
      body += "N:" + k.family + "\r\n";
      k.tels = {{3, digits(phone, i, 50)}};
      body += "TEL;TYPE=HOME:" + k.tels[0].number + "\r\n";
      break;
    }
  }
  const bool v30 = variant == 1 || variant == 4 || variant == 7;
  const std::string head = std::string("BEGIN:VCARD\r\nVERSION:") + (v30 ? "3.0" : "2.1") + "\r\n";
  c.text = head + body + photo_prop + "END:VCARD\r\n";
  c.text_no_photo = head + body + "END:VCARD\r\n";
  if (photo_prop.empty()) {
    k.photo_type = 0;
    k.photo.clear();
  }
  return c;
}

// One call history card; `param` is the object's call-type parameter.
inline Card history_card(unsigned phone, size_t i, const char *param) {
  Card c;
  Contact &k = c.contact;
  k.family = std::string(i % 5 == 0 ? "" : "Caller") + (i % 5 == 0 ? "" : std::to_string(phone * 1000 + i));
  k.charset = 16;
  std::string body = "N:" + k.family + ";;;;\r\n";
  k.tels = {{1, "+4989" + digits(phone, i, 60)}};
  body += "TEL:" + k.tels[0].number + "\r\n";
  char dt[16];
  snprintf(dt, sizeof(dt), "2024%02zu%02zuT%02zu%02zu%02u", 1 + i % 12, 1 + i % 28, i % 24, i % 60, phone % 60);
  switch ((i + phone) % 4) {
    case 0:
    case 3: {
      k.datetime = dt;
      // The parameter's other names on every third card with one.
      std::string p = param;
      if (i % 3 == 0 && p == "RECEIVED") p = "INCOMING";
      if (i % 3 == 0 && p == "DIALED") p = "OUTGOING";
      k.call_param = p == "MISSED" ? 2 : p == "DIALED" || p == "OUTGOING" ? 4 : 3;
      body += "X-IRMC-CALL-DATETIME;" + p + ":" + k.datetime + "\r\n";
      break;
    }
    case 1:
      k.datetime = dt;
      k.call_param = 0;
      body += "X-IRMC-CALL-DATETIME:" + k.datetime + "\r\n";
      break;
    default:
      k.call_param = 5;
      break;
  }
  c.text = c.text_no_photo = "BEGIN:VCARD\r\nVERSION:2.1\r\n" + body + "END:VCARD\r\n";
  return c;
}

// The cards of object `name` of phone `phone`.
inline std::vector<Card> object_cards(unsigned phone, const std::string &name) {
  std::vector<Card> out;
  const size_t size = object_size(name);
  static const char *const kCombined[] = {"MISSED", "RECEIVED", "DIALED"};
  for (size_t i = 0; i < size; ++i) {
    if (name == "telecom/pb.vcf" || name == "SIM1/telecom/pb.vcf")
      out.push_back(phonebook_card(phone, i + (name[0] == 'S' ? 1000 : 0)));
    else if (name == "telecom/mch.vcf")
      out.push_back(history_card(phone, i, "MISSED"));
    else if (name == "telecom/ich.vcf")
      out.push_back(history_card(phone, i, "RECEIVED"));
    else if (name == "telecom/och.vcf")
      out.push_back(history_card(phone, i, "DIALED"));
    else
      out.push_back(history_card(phone, i, kCombined[i % 3]));
  }
  return out;
}

// The object's text as served: the slice [from, from + count), with or
// without photos.
inline std::string object_text(const std::vector<Card> &cards, size_t from, size_t count, bool photos) {
  std::string out;
  for (size_t i = from; i < cards.size() && i - from < count; ++i)
    out += photos ? cards[i].text : cards[i].text_no_photo;
  return out;
}

// The contacts of a download of that slice as pbc_contact_text shows them
// (without the index), each followed by its photo's hex when it has one;
// `access` maps a card without date-time (1 -> 0, ..., 5 -> 4, 6 stays 5).
struct Expected {
  std::string line;
  std::string photo_hex;  // "" without a photo
};
inline std::vector<Expected> expected_contacts(const std::vector<Card> &cards, size_t from, size_t count,
                                               int access, bool photos) {
  static const int kByAccess[] = {5, 0, 1, 2, 3, 4, 5};
  std::vector<Expected> out;
  int last_call = 0;  // the object's last call-type parameter
  for (size_t i = from; i < cards.size() && i - from < count; ++i) {
    const Contact &k = cards[i].contact;
    int call = k.call_param;
    if (call == 2 || call == 3 || call == 4) last_call = call;
    if (call == 0) call = last_call;
    if (call == 5) call = access >= 1 && access <= 6 ? kByAccess[access] : 5;
    const auto cut = [](const std::string &s, size_t n) { return pbc_escaped(s.data(), s.size() < n ? s.size() : n); };
    std::string l = "N=" + cut(k.family, 100) + ";" + cut(k.given, 100) + ";" + cut(k.middle, 100) + ";" +
                    cut(k.prefix, 100) + ";" + cut(k.suffix, 100);
    l += " FN=" + cut(k.fn, 255) + " P=" + cut(k.phonetic_first, 100) + ";" + cut(k.phonetic_last, 100);
    l += " cs=" + std::to_string(k.charset) + " tel=";
    for (size_t t = 0; t < k.tels.size() && t < 5; ++t) {
      if (t > 0) l += ",";
      l += std::to_string(t) + ":" + std::to_string(k.tels[t].type) + ":" + cut(k.tels[t].number, 100);
    }
    l += " dt=" + cut(k.datetime, 15) + " call=" + std::to_string(call);
    Expected e;
    if (photos && !k.photo.empty()) {
      l += " photo=" + std::to_string(k.photo.size()) + ":" + std::to_string(k.photo_type);
      char b[3];
      for (unsigned char ch : k.photo) {
        snprintf(b, sizeof(b), "%02x", ch);
        e.photo_hex += b;
      }
    } else {
      l += " photo=0:0";
    }
    e.line = l;
    out.push_back(e);
  }
  return out;
}

}  // namespace pbgen
}  // namespace qxtest

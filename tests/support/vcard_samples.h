// vCard texts as phones send them: 2.1 and 3.0, folded lines,
// QUOTED-PRINTABLE over soft line breaks, BASE64 values and photos,
// escaped ";" and "\\", character sets, UTF-8, CR LF and bare LF line ends,
// call histories. The vCard parser tests and the fuzz seeds use them.
#pragma once

namespace qxtest {

inline const char *const kVcardSamples[] = {
    // 2.1 with a quoted-printable name over soft line breaks and a folded
    // Base64 photo.
    "BEGIN:VCARD\r\n"
    "VERSION:2.1\r\n"
    "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=4D=C3=BC=6C=6C=65=72;=4A=C3=\r\n"
    "=B6=72=67;;;\r\n"
    "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=4A=C3=B6=72=67=20=4D=C3=BC=6C=6C=65=72\r\n"
    "TEL;CELL:+491701234567\r\n"
    "TEL;PREF;WORK;VOICE:+49 30 1234\r\n"
    "TEL;HOME:030-555\r\n"
    "EMAIL;INTERNET:joerg@example.com\r\n"
    "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n"
    " /9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////\r\n"
    " ////////////////////////////////////////////////2wBDAf//////////////\r\n"
    "\r\n"
    "NOTE;ENCODING=QUOTED-PRINTABLE:Line one=0D=0ALine two=3B semi=5C back\r\n"
    "END:VCARD\r\n",
    // 3.0 with folded lines, escapes, UTF-8 and bare LF line ends.
    "BEGIN:VCARD\n"
    "VERSION:3.0\n"
    "N:Dupont\\;Durand;Ren\xc3\xa9;Marie;Dr.;III\n"
    "FN:Ren\xc3\xa9 Marie\n"
    "  Dupont\n"
    "TEL;TYPE=CELL,VOICE:+33 6 12 34 56 78\n"
    "TEL;TYPE=HOME:+33 1 23 45 67 89\n"
    "ADR;TYPE=HOME:;;1 rue de la Paix;Paris;;75002;France\n"
    "NOTE:back\\\\slash and semi\\; colon\n"
    "PHOTO;ENCODING=b;TYPE=GIF:R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw=\n"
    " =\n"
    "X-PHONETIC-FIRST-NAME;CHARSET=UTF-8:\xe3\x83\xac\xe3\x83\x8d\n"
    "END:VCARD\n",
    // Call history, 2.1, with and without a call-type parameter.
    "BEGIN:VCARD\r\n"
    "VERSION:2.1\r\n"
    "N;CHARSET=ISO-8859-1:M\xfcller;Anna\r\n"
    "TEL:+4989123\r\n"
    "X-IRMC-CALL-DATETIME;MISSED:20240105T101500\r\n"
    "END:VCARD\r\n"
    "BEGIN:VCARD\r\n"
    "VERSION:2.1\r\n"
    "N:;;;;\r\n"
    "TEL:0800123\r\n"
    "X-IRMC-CALL-DATETIME:20240106T080000\r\n"
    "END:VCARD\r\n",
    // A Base64 note decoded by the parser, a URL photo and a sound.
    "BEGIN:VCARD\r\n"
    "VERSION:2.1\r\n"
    "N:Base;Six;;;\r\n"
    "NOTE;ENCODING=BASE64:SGVsbG8s\r\n"
    " IHdvcmxkIQ==\r\n"
    "\r\n"
    "PHOTO;VALUE=URL;TYPE=URI:http://example.com/p.jpg\r\n"
    "TEL;X-CUSTOM;TYPE=PAGER:555\r\n"
    "END:VCARD\r\n",
};

}  // namespace qxtest

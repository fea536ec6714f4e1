/* The head unit's test application: a program that knows the library only
 * through <qxbt/qxbt.h> and libqxbt.so. It reads a script of calls, one a
 * line, on its standard input, and writes one line for each call's result
 * and one for each callback it receives, with the callback's arguments and
 * whether it came on the application's own thread:
 *
 *   ret <call> <status> [values...]
 *   cb <slot> <app|stack> [values...]
 *
 * Addresses are written and read as xx:xx:xx:xx:xx:xx. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <qxbt/qxbt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Set once at the start of main, before a script line can reach the library, and not written
   again, so callbacks on other threads read it without a lock. */
static pthread_t g_app_thread;
static pthread_mutex_t g_out = PTHREAD_MUTEX_INITIALIZER;

/* Writes one whole line under g_out, so lines from the script's thread and from callbacks never
   mix. The format carries no newline of its own. The mutex is not recursive: nothing called
   between lock and unlock may call emit again. */
static void emit(const char *format, ...) {
  va_list args;
  pthread_mutex_lock(&g_out);
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  fputc('\n', stdout);
  /* A pipe on standard output is fully buffered, so without the flush a reader waiting for this
     line could wait until the buffer fills. */
  fflush(stdout);
  pthread_mutex_unlock(&g_out);
}

/* "stack" means a thread other than the one that runs main; it does not tell which. */
static const char *whose_thread(void) { return pthread_equal(pthread_self(), g_app_thread) ? "app" : "stack"; }

/* Six two-digit bytes and five colons make 17 characters, and the terminator makes 18, so `out`
   needs exactly that room. */
static void addr_text(const uint8_t *a, char out[18]) {
  snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* Returns 1 with six bytes in `out`, or 0. A missing word (NULL), fewer than six fields or a field
   above 0xFF is refused. The bytes are stored as they are checked, so 1:2:3:4:5:100 fails on its
   last field with five already written: use `out` only after a 1. */
static int parse_addr(const char *text, BD_ADDR out) {
  unsigned v[6];
  int i;
  if (text == NULL || sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return 0;
  for (i = 0; i < 6; ++i) {
    if (v[i] > 0xFF) return 0;
    out[i] = (uint8_t)v[i];
  }
  return 1;
}

/* A name of `length` bytes as text, blanks kept, cut at the buffer. */
static void name_text(const uint8_t *name, unsigned length, char *out, size_t size) {
  /* The length comes from the count, not from a terminator in the name. With a 250-byte buffer a
     count of 255 copies 249 bytes and puts the terminator at index 249. `size` must be at least 1,
     or size - 1 wraps round. */
  size_t n = length < size - 1 ? length : size - 1;
  memcpy(out, name, n);
  out[n] = '\0';
}

/* ---- The callbacks it records ---- */

static void on_local_device_info(const QXBT_LOCAL_DEVICE_INFO *info) {
  char a[18], name[250];
  if (info == NULL) {
    emit("cb LocalDeviceInfo %s null", whose_thread());
    return;
  }
  addr_text(info->address, a);
  name_text(info->name, info->name_len, name, sizeof name);
  emit("cb LocalDeviceInfo %s %s %u %s", whose_thread(), a, (unsigned)info->scan_mode, name);
}

/* The count goes out first, then a line for each entry, numbered from 0. The lock is released
   between them, so another thread's line may fall inside the list. A null list gives the count
   line alone. */
static void on_paired_device_info(int count, const QXBT_DEVICE_ENTRY *list) {
  int i;
  emit("cb PairedDeviceInfo %s %d", whose_thread(), count);
  for (i = 0; list != NULL && i < count; ++i) {
    char a[18], name[250];
    addr_text(list[i].address, a);
    name_text(list[i].name, list[i].name_len, name, sizeof name);
    emit("cb PairedDeviceEntry %s %d %s %s", whose_thread(), i, a, name);
  }
}

/* Without an entry the line ends after the state, so a reader must check the number of words
   before it looks for an address. */
static void on_inquiry_states(int state, const QXBT_INQUIRY_ENTRY *entry) {
  char a[18], name[250];
  if (entry == NULL) {
    emit("cb InquiryStates %s %d", whose_thread(), state);
    return;
  }
  addr_text(entry->address, a);
  name_text(entry->name, entry->name_len, name, sizeof name);
  /* The low byte of rssi is read as a signed number: 0xC4 is 196 unsigned and comes out as -60.
     The class is padded to six hex digits, so 0x200 is written 000200. */
  emit("cb InquiryStates %s %d %s %06x %d %s", whose_thread(), state, a, (unsigned)entry->class_of_device,
       (int)(signed char)(entry->rssi & 0xFF), name);
}

static void on_pair_states(const BD_ADDR *address, int bond_state, int status) {
  /* The word "null" stands in for a missing address, so the fields keep their places in the line. */
  char a[18] = "null";
  if (address != NULL) addr_text(*address, a);
  emit("cb PairStates %s %d %d %s", whose_thread(), bond_state, status, a);
}

static void on_diag_message(QXBT_DIAG_CODE code, intptr_t argument) {
  emit("cb DiagMessage %s %u %ld", whose_thread(), (unsigned)code, (long)argument);
}

static void on_pairing_request(const BD_ADDR *address, uint8_t name_len, const char *name, int flag) {
  char a[18] = "null", n[250] = "";
  if (address != NULL) addr_text(*address, a);
  if (name != NULL) name_text((const uint8_t *)name, name_len, n, sizeof n);
  emit("cb PairingRequest %s %s %d %s", whose_thread(), a, flag, n);
}

static void on_ssp_request(const BD_ADDR *address, uint8_t name_len, const char *name, uint32_t passkey, int notify) {
  char a[18] = "null", n[250] = "";
  (void)passkey; /* a passkey is never shown */
  if (address != NULL) addr_text(*address, a);
  if (name != NULL) name_text((const uint8_t *)name, name_len, n, sizeof n);
  emit("cb SspRequest %s %s %d %s", whose_thread(), a, notify, n);
}

static void on_disconnect_reason(const BD_ADDR *address, uint32_t reason) {
  char a[18] = "null";
  if (address != NULL) addr_text(*address, a);
  emit("cb DisconnectReason %s %s %u", whose_thread(), a, (unsigned)reason);
}

static void on_bt_enable_state(int state) { emit("cb BtEnableState %s %d", whose_thread(), state); }

/* Static, so the pointer given to QXBT_Init stays valid for the life of the process, across
   repeated init and deinit. */
static QXBT_CALLBACKS g_record;

/* ---- The script ---- */

static char *word(char **rest) {
  /* Goes on from where `rest` stands, so run must have split off the first word already. Returns
     NULL at the end of the line. */
  char *w = strtok_r(NULL, " \t\r\n", rest);
  return w;
}

/* A missing word or one that is no number gives 0, so "scan" alone asks for mode 0. Base 0 takes
   0x10 as 16 and 010 as 8. */
static int number(char **rest) {
  char *w = word(rest);
  return w != NULL ? (int)strtol(w, NULL, 0) : 0;
}

/* Splits `line` in place; the words point into it and last only until the next line is read. Blank
   lines and those starting with # get no answer. */
static void run(char *line) {
  char *rest = NULL;
  char *call = strtok_r(line, " \t\r\n", &rest);
  BD_ADDR a;
  char text[18];
  if (call == NULL || call[0] == '#') return;
  if (strcmp(call, "version") == 0) {
    QXBT_VERSION v = QXBT_GetBtVersion();
    emit("ret version 0 %u %s", (unsigned)v.length, v.text);
  } else if (strcmp(call, "init") == 0) {
    /* The library call is an argument of emit, so it has returned before the output lock is taken.
       A callback made during the call can therefore write its line without a deadlock, and that
       line may come before this one. */
    emit("ret init %d", (int)QXBT_Init(&g_record));
  } else if (strcmp(call, "deinit") == 0) {
    emit("ret deinit %d", (int)QXBT_Deinit());
  } else if (strcmp(call, "enable") == 0) {
    emit("ret enable %d", (int)QXBT_Enable());
  } else if (strcmp(call, "disable") == 0) {
    emit("ret disable %d", (int)QXBT_Disable());
  } else if (strcmp(call, "name") == 0) {
    char *name = word(&rest);
    if (name == NULL) name = "";
    emit("ret name %d", (int)QXBT_SetLocalDeviceName((int)strlen(name), name));
  } else if (strcmp(call, "setaddr") == 0) {
    /* A malformed address is answered with "bad" in place of a status, and the library is not
       called. */
    if (!parse_addr(word(&rest), a)) { emit("ret setaddr bad"); return; }
    emit("ret setaddr %d", (int)QXBT_SetAddr((const BD_ADDR *)&a));
  } else if (strcmp(call, "getaddr") == 0) {
    int s = (int)QXBT_GetAddr(&a);
    addr_text(a, text);
    emit("ret getaddr %d %s", s, text);
  } else if (strcmp(call, "local") == 0) {
    emit("ret local %d", (int)QXBT_GetLocalDeviceInfo());
  } else if (strcmp(call, "scan") == 0) {
    emit("ret scan %d", (int)QXBT_SetScanMode((uint32_t)number(&rest)));
  } else if (strcmp(call, "inqtime") == 0) {
    emit("ret inqtime %d", (int)QXBT_SetInquiryTimeout(number(&rest)));
  } else if (strcmp(call, "getinqtime") == 0) {
    uint8_t seconds = 0;
    int s = (int)QXBT_GetInquiryTimeout(&seconds);
    emit("ret getinqtime %d %u", s, (unsigned)seconds);
  } else if (strcmp(call, "inquiry") == 0) {
    emit("ret inquiry %d", (int)QXBT_InquiryDevice(number(&rest)));
  } else if (strcmp(call, "pairednum") == 0) {
    /* Starts at -1 so that a value the library did not write shows in the answer. */
    int limit = -1;
    int s = (int)QXBT_GetPairedDeviceNum(&limit);
    emit("ret pairednum %d %d", s, limit);
  } else if (strcmp(call, "ispaired") == 0) {
    int paired = -1, s;
    if (!parse_addr(word(&rest), a)) { emit("ret ispaired bad"); return; }
    s = (int)QXBT_IsPaired((const BD_ADDR *)&a, &paired);
    emit("ret ispaired %d %d", s, paired);
  } else if (strcmp(call, "setpairednum") == 0) {
    emit("ret setpairednum %d", (int)QXBT_SetPairedDeviceNum(number(&rest)));
  } else if (strcmp(call, "soft") == 0) {
    emit("ret soft %d", (int)QXBT_SetPairedDeviceSoft(number(&rest)));
  } else if (strcmp(call, "paired") == 0) {
    emit("ret paired %d", (int)QXBT_GetPairedDeviceInfo());
  } else if (strcmp(call, "pair") == 0) {
    if (!parse_addr(word(&rest), a)) { emit("ret pair bad"); return; }
    emit("ret pair %d", (int)QXBT_PairRemoteDevice((const BD_ADDR *)&a));
  } else if (strcmp(call, "pinreply") == 0) {
    /* pinreply <address> <action> <PIN> */
    char *pin;
    uint32_t action;
    if (!parse_addr(word(&rest), a)) { emit("ret pinreply bad"); return; }
    /* Action and PIN are read in statements of their own because C leaves the order of evaluating
       arguments open; inside the call the two words could be swapped. A missing PIN is passed as
       length 0 and a null pointer. */
    action = (uint32_t)number(&rest);
    pin = word(&rest);
    emit("ret pinreply %d", (int)QXBT_PairReply((const BD_ADDR *)&a, action, pin ? (int)strlen(pin) : 0, pin));
  } else if (strcmp(call, "sspreply") == 0) {
    if (!parse_addr(word(&rest), a)) { emit("ret sspreply bad"); return; }
    emit("ret sspreply %d", (int)QXBT_SspReply((const BD_ADDR *)&a, (uint32_t)number(&rest)));
  } else if (strcmp(call, "delete") == 0) {
    if (!parse_addr(word(&rest), a)) { emit("ret delete bad"); return; }
    emit("ret delete %d", (int)QXBT_DeletePairedDevice((const BD_ADDR *)&a));
  } else if (strcmp(call, "setprofile") == 0) {
    char *m;
    if (!parse_addr(word(&rest), a)) { emit("ret setprofile bad"); return; }
    /* Read with strtoul, since a mask may use the top bit: where long has 32 bits, strtol would
       stop 0xffffffff at 0x7fffffff. */
    m = word(&rest);
    emit("ret setprofile %d",
         (int)QXBT_SetRemoteDeviceProfile((const BD_ADDR *)&a, m != NULL ? (uint32_t)strtoul(m, NULL, 0) : 0));
  } else if (strcmp(call, "getprofile") == 0 || strcmp(call, "getsupport") == 0) {
    uint32_t mask = 0;
    int s;
    if (!parse_addr(word(&rest), a)) { emit("ret %s bad", call); return; }
    /* The fourth letter tells the two calls apart: 'p' in getprofile, 's' in getsupport. */
    s = call[3] == 'p' ? (int)QXBT_GetRemoteDeviceProfile((const BD_ADDR *)&a, &mask)
                       : (int)QXBT_GetRemoteDeviceSupport((const BD_ADDR *)&a, &mask);
    emit("ret %s %d 0x%08x", call, s, (unsigned)mask);
  } else if (strcmp(call, "rssi") == 0) {
    /* Taken before the call so that the first word is the switch and the second the other
       argument: "rssi 1 5" passes 1, then 5. */
    int on = number(&rest);
    emit("ret rssi %d", (int)QXBT_UpdateRssi(on, (uint32_t)number(&rest)));
  } else if (strcmp(call, "settings") == 0) {
    /* settings <auto> <linkloss> <period> <mode> */
    int r1 = QXBT_SetAutoReconnection(number(&rest));
    /* One statement for each setter keeps the words in order: "settings 3 2 20 1" passes 2 here
       and 20 next. A refusal does not stop the later setters; each status is reported. */
    int r2 = QXBT_SetLinklossReconnection(number(&rest));
    int r3 = QXBT_SetAutoReconnectionPeriod(number(&rest));
    int r4 = QXBT_SetAutoReconnectionMode(number(&rest));
    emit("ret settings %d %d %d %d", r1, r2, r3, r4);
  } else if (strcmp(call, "getsettings") == 0) {
    int tries = -1, linkloss = -1, period = -1;
    int r1 = QXBT_GetAutoReconnection(&tries);
    int r2 = QXBT_GetLinklossReconnection(&linkloss);
    int r3 = QXBT_GetAutoReconnectionPeriod(&period);
    /* Each status is followed by its value, as in "0 3 0 2 0 20" for tries 3, linkloss 2 and
       period 20. */
    emit("ret getsettings %d %d %d %d %d %d", r1, tries, r2, linkloss, r3, period);
  } else if (strcmp(call, "shutdown") == 0) {
    /* Answered first because exit does not return. The process ends without calling QXBT_Deinit. */
    emit("ret shutdown 0");
    exit(0);
  } else {
    emit("ret %s unknown", call);
  }
}

int main(void) {
  /* Holds 511 characters with the newline; fgets would hand a longer line over in pieces, each run
     as a call of its own. */
  char line[512];
  g_app_thread = pthread_self();
  /* Clears the whole record first, so a slot not set below is null. */
  memset(&g_record, 0, sizeof g_record);
  g_record.size = (uint32_t)sizeof g_record;
  g_record.LocalDeviceInfo = on_local_device_info;
  g_record.PairedDeviceInfo = on_paired_device_info;
  g_record.InquiryStates = on_inquiry_states;
  g_record.PairStates = on_pair_states;
  g_record.DiagMessage = on_diag_message;
  g_record.PairingRequest = on_pairing_request;
  g_record.SspRequest = on_ssp_request;
  g_record.DisconnectReason = on_disconnect_reason;
  g_record.BtEnableState = on_bt_enable_state;
  /* Written once the record is complete and before input is read, so a parent can wait for it and
     learn the process id. */
  emit("ready %ld", (long)getpid());
  while (fgets(line, sizeof line, stdin) != NULL) run(line);
  return 0;
}

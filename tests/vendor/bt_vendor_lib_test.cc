// ctest: LABELS=tsan TIMEOUT=120
// The vendor library's table, its configuration file and the rfkill power
// switch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bt_hci_lib.h"
#include "bt_vendor_lib.h"
#include "gki.h"
#include "log_capture.h"
#include "vendor_world.h"

namespace {

using vndtest::kStackAddr;
using vndtest::StackUpcalls;
using vndtest::VendorRoot;

// The HCI library's side as the vendor library sees it: commands handed to
// transmit_cb are counted and refused.
struct VendorCallbacks {
  // Shared by the tests in this process, so a test that checks it zeroes it first.
  static inline int transmits = 0;
  static void result_cb(int) {}
  // The buffers come from the GKI pools, so GKI_init must have run before the library allocates.
  // The cast keeps only the low 16 bits of the size.
  static void *alloc(int size) { return GKI_getbuf(static_cast<uint16_t>(size)); }
  static void dealloc(void *p) { GKI_freebuf(p); }
  static uint8_t transmit(uint16_t, void *, tINT_CMD_CBACK) {
    ++transmits;
    return 0;
  }
  static void state_cb(int) {}
  // The entries are positional: the size, four result callbacks, alloc, dealloc, transmit, one
  // more result callback, then the state callback. Static storage keeps the address passed to init
  // valid after a test ends.
  static constexpr BtVendorCallbacks table = {sizeof(BtVendorCallbacks), result_cb, result_cb, result_cb, result_cb,
                                              alloc, dealloc, transmit, result_cb, state_cb};
};

// Reduces captured lines of one tag to their bare message. A line must begin with the tag and a
// blank, so "bt_vnd" does not also match "bt_vnd_conf". The message starts after the first "): ",
// which means a later "): " inside the message stays in it. Lines without that mark are dropped,
// and one trailing newline is removed.
std::vector<std::string> log_texts(const qxtest::LogCapture &log, const std::string &tag) {
  std::vector<std::string> out;
  for (const qxtest::LogLine &l : log.lines()) {
    if (l.text.rfind(tag + " ", 0) != 0) continue;
    size_t colon = l.text.find("): ");
    if (colon == std::string::npos) continue;
    std::string text = l.text.substr(colon + 3);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

// Compares the whole message, leading blanks included, whereas log.contains is used below for
// fragments.
bool logged(const qxtest::LogCapture &log, const std::string &tag, const std::string &text) {
  for (const std::string &t : log_texts(log, tag))
    if (t == text) return true;
  return false;
}

TEST(VendorLib, InitWithoutCallbacksFails) {
  qxtest::LogCapture log;
  EXPECT_EQ(bt_vendor_lib_interface.init(nullptr, kStackAddr), -1);
  EXPECT_TRUE(logged(log, "bt_vendor", "init failed with no user callbacks!")) << log.dump();
}

TEST(VendorLib, OperationsWithoutWorkDoNothingAndAnswerZero) {
  ASSERT_EQ(GKI_init(), 0);
  VendorRoot root;
  qxtest::LogCapture log;
  ASSERT_EQ(bt_vendor_lib_interface.init(&VendorCallbacks::table, kStackAddr), 0);
  // Zeroed after init, so that only commands sent by the operations below are counted.
  VendorCallbacks::transmits = 0;
  // Media state (a record of 10 bytes), reserved, the link manager's
  // vendor-specific events, later codes.
  uint8_t record[10] = {0x01, 0x00, 0x41, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00};
  for (int code : {9, 11, 13, 14, 200}) {
    SCOPED_TRACE(code);
    // Init has already logged its attempt to load the configuration, and each code must be judged
    // on its own lines, so the capture is emptied before every call.
    log.clear();
    EXPECT_EQ(bt_vendor_lib_interface.op(code, record), 0);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  // Power requests other than 0 and 1 touch nothing.
  root.add_rfkill(0, "bluetooth");
  int state = 2;
  EXPECT_EQ(bt_vendor_lib_interface.op(BT_VND_OP_POWER_CTRL, &state), 0);
  // An empty state file means nothing was written to it; a served request would have left "1" or
  // "0".
  EXPECT_EQ(root.rfkill_state(0), "");
  EXPECT_EQ(VendorCallbacks::transmits, 0);
  bt_vendor_lib_interface.cleanup();
  GKI_shutdown();
}

struct ConfCase {
  const char *name;
  std::string text;  // "{pty}" stands for the test's pseudo-terminal
  bool opens_pty;    // else the default /dev/ttyO1
  std::vector<std::string> logs;
};

// "{pty}" becomes the pseudo-terminal's path, then "{pad}" the blanks that
// make its line 255 characters long.
std::string with_pty(std::string text, const std::string &pty) {
  // Runs before the padding is worked out, because the length of the pseudo-terminal's path counts
  // towards the 255 characters.
  for (size_t at; (at = text.find("{pty}")) != std::string::npos;) text.replace(at, 5, pty);
  size_t at = text.find("{pad}");
  if (at != std::string::npos) {
    size_t line_start = text.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    size_t line_end = text.find('\n', at);
    // The length of the line without the 5 characters of "{pad}". With the path /dev/pts/3,
    // "UartPort = /dev/pts/3" has 21 characters, so 234 blanks are put in. The line must end in a
    // newline and have at most 255 other characters, or the unsigned arithmetic goes wrong.
    size_t others = line_end - line_start - 5;
    text.replace(at, 5, std::string(255 - others, ' '));
  }
  return text;
}

TEST(VendorConf, KeysValuesCommentsAndLinesOfTheConfigurationFile) {
  // A line whose first 255 characters end right before a key: read in
  // pieces, its tail would pass for a line of its own.
  std::string split_bait = "#" + std::string(254, 'x') + "UartPort = /dev/null";
  // The same with a NUL byte early in the line: the line is still as long.
  std::string nul_bait = split_bait;
  // The string keeps its full size, but strlen would stop at 100 characters, well under the limit.
  // The case therefore tells a count of bytes read from a count up to the first NUL.
  nul_bait[100] = '\0';
  // /dev/null is the decoy port: if a line that should be ignored or overridden took effect, the
  // path in the open message would differ. The last case passes an explicit length of 30 because
  // its text holds a NUL, at which the plain string constructor would stop; 16 characters, the
  // NUL, 12 more and the newline make 30.
  const ConfCase cases[] = {
      {"key, '=' and value", "UartPort = {pty}\n", true, {}},
      {"keys are case-sensitive", "uartport={pty}\n", false, {}},
      {"tabs, CR LF and comment lines", "# UartPort = /dev/null\n\tUartPort\t{pty}\r\n#\n", true, {}},
      {"a commented key is not applied", "#UartPort = {pty}\n", false, {}},
      {"tokens after the value are ignored", "UartPort={pty} = /dev/null\n", true, {}},
      {"lines apply in order", "UartPort = /dev/null\nUartPort = {pty}\n", true, {}},
      {"unknown keys are ignored", "Speed = 3000000\nUartPort = {pty}\n", true, {}},
      {"a key without a value changes nothing", "UartPort\n", false,
       {"vnd_load_conf: missing value for name: UartPort"}},
      {"the patch file name alone changes nothing", "FwPatchFileName\nUartPort = {pty}\n", true,
       {"vnd_load_conf: missing value for name: FwPatchFileName"}},
      {"a line longer than 255 characters is ignored whole", "UartPort = {pty}\n" + split_bait + "\n", true,
       {"vnd_load_conf: line longer than 255 characters ignored"}},
      {"a last line longer than 255 characters without a newline", "UartPort = {pty}\n" + split_bait, true,
       {"vnd_load_conf: line longer than 255 characters ignored"}},
      {"a line of 255 characters is read", "UartPort = {pty}{pad}\n", true, {}},
      {"a NUL byte does not cut a long line in two", "UartPort = {pty}\n" + nul_bait + "\n", true,
       {"vnd_load_conf: line longer than 255 characters ignored"}},
      {"a line ends at a NUL byte", std::string("UartPort = {pty}\0 = /dev/null\n", 30), true, {}},
  };
  ASSERT_EQ(GKI_init(), 0);
  for (const ConfCase &c : cases) {
    SCOPED_TRACE(c.name);
    VendorRoot root;
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Must come before init, which is where the configuration is read.
    root.write_conf(with_pty(c.text, name));
    qxtest::LogCapture log;
    ASSERT_EQ(bt_vendor_lib_interface.init(&VendorCallbacks::table, kStackAddr), 0);
    int fds[CH_MAX] = {-1, -1, -1, -1};
    int opened = bt_vendor_lib_interface.op(BT_VND_OP_USERIAL_OPEN, fds);
    std::string port = c.opens_pty ? name : "/dev/ttyO1";
    // The message names the path that was tried, so it proves which port was chosen even where
    // /dev/ttyO1 does not exist. Its leading blank is part of the logged text.
    EXPECT_TRUE(logged(log, "bt_userial_vendor",
                       " userial vendor open: opening " + port + " in 115200, CS8, N, STOP1, flow"))
        << log.dump();
    if (c.opens_pty) {
      EXPECT_EQ(opened, 1);
      // Needed besides the loop below, which would also pass if the entries were all still -1. One
      // descriptor serves every channel, hence the count of 1 returned by the open.
      EXPECT_NE(fds[0], -1);
      for (int fd : fds) EXPECT_EQ(fd, fds[0]);
    }
    for (const std::string &line : c.logs) EXPECT_TRUE(logged(log, "bt_vnd_conf", line)) << line << log.dump();
    EXPECT_EQ(bt_vendor_lib_interface.op(BT_VND_OP_USERIAL_CLOSE, nullptr), 0);
    bt_vendor_lib_interface.cleanup();
    // Both ends stay open until the library is done, so the pseudo-terminal's path remains usable
    // throughout the case.
    close(master);
    close(slave);
  }
  GKI_shutdown();
}

TEST(VendorConf, MissingFileAndOverlongValues) {
  ASSERT_EQ(GKI_init(), 0);
  {
    VendorRoot root;
    qxtest::LogCapture log;
    ASSERT_EQ(bt_vendor_lib_interface.init(&VendorCallbacks::table, kStackAddr), 0);
    // The whole list is compared, so a missing file yields exactly these two messages, and init
    // still succeeds.
    EXPECT_EQ(log_texts(log, "bt_vnd_conf"),
              (std::vector<std::string>{"Attempt to load conf from " + root.conf_path(),
                                        "vnd_load_conf file >" + root.conf_path() + "< not found"}));
    bt_vendor_lib_interface.cleanup();
  }
  {
    VendorRoot root;
    // The first value has 132 characters, over the limit of 127, and the second has exactly 127.
    // Their lines, at 150 and 145 characters, stay below the 255 limit, so only the value check
    // can object. One message in the log shows that the second value was accepted.
    root.write_conf("FwPatchFileName = " + std::string(128, 'n') + ".hcd\nFwPatchFileName = " +
                    std::string(127, 'k') + "\n");
    qxtest::LogCapture log;
    ASSERT_EQ(bt_vendor_lib_interface.init(&VendorCallbacks::table, kStackAddr), 0);
    EXPECT_EQ(log.count("value longer than"), 1u) << log.dump();
    EXPECT_TRUE(logged(log, "bt_hwcfg", "FwPatchFileName: value longer than 127 characters ignored"));
    bt_vendor_lib_interface.cleanup();
  }
  GKI_shutdown();
}

/* ---- rfkill ---- */

struct RfkillCase {
  const char *name;
  std::function<void(const VendorRoot &)> tree;
  int index;        // the switch written, -1 none
  std::string log;  // "{state}" stands for the state path of rfkill0, "{dir}" the rfkill directory
};

// Writes the exact bytes given, for trees that need a type without a newline, an odd entry name or
// no regular state file.
void write_raw(const VendorRoot &root, const std::string &relative, const std::string &content) {
  root.dir().write(relative, content);
}

TEST(VendorPower, FindsTheBluetoothSwitchAmongThosePresentAndWritesItsState) {
  const RfkillCase cases[] = {
      {"bluetooth after a wlan one",
       [](const VendorRoot &r) {
         r.add_rfkill(0, "wlan");
         r.add_rfkill(1, "bluetooth");
       },
       1, ""},
      {"no rfkill0",
       [](const VendorRoot &r) {
         r.add_rfkill(2, "bluetooth");
         r.add_rfkill(3, "nfc");
       },
       2, ""},
      {"numbering with gaps",
       [](const VendorRoot &r) {
         r.add_rfkill(0, "wlan");
         r.add_rfkill(4, "bluetooth");
       },
       4, ""},
      {"the lowest-numbered bluetooth switch",
       [](const VendorRoot &r) {
         // Numeric order decides, neither creation order nor the order of names: as text,
         // "rfkill11" sorts before "rfkill3", yet 3 is expected.
         r.add_rfkill(11, "bluetooth");
         r.add_rfkill(3, "bluetooth");
         r.add_rfkill(1, "wlan");
       },
       3, ""},
      {"entries not named rfkill<n> are ignored",
       [](const VendorRoot &r) {
         write_raw(r, "sys/class/rfkill/rfkillx/type", "bluetooth\n");
         write_raw(r, "sys/class/rfkill/hci0/type", "bluetooth\n");
         r.add_rfkill(5, "bluetooth");
       },
       5, ""},
      {"a type without a newline",
       [](const VendorRoot &r) {
         r.add_rfkill(0, "wlan");
         write_raw(r, "sys/class/rfkill/rfkill1/type", "bluetooth");
         write_raw(r, "sys/class/rfkill/rfkill1/state", "");
       },
       1, ""},
      {"a type of 8 bytes is no bluetooth switch",
       [](const VendorRoot &r) {
         write_raw(r, "sys/class/rfkill/rfkill0/type", "bluetoot");
         // Gives the entry a state file, so that a mistaken match on the shortened type would show
         // up as a written state.
         write_raw(r, "sys/class/rfkill/rfkill0/state", "");
       },
       -1, "init_rfkill : no bluetooth switch in {dir}"},
      {"no bluetooth switch at all", [](const VendorRoot &r) { r.add_rfkill(0, "wlan"); }, -1,
       "init_rfkill : no bluetooth switch in {dir}"},
      {"no rfkill directory", [](const VendorRoot &) {}, -1,
       "init_rfkill : open({dir}) failed: No such file or directory (2)"},
      {"a state that is a directory",
       [](const VendorRoot &r) {
         write_raw(r, "sys/class/rfkill/rfkill0/type", "bluetooth\n");
         std::filesystem::create_directories(r.rfkill_state_path(0));
       },
       -1, "set_bluetooth_power : open({state}) for write failed: Is a directory (21)"},
      {"a state that is a dangling link into a missing directory",
       [](const VendorRoot &r) {
         write_raw(r, "sys/class/rfkill/rfkill0/type", "bluetooth\n");
         // The link's target lies in a directory that does not exist, so opening it fails even if
         // the open may create files.
         std::filesystem::create_symlink(r.path("missing/state"), r.rfkill_state_path(0));
       },
       -1, "set_bluetooth_power : open({state}) for write failed: No such file or directory (2)"},
      {"a state that takes no bytes",
       [](const VendorRoot &r) {
         write_raw(r, "sys/class/rfkill/rfkill0/type", "bluetooth\n");
         // Opening /dev/full succeeds and writing to it fails with ENOSPC, which reaches the write
         // error rather than the open error.
         std::filesystem::create_symlink("/dev/full", r.rfkill_state_path(0));
       },
       -1, "set_bluetooth_power : write({state}) failed: No space left on device (28)"},
  };
  ASSERT_EQ(GKI_init(), 0);
  const BtHostControllerInterface *hc = bt_hc_get_interface();
  for (const RfkillCase &c : cases) {
    SCOPED_TRACE(c.name);
    VendorRoot root;
    // The tree must stand before power-on, when the switch is looked up. Each case has its own
    // root, and the expected index changes from case to case, so no earlier find carries over.
    c.tree(root);
    StackUpcalls stack;
    qxtest::LogCapture log;
    ASSERT_EQ(hc->init(stack.table(), kStackAddr), BT_HC_STATUS_SUCCESS);

    hc->set_power(BT_HC_CHIP_PWR_ON);
    std::vector<int> present;
    // One case has no such directory, and directory_iterator would throw on it.
    if (std::filesystem::exists(root.path("sys/class/rfkill"))) {
      for (const auto &e : std::filesystem::directory_iterator(root.path("sys/class/rfkill"))) {
        std::string n = e.path().filename();
        // The digit check keeps std::stoi from throwing on names such as "rfkillx".
        if (n.rfind("rfkill", 0) == 0 && n.size() > 6 && isdigit(static_cast<unsigned char>(n[6])))
          present.push_back(std::stoi(n.substr(6)));
      }
    }
    if (c.index >= 0) {
      EXPECT_EQ(root.rfkill_state(c.index), "1");
      for (int i : present) {
        if (i != c.index) {
          EXPECT_EQ(root.rfkill_state(i), "") << i;
        }
      }
      hc->set_power(BT_HC_CHIP_PWR_OFF);
      EXPECT_EQ(root.rfkill_state(c.index), "0");
      // The capture spans init, power-on and power-off, so a successful run leaves no message of
      // this tag at all.
      EXPECT_FALSE(log.contains("bt_upio")) << log.dump();
    } else {
      std::string want = c.log;
      std::string dir = root.path("sys/class/rfkill/");
      // Ends because the directory's path does not itself contain the placeholder. The path
      // carries a trailing slash, as the logged message does.
      for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir);
      for (size_t at; (at = want.find("{state}")) != std::string::npos;) want.replace(at, 7, root.rfkill_state_path(0));
      EXPECT_TRUE(logged(log, "bt_upio", want)) << want << "\n" << log.dump();
      // A failed power-on: the transport says so, and its preload fails at once.
      EXPECT_TRUE(log.contains("set_power the controller did not power on")) << log.dump();
      hc->preload(nullptr);
      // The preload result is awaited rather than read straight after the call, since it may
      // arrive from another thread.
      EXPECT_TRUE(stack.wait([](StackUpcalls &u) { return !u.preload_seen().empty(); }));
      EXPECT_EQ(stack.preload(), std::vector<int>{BT_HC_PRELOAD_FAIL});
      for (int i : present) {
        // Follows links, so the directory, the dangling link and the link to /dev/full are
        // skipped. Reading /dev/full would give zero bytes without end.
        if (std::filesystem::is_regular_file(root.rfkill_state_path(i))) {
          EXPECT_EQ(root.rfkill_state(i), "") << i;
        }
      }
    }
    hc->cleanup();
  }
  GKI_shutdown();
}

TEST(VendorPower, SwitchFoundOnceServesEveryLaterRequest) {
  ASSERT_EQ(GKI_init(), 0);
  const BtHostControllerInterface *hc = bt_hc_get_interface();
  VendorRoot root;
  root.add_rfkill(0, "wlan");
  root.add_rfkill(1, "bluetooth");
  StackUpcalls stack;
  qxtest::LogCapture log;
  ASSERT_EQ(hc->init(stack.table(), kStackAddr), BT_HC_STATUS_SUCCESS);
  hc->set_power(BT_HC_CHIP_PWR_ON);
  EXPECT_EQ(root.rfkill_state(1), "1");

  // A new bluetooth entry with a lower number is not looked for, not even
  // by a later session.
  root.add_rfkill(0, "bluetooth");
  // No power-off was requested, yet cleanup writes "0" to the switch, still the one found first.
  hc->cleanup();
  EXPECT_EQ(root.rfkill_state(1), "0");
  ASSERT_EQ(hc->init(stack.table(), kStackAddr), BT_HC_STATUS_SUCCESS);
  hc->set_power(BT_HC_CHIP_PWR_ON);
  EXPECT_EQ(root.rfkill_state(1), "1");
  // On a new root the lower number would win, as in the cases above. Here the root is the same in
  // both sessions, and the switch found in the first is used again.
  EXPECT_EQ(root.rfkill_state(0), "");
  hc->cleanup();
  GKI_shutdown();
}

}  // namespace

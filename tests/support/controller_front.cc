/*
 * Stands between a stack's UART and a controller back end. The stack opens the slave side of a
 * pty; the front's thread reads the master, splits the bytes into H4 packets, answers some
 * commands itself and forwards the rest. Its own answers, the back end's packets and injected
 * bytes share one queue, which the same thread writes out, and effects tied to an answer, such as
 * a new chip speed, apply only once it is written. One mutex guards the queue, log, faults and
 * phase; methods ending in _locked need it held. A back end wrapper at the end masks Simple
 * Pairing feature bits.
 */
#include "controller_front.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "byte_cursor.h"
#include "emulation.h"
#include "uart_speed.h"

namespace qxtest {
namespace {

constexpr uint16_t kOpNop = 0x0000;
constexpr uint16_t kOpReset = 0x0C03;
constexpr uint16_t kOpReadLocalName = 0x0C14;
constexpr uint16_t kOpReadBufferSize = 0x1005;
constexpr uint16_t kOpReadBdAddr = 0x1009;
constexpr uint16_t kOpWriteBdAddr = 0xFC01;
constexpr uint16_t kOpUpdateBaudrate = 0xFC18;
constexpr uint16_t kOpDownloadMinidriver = 0xFC2E;
constexpr uint16_t kOpLaunchRam = 0xFC4E;

// The vendor commands the chip knows, with the parameter lengths it accepts.
struct VendorCommand {
  uint16_t opcode;
  const char *name;
  uint8_t min_len;
  uint8_t max_len;
};

// Lengths count parameter bytes only and both bounds are inclusive: Write BD_ADDR with 5 bytes is
// refused, while wideband speech takes 1, 2 or 3.
constexpr VendorCommand kVendorCommands[] = {
    {0xFC01, "Write BD_ADDR", 6, 6},
    {0xFC14, "RF carrier", 7, 7},
    {0xFC18, "Update Baudrate", 6, 6},
    {0xFC27, "sleep mode", 12, 12},
    {0xFC2E, "Download Minidriver", 0, 0},
    {0xFC4B, "RF receive test", 21, 21},
    {0xFC4E, "Launch RAM", 0, 255},
    {0xFC51, "RF transmit test", 16, 16},
    {0xFC6D, "I2S/PCM parameters", 4, 4},
    {0xFC7E, "wideband speech", 1, 3},
    {0xFD1A, "ACL priority", 4, 4},
};

const VendorCommand *find_vendor_command(uint16_t opcode) {
  for (const auto &c : kVendorCommands)
    if (c.opcode == opcode) return &c;
  return nullptr;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 255 characters, so text of open length, such as a hex dump, has to be
// joined on outside.
std::string format(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string describe(const Bytes &packet) {
  if (auto op = h4::command_opcode(packet)) return format("command 0x%04x", *op);
  switch (packet.empty() ? 0 : packet[0]) {
    case h4::kAcl: return "ACL packet";
    case h4::kSco: return "SCO packet";
    case h4::kEvent: return "event";
    default: return "packet";
  }
}

// openpty() takes no close-on-exec flag, so it is set afterwards. A child process that inherited
// the master would hold the line up after unplug() had closed it here.
bool set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

ControllerFront::ControllerFront(std::unique_ptr<ControllerBackend> backend)
    : ControllerFront(std::move(backend), Options()) {}

ControllerFront::ControllerFront(std::unique_ptr<ControllerBackend> backend, Options options)
    : backend_(std::move(backend)),
      options_(std::move(options)),
      chip_speed_(options_.boot_speed),
      vendor_phase_(options_.start_in_vendor_phase) {}

ControllerFront::~ControllerFront() { stop(); }

bool ControllerFront::start(std::string *error) {
  // The text is built before stop() runs, because the closes in there may change errno.
  auto fail = [&](const std::string &text) {
    if (error) *error = text + ": " + strerror(errno);
    stop();
    return false;
  };
  termios tio{};
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  speed_t boot = speed_of_baud(options_.boot_speed);
  // A boot speed for which the lookup gives B0 falls back to 115200, since B0 asks termios to hang
  // up the line.
  cfsetspeed(&tio, boot == B0 ? B115200 : boot);
  if (openpty(&master_fd_, &slave_fd_, nullptr, &tio, nullptr) != 0) return fail("openpty");
  char name[128];
  if (!set_cloexec(master_fd_) || !set_cloexec(slave_fd_)) return fail("FD_CLOEXEC");
  // write_master() writes with mu_ held. A blocking master would keep the lock for as long as the
  // stack does not read; this way the write ends with EAGAIN and the lock is let go.
  if (fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK) != 0) return fail("O_NONBLOCK");
  if (ptsname_r(master_fd_, name, sizeof name) != 0) return fail("ptsname_r");
  slave_path_ = name;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail("eventfd");

  BackendHooks hooks;
  hooks.deliver = [this](Bytes bytes) { on_backend_bytes(std::move(bytes)); };
  // Takes mu_, so the back end must not be called with mu_ held: it may report a violation from
  // within that very call.
  hooks.violation = [this](std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    violation_locked(std::move(text));
  };
  std::string backend_error;
  // The back end may deliver from its own thread as soon as it starts, so the eventfd has to exist
  // by now. What arrives before the front's thread runs waits in the queue.
  if (!backend_->start(std::move(hooks), &backend_error)) {
    if (error) *error = "back end: " + backend_error;
    stop();
    return false;
  }
  // Set only after a successful start, so that the stop() on the failure path above leaves the
  // back end alone.
  backend_started_ = true;
  thread_ = std::thread(&ControllerFront::loop, this);
  return true;
}

// Works after a partial start and when called again, as each step first checks that its part
// exists.
void ControllerFront::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // The front's thread no longer calls the back end; stop it before the
  // descriptors go so that nothing it delivers can reach them.
  if (backend_started_) {
    backend_->stop();
    backend_started_ = false;
  }
  for (int *fd : {&master_fd_, &slave_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// The eventfd keeps its count until loop() reads it, so a wake that falls between the loop's look
// at the state and its poll() still ends that poll().
void ControllerFront::wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
}

uint32_t ControllerFront::host_speed() const {
  // The master reports the termios the stack set on the slave side.
  termios tio{};
  // With the master closed by an unplug the slave is asked instead; 0 means that no speed could be
  // read.
  int fd = master_fd_ >= 0 ? master_fd_ : slave_fd_;
  if (fd < 0 || tcgetattr(fd, &tio) != 0) return 0;
  return baud_of_speed(cfgetospeed(&tio));
}

// User-mode emulation carries no termios speed above 460800 baud: a line the
// stack set to 3000000 reads as 0 there. Such a line is taken to be at the
// chip's speed when that is one the emulator cannot carry either, so a stack
// left at 115200 against a chip at 3000000, or the other way round, is still
// caught.
uint32_t ControllerFront::line_speed_locked(uint32_t line_speed) const {
  if (line_speed == 0 && baud_as_read(chip_speed_) == 0) return chip_speed_;
  return line_speed;
}

// While this thread runs it alone changes master_fd_, which is why it may use the descriptor
// outside mu_.
void ControllerFront::loop() {
  // Named so that the figures of a process hosting a stack tell the rig's
  // threads from the stack's.
  pthread_setname_np(pthread_self(), "rig_front");
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {wake_fd_, POLLIN, 0};
    bool want_out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      if (unplug_requested_ && !unplugged_) {
        // Closed here and not in unplug(), so that the descriptor cannot go, or its number be
        // reused, while this thread polls or reads it. Queued output goes with the line, and the
        // notify releases the waiting unplug().
        close(master_fd_);
        master_fd_ = -1;
        unplugged_ = true;
        out_.clear();
        changed_.notify_all();
      }
      want_out = !out_.empty();
    }
    // POLLOUT is asked for only while something is queued: an idle master is nearly always
    // writable, and poll() would return at once on every pass.
    if (master_fd_ >= 0) fds[n++] = {master_fd_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0};
    if (poll(fds, n, 1000) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Reading resets the count; otherwise the eventfd would stay readable and the loop would spin.
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t r = read(wake_fd_, &count, sizeof count);
      (void)r;
    }
    // After an unplug the set holds the eventfd alone and fds[1] is not filled in, hence the test
    // on n.
    if (n > 1 && (fds[1].revents & POLLIN)) read_master();
    // Tried on every pass whatever poll() said: answers that read_master() has just queued go out
    // at once, and a full line only yields EAGAIN.
    if (n > 1 && master_fd_ >= 0) write_master();
  }
}

void ControllerFront::read_master() {
  uint8_t buf[4096];
  ssize_t got = read(master_fd_, buf, sizeof buf);
  if (got <= 0) {
    // With the front holding the slave open, the master only fails when the
    // line is gone; avoid spinning on it.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    usleep(1000);
    return;
  }
  // Taken once per read and given to each packet these bytes complete. The parser keeps a partial
  // packet, so one split over two reads carries the speed seen at the second.
  uint32_t speed = host_speed();
  std::vector<H4Item> items;
  host_parser_.feed(buf, static_cast<size_t>(got), items);
  for (auto &item : items) handle_host_item(std::move(item), speed);
}

void ControllerFront::write_master() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!out_.empty() && master_fd_ >= 0) {
    OutItem &item = out_.front();
    // An item without bytes, such as an empty replacement answer, skips the write but still goes
    // through the steps below.
    if (item.written < item.bytes.size()) {
      ssize_t n = write(master_fd_, item.bytes.data() + item.written, item.bytes.size() - item.written);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;  // the stack is not reading; poll says when to go on
        violation_locked(std::string("write to the stack's UART failed: ") + strerror(errno));
        out_.clear();
        return;
      }
      item.written += static_cast<size_t>(n);
      // After a short write the item stays at the head, and the next pass goes on from `written`.
      if (item.written < item.bytes.size()) continue;
    }
    // Taken off the queue before after_written_locked() runs, since that may put another item at
    // the head.
    OutItem done = std::move(out_.front());
    out_.pop_front();
    std::vector<H4Item> items;
    // An item need not be one packet: injected or replacement bytes may hold several, a fragment
    // or junk. Parsing the outgoing stream again, with a parser kept between items, logs what the
    // stack can make of it.
    to_host_parser_.feed(done.bytes.data(), done.bytes.size(), items);
    uint32_t speed = line_speed_locked(host_speed());
    for (auto &it : items) {
      Bytes packet = it.bytes;
      record_locked(Direction::kToHost, done.origin, std::move(it.bytes), it.junk, speed);
      if (!it.junk) after_written_locked(packet);
    }
    // Applied after the answer has been recorded. With the chip at 115200 and a change to 3000000,
    // the answer is logged at 115200 and the stack's next packet is checked against 3000000.
    if (done.after == After::kSetSpeed) chip_speed_ = done.speed;
    if (done.after == After::kBootSpeed) chip_speed_ = options_.boot_speed;
    changed_.notify_all();
  }
}

// Runs for every whole packet written to the stack.
void ControllerFront::after_written_locked(const Bytes &packet) {
  auto opcode = h4::answered_opcode(packet);
  if (!opcode) return;
  // Uses up at most one waiting append per answer, the oldest for this opcode. It goes to the head
  // of the queue, ahead of packets queued meanwhile, so that it directly follows the item just
  // written.
  for (auto it = appends_.begin(); it != appends_.end(); ++it) {
    if (it->first != *opcode) continue;
    OutItem extra;
    extra.bytes = std::move(it->second);
    extra.origin = Origin::kInjected;
    appends_.erase(it);
    out_.push_front(std::move(extra));
    break;
  }
  auto status = h4::answer_status(packet);
  // Only a Command Complete with status 0 can end the phase here; a failed one, or a Command
  // Status, leaves it on.
  if (!vendor_phase_ || !status || *status != 0 || *h4::event_code(packet) != h4::kEventCommandComplete) return;
  // The bring-up ends with the address step: a written address, or an
  // address of the chip's own.
  if (*opcode == kOpWriteBdAddr) vendor_phase_ = false;
  if (*opcode == kOpReadBdAddr) {
    Bytes params = h4::event_params(packet);
    // num(1) opcode(2) status(1) bd_addr(6)
    qx::ByteReader r(params.data(), params.size());
    // The skip passes num, opcode and status. A reply that is too short, or whose six address
    // bytes are all zero, leaves the phase on.
    uint8_t addr[6];
    if (r.skip(4) && r.read_bytes(addr, 6) && std::any_of(addr, addr + 6, [](uint8_t b) { return b != 0; }))
      vendor_phase_ = false;
  }
}

void ControllerFront::handle_host_item(H4Item item, uint32_t speed) {
  bool forward = false;
  Bytes packet;
  {
    std::lock_guard<std::mutex> lock(mu_);
    speed = line_speed_locked(speed);
    if (item.junk) {
      size_t count = item.bytes.size();
      record_locked(Direction::kFromHost, Origin::kHost, std::move(item.bytes), true, speed);
      violation_locked(format("%zu bytes from the stack that begin no packet", count));
      return;
    }
    record_locked(Direction::kFromHost, Origin::kHost, item.bytes, false, speed);
    // A mismatch is only noted; the packet is then handled like any other.
    if (options_.check_speed && speed != chip_speed_)
      violation_locked(format("%s at %u baud while the controller is at %u", describe(item.bytes).c_str(), speed,
                              chip_speed_));
    uint8_t type = item.bytes[0];
    if (type == h4::kCommand) {
      forward = !handle_command_locked(item.bytes, *h4::command_opcode(item.bytes));
    } else if (type == h4::kEvent) {
      violation_locked("the stack sent an event: " + hex(item.bytes));
    } else {
      forward = !silent_;
    }
    if (forward) packet = std::move(item.bytes);
  }
  // Sent after mu_ is released: BtvirtLink::send(), for one, reports a failed write through the
  // violation hook on this thread, and that hook locks mu_.
  if (forward) backend_->send(packet);
}

// True means the command must not be forwarded: it was answered here or is to stay unanswered.
// Faults are counted first, even while silent; then come silence, the fault's action, vendor
// commands and a few standard ones.
bool ControllerFront::handle_command_locked(const Bytes &packet, uint16_t opcode) {
  const CommandFault *fired = nullptr;
  // A copy, because the armed entry may be erased further down in the same pass.
  CommandFault fault;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->fault.opcode != opcode) {
      ++it;
      continue;
    }
    // Each fault armed for the opcode counts this command, but only the first one due acts;
    // another due now is used up without effect. With occurrence 2 the first command passes and
    // the second fires and removes the fault. Occurrence 0 fires every time and stays armed.
    ++it->seen;
    bool fires = it->fault.occurrence == 0 || it->seen == it->fault.occurrence;
    if (fires && !fired) {
      fault = it->fault;
      fired = &fault;
    }
    if (it->fault.occurrence != 0 && it->seen >= it->fault.occurrence)
      it = faults_.erase(it);
    else
      ++it;
  }
  if (silent_) return true;
  if (fired) {
    switch (fired->action) {
      case FaultAction::kFailComplete:
        answer_locked(h4::command_complete(opcode, {fired->status}));
        return true;
      case FaultAction::kFailStatus:
        answer_locked(h4::command_status(opcode, fired->status));
        return true;
      case FaultAction::kNoAnswer:
        return true;
      case FaultAction::kReplace:
        answer_locked(fired->bytes);
        return true;
      case FaultAction::kSilence:
        // This command already goes unanswered, and so does what follows until resume() or
        // power_cycle().
        silent_ = true;
        return true;
      case FaultAction::kAppend:
        // The one action that lets the command go on as usual; the bytes wait until an answer to
        // this opcode has been written.
        appends_.emplace_back(opcode, fired->bytes);
        break;
    }
  }

  bool vendor = h4::is_vendor_opcode(opcode);
  // Reset, Read Local Name and Read BD_ADDR may come during the vendor phase, so they do not end
  // it. Any other standard command does, opcode 0x0000 included.
  if (vendor_phase_ && !vendor && opcode != kOpReset && opcode != kOpReadLocalName && opcode != kOpReadBdAddr)
    vendor_phase_ = false;  // the stack's own bring-up has begun
  if (vendor) return handle_vendor_locked(packet, opcode);

  // A back end that emulates a controller receives the Reset even in the vendor phase; for any
  // other the front answers it then and does not pass it on.
  bool front_answers_bringup = vendor_phase_ && !backend_->emulates_controller();
  switch (opcode) {
    case kOpNop:
      // The liveness probe: a chip answers it like any command.
      answer_locked(h4::command_complete(kOpNop, {}));
      return true;
    case kOpReadLocalName:
      if (!vendor_phase_) return false;
      answer_locked(h4::read_local_name_complete(options_.chip_name));
      return true;
    case kOpReset:
      // Ends a patch download whether the Reset is answered here or forwarded.
      downloading_ = false;
      if (!front_answers_bringup) return false;
      answer_locked(h4::command_complete(opcode, {0x00}));
      return true;
    case kOpReadBufferSize:
      if (!options_.buffer_sizes) return false;
      answer_locked(h4::command_complete(opcode, *profile_return(*options_.buffer_sizes, opcode, {})));
      return true;
    case kOpReadBdAddr: {
      // An address the stack has written wins in every phase. The one from the options serves only
      // while the front answers the bring-up; otherwise the back end is asked for its own.
      const BdAddr *addr = written_address_ ? &*written_address_ : nullptr;
      if (!addr && front_answers_bringup) addr = &options_.otp_address;
      if (!addr) return false;
      answer_locked(h4::read_bd_addr_complete(*addr));
      return true;
    }
    default:
      return false;
  }
}

// Returns true on every path, so no vendor command reaches the back end.
bool ControllerFront::handle_vendor_locked(const Bytes &packet, uint16_t opcode) {
  Bytes params = h4::command_params(packet);
  // This test comes before the lookup and the length check, so during a download even an Update
  // Baudrate is merely stored and changes no speed.
  if (downloading_ && opcode != kOpLaunchRam) {
    // Inside the download every vendor command is a patch record.
    patch_records_.push_back(packet);
    answer_locked(h4::command_complete(opcode, {0x00}));
    return true;
  }
  const VendorCommand *known = find_vendor_command(opcode);
  // Refused with a status but not noted as a violation, unlike a known command of the wrong length
  // below.
  if (!known) {
    answer_locked(h4::command_complete(opcode, {h4::kStatusUnknownCommand}));
    return true;
  }
  if (params.size() < known->min_len || params.size() > known->max_len) {
    violation_locked(format("%s 0x%04x with %zu parameter bytes", known->name, opcode, params.size()));
    answer_locked(h4::command_complete(opcode, {h4::kStatusInvalidParameters}));
    return true;
  }
  // The length check above guarantees the bytes read below, which is why the reader's results are
  // not tested.
  qx::ByteReader r(params.data(), params.size());
  switch (opcode) {
    case kOpUpdateBaudrate: {
      // zero(2) rate(4)
      uint32_t rate = 0;
      r.skip(2);
      // Little-endian: the bytes C0 C6 2D 00 give 0x002DC6C0, which is 3000000 baud.
      r.read_le32(&rate);
      // The chip answers at the old speed and switches once the answer is out.
      answer_locked(h4::command_complete(opcode, {0x00}), After::kSetSpeed, rate);
      return true;
    }
    case kOpDownloadMinidriver:
      downloading_ = true;
      patch_records_.clear();
      break;
    case kOpLaunchRam:
      // Launch RAM closes a download and is kept as its last record. Outside a download it gets
      // the same answer but is not kept.
      if (downloading_) patch_records_.push_back(packet);
      downloading_ = false;
      // The new firmware starts at the boot speed.
      answer_locked(h4::command_complete(opcode, {0x00}), After::kBootSpeed);
      return true;
    case kOpWriteBdAddr: {
      BdAddr addr;
      // The address travels least significant byte first and is stored the other way round: 42 00
      // 00 01 AA 00 becomes 00:AA:01:00:00:42.
      r.read_reversed(addr.data(), addr.size());
      written_address_ = addr;
      break;
    }
    default:
      break;
  }
  answer_locked(h4::command_complete(opcode, {0x00}));
  return true;
}

void ControllerFront::answer_locked(Bytes bytes, After after, uint32_t speed) {
  OutItem item;
  item.bytes = std::move(bytes);
  item.origin = Origin::kFront;
  item.after = after;
  item.speed = speed;
  enqueue_locked(std::move(item));
}

void ControllerFront::enqueue_locked(OutItem item) {
  // Refused from the moment an unplug is requested, since packets queued after the master has gone
  // would never be written.
  if (unplugged_ || unplug_requested_) return;
  out_.push_back(std::move(item));
  wake();
}

// Runs on the back end's thread. While the front is silent the bytes are thrown away, not held
// back, so resume() does not bring them out.
void ControllerFront::on_backend_bytes(Bytes bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (silent_ || stopping_) return;
  OutItem item;
  item.bytes = std::move(bytes);
  item.origin = Origin::kBackend;
  enqueue_locked(std::move(item));
}

void ControllerFront::record_locked(Direction dir, Origin origin, Bytes bytes, bool junk, uint32_t speed) {
  // A run of junk split over reads stays one record.
  if (junk && !records_.empty() && records_.back().junk && records_.back().direction == dir) {
    // Junk reads of 3 and 2 bytes in a row make one record of 5, which keeps the first one's speed
    // and time. Violations are still noted for each.
    auto &last = records_.back().bytes;
    last.insert(last.end(), bytes.begin(), bytes.end());
  } else if (options_.record_acl || junk || bytes.empty() || bytes[0] != h4::kAcl) {
    // Unless record_acl is set, ACL packets leave no record, so the waits that count records do
    // not see them.
    records_.push_back(FrontRecord{dir, origin, std::move(bytes), junk, speed, chip_speed_,
                                   std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
}

void ControllerFront::violation_locked(std::string text) {
  violations_.push_back(std::move(text));
  changed_.notify_all();
}

std::vector<FrontRecord> ControllerFront::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<Bytes> ControllerFront::from_host() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Bytes> out;
  for (const auto &r : records_)
    if (r.direction == Direction::kFromHost && !r.junk) out.push_back(r.bytes);
  return out;
}

// Junk is included here, unlike in from_host(), so malformed bytes sent to the stack show up too.
std::vector<Bytes> ControllerFront::to_host() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Bytes> out;
  for (const auto &r : records_)
    if (r.direction == Direction::kToHost) out.push_back(r.bytes);
  return out;
}

std::vector<uint16_t> ControllerFront::host_opcodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint16_t> out;
  for (const auto &r : records_)
    if (r.direction == Direction::kFromHost)
      if (auto op = h4::command_opcode(r.bytes)) out.push_back(*op);
  return out;
}

std::vector<std::string> ControllerFront::violations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

// Violations and patch records are kept.
void ControllerFront::clear_records() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

uint32_t ControllerFront::chip_speed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chip_speed_;
}

bool ControllerFront::in_vendor_phase() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vendor_phase_;
}

std::optional<BdAddr> ControllerFront::written_address() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_address_;
}

std::vector<Bytes> ControllerFront::patch_records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return patch_records_;
}

// The predicate runs with mu_ held, so it must look only at the records passed in: calling the
// front's locking methods from it would deadlock. It is tested before waiting, so a match already
// logged returns at once.
bool ControllerFront::wait_for(const std::function<bool(const std::vector<FrontRecord> &)> &pred,
                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(records_); });
}

// Commands logged before the call count as well: with nth 2 and two already there it returns at
// once. Use clear_records() to count afresh.
bool ControllerFront::wait_for_host_command(uint16_t opcode, std::chrono::milliseconds timeout, int nth) {
  return wait_for(
      [&](const std::vector<FrontRecord> &records) {
        int seen = 0;
        for (const auto &r : records)
          if (r.direction == Direction::kFromHost && h4::command_opcode(r.bytes) == opcode) ++seen;
        return seen >= nth;
      },
      timeout);
}

bool ControllerFront::wait_for_to_host_count(size_t count, std::chrono::milliseconds timeout) {
  return wait_for(
      [&](const std::vector<FrontRecord> &records) {
        return static_cast<size_t>(std::count_if(records.begin(), records.end(), [](const FrontRecord &r) {
                 return r.direction == Direction::kToHost;
               })) >= count;
      },
      timeout);
}

void ControllerFront::arm(CommandFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counting starts at 0 here, so commands that came before the fault was armed do not matter.
  faults_.push_back(ArmedFault{std::move(fault), 0});
}

void ControllerFront::fail_command(uint16_t opcode, uint8_t status, int occurrence) {
  arm(CommandFault{opcode, FaultAction::kFailComplete, status, {}, occurrence});
}

void ControllerFront::fail_command_with_status_event(uint16_t opcode, uint8_t status, int occurrence) {
  arm(CommandFault{opcode, FaultAction::kFailStatus, status, {}, occurrence});
}

void ControllerFront::drop_command(uint16_t opcode, int occurrence) {
  arm(CommandFault{opcode, FaultAction::kNoAnswer, 0, {}, occurrence});
}

void ControllerFront::replace_answer(uint16_t opcode, Bytes bytes, int occurrence) {
  arm(CommandFault{opcode, FaultAction::kReplace, 0, std::move(bytes), occurrence});
}

void ControllerFront::silence_from(uint16_t opcode, int occurrence) {
  arm(CommandFault{opcode, FaultAction::kSilence, 0, {}, occurrence});
}

void ControllerFront::append_after_answer(uint16_t opcode, Bytes bytes, int occurrence) {
  arm(CommandFault{opcode, FaultAction::kAppend, 0, std::move(bytes), occurrence});
}

// The stack's packets are still logged while silent. Output already queued and anything passed to
// inject() still goes out.
void ControllerFront::go_silent() {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = true;
}

void ControllerFront::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = false;
}

void ControllerFront::inject(Bytes bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  OutItem item;
  item.bytes = std::move(bytes);
  item.origin = Origin::kInjected;
  enqueue_locked(std::move(item));
}

// Only the loop closes the master, so without its thread there is nothing to wait for. The wait
// releases mu_, which the loop needs to act, and gives up after 10 s; unplugged() tells whether it
// happened.
void ControllerFront::unplug() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable()) return;
  unplug_requested_ = true;
  wake();
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return unplugged_; });
}

bool ControllerFront::unplugged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unplugged_;
}

// Resets the chip's state only: armed faults, the log and queued output stay. An answer still
// queued with a speed change applies it when written.
void ControllerFront::power_cycle() {
  std::lock_guard<std::mutex> lock(mu_);
  chip_speed_ = options_.boot_speed;
  vendor_phase_ = true;
  downloading_ = false;
  silent_ = false;
  written_address_.reset();
  patch_records_.clear();
}

// type(1) code(1) len(1) num(1) opcode(2) status(1), then for 0x1003
// features(8) and for 0x1004 page(1) max_page(1) features(8)
Bytes HideSimplePairing::hide(Bytes p) {
  // Other packets and failed answers pass unchanged. Seven bytes is the shortest event that still
  // holds a status.
  if (p.size() < 7 || p[0] != h4::kEvent || p[1] != h4::kEventCommandComplete || p[6] != 0) return p;
  const uint16_t opcode = static_cast<uint16_t>(p[4] | (p[5] << 8));
  // The features begin at p[7], so p[13] is feature byte 6, whose bit 3 says the controller
  // supports Secure Simple Pairing.
  if (opcode == 0x1003 && p.size() >= 7 + 8) p[7 + 6] &= static_cast<uint8_t>(~0x08);
  if (opcode == 0x1004 && p.size() >= 9 + 8) {
    // Here the page number is p[7] and the features begin at p[9]. Page 0 repeats the bit above in
    // p[15]; on page 1, bit 0 of p[9] is the host's support for it.
    if (p[7] == 0) p[9 + 6] &= static_cast<uint8_t>(~0x08);
    if (p[7] == 1) p[9] &= static_cast<uint8_t>(~0x01);
  }
  return p;
}

bool HideSimplePairing::start(BackendHooks hooks, std::string *error) {
  BackendHooks mine = hooks;
  // The lambda keeps its own copy of the deliver hook, because it is called long after `hooks` has
  // gone. The violation hook is passed on as it is.
  mine.deliver = [deliver = hooks.deliver](Bytes packet) { deliver(hide(std::move(packet))); };
  return inner_.start(mine, error);
}

}  // namespace qxtest

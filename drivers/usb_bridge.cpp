// USB bridge chips: the TUSB926x and OXU310x class drivers and their
// download threads (see usb_bridge.h).
#include "drivers/usb_bridge.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"
#include "fs/fs_posix.h"
#include "platform/usb_host.h"

namespace {

constexpr uint32_t F_DETACHING = 0x1;
constexpr uint32_t F_SLEEPING = 0x2;
constexpr int SECTOR_SIZE = 4096;
constexpr int PAGE_SIZE = 256;

// What both bridge drivers keep: the kit-driver shape shared with the
// module drivers.
struct bridge_sc {
  uint32_t magic;
  usb_host_dev *dev;
  usb_sleep *sleep;
  int32_t active;
  uint32_t flags;
  const char *prefix;  // "TUSB926x" or "OXU310x"
  // TUSB926x
  usb_pipe *reports_pipe;
  usb_pipe *bulk_pipe;
  // OXU310x
  int file;
};

std::string g_firmware_dir = "/appdrive/bin/";

bool begin(bridge_sc *sc) {
  usb_host_lock();
  bool ok = !(sc->flags & F_DETACHING);
  if (ok) sc->active++;
  usb_host_unlock();
  return ok;
}
void end(bridge_sc *sc) {
  usb_host_lock();
  if (--sc->active <= 0 && (sc->flags & F_SLEEPING)) usb_sleep_wakeup(sc->sleep);
  usb_host_unlock();
}

int bridge_detach(void *softc, uint32_t live, uint32_t dead) {
  auto *sc = static_cast<bridge_sc *>(softc);
  if (sc->magic != live) return 10;
  const char *p = sc->prefix;
  logger_print(LOG_DEBUG, "%s_DETACH: nameunit <%s> desc <%s>\n", p, usb_host_nameunit(sc->dev),
               usb_host_description(sc->dev));
  if (sc->flags & F_DETACHING) return 10;
  sc->flags |= F_DETACHING;
  uint64_t start = os_time_get_ticks();
  auto elapsed_ms = [&] { return int((os_time_get_ticks() - start) * uint64_t(os_ms_per_tick())); };
  while (sc->active > 0 && elapsed_ms() < 10000) {
    logger_print(LOG_DEBUG, "%s_DETACH: active transfers = %d, sleeping\n", p, sc->active);
    int left = 10000 - elapsed_ms();
    sc->flags |= F_SLEEPING;
    usb_sleep_wait(sc->sleep, left < 5000 ? left : 5000);
    sc->flags &= ~F_SLEEPING;
    if (sc->active <= 0)
      logger_print(LOG_DEBUG, "%s_DETACH:  woken up\n", p);
    else
      logger_print(LOG_DEBUG, "%s_DETACH: woken up with transfers still active, count = %d\n", p, sc->active);
  }
  if (sc->reports_pipe) usb_pipe_close(sc->reports_pipe);
  if (sc->bulk_pipe) usb_pipe_close(sc->bulk_pipe);
  sc->reports_pipe = sc->bulk_pipe = nullptr;
  // A download thread still running holds the soft state until it ends;
  // it wakes the sleep handle only while detach sleeps on it.
  usb_sleep_release(sc->sleep);
  sc->sleep = nullptr;
  sc->magic = dead;
  return 0;
}

int none(void *) { return 0; }

// ---- TUSB926x ------------------------------------------------------------------------

// The two firmware sections. The chip maker's firmware is not part of this
// build; the sections are a fixed pattern of the right sizes in its place.
void firmware_section(int which, uint8_t *out, int size) {
  uint32_t x = which == 1 ? 0x926B0001u : 0x926B0002u;
  for (int i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    out[i] = uint8_t(x >> 16);
  }
}

int tusb_transfer(bridge_sc *sc, usb_pipe *pipe, const uint8_t *data, int length, int *actual) {
  *actual = 0;
  if (!begin(sc)) {
    logger_print(LOG_DEBUG, "TUSB926x: transfer_data, device detaching, sc=%p\n", static_cast<void *>(sc));
    return USB_ERR_INVAL;
  }
  int r = usb_pipe_transfer(pipe, data, length, actual, 5000);
  end(sc);
  return r;
}

int send_report(bridge_sc *sc, uint8_t kind, uint32_t a, uint32_t b) {
  uint8_t r[9] = {kind,          uint8_t(a),      uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
                  uint8_t(b),    uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)};
  int actual = 0;
  int status = tusb_transfer(sc, sc->reports_pipe, r, 9, &actual);
  if (actual != 9) {
    logger_print(LOG_DEBUG, "TUSB926x: send_hid_report, transfer failed act_len = %d, status %s\n", actual,
                 usb_status_name(status));
    return status ? status : USB_ERR_IO;
  }
  return 0;
}

void tusb_download(int, void *arg) {
  auto *sc = static_cast<bridge_sc *>(arg);
  usb_host_dev *dev = sc->dev;
  std::vector<uint8_t> image = tusb926x_build_image();
  if (image.size() != size_t(TUSB926X_IMAGE_SIZE)) {
    logger_print(LOG_DEBUG, "TUSB926x_DOWNLOAD: Unable to build %d bytes download data\n", TUSB926X_IMAGE_SIZE);
  } else if (send_report(sc, 1, 1, TUSB926X_IMAGE_SIZE) == 0) {
    int actual = 0;
    int status = tusb_transfer(sc, sc->bulk_pipe, image.data(), int(image.size()), &actual);
    if (actual == int(image.size())) {
      usb_host_parent_port_request(sc->dev);
      send_report(sc, 2, 1, 0);
    } else {
      logger_print(LOG_DEBUG,
                   "TUSB926x_DOWNLOAD: Bulk download unsuccessful, req_size = %d, act_bytes = %d, status = %s\n",
                   int(image.size()), actual, usb_status_name(status));
    }
  }
  usb_host_release(dev);  // sc may be gone from here on
}

int tusb_probe(usb_attach_arg *a) {
  if (a->device_desc->idVendor != 0x0451 || a->device_desc->idProduct != 0x926B) return 0;
  if (a->iface && a->iface->number != 0) return 0;
  usb_config_desc config{};
  int r = usb_host_set_config(a->device, 0, &config);
  if (r != 0) {
    logger_print(LOG_DEBUG, "TUSB926x_PROBE: %s: port %d, set config failed %s\n", usb_host_nameunit(a->device),
                 a->port, usb_status_name(r));
    usb_host_drop(a->device);
    return 0;
  }
  if (config.num_interfaces != 2 || config.interfaces[0].klass != 3 || config.interfaces[0].subclass != 0 ||
      config.interfaces[0].num_endpoints != 2 || config.interfaces[1].klass != 255 ||
      config.interfaces[1].num_endpoints != 1)
    return 0;
  uint8_t report[4] = {};
  r = usb_host_hid_get_report(a->device, 0, 3, 0, report, 4);
  if (r != 0) {
    logger_print(LOG_DEBUG, "TUSB926x_PROBE: unable to get feature report => %s\n", usb_status_name(r));
    return 0;
  }
  logger_print(LOG_DEBUG, "TUSB926x_PROBE: HID feature report => %2.2X %2.2X %2.2X %2.2X\n", report[0], report[1],
               report[2], report[3]);
  if (report[0] != 0x60 || report[1] != 0x92) return 0;
  logger_print(LOG_DEBUG, "TUSB926x_PROBE: TUSB926x bootloader detected\n");
  return USB_MATCH_STRENGTH;
}

int tusb_attach(void *softc, usb_attach_arg *a) {
  auto *sc = static_cast<bridge_sc *>(softc);
  sc->dev = a->device;
  sc->prefix = "TUSB926x";
  if (usb_sleep_init(&sc->sleep) != 0) return USB_ERR_INVAL;
  usb_config_desc config{};
  usb_host_set_config(a->device, 0, &config);
  uint8_t reports = 0, bulk = 0;
  for (int i = 0; i < config.interfaces[0].num_endpoints; i++) {
    const usb_endpoint_desc &e = config.interfaces[0].endpoints[i];
    uint8_t type = e.attributes & 3;
    if (!(e.address & 0x80) && (type == USB_EP_INTERRUPT || type == USB_EP_BULK)) reports = e.address;
  }
  for (int i = 0; i < config.interfaces[1].num_endpoints; i++) {
    const usb_endpoint_desc &e = config.interfaces[1].endpoints[i];
    if (!(e.address & 0x80) && (e.attributes & 3) == USB_EP_BULK && (e.address & 0x0F) == 2) bulk = e.address;
  }
  if (reports) logger_print(LOG_DEBUG, "TUSB926x_ATTACH: Reports out endpoint addr = 0x%X\n", reports);
  if (bulk) logger_print(LOG_DEBUG, "TUSB926x_ATTACH: Bulk data out endpoint addr = 0x%X\n", bulk);
  int status = 0;
  if (!reports || !bulk) {
    logger_print(LOG_DEBUG, "TUSB926x_ATTACH: endpoint not found 0x%X 0x%X\n", reports, bulk);
    status = USB_ERR_INVAL;
  } else if ((status = usb_pipe_open(a->device, reports, &sc->reports_pipe)) != 0) {
    logger_print(LOG_DEBUG, "TUSB926x_ATTACH: unable to open reports out pipe => %s\n", usb_status_name(status));
  } else if ((status = usb_pipe_open(a->device, bulk, &sc->bulk_pipe)) != 0) {
    logger_print(LOG_DEBUG, "TUSB926x_ATTACH: unable to open bulk data out pipe => %s\n", usb_status_name(status));
  } else {
    sc->magic = TUSB926X_LIVE;
    usb_host_hold(sc->dev);  // the download thread's
    if (ztthread_create("TUSB926x", tusb_download, 0, sc, 8192, 10)) return 0;
    usb_host_release(sc->dev);
    logger_print(LOG_DEBUG, "TUSB926x_ATTACH: unable to create firmware download thread\n");
    status = USB_ERR_INVAL;
  }
  if (sc->reports_pipe) usb_pipe_close(sc->reports_pipe);
  if (sc->bulk_pipe) usb_pipe_close(sc->bulk_pipe);
  sc->reports_pipe = sc->bulk_pipe = nullptr;
  usb_sleep_release(sc->sleep);
  sc->sleep = nullptr;
  sc->magic = TUSB926X_DEAD;
  return status ? USB_ERR_INVAL : 0;
}

int tusb_detach(void *sc) { return bridge_detach(sc, TUSB926X_LIVE, TUSB926X_DEAD); }
int tusb_ioctl(void *, uint32_t code, void *) {
  logger_print(LOG_DEBUG, "TUSB926x_IOCTL: Unsupported IOCTL %x\n", code);
  return 10;
}

const usb_driver_ops k_tusb = {.probe = tusb_probe, .attach = tusb_attach, .detach = tusb_detach,
                               .suspend = none, .resume = none, .ioctl = tusb_ioctl, .uninit = nullptr};

// ---- OXU310x ---------------------------------------------------------------------------

const oxu310x_part k_parts[] = {
    {0x1C3110, "EN25F05", 2, 4},   {0x1C3111, "EN25F10", 2, 5},   {0x1C3112, "EN25F20", 2, 6},
    {0x1C3113, "EN25F40", 2, 7},   {0x1F4401, "AT25DF041", 2, 7}, {0x1F6601, "AT25FS010", 2, 5},
    {0x207114, "M25PX80", 3, 10},  {0x620612, "LE25FU206", 4, 6}, {0x7F9D22, "Pm25LD20", 1, 6},
    {0xC22013, "MX25L4005", 3, 7}, {0xEF3011, "W25X10A", 3, 5},   {0xEF3012, "W25X20A", 3, 6},
    {0xEF3013, "W25X40A", 3, 7},   {0xEF3014, "W25X80A", 3, 9},
};

struct manufacturer {
  uint8_t id;
  const char *name;
};
const manufacturer k_makers[] = {{0x1C, "Eon Silicon Solution"}, {0x1F, "Atmel"},    {0x20, "Numonyx"},
                                 {0x62, "Sanyo"},                {0x7F, "PFlash"},   {0xC2, "Macronix"},
                                 {0xEF, "Winbond"}};

// Opcodes of a command set.
struct command_set {
  uint8_t chip_erase, fast_read, dual_read, page_program, read, read_status, sector_erase, write_disable,
      write_enable, write_status;
};
const command_set k_sets[4] = {
    {0x60, 0x0B, 0x3B, 0x02, 0x03, 0x05, 0x20, 0x04, 0x06, 0x01},
    {0x60, 0x0B, 0xFF, 0x02, 0x03, 0x05, 0x20, 0x04, 0x06, 0x01},
    {0xC7, 0x0B, 0x3B, 0x02, 0x03, 0x05, 0x20, 0x04, 0x06, 0x01},
    {0xC7, 0x0B, 0xFF, 0x02, 0x03, 0x05, 0xD7, 0x04, 0x06, 0x01},
};

const char *maker_name(uint8_t id) {
  for (const manufacturer &m : k_makers)
    if (m.id == id) return m.name;
  return "unknown";
}

// Vendor requests, each up to five attempts where the chip may be busy.
int vendor_out(usb_host_dev *d, uint8_t request, uint16_t value, uint16_t index, const void *data, int length,
               int attempts = 1) {
  int r = USB_ERR_IO;
  for (int i = 0; i < attempts && r != 0; i++) r = usb_host_vendor_out(d, request, value, index, data, length);
  return r;
}
int vendor_in(usb_host_dev *d, uint8_t request, uint16_t value, uint16_t index, void *data, int length,
              int attempts = 1) {
  int r = USB_ERR_IO;
  for (int i = 0; i < attempts && r != 0; i++) r = usb_host_vendor_in(d, request, value, index, data, length);
  return r;
}

// A serial-flash command and its answer.
int flash_command(usb_host_dev *d, const uint8_t *command, int length, uint8_t *answer, int answer_length) {
  int r = vendor_out(d, 12, uint16_t(answer_length), 1, command, length);
  if (r == 0) r = vendor_in(d, 13, 0, 0, answer, answer_length);
  return r;
}

void le32(uint8_t *out, uint32_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  out[3] = uint8_t(v >> 24);
}

int set_upload_address(usb_host_dev *d, uint32_t address) {
  uint8_t b[4];
  le32(b, address);
  return vendor_out(d, 9, 8, 0xF009, b, 4, 5);
}

// Reads the whole file of at most max bytes: 0, or -1 after the log line.
int read_firmware(const std::string &path, size_t max, std::vector<uint8_t> *out) {
  fs_stat_rec st{};
  int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "OXU310x: failed to open firmware file %s\n", path.c_str());
    return -1;
  }
  if (fs_posix_fstat(fd, &st) != 0) {
    logger_print(LOG_DEBUG, "OXU310x: unable to get firmware size from file %s\n", path.c_str());
    fs_posix_close(fd);
    return -1;
  }
  if (uint64_t(st.size) > max) {
    logger_print(LOG_DEBUG, "OXU310x: flash memory capacity %d bytes not big enough for firmware size %d bytes\n",
                 int(max), int(st.size));
    fs_posix_close(fd);
    return -1;
  }
  out->assign(size_t(st.size), 0);
  size_t got = 0;
  while (got < out->size()) {
    int n = fs_posix_read(fd, out->data() + got, int(out->size() - got));
    if (n <= 0) break;
    got += size_t(n);
  }
  fs_posix_close(fd);
  if (got != out->size()) {
    logger_print(LOG_DEBUG, "OXU310x: program_device_flash, firmware file read failed at address 0x%X\n",
                 unsigned(got));
    return -1;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// true when data matches the SHA-256 digest in path + ".sha256".
bool digest_matches(const std::string &path, const std::vector<uint8_t> &data) {
  std::string digest_path = path + ".sha256";
  int fd = fs_posix_open(digest_path.c_str(), FS_O_RDONLY);
  char text[128] = {};
  int n = fd >= 0 ? fs_posix_read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) fs_posix_close(fd);
  uint8_t want[32];
  bool ok = n >= 64;
  for (int i = 0; ok && i < 32; i++) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    want[i] = uint8_t(hi << 4 | lo);
  }
  if (ok && n > 64 && text[64] != ' ' && text[64] != '\t' && text[64] != '\n' && text[64] != '\r') ok = false;
  if (!ok) {
    logger_print(LOG_DEBUG, "OXU310x: no valid digest file %s, firmware refused\n", digest_path.c_str());
    return false;
  }
  uint8_t have[32];
  unsigned int have_len = 0;
  if (EVP_Digest(data.data(), data.size(), have, &have_len, EVP_sha256(), nullptr) != 1 || have_len != 32 ||
      memcmp(have, want, 32) != 0) {
    logger_print(LOG_DEBUG, "OXU310x: firmware file %s does not match its digest, refused\n", path.c_str());
    return false;
  }
  return true;
}

int erase_flash(usb_host_dev *d, size_t size) {
  for (uint32_t address = 0; address < size; address += SECTOR_SIZE) {
    uint8_t b[4];
    le32(b, address);
    if (vendor_out(d, 9, 0, 0xF009, b, 4, 5) != 0) {
      logger_print(LOG_DEBUG, "OXU310x: erase_device_flash, FlashErase command not accepted at address 0x%X\n", address);
      return -1;
    }
    bool ready = false;
    for (int poll = 0; poll < 10000 && !ready; poll++) {
      uint8_t a[4] = {};
      if (vendor_in(d, 9, 12, 0xF009, a, 4, 5) != 0) {
        logger_print(LOG_DEBUG, "OXU310x: erase_device_flash, TestFlashBusy command not accepted at address 0x%X\n",
                     address);
        return -1;
      }
      ready = a[3] != 0;
    }
    if (!ready) {
      logger_print(LOG_DEBUG, "OXU310x: erase_device_flash, flash busy timeout at address 0x%X\n", address);
      return -1;
    }
  }
  return 0;
}

int program_flash(usb_host_dev *d, const std::vector<uint8_t> &image) {
  if (set_upload_address(d, 0) != 0) {
    logger_print(LOG_DEBUG, "OXU310x: program_device_flash, firmware upload failed at address 0x%X\n", 0u);
    return -1;
  }
  for (size_t at = 0; at < image.size(); at += OXU310X_PIECE) {
    int n = int(image.size() - at < size_t(OXU310X_PIECE) ? image.size() - at : size_t(OXU310X_PIECE));
    if (vendor_out(d, 9, 4, 0xF009, image.data() + at, n) != 0) {
      logger_print(LOG_DEBUG, "OXU310x: program_device_flash, firmware upload failed at address 0x%X\n",
                   unsigned(at));
      return -1;
    }
  }
  // Read back through the flash's own read command before the chip runs it.
  for (size_t at = 0; at < image.size(); at += OXU310X_PIECE) {
    int n = int(image.size() - at < size_t(OXU310X_PIECE) ? image.size() - at : size_t(OXU310X_PIECE));
    uint8_t cmd[4] = {0x03, uint8_t(at >> 16), uint8_t(at >> 8), uint8_t(at)};
    uint8_t back[OXU310X_PIECE];
    if (flash_command(d, cmd, 4, back, n) != 0 || memcmp(back, image.data() + at, size_t(n)) != 0) {
      logger_print(LOG_DEBUG, "OXU310x: program_device_flash, read back differs at address 0x%X\n", unsigned(at));
      return -1;
    }
  }
  return 0;
}

void oxu_download(int, void *arg) {
  auto *sc = static_cast<bridge_sc *>(arg);
  usb_host_dev *d = sc->dev;
  logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: Updating firmware for OXU310x device\n");
  uint8_t id[4] = {};
  int status = flash_command(d, nullptr, 0, id, 4);
  if (status == 0) status = vendor_in(d, 0, 0x6347, 0x6469, id, 4);
  uint16_t chip = uint16_t(id[2] << 8 | id[1]);
  const oxu310x_part *part = nullptr;
  if (status != 0) {
    logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: failed to get chip_id, status %d\n", status);
  } else {
    logger_print(LOG_DEBUG, "OXU310x: get_chip_id, 0x%2.2X 0x%2.2X 0x%2.2X 0x%2.2X\n", id[0], id[1], id[2], id[3]);
    if (chip != OXU310X_CHIP_ID) {
      logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: invalid chip_id = 0x%4.4X\n", chip);
      status = -1;
    } else {
      logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: chip_id = 0x%4.4X\n", chip);
    }
  }
  if (status == 0) {
    uint8_t cmd = 0x9F, jedec[3] = {};
    uint32_t type = 0;
    int r = flash_command(d, &cmd, 1, jedec, 3);
    if (r == 0 && jedec[0] != 0xFF) {
      type = uint32_t(jedec[0]) << 16 | uint32_t(jedec[1]) << 8 | jedec[2];
    } else {
      const uint8_t m[4] = {0x90, 0, 0, 0}, dv[4] = {0x90, 0, 0, 1};
      uint8_t maker = 0, device = 0;
      r = flash_command(d, m, 4, &maker, 1);
      if (r == 0 && maker == 0xBF) r = flash_command(d, dv, 4, &device, 1);
      if (r == 0 && maker == 0xBF)
        type = 0xBF00FF + uint32_t(device) * 256;
      else
        r = 14;
    }
    if (r != 0) {
      logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: failed to get flash_type, status %d\n", r);
      status = r;
    } else {
      logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: flash_type = 0x%8.8X\n", type);
      part = oxu310x_find_part(type);
      if (!part) {
        logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: unrecognised flash type\n");
        status = -1;
      } else {
        logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: flash_type = %s %s\n", maker_name(uint8_t(type >> 16)), part->name);
      }
    }
  }
  if (status == 0) {
    std::vector<uint8_t> params = oxu310x_flash_params(part);
    if (vendor_out(d, 9, 28, 0xF009, params.data(), int(params.size())) != 0) {
      logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: failed to send flash operating parameters to device\n");
      status = -1;
    }
  }
  std::vector<uint8_t> image;
  char path[300] = {};
  if (status == 0) {
    snprintf(path, sizeof path, "%sOXU%4.4X.pfi", g_firmware_dir.c_str(), chip);
    size_t capacity = size_t(oxu310x_sector_count(part->size_code)) * SECTOR_SIZE;
    // The image, its digest and its size are checked before anything is erased.
    if (read_firmware(path, capacity, &image) != 0 || image.empty() || !digest_matches(path, image)) status = -1;
  }
  if (status == 0 && erase_flash(d, image.size()) == 0) {
    logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: Previous firmware erased from OXU%4.4X device flash memory\n", chip);
    if (program_flash(d, image) == 0) {
      logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: New firmware loaded to OXU%4.4X device flash memory\n", chip);
      logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: Resetting OXU%4.4X device to run new firmware\n", chip);
      set_upload_address(d, 0x80000000u);
    }
  }
  logger_print(LOG_DEBUG, "OXU310x_DOWNLOAD: download thread exiting\n");
  usb_host_release(d);  // sc may be gone from here on
}

int oxu_probe(usb_attach_arg *a) {
  if (a->device_desc->idVendor != 0x0525 || a->device_desc->idProduct != 0x8000 || a->device_desc->bcdDevice != 0xFFFF)
    return 0;
  int r = usb_host_set_config(a->device, 1, nullptr);
  if (r != 0) {
    logger_print(LOG_DEBUG, "OXU310x_PROBE: %s: port %d, set config failed %s\n", usb_host_nameunit(a->device), a->port,
                 usb_status_name(r));
    usb_host_drop(a->device);
    return 0;
  }
  logger_print(LOG_DEBUG, "OXU310x_PROBE: uaa->configno 0x%X\n", 1u);
  logger_print(LOG_DEBUG, "OXU310x_PROBE: uaa->nifaces %d\n", a->nifaces);
  logger_print(LOG_DEBUG, "OXU310x_PROBE: dev->niad %d\n", 0);
  return USB_MATCH_STRENGTH;
}

int oxu_attach(void *softc, usb_attach_arg *a) {
  auto *sc = static_cast<bridge_sc *>(softc);
  sc->dev = a->device;
  sc->prefix = "OXU310x";
  int r = usb_sleep_init(&sc->sleep);
  if (r != 0) {
    logger_print(LOG_DEBUG, "OXU310x_ATTACH: failed to initialise sleep handle => %s\n", usb_status_name(r));
    return USB_ERR_INVAL;
  }
  sc->file = -1;
  sc->magic = OXU310X_LIVE;
  usb_host_hold(sc->dev);
  if (ztthread_create("OXU310x", oxu_download, 0, sc, 8192, 10)) return 0;
  usb_host_release(sc->dev);
  logger_print(LOG_DEBUG, "OXU310x_ATTACH: unable to create firmware download thread\n");
  usb_sleep_release(sc->sleep);
  sc->sleep = nullptr;
  sc->magic = OXU310X_DEAD;
  return USB_ERR_INVAL;
}

int oxu_detach(void *sc) { return bridge_detach(sc, OXU310X_LIVE, OXU310X_DEAD); }
int oxu_ioctl(void *, uint32_t code, void *) {
  logger_print(LOG_DEBUG, "OXU310x_IOCTL: Unsupported IOCTL %x\n", code);
  return 10;
}

const usb_driver_ops k_oxu = {.probe = oxu_probe, .attach = oxu_attach, .detach = oxu_detach,
                              .suspend = none, .resume = none, .ioctl = oxu_ioctl, .uninit = nullptr};

}  // namespace

std::vector<uint8_t> tusb926x_build_image() {
  std::vector<uint8_t> image(TUSB926X_IMAGE_SIZE);
  const uint8_t head[7] = {0x60, 0x92, 0x01, 0x1C, 0x02, 0x00, 0x00};
  const uint8_t mid[5] = {0x02, 0xA4, 0xBE, 0x00, 0x00};
  uint8_t *p = image.data();
  memcpy(p, head, 7);
  firmware_section(1, p + 7, TUSB926X_SECTION1);
  unsigned sum = 0;
  for (int i = 0; i < TUSB926X_SECTION1; i++) sum += p[7 + i];
  p[7 + TUSB926X_SECTION1] = uint8_t(sum);
  memcpy(p + 8 + TUSB926X_SECTION1, mid, 5);
  uint8_t *s2 = p + 13 + TUSB926X_SECTION1;
  firmware_section(2, s2, TUSB926X_SECTION2);
  sum = 0;
  for (int i = 0; i < TUSB926X_SECTION2; i++) sum += s2[i];
  s2[TUSB926X_SECTION2] = uint8_t(sum);
  return image;
}

void oxu310x_set_firmware_dir(const std::string &dir) { g_firmware_dir = dir; }

const oxu310x_part *oxu310x_find_part(uint32_t jedec) {
  for (const oxu310x_part &p : k_parts)
    if (p.jedec == jedec) return &p;
  return nullptr;
}

int oxu310x_sector_count(int size_code) {
  // Each code has its own row; code 4 (16 sectors) is not taken as the
  // 32 sectors of the first row, which would let a firmware twice the
  // flash's size through the capacity check.
  switch (size_code) {
    case 4: return 16;
    case 5: return 32;
    case 6: return 64;
    case 7: return 128;
    case 9:
    case 10: return 256;
    default: return 0;
  }
}

std::vector<uint8_t> oxu310x_flash_params(const oxu310x_part *part) {
  std::vector<uint8_t> b(16, 0);
  if (!part || part->command_set < 1 || part->command_set > 4) return b;
  const command_set &c = k_sets[part->command_set - 1];
  int sectors = oxu310x_sector_count(part->size_code);
  b[0] = uint8_t(SECTOR_SIZE >> 8);
  b[1] = uint8_t(SECTOR_SIZE);
  b[2] = uint8_t(sectors >> 8);
  b[3] = uint8_t(sectors);
  b[4] = uint8_t(PAGE_SIZE >> 8);
  b[5] = uint8_t(PAGE_SIZE);
  b[6] = 0;
  const uint8_t ops[9] = {c.read,         c.page_program, c.write_enable, c.write_disable, c.sector_erase,
                          c.chip_erase,   c.read_status,  c.write_status, 0xFF};
  memcpy(b.data() + 7, ops, 9);
  return b;
}

int usb_bridge_register() {
  int r = usb_host_driver_register("tusb926x", USB_DRIVER_TYPE_INTERFACE, &k_tusb, sizeof(bridge_sc));
  if (r == 0) r = usb_host_driver_register("oxu310x", USB_DRIVER_TYPE_INTERFACE, &k_oxu, sizeof(bridge_sc));
  return r;
}

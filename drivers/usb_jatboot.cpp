// USB module boot loader: class driver entries, the programming commands
// and the "UATB%d" device operations (see usb_jatboot.h).
#include "drivers/usb_jatboot.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "config/ihex.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fs_posix.h"
#include "platform/usb_host.h"

namespace {

constexpr uint8_t DFU_DNLOAD = 1, DFU_GETSTATUS = 3, DFU_CLRSTATUS = 4, DFU_ABORT = 6;
constexpr uint16_t CELL_EMPTY = 0xFFFF;
constexpr int IMAGE_CELLS = 0x10000;
constexpr size_t HEX_FILE_MAX = 1u << 20;  // bytes of HEX text read

struct jatboot_sc : usb_glue_softc {};

struct dfu_status {
  uint8_t bStatus;
  uint32_t bwPollTimeout;
  uint8_t bState;
  uint8_t iString;
};

usb_glue g_glue;
std::atomic<uint16_t> g_block_counter{0};
std::string g_hex_path = "/mdd0/usbJ1708.hex";

bool sc_ok(const jatboot_sc *sc, const char *what) { return usb_glue_sc_ok(sc, ATBOOT_LIVE, "ATBOOT", what); }

int iface_of(const jatboot_sc *sc) { return sc->iface ? sc->iface->number : 0; }

// A DFU_DNLOAD: the length sent, or the negated kit status.
int dfu_download(jatboot_sc *sc, const uint8_t *data, int length) {
  usb_setup s{USB_TYPE_CLASS | USB_RECIP_INTERFACE, DFU_DNLOAD, g_block_counter++, uint16_t(iface_of(sc)),
              uint16_t(length)};
  int actual = 0;
  int r = usb_host_control(sc->udev, &s, const_cast<uint8_t *>(data), &actual, 5000);
  return r == 0 ? actual : -r;
}

int dfu_request(jatboot_sc *sc, uint8_t request) {
  usb_setup s{USB_TYPE_CLASS | USB_RECIP_INTERFACE, request, 0, uint16_t(iface_of(sc)), 0};
  return usb_host_control(sc->udev, &s, nullptr, nullptr, 5000);
}

int dfu_get_status(jatboot_sc *sc, dfu_status *st) {
  *st = {};
  if (sc->flags & USB_GLUE_SC_DETACHING) {
    logger_print(LOG_DEBUG, "ATBOOT: DEVICE STATUS error\n");
    return USB_ERR_IO;
  }
  uint8_t b[6] = {};
  usb_setup s{USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, DFU_GETSTATUS, 0, uint16_t(iface_of(sc)), 6};
  int actual = 0;
  int r = usb_host_control(sc->udev, &s, b, &actual, 5000);
  if (r == 0 && actual != 6) r = USB_ERR_IO;
  if (r != 0) return r;
  st->bStatus = b[0];
  st->bwPollTimeout = uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16;
  st->bState = b[4];
  st->iString = b[5];
  return 0;
}

// Reads and logs the status: 0 when it was read, else the kit status;
// *ok says whether the device reported OK.
int print_status(jatboot_sc *sc, bool *ok = nullptr) {
  dfu_status st;
  int r = dfu_get_status(sc, &st);
  if (r != 0) {
    logger_print(LOG_DEBUG, "ATBOOT: unable to get DEVICE STATUS => %s\n", usb_status_name(r));
    return r;
  }
  logger_print(LOG_DEBUG, "==============================\n");
  logger_print(LOG_DEBUG, "status.bStatus: %s (0x%02x)\n", jatboot_status_name(st.bStatus), st.bStatus);
  logger_print(LOG_DEBUG, "status->bwPollTimeout: 0x%04x\n", st.bwPollTimeout);
  logger_print(LOG_DEBUG, "status->bState: %s (0x%02x)\n", jatboot_state_name(st.bState), st.bState);
  logger_print(LOG_DEBUG, "status->iString: 0x%02x\n", st.iString);
  logger_print(LOG_DEBUG, "------------------------------\n");
  if (ok) *ok = st.bStatus == 0;
  return 0;
}

int start_app(jatboot_sc *sc) {
  logger_print(LOG_DEBUG, "ATBOOT: Restart Application\n");
  usb_host_reset_endpoint(sc->udev);
  const uint8_t start[5] = {0x04, 0x03, 0x01, 0x00, 0x00};
  int r = dfu_download(sc, start, 5);
  if (r == 5) r = dfu_download(sc, nullptr, 0);
  else if (r >= 0) r = -USB_ERR_IO;
  if (r < 0) {
    logger_print(LOG_DEBUG, "ATBOOT: unable to START APP => %s\n", usb_status_name(-r));
    return -r;
  }
  return 0;
}

int select_page(jatboot_sc *sc, int page) {
  const uint8_t b[4] = {0x06, 0x03, 0x00, uint8_t(page)};
  int r = dfu_download(sc, b, 4);
  if (r != 4) {
    logger_print(LOG_DEBUG, "ATBOOT: Error selecting page => %s\n", usb_status_name(r < 0 ? -r : USB_ERR_IO));
    return -1;
  }
  return 0;
}

// One program block of the bytes at start..start+count-1 (count <= 512): 0, or -1.
int flash_block(jatboot_sc *sc, const uint16_t *image, uint32_t start, int count) {
  std::vector<uint8_t> msg(size_t(count) + 48, 0);
  uint32_t end = start + uint32_t(count) - 1;
  msg[0] = 0x01;
  msg[1] = 0x00;
  msg[2] = uint8_t(start >> 8);
  msg[3] = uint8_t(start);
  msg[4] = uint8_t(end >> 8);
  msg[5] = uint8_t(end);
  for (int i = 0; i < count; i++) msg[32 + size_t(i)] = uint8_t(image[start + uint32_t(i)]);
  logger_print(LOG_DEBUG, "ATBOOT: atmel_flash_block %u bytes to MCU %06x\n", unsigned(count), unsigned(start));
  logger_print(LOG_DEBUG, "ATBOOT: atmel_flash_block message length: %u\n", unsigned(msg.size()));
  int r = dfu_download(sc, msg.data(), int(msg.size()));
  if (r != int(msg.size())) {
    if (r == -USB_ERR_STALLED) {
      logger_print(LOG_DEBUG, "ATBOOT: atmel_flash_block Device is write protected.\n");
      dfu_request(sc, DFU_CLRSTATUS);
    } else {
      logger_print(LOG_DEBUG, "ATBOOT: atmel_flash_block dfu_download failed. %d\n", r);
    }
    return -1;
  }
  dfu_status st;
  if (dfu_get_status(sc, &st) != 0) {
    logger_print(LOG_DEBUG, "ATBOOT: atmel_flash_block dfu_get_status failed.\n");
    return -1;
  }
  if (st.bStatus != 0) {
    logger_print(LOG_DEBUG, "ATBOOT: atmel_flash_block status(%s) was not OK.\n", jatboot_status_name(st.bStatus));
    return -1;
  }
  return 0;
}

// Reads the whole HEX file into the image: 0, or a non-zero status after
// its log line. Nothing is sent to the device here.
int load_hex(uint16_t *image, int *data_bytes) {
  fs_stat_rec st{};
  int fd = -1;
  if (fs_posix_stat(g_hex_path.c_str(), &st) != 0 || uint64_t(st.size) > HEX_FILE_MAX ||
      (fd = fs_posix_open(g_hex_path.c_str(), FS_O_RDONLY)) < 0) {
    logger_print(LOG_DEBUG, "ATBOOT: Error opening file %s.\n", g_hex_path.c_str());
    return ATBOOT_ERR_NO_IMAGE;
  }
  std::vector<char> text(size_t(st.size));
  size_t got = 0;
  while (got < text.size()) {
    int n = fs_posix_read(fd, text.data() + got, int(text.size() - got));
    if (n <= 0) break;
    got += size_t(n);
  }
  fs_posix_close(fd);
  if (got != text.size()) {
    logger_print(LOG_DEBUG, "ATBOOT: Error opening file %s.\n", g_hex_path.c_str());
    return ATBOOT_ERR_NO_IMAGE;
  }
  int error = 0;
  hex_handle *h = hex_open_buffer(text.data(), text.size(), &error);
  if (!h) {
    logger_print(LOG_DEBUG, "ATBOOT: Error parsing the line.\n");
    return error ? error : HEX_ERROR_RECORD;
  }
  uint8_t block[256];
  int status = 0;
  *data_bytes = 0;
  for (;;) {
    int n = hex_read(h, block, sizeof block, &error);
    if (n == 0) break;
    if (n < 0) {
      if (error == HEX_ERROR_TYPE) {
        unsigned type = 0;
        sscanf(h->line + 7, "%2x", &type);
        logger_print(LOG_DEBUG, "ATBOOT: Unsupported type. %d\n", int(type));
      } else {
        logger_print(LOG_DEBUG, "ATBOOT: Error parsing the line.\n");
      }
      status = error ? error : HEX_ERROR_RECORD;
      break;
    }
    // Start addresses (type 3 and 5 records) are passed over by the reader
    // and never move the data.
    uint32_t address = hex_block_address(h) & 0x7FFFFFFF;
    if (uint64_t(address) + uint64_t(n) > uint64_t(IMAGE_CELLS)) {
      logger_print(LOG_DEBUG, "ATBOOT: Address error.\n");
      status = FS_EINVAL;
      break;
    }
    for (int i = 0; i < n; i++) image[address + uint32_t(i)] = block[i];
    *data_bytes += n;
  }
  hex_close(h);
  return status;
}

int program_flash(jatboot_sc *sc) {
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[ATBOOT_APP_SIZE]);
  if (!work) {
    logger_print(LOG_DEBUG, "ATBOOT: Request for %d bytes of memory failed.\n", ATBOOT_APP_SIZE);
    return FS_ENOMEM;
  }
  std::unique_ptr<uint16_t[]> image(new (std::nothrow) uint16_t[IMAGE_CELLS]);
  if (!image) {
    logger_print(LOG_DEBUG, "ATBOOT: Error getting the needed memory.\n");
    return FS_ENOMEM;
  }
  for (int i = 0; i < IMAGE_CELLS; i++) image[size_t(i)] = CELL_EMPTY;
  int data_bytes = 0;
  int status = load_hex(image.get(), &data_bytes);
  if (status != 0) return status;
  logger_print(LOG_DEBUG, "ATBOOT: Hexfile loaded.\n");
  for (int a = ATBOOT_APP_SIZE; a < IMAGE_CELLS; a++)
    if (image[size_t(a)] != CELL_EMPTY) {
      logger_print(LOG_DEBUG, "ATBOOT: Bootloader and code overlap. @ (0x%04X)\n", unsigned(a));
      return FS_EINVAL;
    }
  logger_print(LOG_DEBUG, "ATBOOT: Erasing device first.\n");
  const uint8_t erase[3] = {0x04, 0x00, 0xFF};
  int r = dfu_download(sc, erase, 3);
  if (r != 3) {
    logger_print(LOG_DEBUG, "ATBOOT: unable to Erase davice => %s\n", usb_status_name(r < 0 ? -r : USB_ERR_IO));
    return FS_EIO;
  }
  logger_print(LOG_DEBUG, "ATBOOT: write %d/%d bytes\n", data_bytes, ATBOOT_APP_SIZE);

  int page = 0;
  int result = 0;
  if (select_page(sc, 0) != 0) {
    logger_print(LOG_DEBUG, "ATBOOT: atmel_flash error selecting the page: %d\n", 0);
    result = ATBOOT_ERR_PAGE;
  }
  uint32_t first = 0;
  while (result == 0 && first < uint32_t(ATBOOT_APP_SIZE)) {
    if (image[first] == CELL_EMPTY) {
      first++;
      continue;
    }
    uint32_t last = first;
    while (last + 1 < uint32_t(ATBOOT_APP_SIZE) && image[last + 1] != CELL_EMPTY) last++;
    // A run never crosses a 64 KB page: cut it at the boundary.
    uint32_t page_end = (first | 0xFFFF);
    if (last > page_end) last = page_end;
    if (int(first >> 16) != page) {
      page = int(first >> 16);
      if (select_page(sc, page) != 0) {
        logger_print(LOG_DEBUG, "ATBOOT: atmel_flash error selecting the page: %d\n", page);
        result = ATBOOT_ERR_PAGE;
        break;
      }
    }
    logger_print(LOG_DEBUG, "ATBOOT: atmel_flash valid block length: %d, (%d - %d)\n", int(last - first + 1),
                 int(first), int(last));
    for (uint32_t at = first; at <= last;) {
      int count = int(last - at + 1) > ATBOOT_BLOCK_MAX ? ATBOOT_BLOCK_MAX : int(last - at + 1);
      if (flash_block(sc, image.get(), at, count) != 0) {
        logger_print(LOG_DEBUG, "ATBOOT: atmel_flash error flashing the block: %d\n", -1);
        result = ATBOOT_ERR_BLOCK;
        break;
      }
      logger_print(LOG_DEBUG, "ATBOOT: atmel_flash sent: %d, first: %u last: %u\n", count, unsigned(at),
                   unsigned(at + uint32_t(count) - 1));
      at += uint32_t(count);
    }
    first = last + 1;
    logger_print(LOG_DEBUG, "ATBOOT: atmel_flash Next first: %d\n", int(first));
  }
  if (result == 0 && page != 0 && select_page(sc, 0) != 0) {
    logger_print(LOG_DEBUG, "ATBOOT: atmel_flash error selecting the page: %d\n", 0);
    result = ATBOOT_ERR_PAGE0;
  }
  if (result != 0) {
    logger_print(LOG_DEBUG, "ATBOOT: Error while flashing. => %d\n", result);
    return result;
  }
  logger_print(LOG_DEBUG, "ATBOOT: Device flashed.\n");
  return start_app(sc);
}

// The commands in the order they are compared.
enum command { CMD_STATUS, CMD_CLEAR, CMD_ABORT, CMD_ERASE, CMD_BLANK, CMD_START, CMD_FLASH, CMD_COUNT };
const char *const k_commands[CMD_COUNT] = {"STATUS", "CLEAR", "ABORT", "ERASE", "BLANK", "START", "FLASH"};

int run_command(jatboot_sc *sc, int cmd) {
  switch (cmd) {
    case CMD_STATUS: return print_status(sc);
    case CMD_CLEAR: {
      int r = dfu_request(sc, DFU_CLRSTATUS);
      if (r) logger_print(LOG_DEBUG, "ATBOOT: unable to clear DEVICE STATUS => %s\n", usb_status_name(r));
      return r;
    }
    case CMD_ABORT: {
      int r = dfu_request(sc, DFU_ABORT);
      if (r) logger_print(LOG_DEBUG, "ATBOOT: unable to set DEVICE ABORT => %s\n", usb_status_name(r));
      return r;
    }
    case CMD_ERASE: {
      const uint8_t b[3] = {0x04, 0x00, 0xFF};
      int r = dfu_download(sc, b, 3);
      bool ok = false;
      if (r == 3) return print_status(sc, &ok) != 0 || !ok ? USB_ERR_IO : 0;
      logger_print(LOG_DEBUG, "ATBOOT: unable to ERASE DEVICE => %s\n", usb_status_name(r < 0 ? -r : USB_ERR_IO));
      return USB_ERR_IO;
    }
    case CMD_BLANK: {
      // The application area only: the boot loader's own block is never blank.
      const uint8_t b[6] = {0x03, 0x01, 0x00, 0x00, 0xDF, 0xFF};
      int r = dfu_download(sc, b, 6);
      bool ok = false;
      if (r == 6) return print_status(sc, &ok) != 0 || !ok ? USB_ERR_IO : 0;
      logger_print(LOG_DEBUG, "ATBOOT: unable to BLANK CHECK DEVICE => %s\n", usb_status_name(r < 0 ? -r : USB_ERR_IO));
      return USB_ERR_IO;
    }
    case CMD_START: return start_app(sc);
    case CMD_FLASH: return program_flash(sc);
    default: return FS_EINVAL;
  }
}

// One programming command: 0 when it succeeded, else non-zero (so that a
// failed FLASH is not reported as done).
int jatboot_prog_cmd(usb_hid_device *hid, const char *text, int length) {
  auto *sc = static_cast<jatboot_sc *>(hid->sc);
  if (!usb_glue_sc_usable(sc, ATBOOT_LIVE, "ATBOOT")) return 10;
  if (!text || length <= 0) return FS_EINVAL;
  usb_glue_transfer_begin(sc);
  char shown[ATBOOT_COMMAND_MAX + 1] = {};
  memcpy(shown, text, size_t(length > ATBOOT_COMMAND_MAX ? ATBOOT_COMMAND_MAX : length));
  logger_print(LOG_DEBUG, "ATBOOT: jatboot_prog_cmd, cmd=%s\n", shown);
  int cmd = CMD_COUNT;
  for (int i = 0; i < CMD_COUNT && cmd == CMD_COUNT; i++)
    if (strncmp(k_commands[i], text, size_t(length)) == 0 && size_t(length) <= strlen(k_commands[i])) cmd = i;
  int result;
  if (cmd == CMD_COUNT) {
    logger_print(LOG_DEBUG, "ATBOOT: Command error %s\n", shown);
    result = FS_EINVAL;
  } else {
    result = run_command(sc, cmd);
  }
  usb_glue_transfer_done(sc, "ATBOOT");  // sc may be gone from here on
  return result;
}

int jatboot_enable(usb_hid_device *hid) {
  auto *sc = static_cast<jatboot_sc *>(hid->sc);
  logger_print(LOG_DEBUG, "ATBOOT APP Enable\n");
  if (int r = usb_glue_switch_check(sc, ATBOOT_LIVE, "ATBOOT", true); r >= 0) return r;
  sc->flags |= USB_GLUE_SC_ENABLED;
  return 0;
}

int jatboot_disable(usb_hid_device *hid) {
  auto *sc = static_cast<jatboot_sc *>(hid->sc);
  logger_print(LOG_DEBUG, "ATBOOT APP Disable\n");
  if (int r = usb_glue_switch_check(sc, ATBOOT_LIVE, "ATBOOT", false); r >= 0) return r;
  sc->flags &= ~USB_GLUE_SC_ENABLED;
  return 0;
}

const usb_hid_device_ops k_hid_ops = {.enable = jatboot_enable,
                                      .disable = jatboot_disable,
                                      .set_boot = nullptr,
                                      .transfer = nullptr,
                                      .prog_cmd = jatboot_prog_cmd};

// ---- class driver entries ---------------------------------------------------------

int jatboot_probe(usb_attach_arg *a) {
  if (a->device_desc->idVendor != ATBOOT_VENDOR_ID) return 0;
  logger_print(LOG_DEBUG, "ATBOOT PROBE: ATMEL Vendor found\n");
  if (a->device_desc->idProduct != ATBOOT_PRODUCT_ID || !a->iface) return 0;
  usb_glue_log_iface("ATBOOT PROBE", a->iface);
  logger_print(LOG_DEBUG, "ATBOOT PROBE: id->bNumEndpoints %d\n", a->iface->num_endpoints);
  if (a->iface->klass != 0 || a->iface->subclass != 0 || a->iface->protocol != 0) return 0;
  logger_print(LOG_DEBUG, "ATBOOT PROBE: QW USB J1708 module detected in bootloader\n");
  return USB_MATCH_STRENGTH;
}

int jatboot_attach(void *softc, usb_attach_arg *a) {
  auto *sc = static_cast<jatboot_sc *>(softc);
  if (int status = usb_glue_attach_begin(sc, a)) return status;
  if (a->iface && a->iface->klass == 0 && a->iface->subclass == 0) {
    if (usb_glue_attach_register(&g_glue, sc, a, 0, "HID J1708 BOOT", &k_hid_ops, sc, ATBOOT_LIVE) == 0) return 0;
    logger_print(LOG_DEBUG, "ATBOOT ATTACH: Unable to register input device\n");
  }
  usb_glue_attach_undo(sc, ATBOOT_DEAD);
  return USB_ERR_INVAL;
}

int jatboot_detach(void *softc) {
  auto *sc = static_cast<jatboot_sc *>(softc);
  logger_print(LOG_DEBUG, "ATBOOT DETACH: Started\n");
  if (!sc_ok(sc, " DETACH")) return 10;
  if (sc->flags & USB_GLUE_SC_DETACHING) {
    logger_print(LOG_DEBUG, "%s: jatboot_detach, device already detaching, sc=%p\n", usb_host_nameunit(sc->dev),
                 static_cast<void *>(sc));
    return 10;
  }
  sc->flags |= USB_GLUE_SC_DETACHING;
  usb_glue_wait_transfers(sc, 10000, "jatboot_detach,", "jatboot_detach, woken up");
  usb_glue_detach_finish(&g_glue, sc, ATBOOT_DEAD, "ATBOOT");
  logger_print(LOG_DEBUG, "ATBOOT DETACH: module detached\n");
  return 0;
}

int jatboot_ioctl(void *, uint32_t code, void *) {
  logger_print(LOG_DEBUG, "ATBOOT IOCTL: Unsupported IOCTL %x\n", code);
  return 10;
}

const usb_driver_ops k_driver = {.probe = jatboot_probe,
                                 .attach = jatboot_attach,
                                 .detach = jatboot_detach,
                                 .suspend = usb_glue_driver_none,
                                 .resume = usb_glue_driver_none,
                                 .ioctl = jatboot_ioctl,
                                 .uninit = _usb_uninit_jatboot};

// ---- the boot device -----------------------------------------------------------------

int boot_open(fs_dte *e) { return usb_glue_open(&g_glue, e); }

int boot_read(fs_dte *e, uint64_t, int, void *, int timeout, int *status) {
  usb_glue_module *m = usb_glue_take_module(&g_glue, e, false, timeout, status);
  if (!m) return -1;
  os_sem_post(&m->read_sem);
  *status = FS_EIO;
  return -1;
}

int boot_write(fs_dte *e, uint64_t, int length, const void *buffer, int timeout, int *status) {
  usb_glue_module *m = usb_glue_take_module(&g_glue, e, true, timeout, status);
  if (!m) return -1;
  int result = -1;
  *status = FS_EIO;
  if (buffer && length > 0 && length <= ATBOOT_COMMAND_MAX) {
    usb_host_lock();
    int r = usb_glue_installed(m) ? m->hid->ops->prog_cmd(m->hid, static_cast<const char *>(buffer), length) : 10;
    usb_host_unlock();
    if (r == 0) {
      result = length;
      *status = 0;
    }
  }
  os_sem_post(&m->write_sem);
  return result;
}

int boot_ioctl(fs_dte *e, uint32_t command, void *argument, int *status) {
  usb_glue_module *m = usb_glue_check(&g_glue, e, status);
  if (!m) return -1;
  if (command == USB_GLUE_IOC_INFO) return usb_glue_ioctl_info(m, argument, status);
  *status = command == USB_GLUE_IOC_BOOT ? FS_EINVAL : FS_ENOTSUP;
  return -1;
}

int boot_close(fs_dte *e) { return usb_glue_close(&g_glue, e); }
void boot_remove(fs_dte *e, void *) { usb_glue_remove(&g_glue, e, "usb_jatboot_remove"); }

const fs_dev_ops k_device_ops = {.open = boot_open,
                                 .read = boot_read,
                                 .write = boot_write,
                                 .ioctl = boot_ioctl,
                                 .sync = usb_glue_spare,
                                 .close = boot_close,
                                 .release = boot_remove};

const usb_glue_config k_glue = {.prefix = "USB_JATBOOT",
                                .state_prefix = "JATBOOT",
                                .thread_fn = "jatboot_register_thread",
                                .magic = USB_JATBOOT_MAGIC,
                                .settings = USB_JATBOOT_SETTINGS,
                                .node_format = "UATB%d",
                                .write_sem = "UJATBOOT_WR",
                                .read_sem = "UJATBOOT_RD",
                                .flag = "UJATBOOT_RD",
                                .queue = nullptr,
                                .wake = "USB_JATBOOT",
                                .thread = "JATBOOT",
                                .ops = &k_device_ops};

}  // namespace

int _usb_init_jatboot() { return usb_glue_init(&g_glue, &k_glue); }

int _usb_uninit_jatboot() {
  logger_print(LOG_DEBUG, "USB_JATBOOT: _usb_uninit_jatboot() - ERROR, UNINIT ACTIONS REQUIRE INSERTION\n");
  return 0;
}

void _usb_unregister_jatboot(usb_glue_module *m) { usb_glue_unregister(&g_glue, m); }

int jatboot_register() {
  if (_usb_init_jatboot() != 0) return USB_ERR_NOMEM;
  int r = usb_host_driver_register("jatboot", USB_DRIVER_TYPE_INTERFACE, &k_driver, sizeof(jatboot_sc));
  if (r != 0) _usb_uninit_jatboot();
  return r;
}

usb_glue *usb_jatboot_glue() { return &g_glue; }
void jatboot_set_hex_path(const std::string &path) { g_hex_path = path; }

const char *jatboot_status_name(int status) {
  static const char *const k[] = {"OK",         "errTARGET",  "errFILE",         "errWRITE",    "errERASE",
                                  "errCHECK_ERASED", "errPROG", "errVERIFY",     "errADDRESS",  "errNOTDONE",
                                  "errFIRMWARE", "errVENDOR", "errUSBR",         "errPOR",      "errUNKNOWN",
                                  "errSTALLEDPKT"};
  return status >= 0 && status < 16 ? k[status] : "unknown status";
}

const char *jatboot_state_name(int state) {
  static const char *const k[] = {"appIDLE",          "appDETACH",   "dfuIDLE",
                                  "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
                                  "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
                                  "dfuUPLOAD-IDLE",   "dfuERROR"};
  return state >= 0 && state < 11 ? k[state] : "unknown state";
}

// The web function table: the static rows of every subsystem's CGI, SSI
// and form functions, run-time registration and lookup.
//
// Each static row names its handler in the subsystem that owns it; a
// subsystem that is not built yet answers "not available" there. A later
// registration with the same name is never reached, so a row cannot be
// taken over by registering again.
//
// Locking: rows change only in webproc_register_cgi, with interrupts
// masked, the handler written last with release order; readers take the
// handler with acquire order and stop at the first row without one.
#include <cstring>

#include "alarms/alarms_cgi.h"
#include "compress/compress_cgi.h"
#include "config/config_cgi.h"
#include "console/console_cgi.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/shutdown_cgi.h"
#include "cscript/cscript_cgi.h"
#include "ipcam/ipcam_cgi.h"
#include "net/net_cgi.h"
#include "record/record_cgi.h"
#include "replay/replay_cgi.h"
#include "streams/streams_cgi.h"
#include "vehicle/vehicle_cgi.h"
#include "web/useradmin.h"
#include "web/web_cgis.h"
#include "web/webproc.h"

namespace {

// ---- parameter names and defaults of the static rows, in row order -----
// 0: display_time.fn
const char *n_display_time_fn[] = {nullptr};
const char *d_display_time_fn[] = {nullptr};
// 1: get_ip.fn
const char *n_get_ip_fn[] = {nullptr};
const char *d_get_ip_fn[] = {nullptr};
// 2: get_client_ip.fn
const char *n_get_client_ip_fn[] = {nullptr};
const char *d_get_client_ip_fn[] = {nullptr};
// 3: partition_info.cgi
const char *n_partition_info_cgi[] = {"format", nullptr};
const char *d_partition_info_cgi[] = {"csv", nullptr};
// 4: sys_var.cgi
const char *n_sys_var_cgi[] = {"variable", "type", "varlist", "slaveip", "slaveport", nullptr};
const char *d_sys_var_cgi[] = {"basver$+sysver$", "include", "", "0.0.0.0", "80", nullptr};
// 5: variable.cgi
const char *n_variable_cgi[] = {"variable", "type", "varlist", "slaveip", "slaveport", nullptr};
const char *d_variable_cgi[] = {"basver$+sysver$", "http", "", "0.0.0.0", "80", nullptr};
// 6: display_pic.cgi
const char *n_display_pic_cgi[] = {
    "cam",      "fields",   "res",        "seq",     "dwell",      "id",       "dindex",
    "presel",   "channel",  "rate",       "forcedq", "duration",   "nbuffers", "telemq",
    "pkt_size", "udp_port", "audio",      "audmask", "format",     "audmode",  "txmode",
    "pps",      "mp4rate",  "repcamfail", "mp4mode", "query_only", "pframes",  "overlay",
    "svars",    "slaveip",  "opchan",     "xml",     "proxymode",  "proxypri", "proxyretry",
    "dbproxy",  nullptr};
const char *d_display_pic_cgi[] = {"1",         "0", "med",  "0",   "0",       "0",       "0",  "0",
                                   "-1",        "0", "0",    "0",   "0",       "-1",      "0",  "0",
                                   "0",         "0", "jfif", "udp", "default", "default", "0",  "8",
                                   "default",   "0", "on",   "off", "off",     "0.0.0.0", "-1", "0",
                                   "transient", "1", "0",    "0",   nullptr};
// 7: display_pic.asf
const char *n_display_pic_asf[] = {
    "cam",      "fields",   "res",        "seq",     "dwell",      "id",       "dindex",
    "presel",   "channel",  "rate",       "forcedq", "duration",   "nbuffers", "telemq",
    "pkt_size", "udp_port", "audio",      "audmask", "format",     "audmode",  "txmode",
    "pps",      "mp4rate",  "repcamfail", "mp4mode", "query_only", "pframes",  "overlay",
    "svars",    "slaveip",  "opchan",     "xml",     "proxymode",  "proxypri", "proxyretry",
    "dbproxy",  nullptr};
const char *d_display_pic_asf[] = {"1",         "0", "med", "0",   "0",       "0",       "0",  "0",
                                   "-1",        "0", "0",   "0",   "0",       "-1",      "0",  "0",
                                   "0",         "0", "mp4", "udp", "default", "default", "0",  "8",
                                   "default",   "0", "on",  "off", "off",     "0.0.0.0", "-1", "0",
                                   "transient", "1", "0",   "0",   nullptr};
// 8: display_text.cgi
const char *n_display_text_cgi[] = {"time", "range",    "format",   "listlength",
                                    "text", "textmask", "textmode", nullptr};
const char *d_display_text_cgi[] = {"0", "2147483647", "js", "100", "*", "ffff", "raw", nullptr};
// 9: replay_pic.cgi
const char *n_replay_pic_cgi[] = {
    "fields",    "seq",        "id",         "control",  "time",     "local",
    "rate",      "text",       "timerange",  "audio",    "audmode",  "audmask",
    "ffmult",    "duration",   "res",        "pkt_size", "udp_port", "format",
    "txmode",    "segmask",    "overlay",    "svars",    "slaveip",  "opchan",
    "proxymode", "proxyretry", "query_only", "pframes",  "data_src", "arch_cam",
    "crypto",    "xml",        "domain",     "dbproxy",  "cam",      nullptr};
const char *d_replay_pic_cgi[] = {
    "0",       "0",   "0",   "stop", "0",       "0",   "0",         "",  "2",
    "off",     "udp", "0",   "0",    "0",       "hi",  "0",         "0", "default",
    "default", "0",   "off", "off",  "0.0.0.0", "-1",  "transient", "0", "0",
    "auto",    "hdd", "1",   "NONE", "0",       "any", "0",         "0", nullptr};
// 10: arc_pic.cgi
const char *n_arc_pic_cgi[] = {"seq",      "time",   "local",  "timerange",
                               "filename", "seq_hi", "domain", nullptr};
const char *d_arc_pic_cgi[] = {"0", "0", "0", "0", "", "0", "any", nullptr};
// 11: get_reptime.cgi
const char *n_get_reptime_cgi[] = {"id", "format", nullptr};
const char *d_get_reptime_cgi[] = {"0", "html", nullptr};
// 12: async_record.cgi
const char *n_async_record_cgi[] = {"cam", "res", "text", "seq", nullptr};
const char *d_async_record_cgi[] = {"1", "med", "", "", nullptr};
// 13: vindex.cgi
const char *n_vindex_cgi[] = {"format", "realm", "fileno", nullptr};
const char *d_vindex_cgi[] = {"csv", "0", "0", nullptr};
// 14: vparts.cgi
const char *n_vparts_cgi[] = {"mode",      "time",      "range",  "expiry",
                              "watermark", "wmarkstep", "format", "listlength",
                              "pathstyle", "filter",    "domain", nullptr};
const char *d_vparts_cgi[] = {"read", "0",   " 2147483647", "0",    "false", "1",
                              "js",   "100", "short",       "none", "any",   nullptr};
// 15: vrealms.cgi
const char *n_vrealms_cgi[] = {"format", nullptr};
const char *d_vrealms_cgi[] = {"csv", nullptr};
// 16: eventlog.cgi
const char *n_eventlog_cgi[] = {"name", "time", "range", "format", "listlength", "text", nullptr};
const char *d_eventlog_cgi[] = {"unknown", "0", "2147483647", "js", "100", "", nullptr};
// 17: vehiclelog.cgi
const char *n_vehiclelog_cgi[] = {"mode", "gps_name", "data_name", "time", "duration", nullptr};
const char *d_vehiclelog_cgi[] = {"1", "gps.txt", "vehicle.csv", "0", "3600", nullptr};
// 18: vmd_pic.cgi
const char *n_vmd_pic_cgi[] = {"cam", "mode", "fields", "id", "seq", nullptr};
const char *d_vmd_pic_cgi[] = {"1", "fcol", "0", "0", "0", nullptr};
// 19: audio.cgi
const char *n_audio_cgi[] = {"channel", "length", nullptr};
const char *d_audio_cgi[] = {"0", "512", nullptr};
// 20: proxy_url.cgi
const char *n_proxy_url_cgi[] = {"chan", nullptr};
const char *d_proxy_url_cgi[] = {"0", nullptr};
// 21: mci.cgi
const char *n_mci_cgi[] = {"command", "response", "raw_response", nullptr};
const char *d_mci_cgi[] = {"", "default", "0", nullptr};
// 22: events.cgi
const char *n_events_cgi[] = {
    "time",          "range",     "format",     "listlength", "cammask",   "almmask",
    "vmdmask",       "gpsmask",   "sysmask",    "usermask",   "secmask",   "text",
    "report_no_cam", "textmask",  "textmode",   "keymask",    "keepalive", "excepop1",
    "excepval1",     "excepstr1", "excepjoin1", "excepop2",   "excepval2", "excepstr2",
    "excepjoin2",    "excepop3",  "excepval3",  "excepstr3",  "id",        nullptr};
const char *d_events_cgi[] = {
    "0", "2147483647", "js", "100", "0", "0", "0", "0", "0", "0", "0", "",  "0", "3ffff", "event",
    "0", "0",          "0",  "0",   "",  "0", "0", "0", "",  "0", "0", "0", "",  "-1",    nullptr};
// 23: eventadd.cgi
const char *n_eventadd_cgi[] = {"event_name", "start_time", "duration", "offset", "camera",
                                "type",       "archive",    "skip",     nullptr};
const char *d_eventadd_cgi[] = {"CGI Event Add", "2147483647", "1", "0",    "0",
                                "128",           "0",          "0", nullptr};
// 24: eventmod.cgi
const char *n_eventmod_cgi[] = {"event_name", "event_id", "event_type", "offset", "skip", nullptr};
const char *d_eventmod_cgi[] = {"CGI Event Rename", "0", "0", "-1", "0", nullptr};
// 25: eventdebug.cgi
const char *n_eventdebug_cgi[] = {"record", nullptr};
const char *d_eventdebug_cgi[] = {"-1", nullptr};
// 26: vidcfg.cgi
const char *n_vidcfg_cgi[] = {"drive",  "format",           "clear", "realms", "stoprec",
                              "reboot", "mark_system_down", nullptr};
const char *d_vidcfg_cgi[] = {"", "0", "0", "0", "0", "0", "1", nullptr};
// 27: vidcfg_create.cgi
const char *n_vidcfg_create_cgi[] = {"drive", "file_size", "disk_offset", "record_domain", nullptr};
const char *d_vidcfg_create_cgi[] = {"", "0", "0", "1", nullptr};
// 28: radar.cgi
const char *n_radar_cgi[] = {"command", nullptr};
const char *d_radar_cgi[] = {"-1", nullptr};
// 29: idbase.cgi
const char *n_idbase_cgi[] = {"mode", "time",   "range",     "format", "listlength",
                              "data", "dbname", "timefield", nullptr};
const char *d_idbase_cgi[] = {"read", "0", " 2147483647", "js", "100", "", "", "", nullptr};
// 30: holiday.cgi
const char *n_holiday_cgi[] = {"format", nullptr};
const char *d_holiday_cgi[] = {"js", nullptr};
// 31: shutdown.cgi
const char *n_shutdown_cgi[] = {"restart", "restore", "sfmfile", nullptr};
const char *d_shutdown_cgi[] = {"false", "false", "default.sfm", nullptr};
// 32: cscript.cgi
const char *n_cscript_cgi[] = {"prog", "paramstr", nullptr};
const char *d_cscript_cgi[] = {"", "", nullptr};
// 33: cscript.frm
const char *n_cscript_frm[] = {"prog", "paramstr", nullptr};
const char *d_cscript_frm[] = {"", "", nullptr};
// 34: manual_archive.cgi
const char *n_manual_archive_cgi[] = {"format",    "request",   "id",     "ranges",
                                      "watermark", "unprotect", "verify", "destination",
                                      "eject",     "endtime",   "viewer", nullptr};
const char *d_manual_archive_cgi[] = {"csv", "check", "0",  "",  "yes", "yes",
                                      "yes", "ftp",   "no", "0", "yes", nullptr};
// 35: activity.cgi
const char *n_activity_cgi[] = {"time",    "range", "format", "listlength", "cammask",
                                "actmask", "dwell", "state",  nullptr};
const char *d_activity_cgi[] = {"0", "2147483647", "js", "100",  "000000000000FFFF",
                                "",  "5",          "ON", nullptr};
// 36: useradmin.cgi
const char *n_useradmin_cgi[] = {"realm",        "user",           "username",   "password",
                                 "format",       "livecams",       "replaycams", "delete",
                                 "livecamrange", "replaycamrange", nullptr};
const char *d_useradmin_cgi[] = {"", "",  "",          "",          "html", "",
                                 "", "0", "Undefined", "Undefined", nullptr};
// 37: pwdchange.cgi
const char *n_pwdchange_cgi[] = {"realm", "user", "oldpassword", "newpassword", "format", nullptr};
const char *d_pwdchange_cgi[] = {"", "", "", "", "html", nullptr};
// 38: realmdetails.cgi
const char *n_realmdetails_cgi[] = {"listlength", "format", nullptr};
const char *d_realmdetails_cgi[] = {"0", "csv", nullptr};
// 39: userdetails.cgi
const char *n_userdetails_cgi[] = {"realm", "listlength", "format", "rangeformat", nullptr};
const char *d_userdetails_cgi[] = {"", "0", "csv", "mask", nullptr};
// 40: notify.cgi
const char *n_notify_cgi[] = {"groups", "svars", "format", nullptr};
const char *d_notify_cgi[] = {"SV_NONE", "zt_copyright", "none", nullptr};
// 41: imgtext.cgi
const char *n_imgtext_cgi[] = {"seq", "updatetime", "cam", nullptr};
const char *d_imgtext_cgi[] = {"0", "1000", "0", nullptr};
// 42: upgrade.cgi
const char *n_upgrade_cgi[] = {"query_only", "eject", "noreboot", "production", nullptr};
const char *d_upgrade_cgi[] = {"0", "1", "0", "0", nullptr};
// 43: hmac_set.cgi
const char *n_hmac_set_cgi[] = {"uninit1", "uninit2", nullptr};
const char *d_hmac_set_cgi[] = {"", "", nullptr};
// 44: zt_mcastdisplaypic.cgi
const char *n_zt_mcastdisplaypic_cgi[] = {"cam", "seq", nullptr};
const char *d_zt_mcastdisplaypic_cgi[] = {"0", "0", nullptr};
// 45: sqlite.cgi
const char *n_sqlite_cgi[] = {"database", "query", nullptr};
const char *d_sqlite_cgi[] = {"", "0", nullptr};
// 46: mdns_scan.cgi
const char *n_mdns_scan_cgi[] = {"type", "domain", "timeout", nullptr};
const char *d_mdns_scan_cgi[] = {"_orvan-video._tcp.", "local.", "5", nullptr};
// 47: sunell_scan.cgi
const char *n_sunell_scan_cgi[] = {nullptr};
const char *d_sunell_scan_cgi[] = {nullptr};
// 48: seclog.cgi
const char *n_seclog_cgi[] = {"format", "start", "end", "n_records", nullptr};
const char *d_seclog_cgi[] = {"text", "0", "0", "10", nullptr};

const char *g_empty_list[] = {nullptr};

constexpr int STATIC_ROWS = 49;

webproc_cgi_entry g_table[WEBPROC_CGI_ROWS] = {
    {"display_time.fn", display_time_fn, n_display_time_fn, d_display_time_fn},
    {"get_ip.fn", get_put_ip, n_get_ip_fn, d_get_ip_fn},
    {"get_client_ip.fn", get_client_ip_fn, n_get_client_ip_fn, d_get_client_ip_fn},
    {"partition_info.cgi", partition_info_cgi, n_partition_info_cgi, d_partition_info_cgi},
    {"sys_var.cgi", system_var, n_sys_var_cgi, d_sys_var_cgi},
    {"variable.cgi", variable_cgi, n_variable_cgi, d_variable_cgi},
    {"display_pic.cgi", display_pic_cgi, n_display_pic_cgi, d_display_pic_cgi},
    {"display_pic.asf", display_pic_cgi, n_display_pic_asf, d_display_pic_asf},
    {"display_text.cgi", addtext_search_cgi, n_display_text_cgi, d_display_text_cgi},
    {"replay_pic.cgi", replay_pic_cgi, n_replay_pic_cgi, d_replay_pic_cgi},
    {"arc_pic.cgi", arc_pic_archive, n_arc_pic_cgi, d_arc_pic_cgi},
    {"get_reptime.cgi", get_ptime, n_get_reptime_cgi, d_get_reptime_cgi},
    {"async_record.cgi", async_record_cgi, n_async_record_cgi, d_async_record_cgi},
    {"vindex.cgi", vindex_cgi, n_vindex_cgi, d_vindex_cgi},
    {"vparts.cgi", vparts_cgi, n_vparts_cgi, d_vparts_cgi},
    {"vrealms.cgi", vrealms_cgi, n_vrealms_cgi, d_vrealms_cgi},
    {"eventlog.cgi", evlog_cgi, n_eventlog_cgi, d_eventlog_cgi},
    {"vehiclelog.cgi", gps_extract_page, n_vehiclelog_cgi, d_vehiclelog_cgi},
    {"vmd_pic.cgi", vmd_pic_cgi, n_vmd_pic_cgi, d_vmd_pic_cgi},
    {"audio.cgi", audio_cgi, n_audio_cgi, d_audio_cgi},
    {"proxy_url.cgi", proxy_url_cgi, n_proxy_url_cgi, d_proxy_url_cgi},
    {"mci.cgi", mci_cgi, n_mci_cgi, d_mci_cgi},
    {"events.cgi", events_cgi, n_events_cgi, d_events_cgi},
    {"eventadd.cgi", eventadd_cgi, n_eventadd_cgi, d_eventadd_cgi},
    {"eventmod.cgi", eventmod_cgi, n_eventmod_cgi, d_eventmod_cgi},
    {"eventdebug.cgi", eventdebug_cgi, n_eventdebug_cgi, d_eventdebug_cgi},
    {"vidcfg.cgi", vidcfg_cgi, n_vidcfg_cgi, d_vidcfg_cgi},
    {"vidcfg_create.cgi", vidcfg_create_cgi, n_vidcfg_create_cgi, d_vidcfg_create_cgi},
    {"radar.cgi", radar_cgi, n_radar_cgi, d_radar_cgi},
    {"idbase.cgi", idbase_cgi, n_idbase_cgi, d_idbase_cgi},
    {"holiday.cgi", holiday_cgi, n_holiday_cgi, d_holiday_cgi},
    {"shutdown.cgi", shutdown_cgi, n_shutdown_cgi, d_shutdown_cgi},
    {"cscript.cgi", cscript_cgi, n_cscript_cgi, d_cscript_cgi},
    {"cscript.frm", cscript_cgi, n_cscript_frm, d_cscript_frm},
    {"manual_archive.cgi", dload_manual_cgi, n_manual_archive_cgi, d_manual_archive_cgi},
    {"activity.cgi", activity_cgi, n_activity_cgi, d_activity_cgi},
    {"useradmin.cgi", useradmin_cgi, n_useradmin_cgi, d_useradmin_cgi},
    {"pwdchange.cgi", pwdchange_cgi, n_pwdchange_cgi, d_pwdchange_cgi},
    {"realmdetails.cgi", realmdetails_cgi, n_realmdetails_cgi, d_realmdetails_cgi},
    {"userdetails.cgi", userdetails_cgi, n_userdetails_cgi, d_userdetails_cgi},
    {"notify.cgi", webproc_notify_cgi, n_notify_cgi, d_notify_cgi},
    {"imgtext.cgi", imgtext_cgi, n_imgtext_cgi, d_imgtext_cgi},
    {"upgrade.cgi", upgrade_cgi, n_upgrade_cgi, d_upgrade_cgi},
    {"hmac_set.cgi", hkm_set_cgi, n_hmac_set_cgi, d_hmac_set_cgi},
    {"zt_mcastdisplaypic.cgi", zt_mcastdisplaypic_cgi, n_zt_mcastdisplaypic_cgi,
     d_zt_mcastdisplaypic_cgi},
    {"sqlite.cgi", sqlite_cgi, n_sqlite_cgi, d_sqlite_cgi},
    {"mdns_scan.cgi", mdns_query_complete, n_mdns_scan_cgi, d_mdns_scan_cgi},
    {"sunell_scan.cgi", sunell_camera_dection_cgi, n_sunell_scan_cgi, d_sunell_scan_cgi},
    {"seclog.cgi", seclog_cgi, n_seclog_cgi, d_seclog_cgi},
    {"", nullptr, g_empty_list, g_empty_list},  // the end row
};

webproc_cgi_fn row_handler(const webproc_cgi_entry &row) {
  return __atomic_load_n(&row.handler, __ATOMIC_ACQUIRE);
}

}  // namespace

static_assert(sizeof(g_table) / sizeof(g_table[0]) == WEBPROC_CGI_ROWS, "128 rows");

int webproc_cgi_count() {
  int count = 0;
  while (count < WEBPROC_CGI_ROWS && row_handler(g_table[count]) != nullptr) count++;
  return count;
}

int webproc_register_cgi(const char *name, webproc_cgi_fn handler, const char **param_names,
                         const char **param_defaults) {
  if (name == nullptr || name[0] == 0 || handler == nullptr || param_names == nullptr ||
      param_defaults == nullptr)
    return 22;
  os_irq_guard guard;
  int end = webproc_cgi_count();
  if (end >= WEBPROC_CGI_ROWS - 1) return 28;
  // The end row moves on first, then the new row takes its place.
  webproc_cgi_entry &next = g_table[end + 1];
  next.name = "";
  next.param_names = g_empty_list;
  next.param_defaults = g_empty_list;
  __atomic_store_n(&next.handler, nullptr, __ATOMIC_RELEASE);
  webproc_cgi_entry &row = g_table[end];
  row.name = name;
  row.param_names = param_names;
  row.param_defaults = param_defaults;
  __atomic_store_n(&row.handler, handler, __ATOMIC_RELEASE);
  return 0;
}

void webproc_reset_registered() {
  os_irq_guard guard;
  for (int i = WEBPROC_CGI_ROWS - 1; i >= STATIC_ROWS; i--) {
    __atomic_store_n(&g_table[i].handler, nullptr, __ATOMIC_RELEASE);
    g_table[i].name = i == STATIC_ROWS ? "" : nullptr;
    g_table[i].param_names = g_empty_list;
    g_table[i].param_defaults = g_empty_list;
  }
}

int webproc_find_param(const char **names, const char *name) {
  if (names == nullptr || name == nullptr) return -1;
  for (int i = 0; names[i] != nullptr; i++)
    if (strcmp(names[i], name) == 0) return i;
  return -1;
}

const webproc_cgi_entry *webproc_find_cgi(const char *name) {
  if (name == nullptr) return nullptr;
  const char *short_name = strncmp(name, "zt_", 3) == 0 ? name + 3 : nullptr;
  for (int i = 0; i < WEBPROC_CGI_ROWS && row_handler(g_table[i]) != nullptr; i++) {
    const char *row_name = g_table[i].name;
    if (strcmp(row_name, name) == 0) return &g_table[i];
    if (short_name != nullptr && strcmp(row_name, short_name) == 0) return &g_table[i];
  }
  return nullptr;
}

const webproc_cgi_entry *webproc_find_function(const char *name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < WEBPROC_CGI_ROWS && row_handler(g_table[i]) != nullptr; i++)
    if (strcmp(g_table[i].name, name) == 0) return &g_table[i];
  return nullptr;
}

// Web realms: which part of the web tree each realm covers, its cameras,
// the best matching realm of a request and the camera restriction.
//
// Only paths some realm matches are protected. A matched realm that the
// user store does not know, or that has no users, refuses the request:
// nobody is let in by default. Patterns match the request path without
// its query. Loopback is not a credential: only connection type 1 looks
// at it.
#include "web/realm.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/util/util.h"
#include "web/auth.h"
#include "web/useracc.h"
#include "web/userlog.h"
#include "web/webapi.h"

// Decides which configured realm guards a request path, whether the caller may pass, and which
// cameras the request may still name. Realm files fill a global list through
// parse_web_realm_access. For a request, realm_best_match weighs that list against the path,
// checks the credentials for the candidates and records an accepted user in the current request
// context. realm_filter_camera_params cuts the camera parameters down to what realm and user
// share, and realm_request_is_admin reads the context, so the match has to run before both.
// g_mutex guards the list; where the user lock is needed with it, that one is taken first.
struct web_realm {
  std::string name;
  // Set by an "object" line with the value "root"; the realm is then weighed by path length and
  // its patterns are not consulted.
  bool root = false;
  bool cgi = false;
  // Applies until a live_cams line of the realm file replaces it whole.
  std::string live_cams = "1-999";
  std::string replay_cams = "1-999";
  // Patterns are kept without their leading slash, because request paths lose theirs before
  // matching.
  std::vector<std::string> uplist;
};

namespace {
// The local display's camera masks, low word first, and the debug switch.
uint32_t g_loc_live_cams[2] = {0, 0};
uint32_t g_loc_replay_cams[2] = {0, 0};
int32_t g_realm_idebug = 0;

// Logs a request path with its secret parameters masked.
void log_path(const char *format, const char *path) {
  char safe[LOGGER_MESSAGE_LIMIT];
  userlog_redact(path, safe, sizeof safe);
  logger_print(LOG_DEBUG, format, safe);
}

std::mutex g_mutex;
// The list owns its realms. realm_best_match hands out bare pointers to them, so none may be used
// after realm_clear.
std::vector<web_realm *> g_realms;

// The caller must hold g_mutex. Names are compared without regard to case, so the spelling first
// seen is the one kept. With create set, an empty name or one over 128 characters still yields
// null.
web_realm *find_or_add(const char *name, bool create) {
  for (web_realm *r : g_realms)
    if (strcasecmp(r->name.c_str(), name) == 0) return r;
  if (!create || name[0] == 0 || strlen(name) > 128) return nullptr;
  web_realm *r = new web_realm;
  r->name = name;
  g_realms.push_back(r);
  return r;
}

std::string value_after(const std::string &line, size_t from) {
  size_t p = from;
  while (p < line.size() && isspace(static_cast<unsigned char>(line[p]))) p++;
  std::string v = line.substr(p);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
  return v;
}

// Callback for one line of a realm file. It returns 1 for a line it recognises, even when the
// realm name is refused, and 0 when no known key is followed by "=".
int parse_web_realm_access(const char *realm_name, const char *text) {
  std::string line = text;
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t at = line.find("object");
  size_t eq = at == std::string::npos ? std::string::npos : line.find('=', at);
  if (eq != std::string::npos) {
    web_realm *r = find_or_add(realm_name, true);
    if (r == nullptr) return 1;
    std::string v = value_after(line, eq + 1);
    if (v == "cgi")
      r->cgi = true;
    else if (v == "root")
      r->root = true;
    else {
      if (!v.empty() && (v[0] == '/' || v[0] == '\\')) v.erase(0, 1);
      if (v.size() > 4095) v.resize(4095);
      r->uplist.push_back(v);
    }
    return 1;
  }
  // A range line replaces the earlier value, so the last one for a realm counts, whereas object
  // lines add up.
  for (const char *key : {"live_cams", "replay_cams"}) {
    at = line.find(key);
    eq = at == std::string::npos ? std::string::npos : line.find('=', at);
    if (eq == std::string::npos) continue;
    web_realm *r = find_or_add(realm_name, true);
    if (r == nullptr) return 1;
    std::string v = value_after(line, eq + 1);
    if (v.size() > 255) v.resize(255);
    (key[0] == 'l' ? r->live_cams : r->replay_cams) = v;
    return 1;
  }
  return 0;
}

// Matches one "*"-free segment at p ("?" any one character, "\?" a literal
// "?"); the number of literal characters, or -1.
int segment_at(const std::string &seg, const char *p) {
  int literal = 0;
  size_t i = 0;
  for (; i < seg.size(); i++, p++) {
    // The path must not end inside a segment: "ab?" needs three characters from p on.
    if (*p == 0) return -1;
    if (seg[i] == '\\' && i + 1 < seg.size() && seg[i + 1] == '?') {
      i++;
      if (*p != '?') return -1;
      literal++;
    } else if (seg[i] == '?') {
      continue;
    } else {
      if (seg[i] != *p) return -1;
      literal++;
    }
  }
  return literal;
}

// Counts the path characters a segment covers, which differs from its own length when it holds
// "\?": "a\?b" has four characters but covers three. Callers use it to step past a match.
size_t segment_length(const std::string &seg) {
  size_t n = 0;
  for (size_t i = 0; i < seg.size(); i++, n++)
    if (seg[i] == '\\' && i + 1 < seg.size() && seg[i + 1] == '?') i++;
  return n;
}

}  // namespace

// The weight of pattern against path (both compared in lower case): 0 when
// it does not match.
int realm_wildcard_match(const char *pattern_in, const char *path_in) {
  std::string pattern = pattern_in, path = path_in;
  for (char &c : pattern) c = char(tolower(static_cast<unsigned char>(c)));
  for (char &c : path) c = char(tolower(static_cast<unsigned char>(c)));
  if (pattern.empty()) return 0;
  // Without wildcards a pattern may match anywhere in the path and weighs its full length: "pic"
  // against "live/pic.cgi" gives 3.
  if (pattern.find_first_of("*?") == std::string::npos)
    return path.find(pattern) != std::string::npos ? int(pattern.size()) : 0;
  // The pattern is cut at its stars: "live*pic*" becomes "live", "pic" and an empty segment. Empty
  // segments are skipped below, since a star at either end only lifts the anchor there.
  std::vector<std::string> segs;
  size_t start = 0;
  for (size_t star; (star = pattern.find('*', start)) != std::string::npos; start = star + 1)
    segs.push_back(pattern.substr(start, star - start));
  segs.push_back(pattern.substr(start));
  // More than nine stars count as no match.
  if (segs.size() > 10) return 0;
  bool anchored_start = pattern[0] != '*';
  bool anchored_end = pattern.back() != '*';
  const char *p = path.c_str();
  const char *end = p + path.size();
  int weight = 0;
  for (size_t k = 0; k < segs.size(); k++) {
    const std::string &seg = segs[k];
    if (seg.empty()) continue;
    bool last = k + 1 == segs.size();
    if (last && anchored_end) {
      size_t n = segment_length(seg);
      // The last segment may not reuse characters already matched: for "ab*ba" against "aba", "ab"
      // leaves one character where two are needed.
      if (size_t(end - p) < n) return 0;
      const char *at = end - n;
      if (k == 0 && anchored_start && at != path.c_str()) return 0;
      int lit = segment_at(seg, at);
      if (lit < 0) return 0;
      return weight + lit;
    }
    if (k == 0 && anchored_start) {
      int lit = segment_at(seg, p);
      if (lit < 0) return 0;
      weight += lit;
      p += segment_length(seg);
      continue;
    }
    bool found = false;
    // A segment between stars takes the first place where it fits, which leaves the longest
    // remainder for the segments after it.
    for (const char *q = p; *q; q++) {
      int lit = segment_at(seg, q);
      if (lit >= 0) {
        weight += lit;
        p = q + segment_length(seg);
        found = true;
        break;
      }
    }
    if (!found) return 0;
  }
  if (anchored_end && *p != 0) return 0;
  // A match without literal characters, such as "*", still weighs 1, because 0 means no match.
  return weight > 0 ? weight : 1;
}

namespace {

int pattern_weight(const std::string &pattern, const char *path) {
  int w = realm_wildcard_match(pattern.c_str(), path);
  if (w > 0) return w;
  if (realm_wildcard_match((pattern + "*").c_str(), path) <= 0) return 0;
  for (const char *tail : {"\\*", "/*", "\\?*", "&*", "[*"}) {
    w = realm_wildcard_match((pattern + tail).c_str(), path);
    if (w > 0) return w - 1;
  }
  return 0;
}

// Weighs one realm against a path without leading slash or query. For "cgi-bin/display.cgi" a cgi
// realm counts "/display.cgi", which is 12, and a root realm counts everything up to the end of
// ".cgi", which is 19. Otherwise the heaviest single pattern counts; weights are not added up.
int realm_weight(const web_realm *r, const char *path) {
  const char *cgi = strstr(path, ".cgi");
  if (r->cgi && cgi != nullptr) {
    const char *name = cgi;
    while (name > path && name[-1] != '/') name--;
    int w = int(cgi + 4 - name);
    if (name > path) w++;  // the "/" in front of it
    return w;
  }
  if (r->root) return cgi != nullptr ? int(cgi + 4 - path) : int(strlen(path));
  int best = 0;
  for (const std::string &pattern : r->uplist) {
    int w = pattern_weight(pattern, path);
    if (w > best) best = w;
  }
  return best;
}

// Returns 1 for live pictures, 2 for replay and 0 for the rest. The picture name is looked for
// before the "?" only, so a parameter value cannot change the kind.
int camera_kind(const char *path) {
  if (strstr(path, ".cgi") == nullptr && strstr(path, ".asf") == nullptr) return 0;
  std::string head(path, strcspn(path, "?"));
  if (head.find("display_pic") != std::string::npos || head.find("vmd_pic") != std::string::npos)
    return 1;
  if (head.find("replay_pic") != std::string::npos) return 2;
  return 0;
}

}  // namespace

int realm_open_database(const char *path) {
  if (path == nullptr) return -1;
  std::string ini = std::string(path) + ".ini";
  // The name with ".ini" added is tried first and the bare name only when that fails; -1 means
  // neither could be read.
  int read = parse_realm_ini_file(ini.c_str(), parse_web_realm_access);
  if (!read) {
    logger_print(LOG_DEBUG, "REALM: Couldn't open realm database file %s\n", ini.c_str());
    logger_print(LOG_DEBUG, "REALM: Attempt to open old name format %s\n", path);
    read = parse_realm_ini_file(path, parse_web_realm_access);
    if (!read) {
      logger_print(LOG_DEBUG, "REALM: Couldn't open realm database file %s\n", path);
      return -1;
    }
  }
  // Web realms without users get the administrator made at the first start.
  bool added = false;
  if (useracc_lock() == 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (web_realm *r : g_realms) {
      realm_users *users = useracc_find_realm(r->name.c_str(), 1);
      if (users != nullptr && useracc_add_admin_to_realm(users)) added = true;
    }
    useracc_unlock();
  }
  // Users are written only if an administrator was added, and after both locks have been released.
  if (added) write_users();
  return 0;
}

void realm_clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (web_realm *r : g_realms) delete r;
  g_realms.clear();
}

web_realm *realm_best_match(uint32_t client, const char *path_in, int *auth_type,
                            const char *credentials, int *decision, char *user_cams) {
  // The context is reset before anything else, so a request that is refused or matches no realm
  // does not keep the identity of an earlier one.
  auth_request_context *context = auth_context_current();
  *context = auth_request_context{};
  if (auth_type != nullptr) *auth_type = REALM_AUTH_NONE;
  if (decision != nullptr) *decision = REALM_ACCEPTED;
  if (user_cams != nullptr) snprintf(user_cams, REALM_CAMS_MAX + 1, "1-999");
  if (path_in == nullptr) return nullptr;
  const char *path = path_in;
  // A drive prefix and one leading slash are removed, so "C:/live/a.cgi" is weighed as
  // "live/a.cgi"; check_auth receives it with the slash put back.
  if (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') path += 2;
  if (*path == '/' || *path == '\\') path++;
  std::string bare(path, strcspn(path, "?"));
  std::string uri = "/" + bare;
  int kind = camera_kind(path);

  // The weights are found under the realm list's lock; the checks run
  // after it, because they take user_sem (taken before that lock elsewhere).
  std::vector<std::pair<web_realm *, int>> candidates;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (web_realm *r : g_realms) {
      int weight = realm_weight(r, bare.c_str());
      if (weight > 0) candidates.emplace_back(r, weight);
    }
  }
  web_realm *best = nullptr;
  int best_weight = 0, best_auth = REALM_AUTH_NONE, best_result = REALM_ACCEPTED;
  char best_cams[REALM_CAMS_MAX + 1] = "1-999";
  char best_user[USERACC_USER_NAME_MAX + 1] = "";
  for (auto [r, weight] : candidates) {
    // Lighter realms than the current best are skipped without a credential check.
    if (weight < best_weight) continue;
    int type = REALM_AUTH_NONE;
    char cams[REALM_CAMS_MAX + 1] = "1-999";
    char user[USERACC_USER_NAME_MAX + 1] = "";
    int result = check_auth(client, r->name.c_str(), credentials, kind, cams, &type, user,
                            uri.c_str());
    // A realm that the user store does not know protects its paths too.
    if (result == AUTH_NO_REALM) result = AUTH_REFUSED;
    if (result == AUTH_FORBIDDEN) {
      if (type == REALM_AUTH_FORBIDDEN)
        logger_print(LOG_DEBUG, "REALM: realm %s has auth_type forbidden\n", r->name.c_str());
      else
        weight = 0;
    }
    // The comparison is strict, so of two realms with equal weight the one earlier in the list
    // stays.
    if (weight > best_weight) {
      best = r;
      best_weight = weight;
      best_auth = type;
      best_result = result;
      memcpy(best_cams, cams, sizeof cams);
      memcpy(best_user, user, sizeof user);
    }
  }
  if (best == nullptr) {
    log_path("REALM: object %s is not authenticated\n", path);
    return nullptr;
  }
  if (auth_type != nullptr) *auth_type = best_auth;
  if (decision != nullptr) *decision = best_result;
  if (user_cams != nullptr) snprintf(user_cams, REALM_CAMS_MAX + 1, "%s", best_cams);
  // The result of check_auth is compared here with, and handed out as, a REALM_ value, so the
  // accepted codes of both sets must stay equal.
  if (best_result == REALM_ACCEPTED) {
    context->valid = 1;
    util_strncpy_term(context->realm, best->name.c_str(), 128);
    util_strncpy_term(context->user, best_user, 32);
    // The user's ranges, as the realm allows them, for later handlers.
    char live[REALM_CAMS_MAX + 1] = "", replay[REALM_CAMS_MAX + 1] = "";
    if (useracc_lock() == 0) {
      realm_users *users = useracc_find_realm(best->name.c_str(), 0);
      user_list_item *u = users ? useracc_find_user(users->users, best_user) : nullptr;
      if (u != nullptr) util_strncpy_term(live, u->live_cams, REALM_CAMS_MAX);
      if (u != nullptr) util_strncpy_term(replay, u->replay_cams, REALM_CAMS_MAX);
      // A realm that asks for no authentication has no user ranges to apply, so its own ranges
      // stand in for them.
      if (best_auth == REALM_AUTH_NONE) {
        snprintf(live, sizeof live, "%s", best->live_cams.c_str());
        snprintf(replay, sizeof replay, "%s", best->replay_cams.c_str());
      }
      useracc_unlock();
    }
    util_strncpy_term(context->live_cams, live, REALM_CAMS_MAX);
    util_strncpy_term(context->replay_cams, replay, REALM_CAMS_MAX);
    util_strncpy_term(context->realm_live_cams, best->live_cams.c_str(), REALM_CAMS_MAX);
  }
  if (g_realm_idebug)
    logger_print(LOG_DEBUG, "REALM: returning best matching realm %s with auth_type %d\n",
                 best->name.c_str(), best_auth);
  return best;
}

// A null realm gives an empty string. Otherwise the pointer belongs to the realm and ends with it.
const char *realm_name(const web_realm *realm) { return realm ? realm->name.c_str() : ""; }

// Rewrites the request in place so that it names only cameras allowed by both realm and user. With
// "cam=3&seq=5" the mask is 0x5, cameras 1 and 3; if the realm allows 1 and 2 (0x3), only 0x1
// remains. The other parameters keep their order, and the camera parameters move to the end.
void realm_filter_camera_params(const web_realm *realm, char *path, int path_size,
                                const char *user_cams_in) {
  if (path == nullptr || path_size <= 0) return;
  log_path("REALM: starting parameter list %s\n", path);
  int kind = camera_kind(path);
  std::string allowed = "1-999", user_cams = "1-999";
  if (realm != nullptr) {
    if (kind == 1) allowed = realm->live_cams;
    if (kind == 2) allowed = realm->replay_cams;
    if (kind == 1 || kind == 2) user_cams = user_cams_in && user_cams_in[0] ? user_cams_in : "";
  }
  char *q = strchr(path, '?');
  std::string head = q ? std::string(path, size_t(q - path)) : std::string(path);
  std::string out = head;
  bool seen = false;
  long cam = 0;
  uint64_t mask = 0;
  if (q != nullptr) {
    std::string params = q + 1;
    std::string kept;
    size_t start = 0;
    while (start <= params.size()) {
      size_t amp = params.find('&', start);
      if (amp == std::string::npos) amp = params.size();
      std::string p = params.substr(start, amp - start);
      start = amp + 1;
      // Camera parameters are taken out of the list whatever their case. When one is repeated the
      // last value counts, so no earlier copy reaches the handler.
      if (strncasecmp(p.c_str(), "CAM=", 4) == 0) {
        seen = true;
        cam = strtol(p.c_str() + 4, nullptr, 10);
      } else if (strncasecmp(p.c_str(), "SEQ=", 4) == 0) {
        seen = true;
        mask = strtoull(p.c_str() + 4, nullptr, 16);
      } else if (!p.empty()) {
        kept += (kept.empty() ? "" : "&") + p;
      }
      if (amp == params.size()) break;
    }
    out += "?" + kept;
  }
  // Without a realm and without camera parameters the path stays as it was. With a realm the tail
  // is added even if the request named no camera.
  if (!(realm != nullptr || seen)) return;
  if (q == nullptr) out += "?";
  if (out.back() != '?') out += "&";
  char tail[64];
  // Cameras 1 to 64 fit the mask and are merged with seq. A higher number cannot, so it goes out
  // alone as cam, a seq mask beside it is dropped, and a refusal turns it into 0.
  if (cam <= 64) {
    // A negative or zero camera number adds nothing to the mask.
    if (cam >= 1) mask |= uint64_t(1) << (cam - 1);
    mask &= util_parse_range_mask(allowed.c_str());
    mask &= util_parse_range_mask(user_cams.c_str());
    snprintf(tail, sizeof tail, "seq=%16llx&cam=0", static_cast<unsigned long long>(mask));
  } else {
    logger_print(LOG_DEBUG, "REALM: Check camera %ld against realm range %s\n", cam,
                 allowed.c_str());
    // The upper limit is tested first, so the cast to int cannot change the number.
    if (cam > 999999 || !util_range_list_contains(allowed.c_str(), int(cam))) {
      logger_print(LOG_DEBUG, "REALM: Camera %ld not allowed for realm (%s)\n", cam,
                   allowed.c_str());
      cam = 0;
    }
    if (cam != 0) {
      logger_print(LOG_DEBUG, "REALM: Check camera %ld against user account range %s\n", cam,
                   user_cams.c_str());
      if (!util_range_list_contains(user_cams.c_str(), int(cam))) {
        logger_print(LOG_DEBUG, "REALM: Camera %ld not allowed for user account (%s)\n", cam,
                     user_cams.c_str());
        cam = 0;
      }
    }
    snprintf(tail, sizeof tail, "cam=%ld", cam);
  }
  out += tail;
  if (int(out.size()) >= path_size) {
    // No room for the rewritten list: the cameras are refused altogether.
    snprintf(path, size_t(path_size), "%s", head.c_str());
    return;
  }
  memcpy(path, out.c_str(), out.size() + 1);
  log_path("REALM: updated parameter list %s\n", path);
}

// The variables are registered by address, which works because they are static and outlive every
// request. Each camera mask is two 4-byte words.
void realm_init_svars() {
  sv_create_system("loc_live_cams", SV_INT, g_loc_live_cams, 4, 2, nullptr, 0);
  sv_create_system("loc_replay_cams", SV_INT, g_loc_replay_cams, 4, 2, nullptr, 0);
  sv_create_system("realm_idebug", SV_INT, &g_realm_idebug, 4, 1, nullptr, 0);
}

void realm_set_cam_svars(uint32_t client, const web_realm *realm, const char *credentials,
                         int) {
  if (realm == nullptr || client != htonl(0x7f000001u)) return;
  uint32_t *targets[2] = {g_loc_live_cams, g_loc_replay_cams};
  for (int kind = 1; kind <= 2; kind++) {
    char cams[REALM_CAMS_MAX + 1] = "";
    // Only a verified user's ranges are shown to the local display.
    uint64_t mask = 0;
    if (check_auth(client, realm->name.c_str(), credentials, kind, cams, nullptr, nullptr,
                   nullptr) == AUTH_ACCEPTED)
      mask = util_parse_range_mask(cams);
    // The low word holds cameras 1 to 32: cameras 1 and 33 give the mask 0x100000001 and so the
    // words 1 and 1.
    targets[kind - 1][0] = uint32_t(mask);
    targets[kind - 1][1] = uint32_t(mask >> 32);
    logger_print(LOG_DEBUG, kind == 1 ? "REALM: set live cam sysvars: %X %X\n"
                                      : "REALM: set replay cam sysvars: %X %X\n",
                 unsigned(mask >> 32), unsigned(mask & 0xffffffffu));
  }
}

// Relies on the context left by realm_best_match. The realm must be named "Admin", in any case,
// and a user name must be present, so acceptance without a named user does not count.
int realm_request_is_admin(int) {
  const auth_request_context *context = auth_context_current();
  return context->valid && strcasecmp(context->realm, "Admin") == 0 && context->user[0] != 0;
}

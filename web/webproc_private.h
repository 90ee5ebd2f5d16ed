// Shared between the files of the web server's request handling; not
// included from outside web/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/os/os.h"
#include "web/webproc.h"

// One request while it is served.
struct web_request {
  int sock = -1;
  int method = WEBPROC_GET;
  int internal = 0;
  std::string path;   // decoded path without its leading "/", no query
  std::string query;  // the raw (undecoded) query after "?"
  bool has_query = false;
  std::string user = "not authenticated";
  std::string credentials;  // Authorization value after "Basic " / "Digest "
  bool auth_seen = false;   // the first Authorization header counts
  std::string ims;          // If-Modified-Since, at most 35 characters
  uint32_t peer = 0;        // network byte order
  char peer_text[16] = "0.0.0.0";
};

// Steps 1-3 of GET processing: checks the request target in rest and fills
// req's path and query. 0, or the result already answered (2 or 4).
int webproc_parse_target(int sock, char *rest, int size, web_request *req);
// Takes one header line into req (If-Modified-Since, Authorization).
// Returns 1 for If-Modified-Since, 2 for Authorization, 0 for others.
int webproc_take_header(char *line, int length, web_request *req);
// Steps 5-10: the realm decision and the dispatch on the extension.
int webproc_dispatch(web_request *req, char *buf, int size);

// Splits a canonical or raw query at "&" into items, each split at its
// first "=" and decoded: names and values in order (empty names skipped).
void webproc_split_query(const std::string &query, std::vector<std::string> *names,
                         std::vector<std::string> *values);
// The query with every name and value decoded and then encoded as a URL
// component, so that "&" and "=" appear only as separators.
std::string webproc_canonical_query(const std::string &query);
// Calls a table row as a CGI: the defaults, then the named parameters of
// the canonical query.
void webproc_call_cgi(int sock, const webproc_cgi_entry *row, const std::string &query);

// The "web put" semaphore that serialises PUT uploads; NULL before
// wserver_init.
os_sem *webproc_put_sem();

// The live picture server: the CGI function display_pic.cgi (and
// display_pic.asf, the same handler with another default format). A client
// names a camera or a sequence of cameras, a picture format and a transfer
// mode; the server normalises the request, then answers in one of four
// ways: the normalised request as text (query_only), a proxy to another
// unit (slaveip), a refusal, or a live session that sends one JPEG
// (fields=1) or a stream of pictures until the client goes or the
// duration ends.
//
// Session states: SETUP (camera check, collector, live list entries) ->
// SINGLE (fields=1: one picture, then END) or PUSHING (the picture loop,
// left when a send fails, the client closes or the end time comes) ->
// END (everything taken in SETUP is released in reverse order).
//
// Transfer modes: mime is a multipart/x-mixed-replace stream of JPEG
// parts; binary is the binary picture stream of live_stream.h; minimal is
// kept only for MPEG-4 and otherwise becomes binary.
#pragma once

#include <cstdint>

constexpr int DISP_PIC_PARAMS = 36;         // parameters in table order, `cam` to `dbproxy`
constexpr int DISP_PIC_PROXY_FIRST = 29;    // parameters before `slaveip` in a proxy address
constexpr int DISP_PIC_QUERY_REPLY = 1024;  // bytes of the query_only answer at most
constexpr int DISP_PIC_PROXY_URL = 4096;    // bytes of a proxy address at most
constexpr int DISP_PIC_PPS_MAX = 1000;      // pictures per second at most (1 ms interval)
constexpr int DISP_PIC_NBUFFERS_MAX = 8;
constexpr int DISP_PIC_SYSTEM_PICTURE_MS = 300;  // the system's picture period; fields=1 waits 10x
constexpr int DISP_PIC_AUDIO_NO_CAMERA = 33;     // the audio channel not tied to a camera

// Parameter positions (table order).
enum disp_pic_param {
  DP_CAM, DP_FIELDS, DP_RES, DP_SEQ, DP_DWELL, DP_ID, DP_DINDEX, DP_PRESEL, DP_CHANNEL, DP_RATE,
  DP_FORCEDQ, DP_DURATION, DP_NBUFFERS, DP_TELEMQ, DP_PKT_SIZE, DP_UDP_PORT, DP_AUDIO, DP_AUDMASK,
  DP_FORMAT, DP_AUDMODE, DP_TXMODE, DP_PPS, DP_MP4RATE, DP_REPCAMFAIL, DP_MP4MODE, DP_QUERY_ONLY,
  DP_PFRAMES, DP_OVERLAY, DP_SVARS, DP_SLAVEIP, DP_OPCHAN, DP_XML, DP_PROXYMODE, DP_PROXYPRI,
  DP_PROXYRETRY, DP_DBPROXY
};

enum disp_pic_format { DISP_FMT_JFIF, DISP_FMT_JPEG, DISP_FMT_MP4, DISP_FMT_QW, DISP_FMT_ASF };
enum disp_pic_txmode { DISP_TX_MIME, DISP_TX_MIMENV, DISP_TX_BINARY, DISP_TX_MINIMAL };

// The normalised request.
struct disp_pic_request {
  int cam;                 // 1..64; 0 the camera-fail picture
  int fields;
  char res[16];            // upper-cased
  int res_code;
  uint32_t seq[2];         // cameras, low word first (bit n-1 camera n)
  int dwell;
  int id;
  int dindex;
  char dindex_text[32];    // a non-numeric dindex (display-index mode)
  uint32_t presel;
  int channel;
  int rate;                // kbit/s; 0 the port's default
  int forcedq;
  int duration;            // seconds; 0 none
  int nbuffers;
  int telemq;
  int pkt_size;
  int udp_port;
  int audio_mode;          // 0 none, 1 wanted, 2 mode 2
  uint32_t audmask[2];
  int audio_channel;       // 0 none
  int format;              // disp_pic_format
  int audmode_inline;
  int txmode;              // disp_pic_txmode
  int pps;                 // pictures per second (0: "default")
  int interval_ms;
  int mp4rate;             // bit/s
  int repcamfail;
  int query_only;
  int iframes_only;
  int overlay;             // 0 none, 1 bmp, 2 pbm
  int svars;
  char slaveip[64];
  int opchan;
  int xml;
  char proxymode[16];
  int proxypri;
  int proxyretry;
  int dbproxy;
  int suppress_boundaries;
};

// Parses and normalises the parameter values (argc of them, table order;
// missing ones take the table's defaults). 0, or -1 when `cam` is outside
// 0..64 (logged).
int disp_pic_parse_request(int argc, char **argv, disp_pic_request *request);
// The normalised request as the query_only answer text: its length, or -1
// when it does not fit in size bytes.
int disp_pic_format_query(const disp_pic_request *request, char *out, int size);
// The address of a proxy request to the unit named by slaveip: every name
// and value percent-encoded, within size bytes. Its length, or -1.
int disp_pic_build_proxy_url(int argc, char **argv, char *out, int size);
// 1 when slaveip names a configured peer (an address or name in the host
// table other than this unit's own HOME and localhost).
int disp_pic_peer_configured(const char *slaveip);
// The defaults of the listening port of sock: the unit's web port (80)
// gives port 1, its secondary web port port 2, any other 3 buffers and
// rate 0. The port number in the unit's own numbering, or -1.
int disp_pic_port_defaults(int sock, int *nbuffers, int *rate_kbit);
// The resolution code of a resolution name: HI 1, MED 2, LO 3 (the
// transmission profiles' defaults), a name of the resolution table its
// code, anything else MED.
int disp_pic_resolution_code(const char *name);
// The user's live camera mask (two words, low first) of the request being served.
void disp_pic_user_camera_mask(uint32_t mask[2]);

// The CGI handler: display_pic.cgi and display_pic.asf.
void display_pic_cgi(int sock, int argc, char **argv);

// The state of one web connection while its request is served: the
// buffered reader through which every read of the request goes (the
// request line, header lines, POST bodies, the viewer requests of a
// packet-mode push), the reply filter that drops the body of an answer to
// HEAD, and the peer's address.
//
// A connection belongs to the thread that serves it: wserver_serve_connection
// binds it to the calling thread with webconn_begin and unbinds it with
// webconn_end. The read and write calls below look the socket up in the
// calling thread's binding; a socket that is not the calling thread's
// connection (a handler's own second socket, a test's socket pair) is read
// and written straight through the socket layer, unbuffered and unfiltered.
// Nothing here is shared between threads, so nothing is locked.
#pragma once

#include <cstdint>

constexpr uint32_t WEBCONN_MAGIC = 0x5743304E;  // "WC0N"
constexpr uint32_t WEBCONN_DEAD = 0xDEAD0C0E;
constexpr int WEBCONN_READ_BUFFER = 4096;

struct webconn {
  uint32_t magic;  // WEBCONN_MAGIC while bound
  int sock;
  int head_only;        // the request was HEAD: send the header of each reply, drop the body
  int header_newlines;  // HEAD filter: line ends seen in a row (CR not counted)
  int body_started;     // HEAD filter: the end of the header has gone out
  int read_pos;         // next unread byte of read_buffer
  int read_len;         // bytes held in read_buffer
  uint32_t peer_addr;   // network byte order; 0 when unknown
  int peer_known;
  uint64_t bytes_sent;  // reply bytes handed to the socket (after the HEAD filter)
  uint8_t read_buffer[WEBCONN_READ_BUFFER];
};

// Binds conn to the calling thread for sock (and reads the peer address).
void webconn_begin(webconn *conn, int sock);
// Unbinds the calling thread's connection.
void webconn_end(webconn *conn);
// The calling thread's connection when it serves sock, else NULL.
webconn *webconn_current(int sock);

// Reads up to length bytes: buffered bytes first; when none are held, one
// receive refills the buffer (flags as recv: MSG_DONTWAIT polls). The
// socket layer's result when nothing could be read.
int webconn_read(int sock, void *buffer, int length, int flags);
// Bytes held in the calling thread's buffer for sock.
int webconn_buffered(int sock);
// Sends length bytes through the HEAD filter and the socket layer: the
// socket layer's result (a dropped body counts as sent).
int webconn_send(int sock, const void *data, int length);

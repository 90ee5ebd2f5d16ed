// The HTTP server-push layer's start flag.
#include "web/http_push.h"

namespace {
int g_started = 0;
}

void http_push_mark_started() { g_started = 1; }
int http_push_started() { return g_started; }

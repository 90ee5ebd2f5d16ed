// The HTTP server-push layer's start flag.
#pragma once

void http_push_mark_started();
int http_push_started();

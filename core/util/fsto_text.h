// Texts of framestore request states and errors, for log lines and replies.
//
// A request state of 0 or below is final (0 done, negative an error); a
// positive state is a stage the request is still in. Error numbers are 0
// or negative.
#pragma once

// The text of a request state; numbers beyond the known ones give
// "unknown status, request completed" (final) or "unknown status, request
// in progress" (positive).
const char *fsto_status_text(int state);
// The text of a framestore error number; unknown ones give "unknown error".
const char *fsto_error_text(int error);

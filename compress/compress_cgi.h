// Web functions of this subsystem: the keys that sign video.
// Until the subsystem is built each answers "not available".
#pragma once

// hmac_set.cgi
void hkm_set_cgi(int sock, int argc, char **argv);

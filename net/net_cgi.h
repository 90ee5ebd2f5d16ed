// Web functions of this subsystem: the mDNS scan.
// Until the subsystem is built each answers "not available".
#pragma once

// mdns_scan.cgi
void mdns_query_complete(int sock, int argc, char **argv);

// Web functions of this subsystem: motion-detection pictures and alarm activity.
// Until the subsystem is built each answers "not available".
#pragma once

// vmd_pic.cgi
void vmd_pic_cgi(int sock, int argc, char **argv);
// activity.cgi
void activity_cgi(int sock, int argc, char **argv);

// Web functions of this subsystem: live pictures and streams, the replay session, alarm picture
// archives, the replay time page and manual archives. The live pictures are served by
// replay/disp_pic.cpp; the others answer "not available" until they are built.
#pragma once

// display_pic.cgi and display_pic.asf (replay/disp_pic.h)
void display_pic_cgi(int sock, int argc, char **argv);
// replay_pic.cgi
void replay_pic_cgi(int sock, int argc, char **argv);
// arc_pic.cgi
void arc_pic_archive(int sock, int argc, char **argv);
// get_reptime.cgi
void get_ptime(int sock, int argc, char **argv);
// manual_archive.cgi
void dload_manual_cgi(int sock, int argc, char **argv);

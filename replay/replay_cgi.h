// Web functions of this subsystem: live pictures and streams, the replay session, alarm picture
// archives, the replay time page and manual archives. Until the subsystem is built each answers
// "not available".
#pragma once

// display_pic.cgi
void display_pic_cgi(int sock, int argc, char **argv);
// replay_pic.cgi
void replay_pic_cgi(int sock, int argc, char **argv);
// arc_pic.cgi
void arc_pic_archive(int sock, int argc, char **argv);
// get_reptime.cgi
void get_ptime(int sock, int argc, char **argv);
// manual_archive.cgi
void dload_manual_cgi(int sock, int argc, char **argv);

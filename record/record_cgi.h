// Web functions of this subsystem: the video store pages (partitions, index, realms), recorded text
// search, asynchronous recording, the event database, drive configuration and holidays. Until the
// subsystem is built each answers "not available".
#pragma once

// partition_info.cgi
void partition_info_cgi(int sock, int argc, char **argv);
// display_text.cgi
void addtext_search_cgi(int sock, int argc, char **argv);
// async_record.cgi
void async_record_cgi(int sock, int argc, char **argv);
// vindex.cgi
void vindex_cgi(int sock, int argc, char **argv);
// vparts.cgi
void vparts_cgi(int sock, int argc, char **argv);
// vrealms.cgi
void vrealms_cgi(int sock, int argc, char **argv);
// events.cgi
void events_cgi(int sock, int argc, char **argv);
// eventadd.cgi
void eventadd_cgi(int sock, int argc, char **argv);
// eventmod.cgi
void eventmod_cgi(int sock, int argc, char **argv);
// eventdebug.cgi
void eventdebug_cgi(int sock, int argc, char **argv);
// vidcfg.cgi
void vidcfg_cgi(int sock, int argc, char **argv);
// vidcfg_create.cgi
void vidcfg_create_cgi(int sock, int argc, char **argv);
// holiday.cgi
void holiday_cgi(int sock, int argc, char **argv);

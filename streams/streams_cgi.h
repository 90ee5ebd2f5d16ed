// Web functions of this subsystem: audio, channel proxy URLs, the image text stream and multicast
// pictures. Until the subsystem is built each answers "not available".
#pragma once

// audio.cgi
void audio_cgi(int sock, int argc, char **argv);
// proxy_url.cgi
void proxy_url_cgi(int sock, int argc, char **argv);
// imgtext.cgi
void imgtext_cgi(int sock, int argc, char **argv);
// zt_mcastdisplaypic.cgi
void zt_mcastdisplaypic_cgi(int sock, int argc, char **argv);

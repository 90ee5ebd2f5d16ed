// Firmware upgrade from zip archives: the start-up install of the archives
// staged in the application drive's "upgrade" folder, the loader version
// guard of the flash drive, and the web function upgrade.cgi that installs
// archives found on USB drives.
//
// Archives are tested and unpacked by the host's Info-ZIP UnZip program
// ("unzip"), started with posix_spawn and an argument vector (no shell).
// UnZip only works on host paths while the unit's drives are reached only
// through the system's file calls (fs/fs_posix.h), so every archive is
// copied to a private host temporary directory, tested and unpacked there,
// and the unpacked regular files are copied into the target drive with the
// file calls. The target drive is the only place the unit's files change.
//
// Before anything is unpacked the archive's member names are read from its
// central directory: an absolute name, a name with a drive letter or a
// backslash, or a name with a ".." component refuses the whole archive.
// Symbolic links and other special members that UnZip creates on the host
// are never copied into the drive.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int UPGRADE_NAME_MAX = 255;
constexpr int UPGRADE_COPY_BUFFER = 61440;

// What a directory walk over archives carries.
struct upgrade_walk_ctx {
  int sock;           // request socket, -1 for none (start-up)
  int32_t installed;  // archives installed (start-up) or handled (web)
  int query_only;     // 1: report archives, install nothing
  int startup;        // 1: the start-up search
  char first[UPGRADE_NAME_MAX + 1];  // first archive found while querying
};

// ---- start-up -------------------------------------------------------------------
// Installs the "*upgrade*.zip" archives and the "redboot*" images of
// directory (depth 1). The number of files installed: the start-up restarts
// the unit when it is above 0.
int16_t upgrade_find_files(const char *directory);

// ---- steps -------------------------------------------------------------------------
// The target drive of an archive name into out (size bytes): "/" + the app
// drive for names beginning with "upgrade" (case ignored), else "/" and the
// first four characters of the name. 0, or -1 when the target would have
// four characters or fewer (or does not fit).
int upgrade_target_drive(const char *file_name, char *out, size_t size);
// Tests the archive (a path on a unit drive) with "unzip -t" after the
// member-name check: 0 good, -1 damaged, refused or any failure (an
// allocation failure included).
int upgrade_test_zip(const char *archive);
// Unpacks the archive onto target ("/mdd0"), or onto the app drive when
// target is NULL; existing files are overwritten. 0 or -1.
int upgrade_unzip(const char *archive, const char *target);
// Installs one archive found by a walk (path = directory, name = file).
// 0 installed, -1 not.
int upgrade_install_zip(upgrade_walk_ctx *ctx, const char *directory, const char *name);

// ---- loader version ---------------------------------------------------------------
// Reads "_elf_%d_%d_%d_%d" from a lower-cased archive name: 1 with the
// version in v when all four are read and v[1] is 9, else 0.
int upgrade_loader_archive_version(const char *name, int v[4]);
// Normalises a current loader version text ('.' and ' ' to '_', digits
// kept, others dropped, up to the first ')') and reads four numbers: 1 with
// v filled, 0 when it is not four numbers.
int upgrade_parse_current_version(const char *text, int v[4]);
// 1 install, 0 refuse; the reply line goes to sock when it is not -1.
int upgrade_check_loader_version(int sock, const char *name);

// ---- web -------------------------------------------------------------------------
// The body of upgrade.cgi: argv holds query_only, eject, noreboot,
// production. query_only=1 is served for any method; everything else needs
// a POST by an administrator.
void upgrade_cgi_serve(int sock, int argc, char **argv);
// Replaces the request's method (WEBPROC_* of web/webproc.h) for a socket
// (NULL: the method of the request the web server is serving).
typedef int (*upgrade_method_fn)(int sock);
void upgrade_set_method_query(upgrade_method_fn fn);

// Adds the console command UPGRADE.
void upgrade_register_command();

// ---- tests -----------------------------------------------------------------------
// Replaces the allocator of the test and unzip buffers (NULL: malloc).
typedef void *(*upgrade_alloc_fn)(size_t size);
void upgrade_set_alloc_for_test(upgrade_alloc_fn fn);
// Replaces the restart after a successful upgrade.cgi install (NULL: the
// orderly restart with code 100).
typedef void (*upgrade_restart_fn)(int32_t code);
void upgrade_set_restart_for_test(upgrade_restart_fn fn);
// Replaces the administrator check (NULL: realm_request_is_admin).
typedef int (*upgrade_admin_fn)(int sock);
void upgrade_set_admin_check_for_test(upgrade_admin_fn fn);

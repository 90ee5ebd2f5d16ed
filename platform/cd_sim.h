// A simulated CD/DVD drive over ISO image files of the host, installed in
// the file-system switch's device table as a block device of kind 3 (type
// 0x10000300) the way the CD writer driver installs its drives, so the
// ISO9660 type mounts it. Discs are put in and taken out by call (the
// console's disc commands use these): each change counts up the media
// change count, as a real drive's does.
//
// Answers: media information 0x80181001 (2048-byte blocks, removable, the
// medium present while a disc is in; an image is write-protected, a blank
// disc is writable and flagged blank), drive information
// 0x807C0000 (124 bytes), drive status 0xC0043001 (0 disc in, 204 empty),
// reset 0x20000001, lock 0x20001006 / unlock 0x20001007 of the tray, eject
// 0x20001008 (16 while locked); erase 0x40043004 answers 30 (a pressed
// disc). Writes answer 30. Reads of an empty drive
// answer 204; every completed read is counted in the drive's disk
// statistics (fs/util/disk_qos.h).
//
// The drive's state (image descriptor, lock, change count) is guarded by
// its own mutex, so a disc change from the console thread and reads from a
// file-system thread do not race.
#pragma once

#include <cstdint>

#include "fs/util/disk_qos.h"

constexpr uint32_t CD_SIM_TYPE = 0x10000300;
constexpr uint32_t CD_SIM_BLOCK = 2048;
constexpr uint32_t CD_SIM_MEDIA_BLANK = 0x10;  // media information flag of a blank disc

// Installs an empty drive: 0 or a status (22, fs_device_install's code).
int cd_sim_install(const char *name, uint16_t unit);
// Puts the disc image in the drive: 0 or a status (19 no such drive, 2 no
// image, 16 a disc is in and the tray is locked).
int cd_sim_insert(const char *name, const char *image_path);
// Puts a blank writable disc in the drive (media flag CD_SIM_MEDIA_BLANK,
// not write-protected, nothing to read: reads answer 203): 0 or a status
// as for cd_sim_insert.
int cd_sim_insert_blank(const char *name);
// Takes the disc out: 0 or a status (19, 16 tray locked).
int cd_sim_eject(const char *name);
// The drive's disk statistics block, or NULL.
disk_qos_block *cd_sim_stats(const char *name);

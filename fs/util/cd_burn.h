// Burning a list of files to a CD as an ISO9660 image (FILE_OP): the drive
// and medium checks of the CD helpers, then the ISO image builder and
// burner of the CD writer driver. This unit has no CD writer: after the
// checks the burn answers that the writer is not available and fails.
#pragma once

// Burns count files (stopping at the first empty source) to the drive named
// by the first name's drive prefix ("CD0:" when it has none), with each
// file under its name without the prefix, in a volume called volume_name.
// 1 on success, 0 on any failure (the tray is unlocked and the drive closed).
int file_op_burn_to_cd(const char *const *sources, const char *const *names, int count, const char *volume_name);

// 1 when a CD writer (image builder and burner) is present.
int file_op_cd_writer_available();

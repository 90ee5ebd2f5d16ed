// The unit identity variables: the identity and production history of the
// unit (application, product code, site, serial numbers, calibration
// history) made visible by name as system variables. Their values live in
// the live boot-data and calibration records; nothing is copied.
#pragma once

// Registers the variables (group SV_SYSTEM). Needs the MCI edit copies set
// up (main_early_init): a write of site_id or user_name is copied into the
// matching edit copy and marked for saving.
void ident_add_sysvars();

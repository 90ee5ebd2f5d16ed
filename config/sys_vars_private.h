// Shared state of the system variable store's modules (sys_vars.cpp: the
// store; sys_vars_notify.cpp: change notification; sys_vars_forms.cpp and
// forms_periph.cpp: the form files). Private to config/.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "config/sys_vars.h"
#include "core/os/os.h"
#include "core/os/xqueue.h"

// Announcements of the queue of names: each a 30-byte name in 8 words.
constexpr int SV_NOTIFY_QUEUE_NAMES = 1024;
constexpr int SV_NOTIFY_NAME_WORDS = (SV_NAME_SIZE + 3) / 4;

constexpr uint32_t SV_EVENT_BIT = 1;  // bit of the notify and upd_sv event groups

// The store's shared objects, created once by sysvars_init.
struct sv_store_state {
  os_mutex sv_sem;        // recursive: the list, every descriptor, the client slots
  os_mutex frm_sem;       // serialises saving and loading of the form files
  os_event_flag notify;   // bit 1 wakes NOTIFY
  os_event_flag upd_sv;   // bit 1 wakes UPD_SV
  os_interrupt sv_upd;    // deferred handler that sets upd_sv
  xqueue *names;          // announced names (interrupt mode)
  std::atomic<int> names_overflow;  // a name was refused: mark everything
  std::atomic<int> ready;           // 1 once the objects above exist
  sv_desc *head;          // the list, in name order
  uint32_t frm_write_time;    // `frm_write_time`: time of the last save, seconds
  uint32_t notify_keepalive;  // `notify_keepalive`: idle rounds before a keep-alive
};

extern sv_store_state sv_state;

// Starts the store once (any thread-context entry calls it); 0 when ready.
int sysvars_ensure_init();

// The store's lock. Refused (-1) at interrupt and deferred level, where a
// thread lock must not be waited for.
int sv_lock();
void sv_unlock();

// Lookup without any log line ("name" or "name[index]"); sets *index (0
// without brackets). NULL when unknown or the index is bad.
sv_desc *sv_lookup(const char *name, int *index);

// Marks the variable changed and its text stale (lock held).
void sv_mark_changed(sv_desc *sv);
// Marks every variable changed and its text stale (lock held).
void sv_mark_all_changed();
// Moves the descriptors marked changed since the last call into out (lock
// held); entries whose mark has since been cleared are to be skipped.
void sv_take_pending(std::vector<sv_desc *> &out);
// True when sv is the descriptor that lookups of its name find (lock held).
bool sv_is_listed(const sv_desc *sv);

// Appends the text of element index to out (lock held); quote encloses
// strings, IP address strings and hex strings in double quotes.
void sv_append_element(sv_desc *sv, int index, std::string &out, int quote);

// True for the types whose text is quoted in lists and forms.
bool sv_type_is_quoted(uint32_t type);
// True for variables written as element lists with "[0]" (indexed, batch).
bool sv_is_array(const sv_desc *sv);
// True for variables the form files hold.
bool sv_is_storable(const sv_desc *sv);

// Form-file hook (sys_vars_forms.cpp), called by sv_mark_changed with the
// store's lock held: a storable variable schedules a save (and a secret one
// is marked for storing), a storable peripheral variable asks for its
// group's peripheral form to be written.
void sv_forms_changed(sv_desc *sv);
// Appends the form line of sv ("name[0]=..." and "\r\n"; lock held).
void sv_form_append_line(sv_desc *sv, std::string &out);
// Peripheral write request of a group from a change (forms_periph.cpp).
void sv_periph_changed(int group);

// Notification module entries used by the store.
void sv_notify_wake();      // wakes NOTIFY
void sv_notify_task_entry(int arg, void *unused);
void sv_update_task_entry(int arg, void *unused);
void sv_upd_dsr(int vector, void *data);

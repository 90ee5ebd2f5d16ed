// The in-memory user store behind the user administration pages (see
// useracc.h). `user_sem` guards both lists; it is made on first use.
#include "web/useracc.h"

#include <cstdlib>
#include <cstring>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/util/util.h"

namespace {
os_sem g_user_sem;
bool g_user_sem_ready = false;
realm_users *g_realms = nullptr;
}  // namespace

int useracc_lock() {
  {
    os_irq_guard guard;
    if (!g_user_sem_ready) {
      if (OS_SEM_CREATE(&g_user_sem, "user_sem", 1) != 0) return -1;
      g_user_sem_ready = true;
    }
  }
  return OS_SEM_WAIT(&g_user_sem) == 0 ? 0 : -1;
}

void useracc_unlock() { os_sem_post(&g_user_sem); }

realm_users *useracc_first_realm() { return g_realms; }

realm_users *useracc_find_realm(const char *name, int create) {
  if (name == nullptr) return nullptr;
  realm_users **link = &g_realms;
  for (; *link != nullptr; link = &(*link)->next)
    if (strcmp((*link)->name, name) == 0) return *link;
  if (!create || name[0] == 0 || strlen(name) > size_t(USERACC_REALM_NAME_MAX)) return nullptr;
  realm_users *realm = static_cast<realm_users *>(heap_calloc(1, sizeof(realm_users)));
  if (realm == nullptr) {
    logger_print(LOG_DEBUG, "USERACC: couldn't allocate realm memory\n");
    return nullptr;
  }
  util_strncpy_term(realm->name, name, USERACC_REALM_NAME_MAX);
  realm->auth_type = 2;
  *link = realm;
  return realm;
}

user_list_item *useracc_find_user(user_list_item *first, const char *name) {
  for (user_list_item *user = first; user != nullptr; user = user->next)
    if (name != nullptr && strcmp(user->name, name) == 0) return user;
  return nullptr;
}

int useracc_append_user(user_list_item **list, const user_list_item *user) {
  if (list == nullptr || user == nullptr) return -1;
  user_list_item *copy = static_cast<user_list_item *>(heap_malloc(sizeof(user_list_item)));
  if (copy == nullptr) {
    logger_print(LOG_DEBUG, "USERACC: Couldn't allocate memory\n");
    return -1;
  }
  *copy = *user;
  copy->next = nullptr;
  while (*list != nullptr) list = &(*list)->next;
  *list = copy;
  return 0;
}

int useracc_unlink_user(user_list_item **list, user_list_item *user) {
  for (; list != nullptr && *list != nullptr; list = &(*list)->next) {
    if (*list == user) {
      *list = user->next;
      memset(user, 0, sizeof *user);
      heap_free(user);
      return 1;
    }
  }
  return 0;
}

int useracc_realm_has_users(const char *realm) {
  if (useracc_lock() != 0) return 0;
  realm_users *r = useracc_find_realm(realm, 0);
  int result = r != nullptr && r->users != nullptr;
  useracc_unlock();
  return result;
}

int useracc_set_password(realm_users *, user_list_item *user, const char *) {
  // No password form exists yet: keep nothing that a check could accept.
  if (user == nullptr) return -1;
  memset(user->password, 0, sizeof user->password);
  memset(user->salt, 0, sizeof user->salt);
  return 0;
}

int useracc_check_credentials(const char *realm, const char *, int) {
  return useracc_realm_has_users(realm) ? 2 : 1;
}

int write_users() {
  logger_print(LOG_DEBUG, "USERACC: write_users - the user store is not saved\n");
  return 0;
}

void useracc_clear() {
  if (useracc_lock() != 0) return;
  while (g_realms != nullptr) {
    realm_users *realm = g_realms;
    g_realms = realm->next;
    while (realm->users != nullptr) useracc_unlink_user(&realm->users, realm->users);
    heap_free(realm);
  }
  useracc_unlock();
}

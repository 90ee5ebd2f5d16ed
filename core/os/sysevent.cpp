// The system event service: its queue and deferred handler come with the
// earlier-interface calls; until then it only announces its start.
#include "core/os/sysevent.h"

#include "core/log/logger.h"

int sysevent_init(int count) {
  logger_print(LOG_DEBUG, "SYSEVENT: service of %d events started\n", count);
  return 0;
}

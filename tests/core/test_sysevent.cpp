// Tests of the system event channel's start: its flag, its word ring and
// its deferred handler.
#include <gtest/gtest.h>

#include <string.h>

#include "core/os/os.h"
#include "core/os/sysevent.h"
#include "core/os/xqueue.h"

namespace {

TEST(Sysevent, StartMakesFlagRingAndHandler) {
  EXPECT_EQ(sysevent_init(0), -1);
  EXPECT_EQ(sysevent_init(SYSEVENT_COUNT_MAX + 1), -1);
  ASSERT_EQ(sysevent_init(5), 0);
  xqueue *q = sysevent_queue();
  os_event_flag *flag = sysevent_event_flag();
  ASSERT_NE(q, nullptr);
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(sysevent_init(7), 0) << "made once";
  EXPECT_EQ(sysevent_queue(), q);
  // At least five events of 60 words fit.
  EXPECT_GE(q->size, uint32_t(5 * SYSEVENT_WORDS_PER_EVENT));
  EXPECT_EQ(q->irq_mode, 1u);
  uint8_t event[60], back[60];
  for (int i = 0; i < 60; i++) event[i] = uint8_t(i * 3);
  int before = xqueue_count(q);
  ASSERT_EQ(xqueue_write(q, event, sizeof event), 0);
  EXPECT_EQ(xqueue_count(q), before + 15);
  // The oldest event is read first; a ring shared with earlier posters may
  // hold older ones.
  while (xqueue_count(q) > 15) ASSERT_EQ(xqueue_skip(q, 60), 0);
  ASSERT_EQ(xqueue_read(q, back, sizeof back), 0);
  EXPECT_EQ(memcmp(event, back, sizeof event), 0);

  OS_EVENT_FLAG_TRYWAIT(flag, SYSEVENT_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME, nullptr);
  ASSERT_EQ(sysevent_activate(), 0);
  os_interrupt_flush();
  EXPECT_EQ(os_event_flag_peek(flag) & SYSEVENT_BIT, SYSEVENT_BIT);
  OS_EVENT_FLAG_TRYWAIT(flag, SYSEVENT_BIT, OS_FLAG_ANY | OS_FLAG_CONSUME, nullptr);
}

}  // namespace

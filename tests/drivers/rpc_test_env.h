// The coprocessor link as the RPC tests need it: the simulated cores in
// reset, the four rings set up, the server and the OS operations
// installed, the IPC initialised and the cores released and linked.
#pragma once

#include <gtest/gtest.h>

#include "core/os/cache_arm.h"
#include "drivers/dsp_loader.h"
#include "drivers/rpc_transport.h"
#include "platform/coproc_sim.h"
#include "platform/soc_mem.h"
#include "platform/soc_mmio.h"
#include "tests/drivers/drivers_test_util.h"

class RpcLink : public ::testing::Test {
 protected:
  uint32_t rings[CWRPC_RINGS] = {};

  void SetUp() override {
    // The DSP log and heap threads of an earlier start stay out of the way.
    cw5631_coprocs_running = 0;
    OS_SLEEP(1);
    drivers_test_power_on();
    cwrpc_reset_for_test();
    static bool once = [] {
      cw_rpc_start_server();
      return true;
    }();
    (void)once;
    cwrpc_os_install(&cwrpc_os_layer_ops);
    for (int n = 0; n < CWRPC_RINGS; n++) {
      rings[n] = soc_mem_alloc(CWRPC_RING_BYTES);
      ASSERT_NE(rings[n], 0u);
      ASSERT_EQ(cwrpc_ipc_set_ring(n, CWRPC_RING_ENTRIES, rings[n] | CACHE_UNCACHED_BIT), 0);
    }
    ASSERT_EQ(cwrpc_ipc_init(), 0);
    soc_mmio_write32(CW5631_DSP_ENTRY_REG, 0x14001000);
    soc_mmio_write32(CW5631_DSP_RELEASE_REG, 1);
    ASSERT_TRUE(wait_until([] {
      return cwrpc_link_state_get(CWRPC_CORE_DSP).state == CWRPC_LINK_ECHO &&
             cwrpc_link_state_get(CWRPC_CORE_SAP).state == CWRPC_LINK_ECHO;
    }));
  }
  void TearDown() override {
    coproc_sim_stop_reading(0);
    cwrpc_reset_for_test();
    os_interrupt_flush();
    for (uint32_t r : rings)
      if (r) soc_mem_free(r);
  }
  static void configure(const coproc_settings &s) { coproc_sim_configure(&s); }
};

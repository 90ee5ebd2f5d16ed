// Power-on of the simulated SoC blocks.
#include "platform/soc_sim.h"

#include "platform/coproc_sim.h"
#include "platform/gpio_model.h"
#include "platform/i2c_ctrl_model.h"
#include "platform/spi_avr_model.h"

int soc_sim_power_on(const std::string &data_dir) {
  int rc = 0;
  if (gpio_model_start() != 0) rc = -1;
  if (i2c_ctrl_model_start() != 0) rc = -1;
  if (spi_avr_model_start() != 0) rc = -1;
  if (coproc_sim_start_from(data_dir) != 0) rc = -1;
  return rc;
}

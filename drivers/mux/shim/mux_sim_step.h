/*
 * Tests and benchmarks only: steps the module by hand when it was loaded in
 * manual mode (struct mux_sim_params.manual), and reaches its device record.
 * Not part of the simulated board; link qm_mux_sim_step for these.
 */
#ifndef MUX_SIM_STEP_H
#define MUX_SIM_STEP_H

#include "mux_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qm_mux_dev;

/* The loaded module's device record (qm_mux.h). */
struct qm_mux_dev *mux_sim_dev(void);
/* In manual mode vsync waits return at once and jiffies move only here; in
 * real-time mode a 60 Hz vsync and HZ = 100 jiffies run by themselves. */
void mux_sim_advance_jiffies(unsigned long n);
/* Runs n rounds of the output thread (one vertical sync each). */
void mux_sim_output_rounds(int n);
/* Runs n rounds of the compositor thread; returns the queue slots consumed. */
int mux_sim_compose_rounds(int n);
/* Runs the pending motion work items; returns how many ran. */
int mux_sim_run_work(void);

#ifdef __cplusplus
}
#endif

#endif

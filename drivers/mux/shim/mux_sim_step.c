/* Test stepping of the module in manual mode. */
#include "../qm_mux.h"
#include "mux_sim_step.h"

#undef jiffies

/* Steps the module from the calling thread: rounds of its output and compositor loops, jiffies and
   pending work; a round count of zero or less does nothing. */
struct qm_mux_dev *mux_sim_dev(void)
{
	return qm_mux_device();
}

void mux_sim_advance_jiffies(unsigned long n)
{
	kshim_advance_jiffies(n);
}

void mux_sim_output_rounds(int n)
{
	while (n-- > 0)
		qm_mux_output_round(qm_mux_device());
}

int mux_sim_compose_rounds(int n)
{
	int used = 0;

	while (n-- > 0)
		used += qm_mux_compose_round(qm_mux_device());
	return used;
}

int mux_sim_run_work(void)
{
	return kshim_run_work();
}

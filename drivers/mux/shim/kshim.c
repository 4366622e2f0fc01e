/* Kernel-API shim for the user-space build of qm_mux. */
#define _GNU_SOURCE
#include "kshim.h"

#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#undef jiffies

/* Imitates kernel services on top of pthreads in two modes. In real-time mode timers, kthreads and
   work queues run on their own threads against CLOCK_MONOTONIC; in manual mode jiffies move only
   through kshim_advance_jiffies, work runs inside kshim_run_work or a flush, and kthreads are
   allocated but not started. kshim_set_manual has to come first, since it fixes the epoch and
   prepares the timer condition, and threads and queues take their mode at creation. The shim also
   records the log, counts live objects and injects failures. shim_lock guards the counts, the
   manual clock and the device tables. */
static pthread_mutex_t shim_lock = PTHREAD_MUTEX_INITIALIZER;
static int manual_mode;
static struct kshim_live live;

/* Takes shim_lock, which is not recursive: code already holding it, such as register_chrdev,
   changes the counter directly. */
static void live_add(int *field, int d)
{
	pthread_mutex_lock(&shim_lock);
	*field += d;
	pthread_mutex_unlock(&shim_lock);
}

void kshim_live_objects(struct kshim_live *out)
{
	pthread_mutex_lock(&shim_lock);
	*out = live;
	pthread_mutex_unlock(&shim_lock);
}

/* ---------------------------------------------------------------- printk */

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static char *log_buf;
static size_t log_len, log_cap;
static int log_echo;

int printk(const char *fmt, ...)
{
	char line[1024];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	/* vsnprintf returns the length it would have needed; clipping it to 1023 keeps the memcpy
	   below within line. */
	if ((size_t)n >= sizeof line)
		n = sizeof line - 1;
	pthread_mutex_lock(&log_lock);
	/* Keep the log bounded: a long simulation drops its oldest half. */
	if (log_len + n + 1 > (size_t)4 << 20) {
		size_t keep = log_len / 2;
		memmove(log_buf, log_buf + log_len - keep, keep);
		log_len = keep;
	}
	/* The extra byte holds the terminating zero that the string searches rely on. Capacity starts
	   at 65536 and doubles. */
	if (log_len + n + 1 > log_cap) {
		size_t cap = log_cap ? log_cap * 2 : 65536;
		while (cap < log_len + n + 1)
			cap *= 2;
		log_buf = realloc(log_buf, cap);
		log_cap = cap;
	}
	memcpy(log_buf + log_len, line, n);
	log_len += n;
	log_buf[log_len] = 0;
	if (log_echo)
		fputs(line, stderr);
	pthread_mutex_unlock(&log_lock);
	return n;
}

/* Returns the live buffer, not a copy, so the pointer holds only until a later printk has to grow
   it. */
const char *kshim_log_text(void)
{
	return log_buf ? log_buf : "";
}

/* Counts non-overlapping hits, so "aa" is found twice in "aaaa". An empty needle gives 0, as does
   a log that was never written. */
int kshim_log_count(const char *needle)
{
	int n = 0;
	const char *p;
	size_t l = strlen(needle);

	pthread_mutex_lock(&log_lock);
	for (p = log_buf; p && l && (p = strstr(p, needle)); p += l)
		n++;
	pthread_mutex_unlock(&log_lock);
	return n;
}

int kshim_log_contains(const char *needle)
{
	return kshim_log_count(needle) > 0;
}

void kshim_log_clear(void)
{
	pthread_mutex_lock(&log_lock);
	log_len = 0;
	if (log_buf)
		log_buf[0] = 0;
	pthread_mutex_unlock(&log_lock);
}

void kshim_log_echo(int on)
{
	log_echo = on;
}

/* ----------------------------------------------------------------- clock */

static unsigned long manual_jiffies;
static struct timespec epoch;

/* One list entry per registered timer. It stays after the timer has fired, with only pending
   cleared, and is freed by del_timer_sync. */
struct timer_node {
	struct timer_list *t;
	struct timer_node *next;
};
static struct timer_node *timers;
static pthread_mutex_t timer_lock = PTHREAD_MUTEX_INITIALIZER;
/* Serialises timer callbacks against del_timer_sync. */
static pthread_mutex_t timer_run_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_t timer_thread;
static int timer_thread_on;
static int timer_thread_stop;
/* Signalled under timer_lock when a timer is armed or the thread is to stop. */
static pthread_cond_t timer_cond;
static pthread_once_t timer_cond_once = PTHREAD_ONCE_INIT;

/* Deadlines come from jiffy_time on CLOCK_MONOTONIC, so the condition variable must use that clock
   rather than the default CLOCK_REALTIME. */
static void timer_cond_init(void)
{
	pthread_condattr_t a;

	pthread_condattr_init(&a);
	pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
	pthread_cond_init(&timer_cond, &a);
	pthread_condattr_destroy(&a);
}

/* CLOCK_MONOTONIC time at which real-time jiffy j begins. */
static struct timespec jiffy_time(unsigned long j)
{
	struct timespec t = epoch;
	long long ns = (long long)j * (1000000000LL / HZ);

	t.tv_sec += ns / 1000000000LL;
	t.tv_nsec += ns % 1000000000LL;
	if (t.tv_nsec >= 1000000000L) {
		t.tv_sec++;
		t.tv_nsec -= 1000000000L;
	}
	return t;
}

static unsigned long real_jiffies(void)
{
	struct timespec now;
	long long ms;

	clock_gettime(CLOCK_MONOTONIC, &now);
	/* The nanosecond difference may be negative and then corrects the seconds: from 5.9 s to 7.1 s
	   gives 2000 - 800 = 1200 ms, which is 120 jiffies at an HZ of 100. */
	ms = (now.tv_sec - epoch.tv_sec) * 1000LL + (now.tv_nsec - epoch.tv_nsec) / 1000000;
	return (unsigned long)(ms / (1000 / HZ));
}

unsigned long kshim_jiffies(void)
{
	unsigned long j;

	if (!__atomic_load_n(&manual_mode, __ATOMIC_ACQUIRE))
		return real_jiffies();
	pthread_mutex_lock(&shim_lock);
	j = manual_jiffies;
	pthread_mutex_unlock(&shim_lock);
	return j;
}

/* Runs one timer per pass and rescans from the head, since a callback may arm or add timers.
   timer_run_lock is held through the callback and timer_lock is not, so a callback can call
   mod_timer but must not call del_timer_sync. */
static void run_due_timers(void)
{
	for (;;) {
		struct timer_list *due = NULL;
		struct timer_node *n;
		unsigned long now = kshim_jiffies();

		pthread_mutex_lock(&timer_run_lock);
		pthread_mutex_lock(&timer_lock);
		/* The signed difference stays right when jiffies wrap: with expires at the largest value
		   and now at 1, it is 2 and the timer is due. */
		for (n = timers; n; n = n->next)
			if (n->t->pending && (long)(now - n->t->expires) >= 0) {
				due = n->t;
				/* Cleared before the call so that a callback rearming its own timer is not undone. */
				due->pending = 0;
				break;
			}
		pthread_mutex_unlock(&timer_lock);
		if (!due) {
			pthread_mutex_unlock(&timer_run_lock);
			return;
		}
		due->function(due);
		pthread_mutex_unlock(&timer_run_lock);
	}
}

/* Sleeps until the earliest pending expiry (or until a timer is armed),
 * then runs what is due. */
static void *timer_main(void *arg)
{
	(void)arg;
	for (;;) {
		struct timer_node *n;
		unsigned long next = 0;
		int any = 0;

		pthread_mutex_lock(&timer_lock);
		/* The earliest expiry is worked out afresh after each wakeup, so arming a nearer timer
		   shortens the sleep and a spurious wakeup does no harm. */
		while (!timer_thread_stop) {
			any = 0;
			for (n = timers; n; n = n->next)
				if (n->t->pending && (!any || (long)(n->t->expires - next) < 0)) {
					next = n->t->expires;
					any = 1;
				}
			if (any && (long)(real_jiffies() - next) >= 0)
				break;
			if (any) {
				struct timespec at = jiffy_time(next);

				pthread_cond_timedwait(&timer_cond, &timer_lock, &at);
			} else {
				pthread_cond_wait(&timer_cond, &timer_lock);
			}
		}
		if (timer_thread_stop) {
			pthread_mutex_unlock(&timer_lock);
			return NULL;
		}
		pthread_mutex_unlock(&timer_lock);
		run_due_timers();
	}
}

/* Chooses the mode and starts or joins the timer thread to match. The epoch is set on the first
   call alone, so changing mode later does not restart real-time jiffies. */
void kshim_set_manual(int manual)
{
	__atomic_store_n(&manual_mode, manual, __ATOMIC_RELEASE);
	pthread_once(&timer_cond_once, timer_cond_init);
	if (!epoch.tv_sec)
		clock_gettime(CLOCK_MONOTONIC, &epoch);
	if (!manual && !timer_thread_on) {
		timer_thread_stop = 0;
		if (pthread_create(&timer_thread, NULL, timer_main, NULL) == 0) {
			pthread_setname_np(timer_thread, "kshim_timers");
			timer_thread_on = 1;
		}
	}
	if (manual && timer_thread_on) {
		pthread_mutex_lock(&timer_lock);
		/* Set under timer_lock, so the thread either sees it before sleeping or is already waiting
		   for the signal. */
		timer_thread_stop = 1;
		pthread_cond_signal(&timer_cond);
		pthread_mutex_unlock(&timer_lock);
		pthread_join(timer_thread, NULL);
		timer_thread_on = 0;
	}
}

int kshim_manual(void)
{
	return __atomic_load_n(&manual_mode, __ATOMIC_ACQUIRE);
}

void kshim_advance_jiffies(unsigned long n)
{
	/* One tick at a time so a self-rearming timer fires once per period. */
	while (n--) {
		pthread_mutex_lock(&shim_lock);
		manual_jiffies++;
		pthread_mutex_unlock(&shim_lock);
		/* Callbacks run on the calling thread, so timers due at this tick have finished before the
		   next one. */
		run_due_timers();
	}
}

void msleep(unsigned int ms)
{
	if (kshim_manual()) {
		/* A token pause: enough for another test thread to run. */
		usleep(ms ? 20 : 0);
		return;
	}
	usleep(ms * 1000);
}

static void timer_register(struct timer_list *t)
{
	struct timer_node *n;

	if (t->registered)
		return;
	n = malloc(sizeof *n);
	n->t = t;
	pthread_mutex_lock(&timer_lock);
	n->next = timers;
	timers = n;
	t->registered = 1;
	pthread_mutex_unlock(&timer_lock);
	live_add(&live.timers, 1);
}

void timer_setup(struct timer_list *t, void (*fn)(struct timer_list *), unsigned int flags)
{
	(void)flags;
	/* A registered timer keeps its list state and only gets the new function. The flag is read
	   first, so the memory must be zeroed before the first setup. */
	if (!t->registered)
		memset(t, 0, sizeof *t);
	t->function = fn;
}

void add_timer(struct timer_list *t)
{
	timer_register(t);
	pthread_mutex_lock(&timer_lock);
	t->pending = 1;
	pthread_cond_signal(&timer_cond);
	pthread_mutex_unlock(&timer_lock);
}

int mod_timer(struct timer_list *t, unsigned long expires)
{
	int was;

	timer_register(t);
	pthread_mutex_lock(&timer_lock);
	was = t->pending;
	t->expires = expires;
	t->pending = 1;
	pthread_cond_signal(&timer_cond);
	pthread_mutex_unlock(&timer_lock);
	return was;
}

int del_timer_sync(struct timer_list *t)
{
	struct timer_node **pp;
	int was = 0, found = 0;

	/* Waits for a callback in progress, so it is no longer running once this returns. Calling this
	   from a callback would deadlock on the lock. */
	pthread_mutex_lock(&timer_run_lock);
	pthread_mutex_lock(&timer_lock);
	for (pp = &timers; *pp; pp = &(*pp)->next)
		if ((*pp)->t == t) {
			struct timer_node *dead = *pp;
			was = t->pending;
			*pp = dead->next;
			free(dead);
			t->registered = 0;
			t->pending = 0;
			found = 1;
			break;
		}
	pthread_mutex_unlock(&timer_lock);
	pthread_mutex_unlock(&timer_run_lock);
	if (!t->registered && found)
		live_add(&live.timers, -1);
	return was;
}

/* ---------------------------------------------------------------- locks */

void spin_lock_init(spinlock_t *l)
{
	pthread_mutex_init(&l->m, NULL);
}

void spin_lock(spinlock_t *l)
{
	pthread_mutex_lock(&l->m);
}

void spin_unlock(spinlock_t *l)
{
	pthread_mutex_unlock(&l->m);
}

void mutex_init(struct mutex *m)
{
	pthread_mutex_init(&m->m, NULL);
}

void mutex_lock(struct mutex *m)
{
	pthread_mutex_lock(&m->m);
}

void mutex_unlock(struct mutex *m)
{
	pthread_mutex_unlock(&m->m);
}

void mutex_destroy(struct mutex *m)
{
	pthread_mutex_destroy(&m->m);
}

/* ------------------------------------------------------------ wait queues */

static int injected_signals;

void init_waitqueue_head(wait_queue_head_t *q)
{
	pthread_condattr_t a;

	pthread_condattr_init(&a);
	pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
	pthread_mutex_init(&q->m, NULL);
	pthread_cond_init(&q->c, &a);
	pthread_condattr_destroy(&a);
	q->seq = 0;
}

void wake_up_interruptible(wait_queue_head_t *q)
{
	pthread_mutex_lock(&q->m);
	/* Lets a waiter detect a wakeup that came between its condition test and its sleep. */
	q->seq++;
	pthread_cond_broadcast(&q->c);
	pthread_mutex_unlock(&q->m);
}

void kshim_inject_signal(int n)
{
	pthread_mutex_lock(&shim_lock);
	injected_signals = n;
	pthread_mutex_unlock(&shim_lock);
}

/* Read this before testing the wait condition and pass it to kshim_wait_until: a wakeup in between
   changes the number and the wait returns at once. */
unsigned kshim_wait_seq(wait_queue_head_t *q)
{
	unsigned seq;

	pthread_mutex_lock(&q->m);
	seq = q->seq;
	pthread_mutex_unlock(&q->m);
	return seq;
}

static void set_waiting(wait_queue_head_t *q);

/* Returns 1 when an injected signal or kthread_stop interrupts the wait, and 0 after a wakeup, a
   timeout or a spurious return, so the caller must test its condition and deadline again. */
int kshim_wait_until(wait_queue_head_t *q, unsigned seq, unsigned long end)
{
	struct timespec at;
	int sig = 0;

	pthread_mutex_lock(&shim_lock);
	if (injected_signals > 0) {
		injected_signals--;
		sig = 1;
	}
	pthread_mutex_unlock(&shim_lock);
	if (sig)
		return 1;
	if (kshim_manual()) {
		/* The clock moves only by hand: look again after a moment. */
		clock_gettime(CLOCK_MONOTONIC, &at);
		at.tv_nsec += 1000000;
		if (at.tv_nsec >= 1000000000) {
			at.tv_sec++;
			at.tv_nsec -= 1000000000;
		}
	} else {
		at = jiffy_time(end);
	}
	pthread_mutex_lock(&q->m);
	/* Announced before stop is tested and with q->m held: kthread_stop sets stop first and then
	   reads waiting, so either this thread sees the stop or the broadcast finds it asleep. */
	set_waiting(q);
	if (q->seq == seq && !kthread_should_stop())
		pthread_cond_timedwait(&q->c, &q->m, &at);
	set_waiting(NULL);
	pthread_mutex_unlock(&q->m);
	return kthread_should_stop();
}

/* --------------------------------------------------------------- threads */

struct task_struct {
	pthread_t th;
	int (*fn)(void *);
	void *data;
	int stop;
	/* Stays 0 in manual mode, where no pthread exists to be joined. */
	int started;
	int ret;
	char name[32];
	wait_queue_head_t *waiting; /* where the thread sleeps, for kthread_stop */
};

/* NULL on threads not created by kthread_run; there kthread_should_stop reports 0 and set_waiting
   does nothing. */
static __thread struct task_struct *current_task;

static void set_waiting(wait_queue_head_t *q)
{
	if (current_task)
		__atomic_store_n(&current_task->waiting, q, __ATOMIC_SEQ_CST);
}
static int fail_kthread_at = -1;

static void *kthread_main(void *arg)
{
	struct task_struct *t = arg;

	current_task = t;
	t->ret = t->fn(t->data);
	return NULL;
}

void kshim_fail_kthread(int skip)
{
	fail_kthread_at = skip;
}

struct task_struct *kthread_run(int (*fn)(void *), void *data, const char *name)
{
	struct task_struct *t;

	/* The counter holds how many calls to let through: with 2, two calls pass, the third fails,
	   and the counter rests at -1, which disables it. */
	if (fail_kthread_at >= 0 && fail_kthread_at-- == 0)
		return ERR_PTR(-ENOMEM);
	t = calloc(1, sizeof *t);
	if (!t)
		return ERR_PTR(-ENOMEM);
	t->fn = fn;
	t->data = data;
	/* Linux thread names hold at most 15 characters plus the zero, and pthread_setname_np refuses
	   longer ones, hence the cut at 16. */
	snprintf(t->name, 16, "%s", name);
	if (!manual_mode) {
		if (pthread_create(&t->th, NULL, kthread_main, t) != 0) {
			free(t);
			return ERR_PTR(-ENOMEM);
		}
		/* The name the module gives the thread, as ps and /proc show it,
		 * from the moment kthread_run returns. */
		pthread_setname_np(t->th, t->name);
		t->started = 1;
	}
	live_add(&live.threads, 1);
	return t;
}

int kthread_should_stop(void)
{
	return current_task && __atomic_load_n(&current_task->stop, __ATOMIC_SEQ_CST);
}

/* Frees t, so the handle is dead afterwards. The result is the thread function's return value, or
   0 when the thread was not started. */
int kthread_stop(struct task_struct *t)
{
	wait_queue_head_t *q;
	int ret = 0;

	if (!t || IS_ERR(t))
		return -EINVAL;
	__atomic_store_n(&t->stop, 1, __ATOMIC_SEQ_CST);
	/* Wakes a thread asleep on a wait queue, as the kernel's stop does. */
	q = __atomic_load_n(&t->waiting, __ATOMIC_SEQ_CST);
	if (q) {
		pthread_mutex_lock(&q->m);
		pthread_cond_broadcast(&q->c);
		pthread_mutex_unlock(&q->m);
	}
	if (t->started) {
		pthread_join(t->th, NULL);
		ret = t->ret;
	}
	free(t);
	live_add(&live.threads, -1);
	return ret;
}

/* ------------------------------------------------------------ work queues */

struct workqueue_struct {
	char name[32];
	pthread_t th;
	int started;
	int stop;
	/* Set while an item runs outside the lock, so flush_workqueue waits for it and not only for
	   the list. */
	int busy;
	struct work_struct *pending[8];
	int npending;
	pthread_mutex_t m;
	pthread_cond_t c;
};

/* Manual mode has one list of queues whose items kshim_run_work runs. */
static struct workqueue_struct *manual_queues[4];

/* Takes the oldest item; the caller holds wq->m. Clearing pending before the function runs lets
   the same work be queued again while it executes, so a late request is not lost. */
static struct work_struct *wq_take(struct workqueue_struct *wq)
{
	struct work_struct *w = NULL;

	if (wq->npending) {
		w = wq->pending[0];
		memmove(wq->pending, wq->pending + 1, (wq->npending - 1) * sizeof wq->pending[0]);
		wq->npending--;
		w->pending = 0;
	}
	return w;
}

static void *wq_main(void *arg)
{
	struct workqueue_struct *wq = arg;

	pthread_mutex_lock(&wq->m);
	for (;;) {
		struct work_struct *w;

		while (!wq->npending && !wq->stop)
			pthread_cond_wait(&wq->c, &wq->m);
		/* A stop is honoured only once the list is empty, so queued work still runs. */
		if (!wq->npending && wq->stop)
			break;
		w = wq_take(wq);
		wq->busy = 1;
		pthread_mutex_unlock(&wq->m);
		w->func(w);
		pthread_mutex_lock(&wq->m);
		wq->busy = 0;
		pthread_cond_broadcast(&wq->c);
	}
	pthread_mutex_unlock(&wq->m);
	return NULL;
}

struct workqueue_struct *create_singlethread_workqueue(const char *name)
{
	struct workqueue_struct *wq = calloc(1, sizeof *wq);
	int i;

	if (!wq)
		return NULL;
	snprintf(wq->name, 16, "%s", name);
	pthread_mutex_init(&wq->m, NULL);
	pthread_cond_init(&wq->c, NULL);
	if (!manual_mode) {
		if (pthread_create(&wq->th, NULL, wq_main, wq) != 0) {
			free(wq);
			return NULL;
		}
		pthread_setname_np(wq->th, wq->name);
		wq->started = 1;
	} else {
		for (i = 0; i < 4; i++)
			if (!manual_queues[i]) {
				manual_queues[i] = wq;
				break;
			}
	}
	live_add(&live.workqueues, 1);
	return wq;
}

/* Returns 0 without queueing when the work is already waiting or the list holds eight items. */
int queue_work(struct workqueue_struct *wq, struct work_struct *w)
{
	int queued = 0;

	pthread_mutex_lock(&wq->m);
	if (!w->pending && wq->npending < 8) {
		w->pending = 1;
		wq->pending[wq->npending++] = w;
		queued = 1;
		pthread_cond_broadcast(&wq->c);
	}
	pthread_mutex_unlock(&wq->m);
	return queued;
}

/* Drains the manual queues on the calling thread and returns the number of items run. wq->m is
   released around each function, so work it adds to the same queue is run in this call too. */
int kshim_run_work(void)
{
	int i, n = 0;

	for (i = 0; i < 4; i++) {
		struct workqueue_struct *wq = manual_queues[i];
		struct work_struct *w;

		if (!wq)
			continue;
		for (;;) {
			pthread_mutex_lock(&wq->m);
			w = wq_take(wq);
			pthread_mutex_unlock(&wq->m);
			if (!w)
				break;
			w->func(w);
			n++;
		}
	}
	return n;
}

void flush_workqueue(struct workqueue_struct *wq)
{
	/* A queue without a thread is flushed by running the items of all listed manual queues. */
	if (!wq->started) {
		kshim_run_work();
		return;
	}
	pthread_mutex_lock(&wq->m);
	while (wq->npending || wq->busy)
		pthread_cond_wait(&wq->c, &wq->m);
	pthread_mutex_unlock(&wq->m);
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	int i;

	flush_workqueue(wq);
	if (wq->started) {
		pthread_mutex_lock(&wq->m);
		wq->stop = 1;
		pthread_cond_broadcast(&wq->c);
		pthread_mutex_unlock(&wq->m);
		pthread_join(wq->th, NULL);
	}
	for (i = 0; i < 4; i++)
		if (manual_queues[i] == wq)
			manual_queues[i] = NULL;
	pthread_mutex_destroy(&wq->m);
	pthread_cond_destroy(&wq->c);
	free(wq);
	live_add(&live.workqueues, -1);
}

/* ----------------------------------------------------------- user memory */

static int copy_fail_at = -1;

void kshim_fail_copy(int skip)
{
	pthread_mutex_lock(&shim_lock);
	copy_fail_at = skip;
	pthread_mutex_unlock(&shim_lock);
}

/* The first 4096 addresses, NULL included, fault without using up the injected count. Otherwise
   copy_fail_at is the number of copies to let through before one fails, and -1 means none. */
static int copy_faults(const void *user)
{
	int fail = 0;

	if ((uintptr_t)user < 4096)
		return 1;
	pthread_mutex_lock(&shim_lock);
	if (copy_fail_at == 0)
		fail = 1;
	if (copy_fail_at >= 0)
		copy_fail_at--;
	pthread_mutex_unlock(&shim_lock);
	return fail;
}

/* The result is the number of bytes not copied, so a fault leaves the destination untouched and
   returns n. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (copy_faults(from))
		return n;
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (copy_faults(to))
		return n;
	memcpy(to, from, n);
	return 0;
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos,
				const void *from, size_t available)
{
	loff_t pos = *ppos;
	size_t n;

	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	/* With 10 bytes available, pos 6 and count 8, n is 4 and the position becomes 10; the next
	   read returns 0. */
	n = available - pos;
	if (n > count)
		n = count;
	if (copy_to_user(to, (const char *)from + pos, n))
		return -EFAULT;
	*ppos = pos + n;
	return n;
}

/* ------------------------------------------------- char devices and proc */

#define MAX_NODES 8

struct chrdev_ent {
	unsigned int major;
	char name[32];
	const struct file_operations *fops;
};
struct node_ent {
	struct class *cls;
	u32 devt;
	char name[32];
};
struct proc_ent {
	char name[32];
	const struct file_operations *fops;
};
struct class {
	char name[32];
};

static struct chrdev_ent chrdevs[MAX_NODES];
static struct node_ent nodes[MAX_NODES];
static struct proc_ent procs[MAX_NODES];

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	int i, ret = -EBUSY;

	pthread_mutex_lock(&shim_lock);
	/* The whole table is searched for the major first, because a freed slot may lie before the one
	   using it. A full table also ends in -EBUSY. */
	for (i = 0; i < MAX_NODES; i++)
		if (chrdevs[i].fops && chrdevs[i].major == major)
			goto out;
	for (i = 0; i < MAX_NODES; i++)
		if (!chrdevs[i].fops) {
			chrdevs[i].major = major;
			snprintf(chrdevs[i].name, sizeof chrdevs[i].name, "%s", name);
			chrdevs[i].fops = fops;
			live.chrdevs++;
			ret = 0;
			break;
		}
out:
	pthread_mutex_unlock(&shim_lock);
	return ret;
}

void unregister_chrdev(unsigned int major, const char *name)
{
	int i;

	pthread_mutex_lock(&shim_lock);
	for (i = 0; i < MAX_NODES; i++)
		if (chrdevs[i].fops && chrdevs[i].major == major && !strcmp(chrdevs[i].name, name)) {
			chrdevs[i].fops = NULL;
			live.chrdevs--;
		}
	pthread_mutex_unlock(&shim_lock);
}

struct class *class_create(void *owner, const char *name)
{
	struct class *c = calloc(1, sizeof *c);

	(void)owner;
	if (!c)
		return ERR_PTR(-ENOMEM);
	snprintf(c->name, sizeof c->name, "%s", name);
	live_add(&live.classes, 1);
	return c;
}

void class_destroy(struct class *c)
{
	if (!c || IS_ERR(c))
		return;
	free(c);
	live_add(&live.classes, -1);
}

struct device *device_create(struct class *c, struct device *parent, u32 devt, void *drvdata,
			     const char *fmt, ...)
{
	va_list ap;
	int i;
	struct device *ret = ERR_PTR(-ENOMEM);

	(void)parent;
	(void)drvdata;
	pthread_mutex_lock(&shim_lock);
	for (i = 0; i < MAX_NODES; i++)
		if (!nodes[i].cls) {
			nodes[i].cls = c;
			nodes[i].devt = devt;
			va_start(ap, fmt);
			vsnprintf(nodes[i].name, sizeof nodes[i].name, fmt, ap);
			va_end(ap);
			live.devices++;
			/* Points into the static table, so the caller must not free it; device_destroy
			   releases the slot by class and devt. */
			ret = (struct device *)&nodes[i];
			break;
		}
	pthread_mutex_unlock(&shim_lock);
	return ret;
}

void device_destroy(struct class *c, u32 devt)
{
	int i;

	pthread_mutex_lock(&shim_lock);
	for (i = 0; i < MAX_NODES; i++)
		if (nodes[i].cls == c && nodes[i].devt == devt) {
			memset(&nodes[i], 0, sizeof nodes[i]);
			live.devices--;
		}
	pthread_mutex_unlock(&shim_lock);
}

struct proc_dir_entry *proc_create(const char *name, unsigned short mode, struct proc_dir_entry *parent,
				   const struct file_operations *fops)
{
	int i;
	struct proc_dir_entry *ret = NULL;

	(void)mode;
	(void)parent;
	pthread_mutex_lock(&shim_lock);
	for (i = 0; i < MAX_NODES; i++)
		if (!procs[i].fops) {
			snprintf(procs[i].name, sizeof procs[i].name, "%s", name);
			procs[i].fops = fops;
			live.procs++;
			ret = (struct proc_dir_entry *)&procs[i];
			break;
		}
	pthread_mutex_unlock(&shim_lock);
	return ret;
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	int i;

	(void)parent;
	pthread_mutex_lock(&shim_lock);
	for (i = 0; i < MAX_NODES; i++)
		if (procs[i].fops && !strcmp(procs[i].name, name)) {
			procs[i].fops = NULL;
			live.procs--;
		}
	pthread_mutex_unlock(&shim_lock);
}

/* Follows a node name to its devt, then by major number to the registered operations; the minor is
   ignored. NULL means the node or the driver is absent. */
const struct file_operations *kshim_device_node_fops(const char *node)
{
	const struct file_operations *f = NULL;
	int i, j;

	pthread_mutex_lock(&shim_lock);
	for (i = 0; i < MAX_NODES; i++)
		if (nodes[i].cls && !strcmp(nodes[i].name, node))
			for (j = 0; j < MAX_NODES; j++)
				if (chrdevs[j].fops && chrdevs[j].major == MAJOR(nodes[i].devt))
					f = chrdevs[j].fops;
	pthread_mutex_unlock(&shim_lock);
	return f;
}

const struct file_operations *kshim_proc_fops(const char *name)
{
	const struct file_operations *f = NULL;
	int i;

	pthread_mutex_lock(&shim_lock);
	for (i = 0; i < MAX_NODES; i++)
		if (procs[i].fops && !strcmp(procs[i].name, name))
			f = procs[i].fops;
	pthread_mutex_unlock(&shim_lock);
	return f;
}

/* ------------------------------------------------------------ I/O memory */

void *(*kshim_phys_to_virt)(u32 phys, unsigned long len);
static int fail_remap;

/* Here n is the number of calls that fail, starting with the next, unlike the skip counts of
   kshim_fail_copy and kshim_fail_kthread. */
void kshim_fail_remap(int n)
{
	fail_remap = n;
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot)
{
	void *p;

	(void)addr;
	(void)prot;
	if (fail_remap > 0) {
		fail_remap--;
		return -EAGAIN;
	}
	p = kshim_phys_to_virt ? kshim_phys_to_virt((u32)(pfn << PAGE_SHIFT), size) : NULL;
	if (!p)
		return -EAGAIN;
	/* No mapping is made at addr; the translated pointer is left in vma instead. */
	vma->shim_mapped = p;
	return 0;
}

void __iomem *kshim_ioremap(u32 phys, unsigned long size)
{
	void *p = kshim_phys_to_virt ? kshim_phys_to_virt(phys, size) : NULL;

	/* Only successful mappings are counted, matching kshim_iounmap, which ignores NULL. */
	if (p)
		live_add(&live.ioremaps, 1);
	return p;
}

void kshim_iounmap(void __iomem *p)
{
	if (p)
		live_add(&live.ioremaps, -1);
}

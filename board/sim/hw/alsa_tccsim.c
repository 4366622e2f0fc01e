/* The simulated board's sound card as an ALSA external plug-in, loaded by
 * libasound from the configuration the simulation writes:
 *  - PCM "tccsim": capture delivers the generated microphone signal, paced
 *    at the sample rate on the simulated clock; playback is paced the same
 *    way and written to a file (or dropped).
 *  - CTL "tccsim": the controls "ADC PCM Capture Volume" (0..127, the
 *    capture volume applied to the signal), "tccvol" (0..100, output
 *    gain, recorded) and the codec's numbered controls (below).
 * Both live in one library so the capture volume set through the mixer
 * reaches the capture stream of the same process. */
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "tccsim_signal.h"

static int g_adc_volume = 127;
static int g_tccvol[2] = {80, 80};

typedef struct {
    snd_pcm_ioplug_t io;
    int timer_fd;
    double speed;
    struct timespec start;
    snd_pcm_uframes_t hw_ptr;
    uint64_t consumed;  /* frames handed over since start */
    uint64_t sample;    /* next capture sample index */
    FILE *out;
    char *out_path;
    /* Playback written before the stream starts: a card plays nothing
     * until it is started, so the file gets these only at the start. */
    uint8_t *pending;
    size_t pending_len, pending_cap;
} tccsim_pcm_t;

static double now_sec(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static uint64_t elapsed_frames(tccsim_pcm_t *p)
{
    double s = p->start.tv_sec + p->start.tv_nsec / 1e9;
    double e = (now_sec() - s) * p->speed * p->io.rate;
    return e > 0 ? (uint64_t)e : 0;
}

static int arm_timer(tccsim_pcm_t *p, int on)
{
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    if (on) {
        double period = (double)p->io.period_size / p->io.rate / p->speed;
        if (period < 0.001) period = 0.001;
        its.it_interval.tv_sec = (time_t)period;
        its.it_interval.tv_nsec = (long)((period - (time_t)period) * 1e9);
        its.it_value = its.it_interval;
    }
    return timerfd_settime(p->timer_fd, 0, &its, NULL);
}

static int pcm_start(snd_pcm_ioplug_t *io)
{
    tccsim_pcm_t *p = io->private_data;
    if (p->out && p->pending_len) fwrite(p->pending, 1, p->pending_len, p->out);
    if (p->out) fflush(p->out);
    p->pending_len = 0;
    clock_gettime(CLOCK_MONOTONIC, &p->start);
    p->consumed = 0;
    p->hw_ptr = 0;
    return arm_timer(p, 1);
}

static int pcm_stop(snd_pcm_ioplug_t *io)
{
    tccsim_pcm_t *p = io->private_data;
    p->pending_len = 0;
    return arm_timer(p, 0);
}

/* The hardware position: how far the simulated clock has moved, held back
 * so it never runs more than one buffer ahead of the application. */
static snd_pcm_sframes_t pcm_pointer(snd_pcm_ioplug_t *io)
{
    tccsim_pcm_t *p = io->private_data;
    if (io->state != SND_PCM_STATE_RUNNING && io->state != SND_PCM_STATE_DRAINING)
        return (snd_pcm_sframes_t)(p->hw_ptr % io->buffer_size);
    uint64_t e = elapsed_frames(p);
    snd_pcm_uframes_t appl = io->appl_ptr;
    /* frames the device has produced (capture) or consumed (playback) */
    uint64_t limit;
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        limit = (uint64_t)appl + io->buffer_size;
    } else {
        limit = appl;
    }
    if (e > limit) {
        /* The device waits for a slow application instead of overrunning:
         * the signal stays continuous, only its timing stretches. */
        e = limit;
    }
    p->hw_ptr = (snd_pcm_uframes_t)e;
    return (snd_pcm_sframes_t)(e % io->buffer_size);
}

static snd_pcm_sframes_t pcm_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    tccsim_pcm_t *p = io->private_data;
    uint8_t *base = (uint8_t *)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
    unsigned step = areas[0].step / 8;
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        int vol = g_adc_volume;
        for (snd_pcm_uframes_t i = 0; i < size; i++) {
            int s = tccsim_signal(p->sample++);
            if (vol != 127) s = s * vol / 127;
            for (unsigned c = 0; c < io->channels; c++) {
                int16_t v = (int16_t)s;
                memcpy(base + i * step + c * 2, &v, 2);
            }
        }
    } else if (p->out && step == io->channels * 2u) {
        size_t bytes = (size_t)step * size;
        if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) {
            fwrite(base, 1, bytes, p->out);
            fflush(p->out);
        } else {
            if (p->pending_len + bytes > p->pending_cap) {
                size_t cap = (p->pending_len + bytes) * 2;
                uint8_t *n = realloc(p->pending, cap);
                if (!n) return -ENOMEM;
                p->pending = n;
                p->pending_cap = cap;
            }
            memcpy(p->pending + p->pending_len, base, bytes);
            p->pending_len += bytes;
        }
    }
    p->consumed += size;
    return (snd_pcm_sframes_t)size;
}

static int pcm_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents)
{
    tccsim_pcm_t *p = io->private_data;
    uint64_t ticks;
    (void)nfds;
    if (pfd[0].revents & POLLIN) {
        ssize_t r = read(p->timer_fd, &ticks, sizeof ticks);
        (void)r;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(io->pcm);
    if (avail < 0) {
        *revents = POLLERR;
        return 0;
    }
    *revents = 0;
    if ((snd_pcm_uframes_t)avail >= io->period_size)
        *revents = io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT;
    return 0;
}

static int pcm_prepare(snd_pcm_ioplug_t *io)
{
    tccsim_pcm_t *p = io->private_data;
    p->pending_len = 0;
    p->hw_ptr = 0;
    p->consumed = 0;
    return 0;
}

static int pcm_close(snd_pcm_ioplug_t *io)
{
    tccsim_pcm_t *p = io->private_data;
    if (p->timer_fd >= 0) close(p->timer_fd);
    if (p->out) fclose(p->out);
    free(p->out_path);
    free(p->pending);
    free(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t pcm_callbacks = {
    .start = pcm_start,
    .stop = pcm_stop,
    .pointer = pcm_pointer,
    .transfer = pcm_transfer,
    .close = pcm_close,
    .prepare = pcm_prepare,
    .poll_revents = pcm_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(tccsim)
{
    snd_config_iterator_t i, next;
    const char *outfile = NULL;
    double speed = 1.0;
    const char *env = getenv("BOARD_SIM_SPEED");
    int err;
    (void)root;
    if (env && atof(env) > 0) speed = atof(env);
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "outfile")) {
            snd_config_get_string(n, &outfile);
            continue;
        }
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    tccsim_pcm_t *p = calloc(1, sizeof *p);
    if (!p) return -ENOMEM;
    p->speed = speed;
    p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->timer_fd < 0) {
        free(p);
        return -errno;
    }
    if (stream == SND_PCM_STREAM_PLAYBACK && outfile && *outfile) {
        p->out = fopen(outfile, "ab");
        p->out_path = strdup(outfile);
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "simulated board sound card";
    p->io.callback = &pcm_callbacks;
    p->io.private_data = p;
    p->io.poll_fd = p->timer_fd;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        close(p->timer_fd);
        if (p->out) fclose(p->out);
        free(p->out_path);
        free(p);
        return err;
    }
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000);
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 65536);
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    *pcmp = p->io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(tccsim);

/* ---- controls ----------------------------------------------------------
 *
 * The board's codec offers its controls by number: the programs set the
 * speaker level (17), the speaker output switches (28, 29) and the
 * microphone switches (59, 66) with "amixer cset numid=N V". The card lists
 * 66 controls so those numbers exist (a control's numid is its place in
 * the list plus one); the recorder's own controls come first. Every value
 * is kept in the state file the configuration names, so a value set by one
 * program (amixer) reads back in another. */

#define CTL_COUNT 66

typedef struct {
    const char *name;
    int type;      /* SND_CTL_ELEM_TYPE_INTEGER or _BOOLEAN */
    int channels;
    long min, max, init;
} ctl_def_t;

static const ctl_def_t ctl_named[] = {
    [0] = {"ADC PCM Capture Volume", SND_CTL_ELEM_TYPE_INTEGER, 1, 0, 127, 127},
    [1] = {"tccvol", SND_CTL_ELEM_TYPE_INTEGER, 2, 0, 100, 80},
    [16] = {"Speaker Playback Volume", SND_CTL_ELEM_TYPE_INTEGER, 1, 0, 31, 26},
    [27] = {"Speaker Left Playback Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 1, 0, 1, 1},
    [28] = {"Speaker Right Playback Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 1, 0, 1, 1},
    [58] = {"Mic Capture Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 1, 0, 1, 1},
    [65] = {"Mic Bias Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 1, 0, 1, 1},
};
#define CTL_NAMED (int)(sizeof ctl_named / sizeof ctl_named[0])

typedef struct {
    snd_ctl_ext_t ext;
    char *state_path;
    char names[CTL_COUNT][44];
    long value[CTL_COUNT][2];
} tccsim_ctl_t;

static ctl_def_t ctl_def(const tccsim_ctl_t *c, int i)
{
    if (i < CTL_NAMED && ctl_named[i].name) return ctl_named[i];
    ctl_def_t d = {c->names[i], SND_CTL_ELEM_TYPE_INTEGER, 1, 0, 255, 0};
    return d;
}

static void ctl_defaults(tccsim_ctl_t *c)
{
    for (int i = 0; i < CTL_COUNT; i++) {
        snprintf(c->names[i], sizeof c->names[i], "Codec Register %d", i + 1);
        ctl_def_t d = ctl_def(c, i);
        c->value[i][0] = c->value[i][1] = d.init;
    }
}

/* State file: one line per control, "numid value0 value1". */
static void ctl_load(tccsim_ctl_t *c)
{
    if (!c->state_path) return;
    FILE *f = fopen(c->state_path, "r");
    if (!f) return;
    int id;
    long v0, v1;
    while (fscanf(f, "%d %ld %ld", &id, &v0, &v1) == 3) {
        if (id < 1 || id > CTL_COUNT) continue;
        ctl_def_t d = ctl_def(c, id - 1);
        c->value[id - 1][0] = v0 < d.min ? d.min : v0 > d.max ? d.max : v0;
        c->value[id - 1][1] = v1 < d.min ? d.min : v1 > d.max ? d.max : v1;
    }
    fclose(f);
}

static int ctl_save(tccsim_ctl_t *c)
{
    if (!c->state_path) return 0;
    size_t n = strlen(c->state_path) + 16;
    char *tmp = malloc(n);
    if (!tmp) return -ENOMEM;
    snprintf(tmp, n, "%s.%d", c->state_path, (int)getpid());
    FILE *f = fopen(tmp, "w");
    if (!f) {
        free(tmp);
        return -errno;
    }
    for (int i = 0; i < CTL_COUNT; i++) fprintf(f, "%d %ld %ld\n", i + 1, c->value[i][0], c->value[i][1]);
    int err = fclose(f) != 0 ? -EIO : 0;
    if (!err && rename(tmp, c->state_path) != 0) err = -errno;
    if (err) unlink(tmp);
    free(tmp);
    return err;
}

static int ctl_elem_count(snd_ctl_ext_t *ext)
{
    (void)ext;
    return CTL_COUNT;
}

static int ctl_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id)
{
    tccsim_ctl_t *c = ext->private_data;
    if (offset >= CTL_COUNT) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, ctl_def(c, (int)offset).name);
    return 0;
}

static snd_ctl_ext_key_t ctl_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id)
{
    tccsim_ctl_t *c = ext->private_data;
    unsigned numid = snd_ctl_elem_id_get_numid(id);
    if (numid >= 1 && numid <= CTL_COUNT) return (snd_ctl_ext_key_t)(numid - 1);
    const char *name = snd_ctl_elem_id_get_name(id);
    for (int i = 0; i < CTL_COUNT; i++)
        if (!strcmp(name, ctl_def(c, i).name)) return (snd_ctl_ext_key_t)i;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

static int ctl_get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type, unsigned int *acc,
                             unsigned int *count)
{
    tccsim_ctl_t *c = ext->private_data;
    if (key >= CTL_COUNT) return -EINVAL;
    ctl_def_t d = ctl_def(c, (int)key);
    *type = d.type;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = (unsigned)d.channels;
    return 0;
}

static int ctl_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin, long *imax, long *istep)
{
    tccsim_ctl_t *c = ext->private_data;
    if (key >= CTL_COUNT) return -EINVAL;
    ctl_def_t d = ctl_def(c, (int)key);
    *imin = d.min;
    *imax = d.max;
    *istep = 1;
    return 0;
}

static int ctl_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
    tccsim_ctl_t *c = ext->private_data;
    if (key >= CTL_COUNT) return -EINVAL;
    ctl_load(c);
    ctl_def_t d = ctl_def(c, (int)key);
    for (int i = 0; i < d.channels; i++) value[i] = c->value[key][i];
    if (key == 0) g_adc_volume = (int)c->value[0][0];
    return 0;
}

static int ctl_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
    tccsim_ctl_t *c = ext->private_data;
    if (key >= CTL_COUNT) return -EINVAL;
    ctl_load(c);
    ctl_def_t d = ctl_def(c, (int)key);
    int changed = 0;
    for (int i = 0; i < d.channels; i++) {
        long v = value[i] < d.min ? d.min : value[i] > d.max ? d.max : value[i];
        changed |= v != c->value[key][i];
        c->value[key][i] = v;
    }
    if (key == 0) g_adc_volume = (int)c->value[0][0];
    if (key == 1) g_tccvol[0] = (int)c->value[1][0], g_tccvol[1] = (int)c->value[1][1];
    int err = ctl_save(c);
    return err < 0 ? err : changed;
}

static int ctl_read_event(snd_ctl_ext_t *ext, snd_ctl_elem_id_t *id, unsigned int *event_mask)
{
    (void)ext, (void)id, (void)event_mask;
    return -EAGAIN;
}

static void ctl_close(snd_ctl_ext_t *ext)
{
    tccsim_ctl_t *c = ext->private_data;
    free(c->state_path);
    free(c);
}

static const snd_ctl_ext_callback_t ctl_callbacks = {
    .elem_count = ctl_elem_count,
    .elem_list = ctl_elem_list,
    .find_elem = ctl_find_elem,
    .get_attribute = ctl_get_attribute,
    .get_integer_info = ctl_get_integer_info,
    .read_integer = ctl_read_integer,
    .write_integer = ctl_write_integer,
    .read_event = ctl_read_event,
    .close = ctl_close,
};

SND_CTL_PLUGIN_DEFINE_FUNC(tccsim)
{
    (void)root;
    const char *state = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "state")) {
            if (snd_config_get_string(n, &state) < 0) return -EINVAL;
            continue;
        }
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    tccsim_ctl_t *c = calloc(1, sizeof *c);
    if (!c) return -ENOMEM;
    if (state && *state && !(c->state_path = strdup(state))) {
        free(c);
        return -ENOMEM;
    }
    ctl_defaults(c);
    ctl_load(c);
    c->ext.version = SND_CTL_EXT_VERSION;
    c->ext.card_idx = 0;
    snprintf(c->ext.id, sizeof c->ext.id, "tccsim");
    snprintf(c->ext.driver, sizeof c->ext.driver, "tccsim");
    snprintf(c->ext.name, sizeof c->ext.name, "Simulated TCC");
    snprintf(c->ext.longname, sizeof c->ext.longname, "Simulated board sound card");
    snprintf(c->ext.mixername, sizeof c->ext.mixername, "tccsim");
    c->ext.poll_fd = -1;
    c->ext.callback = &ctl_callbacks;
    c->ext.private_data = c;
    int err = snd_ctl_ext_create(&c->ext, name, mode);
    if (err < 0) {
        free(c->state_path);
        free(c);
        return err;
    }
    *handlep = c->ext.handle;
    return 0;
}
SND_CTL_PLUGIN_SYMBOL(tccsim);

int tccsim_get_adc_volume(void) { return g_adc_volume; }

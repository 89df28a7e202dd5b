/* A SANE back-end of the tests' own, whose devices misbehave as real drivers
 * do. Each device is one mode of the table below, by its name
 * ("tbfake:short-page"):
 *
 *   hang          sends 8 of its 64 lines, then never another byte; its
 *                 sane_cancel waits for the read it interrupts, which never
 *                 ends: a deadlock
 *   slow-cancel   its page comes at once; sane_cancel takes 3 s
 *   zero-reads    every read answers at once with 0 bytes and "good"
 *   short-page    announces 64 lines and ends after 10
 *   lost-green    a three-pass page of red, red, blue: no green frame
 *   oversized     announces a page of 78 x 78740 pixels
 *   endless       a page of unknown length that never ends
 *   overrun       announces 64 lines and sends on past them, never ending
 *   huge-options  its option list takes more than 20 MB; a plain page
 *   mute          sane_open never returns
 *
 * Pages are grey (or single colours) at depth 8, every sample 0: black.
 * Loaded by SANE's dll back-end as libsane-tbfake.so.1 when "tbfake" is in
 * dll.conf and its folder in LD_LIBRARY_PATH.
 *
 * With TBFAKE_MARK set, the first read that hangs creates that file, so a
 * test knows the page is under way. With TBFAKE_LOG set, the calls that open,
 * start, cancel and close a device and end the back-end are written to that
 * file, one a line ("open short-page", "start", "cancel", "close", "exit"). */
#include <fcntl.h>
#include <pthread.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum Reads { kData, kZero, kHang };

typedef struct {
    const char* name;
    SANE_Frame frames[3]; /* a page's frames in order */
    int frameCount;
    int width;
    int lines;     /* announced; -1 unknown */
    int linesSent; /* per frame before the end; -1 never ends */
    enum Reads reads;
    int cancelMs; /* how long sane_cancel takes */
    int hugeOptions;
    int mute;
} Mode;

static const Mode kModes[] = {
    {"hang", {SANE_FRAME_GRAY}, 1, 64, 64, 8, kHang, 0, 0, 0},
    {"slow-cancel", {SANE_FRAME_GRAY}, 1, 64, 64, 64, kData, 3000, 0, 0},
    {"zero-reads", {SANE_FRAME_GRAY}, 1, 64, 64, 64, kZero, 0, 0, 0},
    {"short-page", {SANE_FRAME_GRAY}, 1, 64, 64, 10, kData, 0, 0, 0},
    {"lost-green",
     {SANE_FRAME_RED, SANE_FRAME_RED, SANE_FRAME_BLUE},
     3,
     64,
     64,
     64,
     kData,
     0,
     0,
     0},
    {"oversized", {SANE_FRAME_GRAY}, 1, 78, 78740, 78740, kData, 0, 0, 0},
    {"endless", {SANE_FRAME_GRAY}, 1, 78, -1, -1, kData, 0, 0, 0},
    {"overrun", {SANE_FRAME_GRAY}, 1, 64, 64, -1, kData, 0, 0, 0},
    {"huge-options", {SANE_FRAME_GRAY}, 1, 64, 64, 64, kData, 0, 1, 0},
    {"mute", {SANE_FRAME_GRAY}, 1, 64, 64, 64, kData, 0, 0, 1},
};
enum { kModeCount = sizeof kModes / sizeof kModes[0] };

/* The huge option list: one string option whose list of choices repeats one
 * long text. */
enum { kHugeChoices = 50000, kChoiceLength = 200 };

static SANE_Device deviceList[kModeCount];
static const SANE_Device* devices[kModeCount + 1];
static SANE_Option_Descriptor countOption = {
    .name = SANE_NAME_NUM_OPTIONS,
    .title = SANE_TITLE_NUM_OPTIONS,
    .desc = SANE_DESC_NUM_OPTIONS,
    .type = SANE_TYPE_INT,
    .unit = SANE_UNIT_NONE,
    .size = sizeof(SANE_Word),
    .cap = SANE_CAP_SOFT_DETECT,
    .constraint_type = SANE_CONSTRAINT_NONE,
};
static SANE_Option_Descriptor hugeOption = {
    .name = "huge-list",
    .title = "Huge list",
    .desc = "An option with very many choices",
    .type = SANE_TYPE_STRING,
    .unit = SANE_UNIT_NONE,
    .size = kChoiceLength + 1,
    .cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT,
    .constraint_type = SANE_CONSTRAINT_STRING_LIST,
};
static char choice[kChoiceLength + 1];
static SANE_String_Const* choices = NULL;

static pthread_mutex_t reading = PTHREAD_MUTEX_INITIALIZER;
static const Mode* mode = NULL; /* of the open device */
static int frame = -1;          /* of the page, since the last cancel */
static size_t sent = 0;         /* bytes of the frame */

static void Log(const char* what, const char* detail) {
    const char* path = getenv("TBFAKE_LOG");
    if (!path)
        return;
    int fd = open(path, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[256];
    int n = snprintf(line, sizeof line, "%s%s%s\n", what, detail ? " " : "", detail ? detail : "");
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
        /* nothing to be done */
    }
    close(fd);
}

SANE_Status sane_tbfake_init(SANE_Int* version, SANE_Auth_Callback authorize) {
    (void)authorize;
    if (version)
        *version = SANE_VERSION_CODE(1, 0, 0);
    for (int i = 0; i < kModeCount; ++i) {
        deviceList[i] =
            (SANE_Device){kModes[i].name, "Tallowbrook", kModes[i].name, "flatbed scanner"};
        devices[i] = &deviceList[i];
    }
    devices[kModeCount] = NULL;
    if (!choices) {
        memset(choice, 'x', kChoiceLength);
        choice[kChoiceLength] = '\0';
        choices = calloc(kHugeChoices + 1, sizeof *choices);
        if (!choices)
            return SANE_STATUS_NO_MEM;
        for (int i = 0; i < kHugeChoices; ++i)
            choices[i] = choice;
        hugeOption.constraint.string_list = choices;
    }
    return SANE_STATUS_GOOD;
}

void sane_tbfake_exit(void) {
    Log("exit", NULL);
}

SANE_Status sane_tbfake_get_devices(const SANE_Device*** list, SANE_Bool local) {
    (void)local;
    *list = devices;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tbfake_open(SANE_String_Const name, SANE_Handle* h) {
    for (int i = 0; i < kModeCount; ++i) {
        if (strcmp(name, kModes[i].name) != 0)
            continue;
        Log("open", name);
        if (kModes[i].mute)
            for (;;)
                pause();
        mode = &kModes[i];
        frame = -1;
        *h = (SANE_Handle)mode;
        return SANE_STATUS_GOOD;
    }
    return SANE_STATUS_INVAL;
}

void sane_tbfake_close(SANE_Handle h) {
    (void)h;
    Log("close", NULL);
    mode = NULL;
}

const SANE_Option_Descriptor* sane_tbfake_get_option_descriptor(SANE_Handle h, SANE_Int option) {
    const Mode* m = h;
    if (option == 0)
        return &countOption;
    return option == 1 && m->hugeOptions ? &hugeOption : NULL;
}

SANE_Status sane_tbfake_control_option(SANE_Handle h, SANE_Int option, SANE_Action action,
                                       void* value, SANE_Int* info) {
    const Mode* m = h;
    if (info)
        *info = 0;
    if (action != SANE_ACTION_GET_VALUE)
        return SANE_STATUS_INVAL;
    if (option == 0) {
        *(SANE_Word*)value = m->hugeOptions ? 2 : 1;
        return SANE_STATUS_GOOD;
    }
    if (option == 1 && m->hugeOptions) {
        memcpy(value, choice, kChoiceLength + 1);
        return SANE_STATUS_GOOD;
    }
    return SANE_STATUS_INVAL;
}

SANE_Status sane_tbfake_get_parameters(SANE_Handle h, SANE_Parameters* p) {
    const Mode* m = h;
    const int at = frame < 0 ? 0 : frame;
    p->format = m->frames[at];
    p->last_frame = at == m->frameCount - 1 ? SANE_TRUE : SANE_FALSE;
    p->bytes_per_line = m->width;
    p->pixels_per_line = m->width;
    p->lines = m->lines;
    p->depth = 8;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tbfake_start(SANE_Handle h) {
    const Mode* m = h;
    Log("start", NULL);
    /* One page: its frames, then no more documents. */
    if (frame + 1 >= m->frameCount)
        return SANE_STATUS_NO_DOCS;
    ++frame;
    sent = 0;
    return SANE_STATUS_GOOD;
}

static void Hang(void) {
    /* The device has gone silent, and holds the read's lock for good. */
    pthread_mutex_lock(&reading);
    const char* mark = getenv("TBFAKE_MARK");
    if (mark) {
        int fd = open(mark, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    for (;;)
        pause();
}

SANE_Status sane_tbfake_read(SANE_Handle h, SANE_Byte* data, SANE_Int max, SANE_Int* length) {
    const Mode* m = h;
    *length = 0;
    if (m->reads == kZero)
        return SANE_STATUS_GOOD;
    const size_t line = (size_t)m->width;
    if (m->linesSent >= 0 && sent >= line * (size_t)m->linesSent) {
        if (m->reads == kHang)
            Hang();
        return SANE_STATUS_EOF;
    }
    size_t n = (size_t)max;
    if (m->linesSent >= 0 && n > line * (size_t)m->linesSent - sent)
        n = line * (size_t)m->linesSent - sent;
    memset(data, 0, n);
    sent += n;
    *length = (SANE_Int)n;
    return SANE_STATUS_GOOD;
}

void sane_tbfake_cancel(SANE_Handle h) {
    const Mode* m = h;
    Log("cancel", NULL);
    if (m->cancelMs > 0) {
        struct timespec wait = {m->cancelMs / 1000, (long)(m->cancelMs % 1000) * 1000000L};
        while (nanosleep(&wait, &wait) != 0) {
        }
    }
    if (m->reads == kHang) {
        /* Waits for the read to let go: never, once it hangs. */
        pthread_mutex_lock(&reading);
        pthread_mutex_unlock(&reading);
    }
    frame = -1;
}

SANE_Status sane_tbfake_set_io_mode(SANE_Handle h, SANE_Bool non_blocking) {
    (void)h;
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_tbfake_get_select_fd(SANE_Handle h, SANE_Int* fd) {
    (void)h;
    (void)fd;
    return SANE_STATUS_UNSUPPORTED;
}

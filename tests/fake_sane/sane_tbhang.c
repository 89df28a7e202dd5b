/* A SANE back-end that hangs, for the scanner tests: its one device
 * "tbhang:0" starts a page, sends its first lines, and then never sends
 * another byte; its sane_cancel waits for the read it interrupts, which never
 * ends: a deadlock. Loaded by SANE's dll back-end as libsane-tbhang.so.1
 * when "tbhang" is in dll.conf and its folder in LD_LIBRARY_PATH.
 *
 * With TBHANG_MARK set, the first read that hangs creates that file, so a
 * test knows the page is under way. */
#include <fcntl.h>
#include <pthread.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kWidth = 64, kLines = 64, kLinesSent = 8 };

static SANE_Device device = {"0", "Tallowbrook", "hanging scanner", "flatbed scanner"};
static const SANE_Device* devices[] = {&device, NULL};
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
static pthread_mutex_t reading = PTHREAD_MUTEX_INITIALIZER;
static int handle = 1;
static size_t sent = 0;

SANE_Status sane_tbhang_init(SANE_Int* version, SANE_Auth_Callback authorize) {
    (void)authorize;
    if (version)
        *version = SANE_VERSION_CODE(1, 0, 0);
    return SANE_STATUS_GOOD;
}

void sane_tbhang_exit(void) {}

SANE_Status sane_tbhang_get_devices(const SANE_Device*** list, SANE_Bool local) {
    (void)local;
    *list = devices;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tbhang_open(SANE_String_Const name, SANE_Handle* h) {
    if (name[0] != '\0' && strcmp(name, "0") != 0)
        return SANE_STATUS_INVAL;
    *h = &handle;
    return SANE_STATUS_GOOD;
}

void sane_tbhang_close(SANE_Handle h) {
    (void)h;
}

const SANE_Option_Descriptor* sane_tbhang_get_option_descriptor(SANE_Handle h, SANE_Int option) {
    (void)h;
    return option == 0 ? &countOption : NULL;
}

SANE_Status sane_tbhang_control_option(SANE_Handle h, SANE_Int option, SANE_Action action,
                                       void* value, SANE_Int* info) {
    (void)h;
    if (info)
        *info = 0;
    if (option != 0 || action != SANE_ACTION_GET_VALUE)
        return SANE_STATUS_INVAL;
    *(SANE_Word*)value = 1;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tbhang_get_parameters(SANE_Handle h, SANE_Parameters* p) {
    (void)h;
    p->format = SANE_FRAME_GRAY;
    p->last_frame = SANE_TRUE;
    p->bytes_per_line = kWidth;
    p->pixels_per_line = kWidth;
    p->lines = kLines;
    p->depth = 8;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tbhang_start(SANE_Handle h) {
    (void)h;
    sent = 0;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_tbhang_read(SANE_Handle h, SANE_Byte* data, SANE_Int max, SANE_Int* length) {
    (void)h;
    *length = 0;
    if (sent < (size_t)kWidth * kLinesSent) {
        size_t n = (size_t)kWidth * kLinesSent - sent;
        if (n > (size_t)max)
            n = (size_t)max;
        memset(data, 0x80, n);
        sent += n;
        *length = (SANE_Int)n;
        return SANE_STATUS_GOOD;
    }
    /* The device has gone silent, and holds the read's lock for good. */
    pthread_mutex_lock(&reading);
    const char* mark = getenv("TBHANG_MARK");
    if (mark) {
        int fd = open(mark, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    for (;;)
        pause();
}

void sane_tbhang_cancel(SANE_Handle h) {
    (void)h;
    /* Waits for the read to let go: never. */
    pthread_mutex_lock(&reading);
    pthread_mutex_unlock(&reading);
}

SANE_Status sane_tbhang_set_io_mode(SANE_Handle h, SANE_Bool non_blocking) {
    (void)h;
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_tbhang_get_select_fd(SANE_Handle h, SANE_Int* fd) {
    (void)h;
    (void)fd;
    return SANE_STATUS_UNSUPPORTED;
}

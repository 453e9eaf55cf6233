/* The baseline's reader: an IFD handler for a private pcscd whose one slot answers at once. A card
 * command comes back as itself followed by 90 00; a control request comes back as itself. Nothing waits
 * and nothing is kept but the slot's power state, so a round trip through pcscd measures pcscd and its
 * client library alone. The card, with a fixed answer-to-reset, is always there on device "/dev/null";
 * on any other device name it is there while a file of that name exists, and pcscd learns of a change
 * at once: the handler's event thread sleeps on the file's folder, not on a poll interval.
 * Built with KVBENCH_ECHO_ON_THREAD, a card command is answered by another thread of the handler while
 * pcscd's thread waits for it: what pcscd's own hop costs with a handler whose answer comes from
 * elsewhere, as the bridge's does (one more sleep and wake of pcscd's thread).
 * With KVBENCH_ECHO_DELAY_MS=N in pcscd's environment, every answer to a card command comes N ms
 * late, as a real card's answer takes its time: the pcscd thread that asked sleeps meanwhile. */
#include <errno.h>
#include <ifdhandler.h>
#include <limits.h>
#include <poll.h>
#ifdef KVBENCH_ECHO_ON_THREAD
#include <pthread.h>
#endif
#include <reader.h>
#include <string.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

/* TS 3B, T0 80 (TD1 follows, no historical bytes), TD1 80 (T=0, TD2 follows), TD2 01 (T=1), TCK. */
static const UCHAR kAtr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
static int powered;
static char presenceFile[PATH_MAX]; /* empty: the card is always there */
static int folderWatch = -1;        /* inotify on the presence file's folder */
static long answerDelayMs;          /* KVBENCH_ECHO_DELAY_MS, read as a channel is made */

/* The card's time for an answer: KVBENCH_ECHO_DELAY_MS (none when unset or not a number of ms up
 * to a minute). Read as each channel is made, before pcscd asks the slot anything. */
static void ReadAnswerDelay(void) {
    const char* text = getenv("KVBENCH_ECHO_DELAY_MS");
    char* end = NULL;
    const long ms = text != NULL ? strtol(text, &end, 10) : 0;
    answerDelayMs = text != NULL && *text != '\0' && *end == '\0' && ms > 0 && ms <= 60000 ? ms : 0;
}

static RESPONSECODE CopyOut(const UCHAR* data, DWORD size, PUCHAR out, PDWORD length) {
    if (*length < size) return IFD_ERROR_INSUFFICIENT_BUFFER;
    memcpy(out, data, size);
    *length = size;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    (void)Lun;
    ReadAnswerDelay();
    if (DeviceName == NULL || strcmp(DeviceName, "/dev/null") == 0) return IFD_SUCCESS;
    const size_t length = strlen(DeviceName);
    const char* slash = strrchr(DeviceName, '/');
    if (length >= sizeof presenceFile || slash == NULL || slash == DeviceName) return IFD_COMMUNICATION_ERROR;
    char folder[PATH_MAX];
    memcpy(folder, DeviceName, (size_t)(slash - DeviceName));
    folder[slash - DeviceName] = '\0';
    folderWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (folderWatch < 0) return IFD_COMMUNICATION_ERROR;
    if (inotify_add_watch(folderWatch, folder, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        close(folderWatch);
        folderWatch = -1;
        return IFD_COMMUNICATION_ERROR;
    }
    memcpy(presenceFile, DeviceName, length + 1);
    return IFD_SUCCESS;
}

/* pcscd's event thread: back when something changed in the presence file's folder (pcscd then asks
 * IFDHICCPresence) or after `timeout` ms. pcscd may cancel the thread; poll is a cancellation point. */
static RESPONSECODE WaitForPresenceChange(DWORD Lun, int timeout) {
    (void)Lun;
    struct pollfd watch = {folderWatch, POLLIN, 0};
    if (poll(&watch, 1, timeout) < 0 && errno != EINTR) return IFD_COMMUNICATION_ERROR;
    char events[4096];
    while (read(folderWatch, events, sizeof events) > 0) {
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    (void)Lun;
    (void)Channel;
    ReadAnswerDelay();
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    (void)Lun;
    powered = 0;
    if (folderWatch >= 0) close(folderWatch);
    folderWatch = -1;
    presenceFile[0] = '\0';
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    (void)Lun;
    UCHAR one = 1;
    switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING:
        return CopyOut(kAtr, sizeof kAtr, Value, Length);
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        return CopyOut(&one, 1, Value, Length);
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: {
        if (folderWatch < 0) return IFD_ERROR_TAG;
        RESPONSECODE (*wait)(DWORD, int) = WaitForPresenceChange;
        return CopyOut((const UCHAR*)&wait, sizeof wait, Value, Length);
    }
    case TAG_IFD_POLLING_THREAD_KILLABLE:
        if (folderWatch < 0) return IFD_ERROR_TAG;
        return CopyOut(&one, 1, Value, Length);
    default:
        return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    (void)Lun;
    (void)Tag;
    (void)Length;
    (void)Value;
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3) {
    (void)Lun;
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS
                                                                          : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    (void)Lun;
    switch (Action) {
    case IFD_POWER_UP:
    case IFD_RESET:
        powered = 1;
        return CopyOut(kAtr, sizeof kAtr, Atr, AtrLength);
    case IFD_POWER_DOWN:
        powered = 0;
        *AtrLength = 0;
        return IFD_SUCCESS;
    default:
        return IFD_NOT_SUPPORTED;
    }
}

static void WaitAsTheCard(void) {
    if (answerDelayMs == 0) return;
    struct timespec rest = {answerDelayMs / 1000, (answerDelayMs % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

static void Echo(const UCHAR* in, DWORD length, PUCHAR out) {
    memcpy(out, in, length);
    out[length] = 0x90;
    out[length + 1] = 0x00;
}

#ifdef KVBENCH_ECHO_ON_THREAD
/* The answering thread and the one command it holds at a time (pcscd calls a slot's handler from one
 * thread at a time per reader). */
static pthread_mutex_t echoLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t echoChanged = PTHREAD_COND_INITIALIZER;
static const UCHAR* echoIn;
static DWORD echoLength;
static PUCHAR echoOut;
static int echoDone = 1;
static int echoStarted;

static void* EchoThread(void* unused) {
    (void)unused;
    pthread_mutex_lock(&echoLock);
    for (;;) {
        while (echoDone) pthread_cond_wait(&echoChanged, &echoLock);
        Echo(echoIn, echoLength, echoOut);
        echoDone = 1;
        pthread_cond_broadcast(&echoChanged);
    }
    return NULL;
}

static RESPONSECODE EchoElsewhere(const UCHAR* in, DWORD length, PUCHAR out) {
    pthread_mutex_lock(&echoLock);
    if (!echoStarted) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, EchoThread, NULL) != 0) {
            pthread_mutex_unlock(&echoLock);
            return IFD_COMMUNICATION_ERROR;
        }
        pthread_detach(thread);
        echoStarted = 1;
    }
    echoIn = in;
    echoLength = length;
    echoOut = out;
    echoDone = 0;
    pthread_cond_broadcast(&echoChanged);
    while (!echoDone) pthread_cond_wait(&echoChanged, &echoLock);
    pthread_mutex_unlock(&echoLock);
    return IFD_SUCCESS;
}
#endif

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    (void)Lun;
    (void)SendPci;
    if (!powered) return IFD_COMMUNICATION_ERROR;
    if (*RxLength < TxLength + 2) return IFD_ERROR_INSUFFICIENT_BUFFER;
    WaitAsTheCard();
#ifdef KVBENCH_ECHO_ON_THREAD
    if (EchoElsewhere(TxBuffer, TxLength, RxBuffer) != IFD_SUCCESS) return IFD_COMMUNICATION_ERROR;
#else
    Echo(TxBuffer, TxLength, RxBuffer);
#endif
    *RxLength = TxLength + 2;
    if (RecvPci) RecvPci->Protocol = SendPci.Protocol;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
    (void)Lun;
    (void)dwControlCode;
    *pdwBytesReturned = 0;
    if (RxLength < TxLength) return IFD_ERROR_INSUFFICIENT_BUFFER;
    memcpy(RxBuffer, TxBuffer, TxLength);
    *pdwBytesReturned = TxLength;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    (void)Lun;
    if (presenceFile[0] == '\0' || access(presenceFile, F_OK) == 0) return IFD_ICC_PRESENT;
    powered = 0;
    return IFD_ICC_NOT_PRESENT;
}

/* A C host of libxqjserver_win64.so: the library as a program that includes only its public
 * header and links the shared object sees it.
 *
 *   xqjserver_c_host run                 every check below; exit code 0 when all hold
 *   xqjserver_c_host exit-without-stop   starts the library with files, host logging and voice
 *                                        output and returns from main without stopping it
 */
#define _POSIX_C_SOURCE 200809L

#include "xqjserver/server/serverlib/xqjserver_api.h"
#include "xqjserver/server/serverlib/xqjserver_celt.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Runs the library's exports from plain C and counts each expectation that fails in g_failures,
   which the "run" mode turns into its exit code. The checks go from the exports that need no
   started library, through refusals before a start, to starts and stops, host logging and file
   logging. A check that starts the library also stops it, because the next one begins from a
   stopped library. Around a start, standard output can be diverted into a file under g_workDir so
   the printed text can be compared, while onLog copies host log entries into a shared array under
   a mutex. The "exit-without-stop" mode leaves the library started and judges the result in an
   exit handler. */
static int g_failures;

/* A failed check is counted and the function goes on, so code that then uses the checked value
   needs its own null test. The do/while (0) makes the macro one statement, which lets it stand as
   an unbraced loop body. The counter has no lock: use it from the main thread, not from a
   callback. */
#define CHECK(condition)                                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                    \
            ++g_failures;                                                                                    \
        }                                                                                                    \
    } while (0)

/* Evaluates the expression once, since most uses are calls with side effects. Both sides become
   unsigned long so that one format prints error codes, counts and lengths alike; a -1 from
   threadCount turns into a huge value and so differs from the expected 1. */
#define CHECK_CODE(expression, expected)                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        const unsigned long actual_ = (unsigned long)(expression);                                           \
        if (actual_ != (unsigned long)(expected))                                                            \
        {                                                                                                    \
            fprintf(stderr, "%s:%d: %s answered %lu, expected %lu\n", __FILE__, __LINE__, #expression,       \
                    actual_, (unsigned long)(expected));                                                     \
            ++g_failures;                                                                                    \
        }                                                                                                    \
    } while (0)

/* ---- Every export, by the name list kept with this test. Taking each address fails to compile
 * when the header does not declare a listed function. */

typedef void (*AnyFunction)(void);
/* One row of the export table. The address is cast to a common function type just to be stored and
   compared with null; calling through that type would be undefined, as the real signatures differ. */
struct ExportEntry
{
    const char* name;
    AnyFunction address;
};
/* Turns one entry of the included list into one row: the name as text, the same name as an
   address, and the comma that separates it from the next row. It has to be defined before the
   include and is dropped right after it. */
#define XQJ_EXPORT(name) {#name, (AnyFunction)name},
static const struct ExportEntry kExports[] = {
#include "xqjserver_exports_table.inc"
};
#undef XQJ_EXPORT

static void testExportTable(void)
{
    const size_t count = sizeof(kExports) / sizeof(kExports[0]);
    size_t i;
    /* 38 + 24 = 62 rows. The loop below runs over whatever rows there are, so this sum is what
       notices a name added to or lost from the list; change both together. */
    CHECK_CODE(count, 38 + 24);
    for (i = 0; i < count; ++i)
        CHECK(kExports[i].address != NULL);
}

/* ---- Host logging: every entry the library hands to the callback, copied. */

enum
{
    /* Entries beyond this many are dropped by onLog, so no count from entriesWithPrefix can exceed
       256. */
    kMaxEntries = 256,
    /* Holds 511 characters and the terminator. The product line buffers have the same size as a
       stored message, so an overlong banner is cut at the same place on both sides of a
       comparison. */
    kTextSize = 512
};
/* Holds copies instead of the callback's pointers, so an entry can be read after the callback has
   returned, whatever becomes of the library's strings. */
struct LogEntry
{
    char message[kTextSize];
    int32_t level;
    char channel[64];
    uint64_t logId;
    char time[64];
};
static pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER; /* guards g_entries, g_entryCount */
static struct LogEntry g_entries[kMaxEntries];
/* The first g_entryCount slots of g_entries are filled; what lies beyond is left over or still
   zero. */
static int g_entryCount;

/* Cuts the text to size - 1 characters and terminates it. A null text is stored as "(null)",
   because passing null to %s is undefined, and the mark shows up in a failed comparison. */
static void copyText(char* target, size_t size, const char* text)
{
    snprintf(target, size, "%s", text != NULL ? text : "(null)");
}

/* The lock covers both taking a slot and filling it, so a count made meanwhile on another thread
   does not see half an entry. */
static void onLog(const char* message, int32_t level, const char* channel, uint64_t logId,
                  const char* logTime, const char* completeLine)
{
    (void)completeLine;
    pthread_mutex_lock(&g_logLock);
    /* When the array is full the newest entry is dropped and the oldest ones stay; the start's
       banner, which the tests look for, is among the early ones after clearEntries. */
    if (g_entryCount < kMaxEntries)
    {
        struct LogEntry* entry = &g_entries[g_entryCount++];
        copyText(entry->message, sizeof(entry->message), message);
        entry->level = level;
        copyText(entry->channel, sizeof(entry->channel), channel);
        entry->logId = logId;
        copyText(entry->time, sizeof(entry->time), logTime);
    }
    pthread_mutex_unlock(&g_logLock);
}

/* Resets just the count. A pointer that entriesWithPrefix gave out earlier then refers to a slot
   that the next entries overwrite, so finish with it before clearing. */
static void clearEntries(void)
{
    pthread_mutex_lock(&g_logLock);
    g_entryCount = 0;
    pthread_mutex_unlock(&g_logLock);
}

/* An empty prefix compares zero characters and therefore matches every entry, which makes it a
   count of all of them. With last given, it ends up at the newest match and is left untouched when
   there is none, so callers set it to NULL first. The pointer is used after the lock is released;
   that works because onLog fills new slots and leaves filled ones alone until clearEntries. */
static int entriesWithPrefix(const char* prefix, const struct LogEntry** last)
{
    int i;
    int n = 0;
    pthread_mutex_lock(&g_logLock);
    for (i = 0; i < g_entryCount; ++i)
        if (strncmp(g_entries[i].message, prefix, strlen(prefix)) == 0)
        {
            ++n;
            if (last != NULL)
                *last = &g_entries[i];
        }
    pthread_mutex_unlock(&g_logLock);
    return n;
}

/* Zeroing the whole record leaves each callback null, including members added to the struct later,
   so a test sets only those it needs. */
static struct ServerLibFunctions noCallbacks(void)
{
    struct ServerLibFunctions functions;
    memset(&functions, 0, sizeof(functions));
    return functions;
}

static struct ServerLibFunctions loggingCallbacks(void)
{
    struct ServerLibFunctions functions = noCallbacks();
    functions.onUserLoggingMessageEvent = onLog;
    return functions;
}

/* ---- Standard output into a file while the library writes to it. */

static char g_workDir[PATH_MAX];

/* Carries the original standard output from captureStart to captureEnd. The path is the same for
   each capture, so captures must not be nested: an inner one would truncate the outer one's file. */
struct Capture
{
    int savedFd;
    char path[PATH_MAX + 32];
};

/* Redirects the descriptor and not the stdio stream, so that whatever the process writes to
   descriptor 1 is caught, by any thread and with or without stdio. */
static void captureStart(struct Capture* capture)
{
    int fd;
    snprintf(capture->path, sizeof(capture->path), "%s/stdout.txt", g_workDir);
    /* Text still waiting in stdio's buffer would otherwise be written after the switch and appear
       as captured output. */
    fflush(stdout);
    capture->savedFd = dup(STDOUT_FILENO);
    fd = open(capture->path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    /* Ends the program with code 2, apart from the 1 of failed checks, since nothing can be
       compared without the capture. */
    if (capture->savedFd < 0 || fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
    {
        perror("capturing standard output");
        exit(2);
    }
    /* Descriptor 1 refers to the file now and keeps it open; the extra descriptor would only leak,
       once per capture. */
    close(fd);
}

/* Returns the whole file as terminated text that the caller frees, or null when it cannot be
   opened. A failed allocation or a short read ends the program with code 2. */
static char* readFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    char* text;
    long size;
    if (file == NULL)
        return NULL;
    fseek(file, 0, SEEK_END);
    size = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* The extra byte holds the terminator. It also makes an empty file come back as "" and not as
       null, which the "no banner" checks rely on. */
    text = malloc((size_t)size + 1);
    if (text == NULL || fread(text, 1, (size_t)size, file) != (size_t)size)
    {
        perror(path);
        exit(2);
    }
    text[size] = '\0';
    fclose(file);
    return text;
}

/* What was written since captureStart; the caller frees it. */
static char* captureEnd(struct Capture* capture)
{
    char* text;
    /* Must come before descriptor 1 is switched back: text still buffered would otherwise go to
       the real output and be missing from the result. */
    fflush(stdout);
    dup2(capture->savedFd, STDOUT_FILENO);
    close(capture->savedFd);
    text = readFile(capture->path);
    unlink(capture->path);
    return text;
}

/* ---- Folders. */

static int isDirectory(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

/* The one entry of a folder (besides . and ..) into name; the number of entries. */
static int onlyEntry(const char* folder, char* name, size_t size)
{
    DIR* dir = opendir(folder);
    struct dirent* entry;
    int count = 0;
    /* Set before the folder is opened, so that a folder that is missing or empty leaves an empty
       name along with the count 0. */
    name[0] = '\0';
    if (dir == NULL)
        return 0;
    while ((entry = readdir(dir)) != NULL)
    {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        ++count;
        /* Each entry overwrites the one before, so with several the name is merely the last one
           read; it means something only when the count is 1. */
        copyText(name, size, entry->d_name);
    }
    closedir(dir);
    return count;
}

/* Deletes a folder's files, then the folder. */
static void removeFolder(const char* folder)
{
    DIR* dir = opendir(folder);
    struct dirent* entry;
    char path[PATH_MAX * 2];
    if (dir == NULL)
        return;
    while ((entry = readdir(dir)) != NULL)
    {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        snprintf(path, sizeof(path), "%s/%s", folder, entry->d_name);
        /* Removes files but not subfolders. A folder that still has a subfolder survives the rmdir
           below, so inner folders have to be removed first. */
        unlink(path);
    }
    closedir(dir);
    rmdir(folder);
}

/* The threads of this process. */
static int threadCount(void)
{
    /* On Linux this folder has one entry per thread, named by its number. A result of 1 therefore
       means that only the main thread is left, and -1 that the folder could not be read. */
    DIR* dir = opendir("/proc/self/task");
    struct dirent* entry;
    int count = 0;
    if (dir == NULL)
        return -1;
    while ((entry = readdir(dir)) != NULL)
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

/* "xqjserver_YYYY-MM-DD__HH_MM_SS.ffffff_0.log" */
static int isLogFileName(const char* name)
{
    /* A D stands for one digit, any other character for itself. */
    static const char kPattern[] = "xqjserver_DDDD-DD-DD__DD_DD_DD.DDDDDD_0.log";
    size_t i;
    /* Equal lengths keep the loop inside the name and refuse anything before or after the pattern. */
    if (strlen(name) != strlen(kPattern))
        return 0;
    for (i = 0; kPattern[i] != '\0'; ++i)
    {
        const int digit = name[i] >= '0' && name[i] <= '9';
        /* For example, position 10 holds a D, so '2' passes and '-' fails; position 14 holds '-',
           so only '-' passes there. */
        if (kPattern[i] == 'D' ? !digit : name[i] != kPattern[i])
            return 0;
    }
    return 1;
}

/* ---- The checks. */

/* Calls every per-server export; each must answer expected. Out pointers stay null: an export
 * that is refused must not touch them. Started, the library has no server 1: the exports on one
 * server answer "invalid serverID", the list and the creation refuse their null out pointer and the
 * stop answers "server is not running". */
static void checkEveryServerExport(uint32_t expected)
{
    /* The expected code also tells which state is being checked. Before a start each call expects
       the same refusal, even those with null out pointers, so an export that looked at its
       arguments before the library's state would be noticed. After a start, the list, the stop and
       the creation replace expected with codes of their own. */
    const int started = expected != XQJSERVER_ERROR_serverlibrary_not_initialised;
    CHECK_CODE(xqjserver_getClientVariableAsInt(1, 1, 0, NULL), expected);
    CHECK_CODE(xqjserver_getClientVariableAsString(1, 1, 0, NULL), expected);
    CHECK_CODE(xqjserver_setClientVariableAsInt(1, 1, 0, 0), expected);
    CHECK_CODE(xqjserver_setClientVariableAsString(1, 1, 0, "x"), expected);
    CHECK_CODE(xqjserver_flushClientVariable(1, 1), expected);
    CHECK_CODE(xqjserver_setClientWhisperList(1, 1, NULL, NULL), expected);
    CHECK_CODE(xqjserver_getClientList(1, NULL), expected);
    CHECK_CODE(xqjserver_getChannelOfClient(1, 1, NULL), expected);
    CHECK_CODE(xqjserver_clientMove(1, 1, NULL), expected);
    CHECK_CODE(xqjserver_getChannelVariableAsInt(1, 1, 0, NULL), expected);
    CHECK_CODE(xqjserver_getChannelVariableAsString(1, 1, 0, NULL), expected);
    CHECK_CODE(xqjserver_setChannelVariableAsInt(1, 0, 4, 1), expected);
    CHECK_CODE(xqjserver_setChannelVariableAsString(1, 0, 0, "x"), expected);
    CHECK_CODE(xqjserver_flushChannelVariable(1, 1), expected);
    CHECK_CODE(xqjserver_flushChannelCreation(1, 1, NULL), expected);
    CHECK_CODE(xqjserver_getChannelList(1, NULL), expected);
    CHECK_CODE(xqjserver_getChannelClientList(1, 1, NULL), expected);
    CHECK_CODE(xqjserver_getParentChannelOfChannel(1, 1, NULL), expected);
    CHECK_CODE(xqjserver_channelDelete(1, 1, 1), expected);
    CHECK_CODE(xqjserver_channelMove(1, 2, 1, 0), expected);
    CHECK_CODE(xqjserver_getVirtualServerVariableAsInt(1, 5, NULL), expected);
    CHECK_CODE(xqjserver_getVirtualServerVariableAsString(1, 1, NULL), expected);
    CHECK_CODE(xqjserver_setVirtualServerVariableAsInt(1, 5, 8), expected);
    CHECK_CODE(xqjserver_setVirtualServerVariableAsString(1, 2, "x"), expected);
    CHECK_CODE(xqjserver_flushVirtualServerVariable(1), expected);
    CHECK_CODE(xqjserver_getVirtualServerConnectionVariableAsUInt64(1, 11, NULL), expected);
    CHECK_CODE(xqjserver_getVirtualServerConnectionVariableAsDouble(1, 11, NULL), expected);
    CHECK_CODE(xqjserver_getVirtualServerList(NULL), started ? XQJSERVER_ERROR_parameter_invalid : expected);
    CHECK_CODE(xqjserver_stopVirtualServer(1), started ? XQJSERVER_ERROR_server_is_not_running : expected);
    CHECK_CODE(xqjserver_createVirtualServer(9987, "0.0.0.0", "x", NULL, 0, NULL),
               started ? XQJSERVER_ERROR_parameter_invalid : expected);
    CHECK_CODE(xqjserver_getVirtualServerKeyPair(1, NULL), expected);
}

/* text starts as null so that an out pointer left unwritten counts as a failure. The string
   belongs to the library's allocator and goes back through xqjserver_freeMemory, not free; that
   call also takes null, as testGlobalExports checks. */
static void checkErrorMessage(uint32_t code, const char* expected)
{
    char* text = NULL;
    CHECK_CODE(xqjserver_getGlobalErrorMessage(code, &text), XQJSERVER_ERROR_ok);
    CHECK(text != NULL && strcmp(text, expected) == 0);
    CHECK_CODE(xqjserver_freeMemory(text), XQJSERVER_ERROR_ok);
}

/* Called before the first start, so it also shows that these exports work without a started
   library. */
static void testGlobalExports(void)
{
    char* version = NULL;
    uint64_t number = 0;
    uint64_t numberInText = 0;
    const char* bracket;
    const char* digits;

    checkErrorMessage(XQJSERVER_ERROR_ok, "ok");
    checkErrorMessage(XQJSERVER_ERROR_serverlibrary_not_initialised, "server library not initialized");
    checkErrorMessage(0x1234, "unknown error code");
    CHECK_CODE(xqjserver_getGlobalErrorMessage(0, NULL), XQJSERVER_ERROR_parameter_invalid);
    CHECK_CODE(xqjserver_freeMemory(NULL), XQJSERVER_ERROR_ok);

    CHECK_CODE(xqjserver_getServerLibVersion(&version), XQJSERVER_ERROR_ok);
    CHECK_CODE(xqjserver_getServerLibVersionNumber(&number), XQJSERVER_ERROR_ok);
    CHECK(version != NULL);
    /* CHECK only counts the failure; without this return, strchr would be given a null pointer. */
    if (version == NULL)
        return;
    bracket = strchr(version, ']');
    CHECK(bracket != NULL && bracket > version);
    if (bracket != NULL)
    {
        /* Walks back from the first ']' over the digits right before it, then reads them forward.
           With "[Build: 42]" it stops at the '4', and the second loop makes 0 * 10 + 4 = 4, then 4
           * 10 + 2 = 42. The bound on version keeps digits[-1] inside the text. */
        for (digits = bracket; digits > version && digits[-1] >= '0' && digits[-1] <= '9'; --digits)
        {
        }
        for (; digits < bracket; ++digits)
            numberInText = numberInText * 10 + (uint64_t)(*digits - '0');
    }
    /* Without this, a text with no digits before the bracket and a version number of 0 would agree
       with each other. */
    CHECK(number != 0);
    CHECK(number == numberInText);
    xqjserver_freeMemory(version);
}

/* Has to run before the first start. A stop without a start is expected to answer ok and to leave
   the exports refusing as before. */
static void testNotStarted(void)
{
    struct Capture capture;
    char* out;

    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
    checkEveryServerExport(XQJSERVER_ERROR_serverlibrary_not_initialised);

    /* A null record is refused before anything starts: no banner, still not started. */
    captureStart(&capture);
    CHECK_CODE(xqjserver_initServerLib(NULL, LogType_NONE, NULL), XQJSERVER_ERROR_parameter_invalid);
    out = captureEnd(&capture);
    CHECK(out != NULL && out[0] == '\0');
    free(out);
    checkEveryServerExport(XQJSERVER_ERROR_serverlibrary_not_initialised);
}

/* The banner of one start, exactly, with log types 0; the product line into productLine. */
static void checkBanner(const char* out, char* productLine, size_t size)
{
    /* The output is compared in three parts: this fixed start, whatever follows it up to the first
       newline, and kRest. */
    static const char kPrefix[] = "Halvox 3 Server ";
    static const char kRest[] = "\n\nLogging to file started (no console logging on Windows)\n";
    const char* lineEnd = strchr(out, '\n');
    CHECK(strncmp(out, kPrefix, strlen(kPrefix)) == 0);
    /* The line must be longer than the prefix: with its 16 characters, at least 17 are needed, so
       a banner without any version text fails. */
    CHECK(lineEnd != NULL && lineEnd - out > (long)strlen(kPrefix));
    if (lineEnd == NULL)
        return;
    /* Compares to the end of the output, so one more line after the banner is a failure too. */
    CHECK(strcmp(lineEnd, kRest) == 0);
    snprintf(productLine, size, "%.*s", (int)(lineEnd - out), out);
}

/* Goes through start, refused second start, stop, repeated stop and new start, in that order; each
   step depends on the state the one before it left. */
static void testStartStop(void)
{
    struct ServerLibFunctions functions = noCallbacks();
    struct ServerLibFunctions withLogging = loggingCallbacks();
    struct Capture capture;
    char firstProductLine[kTextSize];
    char secondProductLine[kTextSize];
    char* out;

    captureStart(&capture);
    CHECK_CODE(xqjserver_initServerLib(&functions, LogType_NONE, NULL), XQJSERVER_ERROR_ok);
    out = captureEnd(&capture);
    checkBanner(out, firstProductLine, sizeof(firstProductLine));
    free(out);

    /* A second start changes nothing: no banner, no sink for its log types. */
    clearEntries();
    captureStart(&capture);
    CHECK_CODE(xqjserver_initServerLib(&withLogging, LogType_USERLOGGING, NULL), XQJSERVER_ERROR_undefined);
    out = captureEnd(&capture);
    CHECK(out != NULL && out[0] == '\0');
    free(out);
    /* The empty prefix counts all entries, so a single one through the second record's callback
       would fail here. */
    CHECK_CODE(entriesWithPrefix("", NULL), 0);

    /* Started, the per-server exports go past their first step. */
    checkEveryServerExport(XQJSERVER_ERROR_server_invalid_id);

    /* A stop joins every thread the library started. */
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
    /* Only the main thread may remain, which can hold just after a stop that waits for its threads
       to end. */
    CHECK_CODE(threadCount(), 1);
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
    checkEveryServerExport(XQJSERVER_ERROR_serverlibrary_not_initialised);

    /* Started again: a second banner. */
    captureStart(&capture);
    CHECK_CODE(xqjserver_initServerLib(&functions, LogType_NONE, NULL), XQJSERVER_ERROR_ok);
    out = captureEnd(&capture);
    checkBanner(out, secondProductLine, sizeof(secondProductLine));
    free(out);
    /* The product line has to be the same for each start within one process. */
    CHECK(strcmp(firstProductLine, secondProductLine) == 0);
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
}

static void testUserLogging(void)
{
    struct ServerLibFunctions functions = loggingCallbacks();
    struct Capture capture;
    const struct LogEntry* banner = NULL;
    char productLine[kTextSize] = "";
    char* out;

    /* The record is copied: the host may change its own right after the start. */
    clearEntries();
    /* Prepares the check after the start: were this level still in force then, the INFO banner
       would be filtered out and the count below would be 0. */
    CHECK_CODE(xqjserver_setLogVerbosity(LogLevel_ERROR), XQJSERVER_ERROR_ok);
    captureStart(&capture);
    CHECK_CODE(xqjserver_initServerLib(&functions, LogType_USERLOGGING, NULL), XQJSERVER_ERROR_ok);
    out = captureEnd(&capture);
    memset(&functions, 0, sizeof(functions));
    checkBanner(out, productLine, sizeof(productLine));
    free(out);

    /* The start reset the verbosity, so the INFO entry came through. */
    CHECK_CODE(entriesWithPrefix("Halvox 3 Server ", &banner), 1);
    if (banner != NULL)
    {
        CHECK(strcmp(banner->message, productLine) == 0);
        CHECK_CODE(banner->level, LogLevel_INFO);
        CHECK(strcmp(banner->channel, "ServerLibPriv") == 0);
        CHECK_CODE(banner->logId, 0);
        /* The time differs from run to run, so only its length is compared. */
        CHECK_CODE(strlen(banner->time), 26);
    }
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
}

/* The steps share one folder and depend on its state: it is first missing, removed, made anew by
   the second start, kept for the third and removed again. Moving a step changes what the next one
   tests. */
static void testFileLogging(void)
{
    struct ServerLibFunctions functions = noCallbacks();
    struct Capture capture;
    char folder[PATH_MAX + 32];
    char blocked[PATH_MAX + 64];
    char fileName[256];
    char path[PATH_MAX * 2];
    char originalDir[PATH_MAX];
    char* out;
    char* content;

    /* A folder that does not exist yet is made, with one file per log id. */
    snprintf(folder, sizeof(folder), "%s/new-logs", g_workDir);
    CHECK(!isDirectory(folder));
    CHECK_CODE(xqjserver_initServerLib(&functions, LogType_FILE, folder), XQJSERVER_ERROR_ok);
    CHECK(isDirectory(folder));
    /* Stops the library before the folder is read, so that the log file is closed and complete. */
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
    CHECK_CODE(onlyEntry(folder, fileName, sizeof(fileName)), 1);
    CHECK(isLogFileName(fileName));
    snprintf(path, sizeof(path), "%s/%s", folder, fileName);
    content = readFile(path);
    CHECK(content != NULL && strstr(content, "Halvox 3 Server ") != NULL);
    free(content);
    removeFolder(folder);

    /* File and host logging without the host's logging callback: the WARNING goes to the file. */
    CHECK_CODE(xqjserver_initServerLib(&functions, LogType_FILE | LogType_USERLOGGING, folder),
               XQJSERVER_ERROR_ok);
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
    CHECK_CODE(onlyEntry(folder, fileName, sizeof(fileName)), 1);
    snprintf(path, sizeof(path), "%s/%s", folder, fileName);
    content = readFile(path);
    CHECK(content != NULL &&
          strstr(content, "User-Logging enabled but onUserLoggingMessageEvent callback is NULL. "
                          "No User-Logging will take place") != NULL);
    /* The folder is not removed here, because the next start needs one that already exists. */
    free(content);

    /* The folder exists now: no complaint on the console. */
    captureStart(&capture);
    CHECK_CODE(xqjserver_initServerLib(&functions, LogType_FILE | LogType_CONSOLE, folder),
               XQJSERVER_ERROR_ok);
    /* The stop lies inside the capture, so console lines written up to the end of the library's
       run are caught as well. */
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
    out = captureEnd(&capture);
    CHECK(out != NULL && strstr(out, "Failed to create") == NULL && strstr(out, "ERROR") == NULL);
    CHECK(out != NULL && strstr(out, "INFO") != NULL); /* the console sink did write */
    free(out);
    removeFolder(folder);

    /* A folder that cannot be made (its parent is a file): an ERROR entry, and the start goes on. */
    snprintf(blocked, sizeof(blocked), "%s/plain-file", g_workDir);
    /* If open fails, close is given -1 and fails too, so one check covers both calls. */
    CHECK(close(open(blocked, O_WRONLY | O_CREAT | O_TRUNC, 0600)) == 0);
    snprintf(folder, sizeof(folder), "%s/plain-file/logs", g_workDir);
    captureStart(&capture);
    CHECK_CODE(xqjserver_initServerLib(&functions, LogType_FILE | LogType_CONSOLE, folder),
               XQJSERVER_ERROR_ok);
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
    out = captureEnd(&capture);
    snprintf(path, sizeof(path), "Failed to create \"%s\" directory", folder);
    CHECK(out != NULL && strstr(out, path) != NULL && strstr(out, "ERROR") != NULL);
    free(out);
    unlink(blocked);

    /* No folder given: "logs" in the current directory. */
    CHECK(getcwd(originalDir, sizeof(originalDir)) != NULL);
    /* A relative "logs" resolves against the current directory, so the process moves into its own
       work folder first and leaves nothing where it was started. */
    CHECK(chdir(g_workDir) == 0);
    CHECK_CODE(xqjserver_initServerLib(&functions, LogType_FILE, NULL), XQJSERVER_ERROR_ok);
    CHECK_CODE(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);
    snprintf(folder, sizeof(folder), "%s/logs", g_workDir);
    CHECK_CODE(onlyEntry(folder, fileName, sizeof(fileName)), 1);
    CHECK(isLogFileName(fileName));
    removeFolder(folder);
    /* Goes back so that the process does not stay in a folder that main deletes at the end. */
    CHECK(chdir(originalDir) == 0);
}

static void makeWorkDir(void)
{
    /* An empty TMPDIR counts as unset. mkdtemp replaces the X characters in g_workDir itself, so
       the variable holds the real, unique name afterwards. */
    const char* base = getenv("TMPDIR");
    snprintf(g_workDir, sizeof(g_workDir), "%s/xqjserver_c_host.XXXXXX",
             base != NULL && *base ? base : "/tmp");
    if (mkdtemp(g_workDir) == NULL)
    {
        perror("mkdtemp");
        exit(2);
    }
}

/* Runs after the library's own exit handler, which the start registered later: by then the
 * library must be stopped, its log file closed and whole. */
static void checkStoppedAtExit(void)
{
    char folder[PATH_MAX + 32];
    char fileName[256];
    char path[PATH_MAX * 2];
    char* content;
    int stopped;
    int logged;

    /* Any export on a server would do: the null list is not reached when the library is stopped,
       and a started one answers with another code. */
    stopped = xqjserver_getClientList(1, NULL) == XQJSERVER_ERROR_serverlibrary_not_initialised;
    snprintf(folder, sizeof(folder), "%s/logs", g_workDir);
    onlyEntry(folder, fileName, sizeof(fileName));
    snprintf(path, sizeof(path), "%s/%s", folder, fileName);
    content = readFile(path);
    logged = content != NULL && strstr(content, "Halvox 3 Server ") != NULL;
    free(content);
    /* The inner folder goes first, since removeFolder cannot delete a folder that still contains
       one. */
    removeFolder(folder);
    removeFolder(g_workDir);
    if (!stopped || !logged)
    {
        fprintf(stderr, "at exit: library %s, log file %s\n", stopped ? "stopped" : "still started",
                logged ? "complete" : "missing its banner");
        /* Replaces the status main returned. exit must not be called again from an exit handler,
           so _exit ends the process at once; on success the handler returns and main's status
           stands. */
        _exit(1);
    }
}

/* Does nothing with the data; what matters is that the callback is set, which brings up the voice
   output's thread. */
static void onVoiceData(uint64_t serverID, uint16_t clientID, const int16_t* voiceData, uint32_t voiceDataSize,
                        uint32_t frequency)
{
    (void)serverID;
    (void)clientID;
    (void)voiceData;
    (void)voiceDataSize;
    (void)frequency;
}

/* Exit codes: 0 when all holds, 1 for a failed check or start, 2 for wrong arguments or a failed
   setup. */
int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "exit-without-stop") == 0)
    {
        /* Files and host logging both open, and the voice output's thread running; main returns
         * with the library started. */
        struct ServerLibFunctions functions = loggingCallbacks();
        functions.onVoiceDataEvent = onVoiceData;
        char folder[PATH_MAX + 32];
        makeWorkDir();
        /* Exit handlers run in reverse order of registration. Registered after the start, this one
           would run before the library's own and find it still started. */
        atexit(checkStoppedAtExit);
        snprintf(folder, sizeof(folder), "%s/logs", g_workDir);
        if (xqjserver_initServerLib(&functions, LogType_FILE | LogType_USERLOGGING, folder) != 0)
            return 1;
        /* The banner has to have reached onLog exactly once by the time the start returned; the
           exit handler can still turn a 0 into a 1. */
        return entriesWithPrefix("Halvox 3 Server ", NULL) == 1 ? 0 : 1;
    }
    if (argc != 2 || strcmp(argv[1], "run") != 0)
    {
        fprintf(stderr, "usage: %s run | exit-without-stop\n", argv[0]);
        return 2;
    }

    /* Loading the library started nothing. */
    CHECK_CODE(threadCount(), 1);

    /* Comes before the tests because captures and log folders are placed under g_workDir. */
    makeWorkDir();
    testExportTable();
    testGlobalExports();
    testNotStarted();
    testStartStop();
    testUserLogging();
    testFileLogging();
    /* Succeeds only if the tests have removed their own subfolders. */
    removeFolder(g_workDir);

    printf("%d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

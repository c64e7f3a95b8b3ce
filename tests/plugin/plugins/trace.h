/* Test plug-ins note their life-cycle calls as "<event> <file name>" lines in the file
 * that PVTEST_TRACE names (when set). */
#ifndef PVTEST_TRACE_H
#define PVTEST_TRACE_H
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void pvtest_trace(const char *event) {
    const char *path = getenv("PVTEST_TRACE");
    if (path == NULL) return;
    Dl_info info;
    const char *name = "?";
    if (dladdr((void *)&pvtest_trace, &info) && info.dli_fname) {
        const char *slash = strrchr(info.dli_fname, '/');
        name = slash ? slash + 1 : info.dli_fname;
    }
    FILE *file = fopen(path, "a");
    if (file == NULL) return;
    fprintf(file, "%s %s\n", event, name);
    fclose(file);
}
#endif

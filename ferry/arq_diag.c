/* Diagnostics (see arq_diag.h). */
#include "arq_diag.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

/* Formats each diagnostic into one string and passes it to the installed function or, without one,
   to a standard stream. The lock guards the function and its argument as a pair. */
static pthread_mutex_t g_diag_lock = PTHREAD_MUTEX_INITIALIZER;
static arq_diag_fn g_diag_fn;
static void *g_diag_arg;

void arq_diag_set(arq_diag_fn fn, void *arg)
{
    pthread_mutex_lock(&g_diag_lock);
    g_diag_fn = fn;
    g_diag_arg = arg;
    pthread_mutex_unlock(&g_diag_lock);
}

void arq_diag(int kind, const char *fmt, ...)
{
    char small[2048];
    char *text = small;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof(small)) {
        text = (char *)malloc((size_t)n + 1);
        if (!text)
            return;
        /* The first vsnprintf used up ap, so the arguments are started afresh. */
        va_start(ap, fmt);
        vsnprintf(text, (size_t)n + 1, fmt, ap);
        va_end(ap);
    }
    /* The pair is copied under the lock and called after unlocking, so the function may itself
       call arq_diag or arq_diag_set without deadlock. */
    pthread_mutex_lock(&g_diag_lock);
    arq_diag_fn fn = g_diag_fn;
    void *arg = g_diag_arg;
    pthread_mutex_unlock(&g_diag_lock);
    if (fn) {
        fn(kind, text, arg);
    } else {
        FILE *to = kind == ARQ_DIAG_ERROR ? stderr : stdout;
        fputs(text, to);
        fflush(to);
    }
    if (text != small)
        free(text);
}

/* The library's diagnostics: every line ferry prints goes through arq_diag.
   By default a diagnostic goes to standard output and a socket error to
   standard error, as they always have; the host may take them over or
   silence them (arq_set_diag). */
#ifndef FERRY_ARQ_DIAG_H
#define FERRY_ARQ_DIAG_H

#include "arq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Formats one diagnostic of the given kind (ARQ_DIAG_INFO, ARQ_DIAG_ERROR)
   and hands it to the host's function, or prints it. */
void arq_diag(int kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Installs the host's function; NULL restores the default printing. */
void arq_diag_set(arq_diag_fn fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif

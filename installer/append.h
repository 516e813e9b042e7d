/*
** Text put together in fixed buffers, without the C library's formatting
** (which would triple the Windows program's size): the installer's paths
** and its closing message.
*/
#ifndef BRELK_APPEND_H
#define BRELK_APPEND_H

#include "platform/platform.h"

/*
** Copies text to `at`, never past `last`. Returns the new end, or nullptr
** when the text did not fit (or `at` was already nullptr); the copy is
** terminated either way.
*/
char *append(char *at, const char *last, LPCSTR text);

/* Writes n in decimal at `at`, as append does. */
char *append_number(char *at, const char *last, unsigned n);

#endif

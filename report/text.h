/*
** Text put together in fixed buffers: the installer's paths and messages.
*/
#ifndef BRELK_TEXT_H
#define BRELK_TEXT_H

#include "platform/platform.h"

/*
** Copies text to `at`, never past `last`. Returns the new end, or nullptr
** when the text did not fit (or `at` was already nullptr); the copy is
** terminated either way.
*/
char *append(char *at, const char *last, LPCSTR text);

/* Writes n in decimal at `at`, as append does. */
char *append_number(char *at, const char *last, unsigned n);

/*
** Appends text as append does, but shows each character that is not
** printable text in the ANSI code page as one '?': controls, line and
** paragraph separators, the controls of writing direction, invisible format
** characters, and each byte that starts no character of the code page. The
** result is never longer than text, so no name can forge a line or a layout.
*/
char *append_printable(char *at, const char *last, LPCSTR text);

#endif

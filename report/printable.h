/*
** Names made safe to show: in the box's caption and in the closing message.
*/
#ifndef BRELK_PRINTABLE_H
#define BRELK_PRINTABLE_H

#include "platform/platform.h"

/*
** Copies text to `at`, never past `last`, but shows each character that is not
** printable text in the ANSI code page as one '?': controls, line and
** paragraph separators, the controls of writing direction, invisible format
** characters, and each byte that starts no character of the code page. The
** result is never longer than text, so no name can forge a line or a layout.
** Returns the new end, or nullptr when the text did not fit (or `at` was
** already nullptr); the copy is terminated either way.
*/
char *append_printable(char *at, const char *last, LPCSTR text);

#endif

/*
** What the Windows layer's two files share: the start directory's identity,
** taken when its path is read (win_names.cpp) and checked whenever that
** very path is entered again (win_files.cpp).
*/
#ifndef BRELK_WIN_LAYER_H
#define BRELK_WIN_LAYER_H

#define BRELK_WIN_LAYER  // the real functions are called in the layer
#include "platform/platform.h"

/* Records path (as GetCurrentDirectoryA returned it) and the directory it names now. */
void note_read_directory(LPCSTR path, const WCHAR *wide);

#endif

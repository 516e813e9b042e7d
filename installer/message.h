/*
** The closing message of a run: how many matched files were left where they
** were, the first few of them by name, and why each stayed.
*/
#ifndef BRELK_MESSAGE_H
#define BRELK_MESSAGE_H

#include "platform/platform.h"

/* Forgets every file counted so far; a run starts with this. */
void tally_reset(void);

/*
** Counts a file left behind and names it while there is room. error is the
** platform's error of the operation that failed; target_attributes those of
** what stands at the file's place in subdir, when that decided the failure;
** deleting is true when the file was copied to subdir but could not be
** removed from the package directory. Returns 1, the count it adds.
*/
unsigned count_left(LPCSTR name, DWORD error, DWORD target_attributes, bool deleting, LPCSTR subdir);

/*
** The same for a file on its way back up out of subdir ("mandelf.h"):
** top_attributes are those of what stands at its place at the top level;
** deleting is true when it was copied up but could not be removed from
** subdir.
*/
unsigned count_left_back(LPCSTR name, DWORD error, DWORD top_attributes, bool deleting, LPCSTR subdir);

/* Counts a file that stayed unseen, so that it cannot be named. */
void count_unseen(void);

/*
** How far the tally had come, to take back what a repeated search counts
** afresh; a rewind goes back to the last mark taken.
*/
struct tally_mark {
    unsigned left;
};
tally_mark tally_now(void);
void tally_rewind(tally_mark mark);

/*
** Shows the closing message of the run and returns its exit status: success
** when nothing was counted, else the count and the named files; package_lost
** tells that the package directory could not be entered again.
*/
int close_run(bool package_lost);

#endif

/*
** The wildcard match of directory searches, shared by both platform layers
** (what it matches: wildcard.h).
*/
#include "platform/wildcard.h"

#include "platform/fold.h"

/*
** Greedy scan that remembers the last '*' and, on a mismatch, lets it
** swallow one more character. No recursion, so a hostile pattern costs
** at most pattern length times name length steps and no stack.
*/
bool wildcard_match(const char *pattern, const char *name)
{
    const char *star = nullptr;
    const char *resume = nullptr;

    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern && (*pattern == '?' || fold_ascii(*pattern) == fold_ascii(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

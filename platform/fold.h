/*
** The ASCII case fold: names compared as the run compares them, ASCII
** letters without regard to case and every other character as itself. The
** POSIX layer, the wildcard match and the installer all fold so. (The
** Windows layer's name index folds as Windows itself does, which reaches
** beyond ASCII.) Templates over the character type; no state.
*/
#ifndef BRELK_FOLD_H
#define BRELK_FOLD_H

/* c with an ASCII capital letter made small; any other character unchanged. */
template <typename C>
inline C fold_ascii(C c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<C>(c - 'A' + 'a') : c;
}

/* Whether a and b are the same name once folded. */
template <typename C>
inline bool same_folded(const C *a, const C *b)
{
    while (*a && fold_ascii(*a) == fold_ascii(*b))
        ++a, ++b;
    return *a == *b;
}

#endif

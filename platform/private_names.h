/*
** The names of a run's private directory: an on-disk format that the POSIX
** program and the Windows program both write and both must recognise in
** what the other left behind (the same package directory may be sorted by
** either, on a disk both can reach). Written once, here.
**
**   .brelk-install-<32 small hex digits>   the private directory: 128
**                                          random bits, one run's alone
**   owner                                  inside it: the fixed text
**                                          "brelk-install private directory
**                                          <its name>\n", proving it ours
**   <digits>.tmp                           inside it: a copy being written
**
** Templates over the character type (char on POSIX, WCHAR on Windows).
** Nothing here has state or needs initialising at start: constants only.
*/
#ifndef BRELK_PRIVATE_NAMES_H
#define BRELK_PRIVATE_NAMES_H

#include <stddef.h>

enum {
    PRIVATE_PREFIX_CHARS = 15,  // ".brelk-install-"
    PRIVATE_TOKEN_HEX = 32,     // 128 bits
    PRIVATE_TOKEN_BYTES = PRIVATE_TOKEN_HEX / 2,
    PRIVATE_CHARS = PRIVATE_PREFIX_CHARS + PRIVATE_TOKEN_HEX,
    OWNER_TEXT_SIZE = 96,  // room for the owner text and a terminator
};

/* A fixed name spelled in the character type C. */
template <typename C, size_t N>
struct spelled {
    C text[N];
};

template <typename C, size_t N>
constexpr spelled<C, N> spell(const char (&ascii)[N])
{
    spelled<C, N> out{};
    for (size_t i = 0; i < N; ++i)
        out.text[i] = static_cast<C>(ascii[i]);
    return out;
}

template <typename C>
inline constexpr spelled<C, PRIVATE_PREFIX_CHARS + 1> private_prefix = spell<C>(".brelk-install-");
/* The owner file's name inside a private directory. */
template <typename C>
inline constexpr spelled<C, 6> owner_file = spell<C>("owner");

inline constexpr char owner_text_start[] = "brelk-install private directory ";

/* Whether name is shaped as a private directory's: the prefix and exactly 32 small hex digits. */
template <typename C>
inline bool private_shape(const C *name)
{
    for (int i = 0; i < PRIVATE_PREFIX_CHARS; ++i)
        if (name[i] != private_prefix<C>.text[i])
            return false;
    int n = PRIVATE_PREFIX_CHARS;
    for (; name[n]; ++n)
        if (!((name[n] >= '0' && name[n] <= '9') || (name[n] >= 'a' && name[n] <= 'f')))
            return false;
    return n == PRIVATE_CHARS;
}

/* Whether name is shaped as a copy being written in a private directory: digits, then ".tmp". */
template <typename C>
inline bool temp_shape(const C *name)
{
    const C *c = name;
    while (*c >= '0' && *c <= '9')
        ++c;
    if (c == name)
        return false;
    static const char tail[] = ".tmp";
    for (size_t i = 0; i < sizeof tail; ++i)
        if (c[i] != static_cast<C>(tail[i]))
            return false;
    return true;
}

/* A private directory's name made from 16 random bytes: out holds PRIVATE_CHARS + 1. */
template <typename C>
inline void private_dir_name(C *out, const unsigned char (&random)[PRIVATE_TOKEN_BYTES])
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < PRIVATE_PREFIX_CHARS; ++i)
        out[i] = private_prefix<C>.text[i];
    C *token = out + PRIVATE_PREFIX_CHARS;
    for (int i = 0; i < PRIVATE_TOKEN_BYTES; ++i) {
        token[2 * i] = static_cast<C>(hex[random[i] >> 4]);
        token[2 * i + 1] = static_cast<C>(hex[random[i] & 15]);
    }
    out[PRIVATE_CHARS] = 0;
}

/*
** The owner text of the private directory name (private-shaped, so ASCII)
** in out, OWNER_TEXT_SIZE bytes, terminated; its length, without the
** terminator.
*/
template <typename C>
inline size_t owner_text(const C *name, char *out)
{
    size_t n = 0;
    for (; owner_text_start[n]; ++n)
        out[n] = owner_text_start[n];
    for (int i = 0; name[i] && i < PRIVATE_CHARS; ++i)
        out[n++] = static_cast<char>(name[i]);
    out[n++] = '\n';
    out[n] = 0;
    return n;
}

#endif

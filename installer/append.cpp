/*
** Text put together in fixed buffers, without the C library's formatting,
** which would triple the Windows program's size.
*/
#include "installer/append.h"

char *append(char *at, const char *last, LPCSTR text)
{
    if (!at)
        return nullptr;
    while (*text) {
        if (at == last) {
            *at = '\0';
            return nullptr;
        }
        *at++ = *text++;
    }
    *at = '\0';
    return at;
}

char *append_number(char *at, const char *last, unsigned n)
{
    char number[12];
    char *digit = number + sizeof number - 1;
    *digit = '\0';
    for (; n || digit == number + sizeof number - 1; n /= 10)
        *--digit = static_cast<char>('0' + n % 10);
    return append(at, last, digit);
}

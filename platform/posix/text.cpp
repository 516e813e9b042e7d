/*
** Text conversion, built on POSIX: the ANSI code page of POSIX names is
** UTF-8, decoded strictly (no overlong forms, no surrogates, nothing past
** U+10FFFF), into UTF-16 as on Windows.
*/
#include "platform/platform.h"

/*
** Decodes the character at text (at most left bytes); returns its length,
** or 0 when no valid character starts there.
*/
static int decode(const unsigned char *text, int left, uint32_t *code)
{
    unsigned char lead = text[0];
    int length;
    uint32_t c, least;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (text[i] & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *code = c;
    return length;
}

extern "C" int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int size, LPWSTR wide, int wide_size)
{
    if ((code_page != CP_ACP && code_page != CP_UTF8) || !text || size == 0 || size < -1 || wide_size < 0 ||
        (wide_size > 0 && !wide)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    int left = size;
    if (size == -1) {  // up to and with the terminator
        left = 0;
        while (at[left])
            ++left;
        ++left;
    }
    int written = 0;
    while (left > 0) {
        uint32_t code;
        int length = decode(at, left, &code);
        if (!length) {
            if (flags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            length = 1, code = 0xFFFD;  // one replacement a byte that starts nothing
        }
        WCHAR units[2];
        int count = 1;
        if (code >= 0x10000) {
            units[0] = static_cast<WCHAR>(0xD800 + ((code - 0x10000) >> 10));
            units[1] = static_cast<WCHAR>(0xDC00 + ((code - 0x10000) & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<WCHAR>(code);
        }
        if (wide_size) {
            if (written + count > wide_size) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            for (int i = 0; i < count; ++i)
                wide[written + i] = units[i];
        }
        written += count;
        at += length;
        left -= length;
    }
    return written;
}

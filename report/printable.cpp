/*
** Names made safe to show: each character that does not show as itself,
** or changes how the text around it reads, becomes one '?'.
*/
#include "report/printable.h"

/*
** Characters that do not show as themselves, or change how the text around
** them reads: controls, separators of lines and paragraphs, the controls of
** writing direction, and format characters that show nothing.
*/
static const struct {
    unsigned long first, last;
} hidden[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F},   // C0, DEL, C1
    {0x00AD, 0x00AD},                     // soft hyphen
    {0x061C, 0x061C},                     // Arabic letter mark
    {0x180E, 0x180E},                     // Mongolian vowel separator
    {0x200B, 0x200F},                     // zero-width space, joiners, marks of direction
    {0x2028, 0x202E},                     // line and paragraph separators, embeddings and overrides
    {0x2060, 0x206F},                     // word joiner, invisible operators, isolates, deprecated formats
    {0xD800, 0xDFFF},                     // a surrogate without its pair
    {0xFEFF, 0xFEFF},                     // zero-width no-break space
    {0xFFF9, 0xFFFB},                     // interlinear annotation
    {0xE0000, 0xE007F},                   // tags
};

static bool shows(unsigned long code)
{
    for (const auto &range : hidden)
        if (code >= range.first && code <= range.last)
            return false;
    return true;
}

/*
** The length in bytes of the character at text, or 0 when none of the code
** page starts there, with its code point.
*/
static int character(LPCSTR text, unsigned long *code)
{
    for (int length = 1; length <= 4 && text[length - 1]; ++length) {
        WCHAR wide[2];
        int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, length, wide, 2);
        if (units == 1) {
            *code = wide[0];
            return length;
        }
        if (units == 2) {
            if (wide[0] < 0xD800 || wide[0] > 0xDBFF || wide[1] < 0xDC00 || wide[1] > 0xDFFF)
                return 0;
            *code = 0x10000 + ((wide[0] - 0xD800ul) << 10) + (wide[1] - 0xDC00ul);
            return length;
        }
    }
    return 0;
}

char *append_printable(char *at, const char *last, LPCSTR text)
{
    if (!at)
        return nullptr;
    while (*text) {
        unsigned long code;
        int length = character(text, &code);
        bool shown = length && shows(code);
        if (!length)
            length = 1;
        int size = shown ? length : 1;
        // A character that does not fit is left out whole, never cut.
        if (last - at < size) {
            *at = '\0';
            return nullptr;
        }
        for (int i = 0; i < size; ++i)
            *at++ = shown ? text[i] : '?';
        text += length;
    }
    *at = '\0';
    return at;
}

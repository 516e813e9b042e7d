// The floating-point guard around the real message box: a CBT hook on this
// thread reads the control word while the box is up and dismisses it.
// Exit status 0 when the box ran with the initial control word and the
// caller got its own back.
#include <windows.h>

#include <stdio.h>

#include "report/report.h"

static HHOOK hook;
static int activations;
static WORD inside;

static WORD read_control()
{
    WORD cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

static void set_control(WORD cw)
{
    __asm__ volatile("fldcw %0" : : "m"(cw));
}

#if defined(__x86_64__)
// The 64-bit image also carries SSE's MXCSR; the PE32 keeps the x87 state alone.
static DWORD inside_mxcsr;

static DWORD read_mxcsr()
{
    DWORD v;
    __asm__ volatile("stmxcsr %0" : "=m"(v));
    return v;
}

static void set_mxcsr(DWORD v)
{
    __asm__ volatile("ldmxcsr %0" : : "m"(v));
}
#endif

static LRESULT CALLBACK on_cbt(int code, WPARAM wparam, LPARAM lparam)
{
    if (code == HCBT_ACTIVATE && activations++ == 0) {
        inside = read_control();
#if defined(__x86_64__)
        inside_mxcsr = read_mxcsr();
#endif
        PostMessageA(reinterpret_cast<HWND>(wparam), WM_COMMAND, IDOK, 0);
    }
    return CallNextHookEx(hook, code, wparam, lparam);
}

int main()
{
    const WORD initial = 0x037F;  // all masked, nearest, 64-bit precision
    const WORD unusual = 0x0C7B;  // single precision, toward zero, divide-by-zero unmasked
    hook = SetWindowsHookExA(WH_CBT, on_cbt, nullptr, GetCurrentThreadId());
    if (!hook) {
        printf("no hook\n");
        return 2;
    }
    WORD original = read_control();
#if defined(__x86_64__)
    const DWORD initial_mxcsr = 0x1F80;
    const DWORD unusual_mxcsr = 0xFD80;  // toward zero, flush-to-zero, divide-by-zero unmasked
    DWORD original_mxcsr = read_mxcsr();
    set_mxcsr(unusual_mxcsr);
#endif
    set_control(unusual);
    report_message("BRELK successfully installed!", MB_OK);
    WORD after = read_control();
    set_control(original);
#if defined(__x86_64__)
    DWORD after_mxcsr = read_mxcsr();
    set_mxcsr(original_mxcsr);
#endif
    UnhookWindowsHookEx(hook);

    printf("box activations %d, control word inside %04x (want %04x), after %04x (want %04x)\n",
           activations, inside, initial, after, unusual);
    bool ok = activations >= 1 && inside == initial && after == unusual;
#if defined(__x86_64__)
    // The box's own arithmetic raises flags before the hook looks: only the
    // controls are compared inside, the whole register after.
    const DWORD flags = 0x3F;
    printf("MXCSR inside %04lx (want %04lx, flags aside), after %04lx (want %04lx)\n", inside_mxcsr, initial_mxcsr,
           after_mxcsr, unusual_mxcsr);
    ok = ok && (inside_mxcsr & ~flags) == initial_mxcsr && after_mxcsr == unusual_mxcsr;
#endif
    return ok ? 0 : 1;
}

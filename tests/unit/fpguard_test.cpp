// The floating-point state around the message box, seen from the box and
// from its caller.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "doubles/box_double.h"
#include "report/report.h"

#if !defined(__i386__) && !defined(__x86_64__)
#include <fenv.h>
#endif

#if defined(__i386__) || defined(__x86_64__)

namespace {

// The x87 environment as fnstenv stores it in 32-bit protected mode.
struct X87Env {
    uint16_t control, pad0, status, pad1, tag, pad2;
    uint32_t rest[4];
};

const uint16_t initial_control = 0x037F;  // all masked, nearest, 64-bit precision
// Single precision (PC=00), toward zero (RC=11), divide-by-zero unmasked.
const uint16_t unusual_control = 0x0C7B;

X87Env read_env()
{
    X87Env e;
    // fnstenv masks every exception; fldenv puts the environment back.
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(e) : : "memory");
    return e;
}

uint16_t read_control()
{
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

void set_control(uint16_t cw)
{
    __asm__ volatile("fldcw %0" : : "m"(cw));
}

TEST(FpGuard, BoxSeesInitialUnitCallerGetsExactStateBack)
{
    box_double::reset();
    X87Env inside{};
    box_double::on_box([&] { inside = read_env(); });

    const long double value = 1.2345678901234567890L;
    long double back = 0;
    uint16_t control = unusual_control, original = read_control();
    X87Env before, after;
    __asm__ volatile("fldcw %1\n\tfldt %2\n\tfnstenv %0\n\tfldenv %0"
                     : "=m"(before)
                     : "m"(control), "m"(value)
                     : "memory", "st");
    report_message("BRELK successfully installed!", MB_OK);
    __asm__ volatile("fnstenv %0\n\tfldenv %0\n\tfstpt %1\n\tfldcw %2"
                     : "=m"(after), "=m"(back)
                     : "m"(original)
                     : "memory", "st");

    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(inside.control, initial_control);
    EXPECT_EQ(inside.status & 0x38FF, 0) << "status not clear, or stack not empty";
    EXPECT_EQ(inside.tag, 0xFFFF) << "register stack not empty";

    EXPECT_EQ(after.control, unusual_control);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.tag, before.tag);
    EXPECT_NE(after.tag, 0xFFFF);
    EXPECT_EQ(memcmp(&back, &value, 10), 0) << "register contents changed";
}

TEST(FpGuard, ConcurrentReportsEachGetTheirOwnStateBack)
{
    box_double::reset();
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool both_in = false;
    uint16_t seen[2] = {};
    box_double::on_box([&] {
        uint16_t cw = read_control();
        // A box that leaves its own settings behind, as a driver might.
        set_control(0x007F);
        std::unique_lock<std::mutex> lock(m);
        seen[inside] = cw;
        ++inside;
        cv.notify_all();
        // Both boxes up at once. The limit only keeps a guard that serialised
        // them from hanging the test: the other thread arrives as soon as it
        // is scheduled, far sooner on any machine.
        both_in = cv.wait_for(lock, std::chrono::minutes(2), [&] { return inside == 2; }) || both_in;
    });

    uint16_t got[2] = {};
    const uint16_t want[2] = {unusual_control, 0x0A7F /* double precision, round up */};
    auto reporter = [&](int i) {
        set_control(want[i]);
        report_message("BRELK successfully installed!", MB_OK);
        got[i] = read_control();
        set_control(initial_control);
    };
    std::thread a(reporter, 0), b(reporter, 1);
    a.join();
    b.join();

    EXPECT_TRUE(both_in);
    EXPECT_EQ(seen[0], initial_control);
    EXPECT_EQ(seen[1], initial_control);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
}

#if defined(__x86_64__)

// SSE's controls and flags: the box gets the initial value, whatever the
// caller had, and the caller gets its own back bit for bit.
const uint32_t initial_mxcsr = 0x1F80;  // all masked, nearest, FTZ and DAZ off, flags clear
const uint32_t toward_zero = 0x6000, flush_to_zero = 0x8000, divide_by_zero_mask = 0x0200, inexact_flag = 0x0020;

uint32_t read_mxcsr()
{
    uint32_t v;
    __asm__ volatile("stmxcsr %0" : "=m"(v));
    return v;
}

void set_mxcsr(uint32_t v)
{
    __asm__ volatile("ldmxcsr %0" : : "m"(v));
}

TEST(FpGuard, BoxSeesInitialMxcsrCallerGetsItsOwnBack)
{
    box_double::reset();
    uint32_t inside = 0;
    box_double::on_box([&] {
        inside = read_mxcsr();
        set_mxcsr(initial_mxcsr | toward_zero);  // a box that leaves its own settings behind
    });

    const uint32_t unusual = ((initial_mxcsr | toward_zero | flush_to_zero) & ~divide_by_zero_mask) | inexact_flag;
    const uint32_t original = read_mxcsr();
    set_mxcsr(unusual);
    report_message("BRELK successfully installed!", MB_OK);
    const uint32_t after = read_mxcsr();
    set_mxcsr(original);

    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(inside, initial_mxcsr) << std::hex << "box saw MXCSR 0x" << inside;
    EXPECT_EQ(after & toward_zero, toward_zero) << "rounding mode lost";
    EXPECT_EQ(after & flush_to_zero, flush_to_zero) << "flush-to-zero lost";
    EXPECT_EQ(after & divide_by_zero_mask, 0u) << "divide-by-zero masked again";
    EXPECT_EQ(after, unusual) << std::hex << "caller got MXCSR 0x" << after << " back, had 0x" << unusual;
}

TEST(FpGuard, ConcurrentReportsEachGetTheirOwnMxcsrBack)
{
    box_double::reset();
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool both_in = false;
    uint32_t seen[2] = {};
    box_double::on_box([&] {
        uint32_t v = read_mxcsr();
        set_mxcsr(initial_mxcsr | flush_to_zero);
        std::unique_lock<std::mutex> lock(m);
        seen[inside] = v;
        ++inside;
        cv.notify_all();
        both_in = cv.wait_for(lock, std::chrono::minutes(2), [&] { return inside == 2; }) || both_in;  // a hang guard only
    });

    uint32_t got[2] = {};
    const uint32_t want[2] = {initial_mxcsr | toward_zero, (initial_mxcsr & ~divide_by_zero_mask) | flush_to_zero};
    auto reporter = [&](int i) {
        set_mxcsr(want[i]);
        report_message("BRELK successfully installed!", MB_OK);
        got[i] = read_mxcsr();
        set_mxcsr(initial_mxcsr);
    };
    std::thread a(reporter, 0), b(reporter, 1);
    a.join();
    b.join();

    EXPECT_TRUE(both_in);
    EXPECT_EQ(seen[0], initial_mxcsr);
    EXPECT_EQ(seen[1], initial_mxcsr);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
}

#endif

}  // namespace

#else

// Without the x87 unit the standard floating-point environment stands in:
// the box runs in the default one, and the caller gets its own back.
namespace {

struct Environment {
    int round;
    int traps;  // the exceptions that trap, i.e. are unmasked
    int flags;
};

Environment read_environment()
{
    return {fegetround(), fegetexcept(), fetestexcept(FE_ALL_EXCEPT)};
}

TEST(FpGuard, BoxRunsInDefaultEnvironmentCallerGetsItsOwnBack)
{
    box_double::reset();
    Environment inside{-1, -1, -1};
    box_double::on_box([&] {
        inside = read_environment();
        // A box that leaves its own settings behind.
        fesetround(FE_UPWARD);
        feraiseexcept(FE_OVERFLOW);
    });

    fenv_t original;
    fegetenv(&original);
    ASSERT_EQ(fesetround(FE_TOWARDZERO), 0);
    // Processors without trapping (most 64-bit ARM cores, and user-mode
    // emulators) keep every exception masked; where one can be unmasked,
    // the caller's choice must come back too.
    bool can_unmask = feenableexcept(FE_DIVBYZERO) != -1;
    feraiseexcept(FE_INEXACT);
    const Environment before = read_environment();
    report_message("BRELK successfully installed!", MB_OK);
    const Environment after = read_environment();
    fesetenv(&original);

    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(inside.round, FE_TONEAREST);
    EXPECT_EQ(inside.traps, 0) << "box runs with exceptions unmasked";
    EXPECT_EQ(inside.flags, 0) << "box sees the caller's exception flags";

    EXPECT_EQ(before.round, FE_TOWARDZERO);
    EXPECT_EQ(before.traps, can_unmask ? FE_DIVBYZERO : 0);
    EXPECT_EQ(before.flags, FE_INEXACT);
    EXPECT_EQ(after.round, before.round);
    EXPECT_EQ(after.traps, before.traps);
    EXPECT_EQ(after.flags, before.flags);
}

#if defined(__aarch64__)

// The whole control register comes back bit for bit, with the controls that
// every core has: rounding (RMode), flush-to-zero (FZ) and default NaN (DN).
// The default environment resets rounding and flush-to-zero; the C library
// counts DN as outside the environment and leaves it as it is.
uint64_t read_fpcr()
{
    uint64_t v;
    __asm__ volatile("mrs %0, fpcr" : "=r"(v));
    return v;
}

void set_fpcr(uint64_t v)
{
    __asm__ volatile("msr fpcr, %0" : : "r"(v));
}

TEST(FpGuard, BoxSeesDefaultControlRegisterCallerGetsItsOwnBack)
{
    const uint64_t toward_zero = 3u << 22, flush_to_zero = 1u << 24, default_nan = 1u << 25;
    box_double::reset();
    uint64_t inside = ~0ull;
    box_double::on_box([&] {
        inside = read_fpcr();
        set_fpcr(flush_to_zero);
    });

    const uint64_t original = read_fpcr();
    const uint64_t unusual = toward_zero | flush_to_zero | default_nan;
    set_fpcr(unusual);
    report_message("BRELK successfully installed!", MB_OK);
    const uint64_t after = read_fpcr();
    set_fpcr(original);

    EXPECT_EQ(inside & (toward_zero | flush_to_zero), 0u) << std::hex << "box saw FPCR 0x" << inside;
    EXPECT_EQ(after, unusual) << std::hex << "caller got FPCR 0x" << after << " back";
}

#endif

TEST(FpGuard, ConcurrentReportsEachGetTheirOwnEnvironmentBack)
{
    box_double::reset();
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool both_in = false;
    int seen[2] = {-1, -1};
    box_double::on_box([&] {
        int round = fegetround();
        fesetround(FE_DOWNWARD);
        std::unique_lock<std::mutex> lock(m);
        seen[inside] = round;
        ++inside;
        cv.notify_all();
        both_in = cv.wait_for(lock, std::chrono::minutes(2), [&] { return inside == 2; }) || both_in;  // a hang guard only
    });

    int got[2] = {-1, -1};
    const int want[2] = {FE_TOWARDZERO, FE_UPWARD};
    auto reporter = [&](int i) {
        fesetround(want[i]);
        report_message("BRELK successfully installed!", MB_OK);
        got[i] = fegetround();
        fesetround(FE_TONEAREST);
    };
    std::thread a(reporter, 0), b(reporter, 1);
    a.join();
    b.join();

    EXPECT_TRUE(both_in);
    EXPECT_EQ(seen[0], FE_TONEAREST);
    EXPECT_EQ(seen[1], FE_TONEAREST);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
}

}  // namespace

#endif

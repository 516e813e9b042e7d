/*
** Win32 critical sections, built on POSIX mutexes.
*/
#include "platform/platform.h"

// Sets up the mutex with default attributes; it must come before any enter or leave, and again
// before reuse after DeleteCriticalSection.
extern "C" void InitializeCriticalSection(CRITICAL_SECTION *lock)
{
    pthread_mutex_init(&lock->mutex, nullptr);
}

extern "C" void EnterCriticalSection(CRITICAL_SECTION *lock)
{
    pthread_mutex_lock(&lock->mutex);
}

extern "C" void LeaveCriticalSection(CRITICAL_SECTION *lock)
{
    pthread_mutex_unlock(&lock->mutex);
}

// Destroys the mutex, so no thread may hold or wait on the section.
extern "C" void DeleteCriticalSection(CRITICAL_SECTION *lock)
{
    pthread_mutex_destroy(&lock->mutex);
}

/*
** What the POSIX layer keeps between calls, defined in one place: the
** hand-offs the contract relies on and the run's caches (declared, field
** by field, in layer.h). The thread's last error lives in errors.cpp.
*/
#include "platform/posix/layer.h"

layer_handoff handoff;
layer_cache cache;

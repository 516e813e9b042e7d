/*
** What the Windows layer keeps between calls, defined in one place and
** declared, field by field, in layer.h: the hand-offs between calls that
** the contract relies on, and the caches that live for the run. Both start
** zeroed, so that neither takes room in the program's image nor needs code
** to set it up. The thread's last error is the system's.
*/
#include "platform/win/layer.h"

layer_handoff handoff;
layer_cache cache;

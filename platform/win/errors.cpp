/*
** Errors on Windows: the system keeps each thread's last error, so this
** layer keeps none of its own; fail() sets it for a call that refuses, and
** the few errors read alike across the layer's calls are named here.
*/
#include "platform/win/layer.h"

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

bool exists_error(DWORD error)
{
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

bool not_found(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

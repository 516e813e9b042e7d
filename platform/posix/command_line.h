/*
** The POSIX layer's one call beyond the Win32 names, for the entry point
** and the tests: recording the process's arguments, which Windows keeps
** for a process by itself. Everything else of the layer is reached through
** platform/platform.h; its own files share layer.h.
*/
#ifndef BRELK_POSIX_COMMAND_LINE_H
#define BRELK_POSIX_COMMAND_LINE_H

/*
** Builds the command line GetCommandLineA returns from argv, and returns
** the command tail: the arguments after the program path.
*/
char *posix_set_command_line(int argc, char **argv);

#endif

// Where the run puts a top-level file of the package, by the program's own
// matcher: tests that check any package against the rules share it.
#ifndef BRELK_TEST_DESTINATION_H
#define BRELK_TEST_DESTINATION_H

#include <string>

#include "platform/wildcard.h"

inline std::string destination(const std::string &name)
{
    if (wildcard_match("mandelf.h", name.c_str()))
        return name;
    if (wildcard_match("*.h", name.c_str()))
        return "INCLUDE/" + name;
    if (wildcard_match("*.lib", name.c_str()))
        return "LIB/" + name;
    return name;
}

#endif

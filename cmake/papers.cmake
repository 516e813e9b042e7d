# What the Windows program's papers say of it (its version resource and
# manifest: packaging/windows/), from the project's version and the
# copyright file; read by its build and by the test that reads them back.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in brelk_copyright
     REGEX "^Copyright: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright: " "Copyright (C) " BRELK_COPYRIGHT "${brelk_copyright}")
set(BRELK_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

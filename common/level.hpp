// The x86-64 level a translation unit is built for, and the subpackage that names it.
#pragma once

#ifndef VARDLE_LEVEL
#error "VARDLE_LEVEL (2, 3 or 4) must be defined by the build"
#endif

#define VARDLE_STRINGIFY_(x) #x
#define VARDLE_STRINGIFY(x) VARDLE_STRINGIFY_(x)

// The subpackage of the x86-64 level this translation unit is compiled for.
#define VARDLE_PACKAGE "vardle.x86_64_v" VARDLE_STRINGIFY(VARDLE_LEVEL)

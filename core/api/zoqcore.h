// C declarations of the exported entry points of libzoqcore.so.
#pragma once

#if defined(ZOQCORE_BUILDING_DLL)
#define ZOQCORE_EXPORT __attribute__((visibility("default")))
#else
#define ZOQCORE_EXPORT
#endif

#include "core/api/zoqcore.h"

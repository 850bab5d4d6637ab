#include "qelmc_internal.h"

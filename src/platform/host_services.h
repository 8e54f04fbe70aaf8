// The host services the library calls are declared once, in the installed
// header that host programs build against.
#ifndef ZEDO_PLATFORM_HOST_SERVICES_H
#define ZEDO_PLATFORM_HOST_SERVICES_H

#include "zedodozovud/host_services.h"

#endif

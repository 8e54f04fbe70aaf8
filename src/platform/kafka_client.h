// CKafkaClient and the results of its sendEvent are declared in the installed
// header of the host services.
#ifndef ZEDO_PLATFORM_KAFKA_CLIENT_H
#define ZEDO_PLATFORM_KAFKA_CLIENT_H

#include "zedodozovud/host_services.h"

#endif
